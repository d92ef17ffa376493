#!/usr/bin/env python3
"""Fails when an include names no file of the repository, or points up the module layering.

Modules, lowest first: base <- platform <- store <- identity/msg <- term <- net <- runtime <- daemon
<- scenarios. A file of one module may include its own module and any lower one; identity and msg
stand side by side and include neither each other. Library code never includes test helpers
(tests/ and testing/ folders); a module's tests may include the helpers of their own or a lower
module and the shared testing/ folder.

Inside daemon and net the folders are layered too: a library file may include its own folder and
any lower folder of its module (FOLDER_RANK). Folders of one rank include none of each other.
Tests and test helpers are not ranked by folder: they wire whole daemons to test one folder.
"""
import pathlib
import re
import subprocess
import sys

RANK = {"base": 0, "platform": 1, "store": 2, "identity": 3, "msg": 3, "term": 4, "net": 5,
        "runtime": 6, "daemon": 7, "scenarios": 8}
FOLDER_RANK = {
    "daemon": {"protocol": 0, "client": 1, "lifecycle": 1, "translation": 1, "nethost": 1,
               "broker": 2, "registry": 2, "shell": 2, "inbound": 3, "attach": 4, "linkhost": 4,
               "notif": 4, "xfer": 4, "release": 4, "sync": 5, "pump": 6, "assembly": 7},
    "net": {"records": 0, "lookup": 1, "quic": 2, "host": 3, "pairing": 4, "mesh": 5},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "qel" else None


def folder_of(path):
    parts = path.split("/")
    if len(parts) > 3 and parts[0] == "qel" and parts[1] in FOLDER_RANK:
        return parts[2]
    return None


def folder_problem(path, target):
    """Why `path` may not include `target` by the folder ranks of their module, or None."""
    module = module_of(path)
    if module not in FOLDER_RANK or module_of(target) != module or is_test_code(path):
        return None
    mine, theirs = folder_of(path), folder_of(target)
    if mine is None or theirs is None or mine == theirs:
        return None
    ranks = FOLDER_RANK[module]
    if mine not in ranks or theirs not in ranks:
        return f"{module}: folder {mine if mine not in ranks else theirs} has no rank"
    if ranks[theirs] >= ranks[mine]:
        return f"{module}/{mine} may not include {module}/{theirs} (layering points up)"
    return None


def is_test_code(path):
    parts = path.split("/")
    return parts[0] == "testing" or "tests" in parts[:-1] or "testing" in parts[:-1]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                           cwd=root, check=True, capture_output=True, text=True).stdout.split()
    problems = []
    for path in files:
        if not path.endswith((".cpp", ".hpp", ".h", ".cc")):
            continue
        text = (root / path).read_text(errors="replace")
        for line_no, target in ((text.count("\n", 0, m.start(1)) + 1, m.group(1))
                                for m in INCLUDE.finditer(text)):
            where = f"{path}:{line_no}: \"{target}\""
            if not (root / target).is_file():
                problems.append(f"{where} names no file of the repository")
                continue
            mine, theirs = module_of(path), module_of(target)
            if is_test_code(target) and not is_test_code(path) and mine is not None:
                problems.append(f"{where}: library code includes a test helper")
                continue
            if mine is not None and mine == theirs:
                why = folder_problem(path, target)
                if why:
                    problems.append(f"{where}: {why}")
                continue
            if mine is None or theirs is None:
                continue
            if mine not in RANK or theirs not in RANK:
                problems.append(f"{where}: unknown module")
            elif RANK[theirs] >= RANK[mine]:
                problems.append(f"{where}: {mine} may not include {theirs} (layering points up)")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"layering check: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
