#!/usr/bin/env python3
"""Checks every `#include "folder/..."` under src/ against the layer table.

The table is the one in docs/architecture.md under "## Layers": rows of
`| rank | folders |`, lowest rank first. A file may include its own folder and
folders of a strictly lower rank; anything else is a violation. A folder under
src/ that the table does not name is a feature: it sits on the `<feature>` row.

Usage: check_layers.py [--root DIR]   (DIR defaults to the repository root)
Exit status 0 when clean, 1 with one line per violation, 2 when the table
cannot be read.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)
ROW = re.compile(r"^\|\s*(\d+)\s*\|([^|]+)\|")
FEATURE = "<feature>"


def read_table(doc):
    """Folder -> rank, from the markdown table under '## Layers'."""
    ranks = {}
    in_section = False
    with open(doc, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_section = line.strip() == "## Layers"
                continue
            if not in_section:
                continue
            m = ROW.match(line)
            if not m:
                continue
            rank = int(m.group(1))
            for name in m.group(2).split(","):
                name = name.strip().strip("`")
                if name:
                    ranks[name] = rank
    return ranks


def folder_of(path, src):
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def check(root):
    src = os.path.join(root, "src")
    doc = os.path.join(root, "docs", "architecture.md")
    try:
        ranks = read_table(doc)
    except OSError as e:
        print(f"layering: cannot read {doc}: {e}", file=sys.stderr)
        return 2
    if FEATURE not in ranks:
        print(f"layering: {doc} has no '## Layers' table with a {FEATURE} row", file=sys.stderr)
        return 2

    def rank(folder):
        return ranks.get(folder, ranks[FEATURE])

    bad = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            own = folder_of(path, src)
            if own is None:
                continue  # main.cpp and the precompiled header sit above every layer
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if target == own or not os.path.isdir(os.path.join(src, target)):
                    continue
                if rank(target) >= rank(own):
                    line = text.count("\n", 0, m.start()) + 1
                    rel = os.path.relpath(path, root)
                    bad.append(f"{rel}:{line}: {own} (layer {rank(own)}) includes {target} (layer {rank(target)})")
    for b in bad:
        print(b)
    if bad:
        print(f"layering: {len(bad)} include(s) against the table in docs/architecture.md", file=sys.stderr)
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sys.exit(check(ap.parse_args().root))


if __name__ == "__main__":
    main()
