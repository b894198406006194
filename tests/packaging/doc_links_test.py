#!/usr/bin/env python3
"""The links between the project's documents lead somewhere: every relative
link in README.md, CONTRIBUTING.md, CHANGELOG.md and docs/*.md names a file
of the source tree and, after a "#", a heading of that file, by the anchor
a Markdown renderer such as GitHub's makes of it.

usage: doc_links_test.py SOURCE_DIR
"""

import glob
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def anchor(heading: str) -> str:
    """The anchor of a heading: lower case, code marks and punctuation
    other than "-" and "_" dropped, each space made "-"."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path: str) -> set:
    """The anchors of every heading in the Markdown file at `path`, outside code blocks."""
    found, fenced = set(), False
    with open(path, encoding="utf-8") as text:
        for line in text:
            if line.startswith("```"):
                fenced = not fenced
                continue
            heading = None if fenced else HEADING.match(line)
            if heading:
                found.add(anchor(heading.group(1)))
    return found


def main() -> int:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = sys.argv[1]
    documents = [os.path.join(source, name) for name in ("README.md", "CONTRIBUTING.md", "CHANGELOG.md")]
    documents += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    failures = checked = 0
    for document in documents:
        if not os.path.isfile(document):
            print(f"FAIL: no {os.path.relpath(document, source)}")
            failures += 1
            continue
        with open(document, encoding="utf-8") as text:
            body = re.sub(r"```.*?```", "", text.read(), flags=re.S)
        for target in LINK.findall(body):
            if re.match(r"[a-z]+:", target):
                continue  # a URL: not checked offline
            file_part, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(document), file_part)) if file_part else document
            where = f"{os.path.relpath(document, source)}: ({target})"
            checked += 1
            if not os.path.exists(linked):
                print(f"FAIL: {where} names no file")
                failures += 1
            elif fragment and fragment not in anchors(linked):
                print(f"FAIL: {where} names no heading of {os.path.relpath(linked, source)}")
                failures += 1
    print(f"checked {checked} links in {len(documents)} documents")
    if checked == 0:
        print("FAIL: no link found: the documents cannot be read as expected")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
