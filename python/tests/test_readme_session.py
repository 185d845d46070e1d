"""The README's Python session runs as written against a server."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_session():
    section = README.read_text().split("## From Python\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_session_runs_as_written(server):
    assert server.home_name == "default"  # the home the session opens
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(readme_session(), str(README), "exec"), {})
    assert out.getvalue() == "b'from Python'\n[(b'counter', b'1'), (b'hello', b'from Python')]\n"
