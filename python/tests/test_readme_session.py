"""The Python session of docs/python.md runs as written against a server."""

import contextlib
import io
import pathlib
import re

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def readme_session():
    section = PAGE.read_text().split("## A first session\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_session_runs_as_written(server):
    assert server.home_name == "default"  # the home the session opens
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(readme_session(), str(PAGE), "exec"), {})
    assert out.getvalue() == "b'from Python'\n[(b'counter', b'1'), (b'hello', b'from Python')]\n"
