#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names of its export table."""
import fnmatch
import subprocess
import sys


def table_names(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.split(None, 1)[1].strip())
    return names


def exported(lib, demangle):
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangle else []) + [lib]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    result = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "TWiVDBR":
            result.add(parts[2])
    return result


def main():
    lib, table = sys.argv[1], sys.argv[2]
    wanted = table_names(table)
    plain = {n for n in wanted if "::" not in n}
    patterns = [n for n in wanted if "::" in n]
    raw = exported(lib, demangle=False)
    demangled = exported(lib, demangle=True)
    errors = []
    for name in sorted(plain - raw):
        errors.append(f"missing export: {name}")
    for pat in patterns:
        if not any(fnmatch.fnmatchcase(d, pat) for d in demangled):
            errors.append(f"missing export: {pat}")
    for name in sorted(raw):
        if name in plain or name.startswith("_Z"):
            continue
        errors.append(f"unexpected export: {name}")
    for name in sorted(n for n in demangled if "::" in n or "(" in n):
        if not any(fnmatch.fnmatchcase(name, p) for p in patterns):
            errors.append(f"unexpected C++ export: {name}")
    for e in errors:
        print(e)
    print(f"{len(wanted) - len([e for e in errors if e.startswith('missing')])} of {len(wanted)} exports present")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
