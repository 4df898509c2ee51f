"""The layers of src/ as a table, held against every #include "..." line.

A folder may include its own headers and those of the folders its row
names, nothing else: a lower layer never includes a higher one. A stand-in
for keeping higher layers off the include path of lower ones, which one
include root for all of src/ cannot do.
"""

import os
import re
import sys
import unittest

SRC = os.environ.get("LAUNCHER_SRC_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "src"))

# folder -> folders it may include (besides itself). "" is the top of src/:
# the command table (lib.*); the executable's two files have a row of their own.
RULES = {
    "support": set(),
    "records": {"support"},
    "zip": {"support"},
    "shell": {"support"},
    "shell/gtk": {"shell", "support"},
    "api_client/text": {"support"},
    "api_client": {"api_client/text", "records", "shell", "support"},
    "local_state/extraction": {"zip", "support"},
    "local_state": {"local_state/extraction", "records", "zip", "shell", "support"},
    "": {"api_client", "local_state", "records", "shell", "support"},
    "executable": {"", "shell/gtk", "shell", "records", "support"},
}
EXECUTABLE = {"main.cpp", "run.cpp"}
# What a library outside src/'s top may link: nothing may link the command table.
FORBIDDEN_LINK = "launcher_core"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(relative_path):
    """The most specific folder of RULES that holds a path below src/."""
    parts = relative_path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in RULES:
            return candidate
        parts.pop()
    return ""


def layer_of(relative_file):
    if relative_file in EXECUTABLE:
        return "executable"
    return folder_of(relative_file)


def violations(src):
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(relative)
            allowed = RULES[layer] | {layer}
            with open(path, encoding="utf-8") as source:
                for included in INCLUDE.findall(source.read()):
                    target = folder_of(included)
                    if target not in allowed:
                        found.append(f"{relative} ({layer or 'top'}) includes {included} ({target or 'top'})")
    return found


def links_of_core(src):
    found = []
    link = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.DOTALL)
    for root, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(root, "CMakeLists.txt")
        with open(path, encoding="utf-8") as cmake:
            for target, rest in link.findall(cmake.read()):
                if target != "korrin-launcher" and FORBIDDEN_LINK in rest.split():
                    found.append(f"{os.path.relpath(path, src)}: {target} links {FORBIDDEN_LINK}")
    return found


class Layers(unittest.TestCase):
    def test_every_folder_of_src_has_a_row(self):
        folders = set()
        for root, dirs, files in os.walk(SRC):
            if any(f.endswith((".cpp", ".hpp")) for f in files):
                folders.add(os.path.relpath(root, SRC).replace(os.sep, "/") if root != SRC else "")
        self.assertEqual(sorted(folders - set(RULES)), [], "folders without a rule")

    def test_no_lower_layer_includes_a_higher_one(self):
        found = violations(SRC)
        self.assertFalse(found, "\n" + "\n".join(found))

    def test_no_library_links_the_command_table(self):
        found = links_of_core(SRC)
        self.assertFalse(found, "\n" + "\n".join(found))


if __name__ == "__main__":
    sys.exit(unittest.main())
