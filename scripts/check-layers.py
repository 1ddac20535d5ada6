#!/usr/bin/env python3
"""Fails when a source includes a header of a library its own library does not
link, directly or through the libraries it links.

The build writes what it knows of each library (its folder, sources and direct
links) to a JSON file and runs this check before the program is linked, so a
wrong-way include fails the build. A header belongs to the library that lists
it or that compiles the source of the same name beside it; headers of no
library (the standard library's, other packages') are not checked.
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(description_file):
    with open(description_file) as f:
        description = json.load(f)
    root = description["root"]
    targets = {t["name"]: t for t in description["targets"]}

    owner = {}
    files_of = {}
    for name, target in targets.items():
        files = set()
        for source in target["sources"]:
            path = os.path.normpath(os.path.join(target["dir"], source))
            files.add(path)
            stem, ext = os.path.splitext(path)
            if ext in (".cpp", ".c") and os.path.exists(stem + ".h"):
                files.add(stem + ".h")
        for path in files:
            owner[path] = name
        files_of[name] = files

    def reachable(name):
        seen, stack = set(), [name]
        while stack:
            for link in targets[stack.pop()]["links"]:
                if link in targets and link not in seen:
                    seen.add(link)
                    stack.append(link)
        return seen

    problems = []
    for name in sorted(targets):
        allowed = reachable(name) | {name}
        for path in sorted(files_of[name]):
            if not path.startswith(root + os.sep) or not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                target_of = owner.get(os.path.normpath(os.path.join(root, included)))
                if target_of and target_of not in allowed:
                    problems.append(f"{os.path.relpath(path, root)} includes {included}, of {target_of}, "
                                    f"which {name} does not link")
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
