#!/usr/bin/env python3
"""Reject an #include that goes against the declared layer order.

Usage: check_layers.py SOURCE_DIR RULES_FILE

RULES_FILE has one line per layer: its name, its folder, and the names of
the layers it builds on (as declared with tar_subsystem in CMake). A file in
a layer's folder may include headers of its own folder and of every layer it
builds on, directly or through them; nothing else of the project. A folder
under src/ that holds sources but is not declared is an error too, so a new
subsystem cannot slip in without a place in the order.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def main():
    source_dir, rules_file = sys.argv[1], sys.argv[2]
    folder = {}
    deps = {}
    with open(rules_file) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            name, path, *uses = words
            folder[name] = path.rstrip('/')
            deps[name] = uses

    errors = []
    for name, uses in deps.items():
        for dep in uses:
            if dep not in folder:
                errors.append(f"layer {name} builds on undeclared layer {dep}")

    def closure(name, seen=None):
        seen = set() if seen is None else seen
        for dep in deps.get(name, []):
            if dep not in seen:
                seen.add(dep)
                closure(dep, seen)
        return seen

    allowed = {name: closure(name) | {name} for name in folder}
    if any(name in closure(name) for name in folder):
        errors.append("the declared layers depend on each other in a cycle")
    by_folder = sorted(folder.items(), key=lambda kv: -len(kv[1]))

    def layer_of(path):
        for name, path_prefix in by_folder:
            if path == path_prefix or path.startswith(path_prefix + '/'):
                return name
        return None

    src = os.path.join(source_dir, 'src')
    if os.path.isdir(src):
        for entry in sorted(os.listdir(src)):
            full = os.path.join(src, entry)
            if not os.path.isdir(full) or layer_of(f"src/{entry}"):
                continue
            if any(n.endswith(('.cpp', '.h')) for n in os.listdir(full)):
                errors.append(f"src/{entry}: not a declared layer; declare it with "
                              f"tar_subsystem in CMakeLists.txt")

    for name, path in sorted(folder.items()):
        root = os.path.join(source_dir, path)
        if not os.path.isdir(root):
            continue
        for entry in sorted(os.listdir(root)):
            if not entry.endswith(('.cpp', '.h')):
                continue
            rel = f"{path}/{entry}"
            with open(os.path.join(root, entry), encoding='utf-8', errors='replace') as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if '/' not in target:
                    continue  # a header next to the file
                used = layer_of(os.path.dirname(target))
                if used is None:
                    if target.split('/')[0] in ('src', 'lib', 'util', 'deck'):
                        errors.append(f"{rel}: includes {target}, which is in no declared layer")
                    continue
                if used not in allowed[name]:
                    line = text.count('\n', 0, m.start()) + 1
                    errors.append(f"{rel}:{line}: {name} may not include {target} "
                                  f"({used} is not among the layers {name} builds on)")
    for e in errors:
        print(f"layer check: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
