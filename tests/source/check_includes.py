#!/usr/bin/env python3
"""Reads every #include "..." of the tree's C++ files and fails when a folder
includes one it may not: each folder includes its own headers and those of the
folders below it, nothing else.

    check_includes.py SOURCE_ROOT   checks the tree
    check_includes.py --self-test   checks the checker on small trees of its own
"""
import os
import re
import sys
import tempfile

# What each folder may include besides itself, from the bottom up. A file
# belongs to the longest folder of this table that holds it; a C++ file in a
# folder the table does not know fails, so a new folder must say where it sits.
MODULE = ["host", "resources", "effect", "render"]
STAND_IN = ["host", "sim/loader", "sim/engine", "sim/host"]
MAY_INCLUDE = {
    # The module: the host's records, the property resource and string texts,
    # then the module's code. effect/ and render/ are one layer: the entry point
    # dispatches to the render commands, which read the global block and texts.
    "host": [],
    "resources": ["host"],
    "effect": ["host", "resources", "render"],
    "render": ["host", "resources", "effect"],
    "resources/tools": ["host", "resources"],
    # The host stand-in: it is the host, so it sees the module only through host/.
    "sim/loader": ["host"],
    "sim/engine": ["host"],
    "sim/host": STAND_IN[:-1],
    "sim/tools": STAND_IN,
    # Front ends, on the stand-in; none includes another.
    "frontend": STAND_IN,
    "cli": STAND_IN + ["frontend"],
    "frei0r": STAND_IN + ["frontend"],
    "preview": STAND_IN + ["frontend"],
    "farm": STAND_IN + ["frontend"],
}
# Checks sit on top: they may include any folder, front ends too, to test them.
CHECKS = ["tests", "bench", "fuzz"]
EVERYTHING = list(MAY_INCLUDE) + CHECKS
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(relative_path):
    """The table's folder that holds relative_path, or None."""
    parts = relative_path.replace(os.sep, "/").split("/")[:-1]
    for length in range(len(parts), 0, -1):
        candidate = "/".join(parts[:length])
        if candidate in MAY_INCLUDE or candidate in CHECKS:
            return candidate
    return None


def source_files(root):
    for directory, subdirectories, files in os.walk(root):
        # Build folders, hidden folders and what the tools fetch are not ours.
        subdirectories[:] = sorted(
            d for d in subdirectories
            if not d.startswith((".", "build")) and d not in ("out", "node_modules"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def problems_in(root):
    problems = []
    for path in source_files(root):
        folder = folder_of(path)
        if folder is None:
            problems.append(f"{path}: its folder is in no layer; give it one in {os.path.basename(__file__)}")
            continue
        allowed = EVERYTHING if folder in CHECKS else MAY_INCLUDE[folder] + [folder]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                # A name beside the file stays in its folder.
                beside = os.path.join(os.path.dirname(path), included)
                target = beside if os.path.exists(os.path.join(root, beside)) else included
                target_folder = folder_of(os.path.normpath(target))
                if target_folder is None:
                    if not os.path.exists(os.path.join(root, target)):
                        continue  # a system or generated header written with quotes
                    problems.append(f"{path}:{number}: includes {included}, which is in no layer")
                elif target_folder not in allowed:
                    problems.append(f"{path}:{number}: {folder}/ may not include {included}")
    return problems


def self_test():
    """Small trees with one fault each, and one without: the checker must tell them apart."""
    cases = [
        # (files as path: text, the problem expected, or None)
        ({"sim/engine/a.h": '#include "host/records.h"\n', "host/records.h": ""}, None),
        ({"sim/engine/a.h": '#include "sim/host/host.h"\n', "sim/host/host.h": ""}, "sim/engine/ may not include"),
        ({"render/a.cpp": '#include "sim/engine/world.h"\n', "sim/engine/world.h": ""}, "render/ may not include"),
        ({"frontend/a.cpp": '#include "cli/apply.h"\n', "cli/apply.h": ""}, "frontend/ may not include"),
        ({"frei0r/a.cpp": ' #  include "cli/apply.h"\n', "cli/apply.h": ""}, "frei0r/ may not include"),
        ({"resources/a.h": '#include "effect/b.h"\n', "effect/b.h": ""}, "resources/ may not include"),
        ({"sim/loader/a.cpp": '#include "../host/host.h"\n', "sim/host/host.h": ""}, "sim/loader/ may not include"),
        ({"newfolder/a.cpp": ""}, "in no layer"),
        ({"tests/x/a.cpp": '#include "cli/apply.h"\n#include "b.h"\n', "cli/apply.h": "", "tests/x/b.h": ""}, None),
    ]
    failures = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as out:
                    out.write(text)
            problems = problems_in(root)
        found = any(expected in p for p in problems) if expected else not problems
        if not found or (expected and len(problems) != 1):
            failures += 1
            print(f"FAIL: {sorted(files)} expected {expected!r}, got {problems}")
    print(f"{len(cases) - failures} of {len(cases)} trees judged as expected")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = problems_in(sys.argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layers")
        return 1
    print("every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
