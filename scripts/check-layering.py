#!/usr/bin/env python3
"""Checks the layering of the library's subsystems (docs/layering.md).

Usage: check-layering.py ROOT MANIFEST

MANIFEST, written by CMake (cmake/KexLayering.cmake), has one line "order: a b c ..." with the
subsystems in dependency order, then one line "<subsystem>: <subsystems it links>" for each
subsystem the build has. The check fails when

- a subsystem links a subsystem that does not sit below it in the order (a cycle cannot pass);
- a file in a subsystem's folder includes a header of a subsystem that it does not link, a
  private header of another subsystem (a *_pvt*.h file or anything under internal/), or a file
  of the repository outside the library's subsystems.

Everything else (the subsystem's own headers, system and third-party headers) may be included.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def is_private(path_in_subsystem):
    """The one rule for private headers: *_pvt*.h files and everything under internal/."""
    parts = path_in_subsystem.split("/")
    return "internal" in parts[:-1] or "_pvt" in parts[-1]


def read_manifest(path):
    order, uses = [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, _, rest = line.partition(":")
            names = rest.split()
            if key.strip() == "order":
                order = names
            else:
                uses[key.strip()] = names
    return order, uses


def check_links(order, uses):
    errors = []
    rank = {name: i for i, name in enumerate(order)}
    for sub in order:
        if sub not in uses:
            continue
        below = order[: rank[sub]]
        for dep in uses[sub]:
            if dep not in below:
                errors.append(
                    f"{sub}/CMakeLists.txt: {sub} links {dep}, which does not sit below it in the "
                    f"subsystem order ({' '.join(order)}); {sub} may use only: {' '.join(below) or '(none)'}"
                )
    for cycle in find_cycles(order, uses):
        errors.append("cycle of subsystems: " + " -> ".join(cycle))
    return errors


def find_cycles(order, uses):
    """Each cycle once, as the path that closes it."""
    cycles, state = [], {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for dep in uses.get(node, []):
            if state.get(dep) == "open":
                cycles.append(path[path.index(dep) :] + [dep])
            elif dep not in state:
                visit(dep, path)
        path.pop()
        state[node] = "done"

    for sub in order:
        if sub not in state:
            visit(sub, [])
    return cycles


def resolve(root, subsystems, including_dir, kind, name):
    """The repository path an include names, or None for a system or third-party header."""
    if kind == '"':
        candidate = os.path.normpath(os.path.join(including_dir, name))
        if os.path.exists(os.path.join(root, candidate)) and not candidate.startswith(".."):
            return candidate.replace(os.sep, "/")
    candidate = os.path.normpath(name).replace(os.sep, "/")
    if candidate.startswith(".."):
        return None
    top = candidate.split("/", 1)[0]
    if top in subsystems or os.path.isdir(os.path.join(root, top)):
        return candidate
    return None


def check_includes(root, order, uses):
    errors = []
    subsystems = set(order)
    for sub in order:
        if sub not in uses:
            continue
        allowed = uses[sub]
        may_use = " ".join(s for s in order if s in allowed) or "(none)"
        for folder, dirs, files in os.walk(os.path.join(root, sub)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, file), root).replace(os.sep, "/")
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, name = m.groups()
                    target = resolve(root, subsystems, os.path.dirname(path), kind, name)
                    if target is None:
                        continue
                    top, _, rest = target.partition("/")
                    closing = ">" if kind == "<" else '"'
                    spelled = f"#include {kind}{name}{closing}"
                    where = f"{path}:{number}: {spelled}"
                    if top == sub:
                        continue
                    if top not in subsystems:
                        errors.append(
                            f"{where}: {target} lies outside the library's subsystems; "
                            f"{sub} may use: {may_use}"
                        )
                    elif is_private(rest):
                        errors.append(
                            f"{where}: a private header of {top} (only {top} itself and its tests "
                            f"reach it); {sub} may use the public headers of: {may_use}"
                        )
                    elif top not in allowed:
                        errors.append(
                            f"{where}: {top} is not a subsystem that {sub} links "
                            f"({sub}/CMakeLists.txt); {sub} may use: {may_use}"
                        )
    return errors


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root, manifest = argv[1], argv[2]
    order, uses = read_manifest(manifest)
    errors = check_links(order, uses) + check_includes(root, order, uses)
    for error in errors:
        print(f"layering: {error}", file=sys.stderr)
    if errors:
        print(
            f"layering: {len(errors)} violation(s) of the subsystem layering (docs/layering.md)",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
