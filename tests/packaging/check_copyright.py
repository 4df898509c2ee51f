#!/usr/bin/env python3
"""Reads debian/copyright as a reviewer of the machine-readable format does.

    check_copyright.py COPYRIGHT SOURCE_DIR FILE_LIST

SOURCE_DIR is a tree as the package is built from it: the checkout with
the page's npm packages installed in ui/node_modules; FILE_LIST names the
files of the source tree, one a line. Prints each fault and exits 1 if
there is one.
"""
import fnmatch
import json
import os
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def paragraphs(text):
    """Each paragraph as a dict of its fields, the value's lines joined by newlines."""
    found = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        found.append(fields)
    return found


def licence_names(expression):
    """The short names in a License field's first line: "MIT and BSL-1.0"."""
    return [name for name in re.split(r"\s+(?:and|or)\s+|,\s*", expression.split("\n")[0]) if name]


def check(copyright_path, source, names):
    faults = []
    with open(copyright_path, encoding="utf-8") as f:
        header, *rest = paragraphs(f.read())
    if header.get("Format") != FORMAT:
        faults.append(f"the header's Format is not {FORMAT}")
    files = [p for p in rest if "Files" in p]
    standalone = {p["License"].split("\n")[0]: p for p in rest if "Files" not in p and "License" in p}

    # Every licence named anywhere has its text, in its own paragraph or in
    # a stand-alone one.
    for paragraph in [header, *files]:
        if "License" not in paragraph:
            continue
        has_text = "\n" in paragraph["License"]
        for name in licence_names(paragraph["License"]):
            if not has_text and name not in standalone:
                faults.append(f"License: {name} has no text: no stand-alone License paragraph gives it")
    for name, paragraph in standalone.items():
        if "\n" not in paragraph["License"]:
            faults.append(f"the stand-alone License: {name} paragraph holds no text")

    # Files patterns are relative to the source tree, and each one names
    # something in it.
    for paragraph in files:
        for pattern in paragraph["Files"].split():
            if pattern.startswith("/"):
                faults.append(f"Files: {pattern} is not relative to the source tree")
            elif pattern != "*" and not any(fnmatch.fnmatchcase(name, pattern) for name in names):
                faults.append(f"Files: {pattern} matches nothing in the source tree")
        if not paragraph.get("Copyright") or not paragraph.get("License"):
            faults.append(f"Files: {paragraph['Files']} lacks its Copyright or License")

    # What the page bundles from npm is not in the tree the package comes
    # from: each runtime package's holder is in the header, which speaks
    # for the program as built, and the header's comment says where it is.
    holders = header.get("Copyright", "").split("\n")
    with open(os.path.join(source, "ui", "package.json"), encoding="utf-8") as f:
        dependencies = json.load(f).get("dependencies", {})
    for dependency in dependencies:
        licence = os.path.join(source, "ui", "node_modules", dependency, "LICENSE")
        with open(licence, encoding="utf-8") as f:
            notice = re.search(r"^Copyright \([cC]\) (.+)$", f.read(), re.M)
        if not notice:
            faults.append(f"{licence} gives no copyright notice")
            continue
        if not any(line.startswith(notice.group(1)) for line in holders):
            faults.append(f"the header's Copyright does not name '{notice.group(1)}', "
                          f"the holder of {dependency}, which the page bundles")
        comment = header.get("Comment", "").lower()
        if dependency.lower() not in comment or "ui/node_modules" not in comment:
            faults.append(f"the header's Comment does not say that the page bundles {dependency} from ui/node_modules")
    return faults


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[3], encoding="utf-8") as listing:
        tracked = listing.read().splitlines()
    problems = check(sys.argv[1], sys.argv[2], tracked)
    for problem in problems:
        print(f"copyright: {problem}")
    sys.exit(1 if problems else 0)
