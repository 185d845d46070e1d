#!/usr/bin/env python3
"""Every relative link of the README and of docs/*.md names a file of the
tree, and a link to a heading of a page names a heading that page has.

Usage: check_doc_links.py SOURCE_DIR. Prints each broken link and exits 1
when there is one."""

import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.S | re.M)
CODE = re.compile(r"`[^`\n]*`")


def anchors(page):
    """The heading anchors a Markdown page offers, as GitHub makes them."""
    found = set()
    for line in FENCE.sub("", page.read_text()).splitlines():
        heading = re.match(r"#{1,6}\s+(.*)", line)
        if heading:
            text = heading.group(1).strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def broken_links(root):
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    for page in pages:
        text = CODE.sub("", FENCE.sub("", page.read_text()))
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue  # http:, https:, mailto: leave the tree
            path, _, anchor = target.partition("#")
            named = (page.parent / path).resolve() if path else page
            if not named.exists():
                yield f"{page.relative_to(root)}: {target}: no such file"
            elif anchor and named.suffix == ".md" and anchor not in anchors(named):
                yield f"{page.relative_to(root)}: {target}: no such heading"


def main():
    problems = list(broken_links(pathlib.Path(sys.argv[1]).resolve()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
