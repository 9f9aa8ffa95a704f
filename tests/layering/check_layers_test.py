#!/usr/bin/env python3
"""The layering check itself: a clean tree passes, each kind of include
against the table fails, and the real tree passes."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.py")

TABLE = textwrap.dedent("""\
    # Map
    ## Layers
    | rank | folders |
    |---|---|
    | 0 | `base` |
    | 1 | `platform`, `ipc` |
    | 2 | `store` |
    | 3 | `<feature>` |
    | 4 | `daemon` |
    ## Other
    | 9 | `ignored` |
    """)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)


class LayeringCheck(unittest.TestCase):
    def tree(self, files, table=TABLE):
        d = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        os.makedirs(os.path.join(d, "docs"))
        with open(os.path.join(d, "docs", "architecture.md"), "w") as f:
            f.write(table)
        for folder in ("base", "platform", "ipc", "store", "projects", "zalo", "daemon", "ignored"):
            os.makedirs(os.path.join(d, "src", folder))
        for path, text in files.items():
            with open(os.path.join(d, "src", path), "w") as f:
                f.write(text)
        return d

    def test_includes_downward_and_within_a_folder_pass(self):
        d = self.tree({
            "store/a.h": '#include "base/x.h"\n#include "ipc/y.h"\n#include "store/b.h"\n#include <vector>\n',
            "projects/f.cpp": '#include "store/a.h"\n#include "projects/f.h"\n',
            "daemon/features.cpp": '#include "projects/f.h"\n#include "zalo/z.h"\n',
            "main.cpp": '#include "daemon/features.h"\n',
        })
        r = run(d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_includes_against_the_table_fail_with_file_and_line(self):
        cases = [
            ("upward", "base/a.h", '#include <string>\n#include "store/s.h"\n', "src/base/a.h:2: base (layer 0) includes store (layer 2)"),
            ("same row", "platform/p.cpp", '#include "ipc/c.h"\n', "platform (layer 1) includes ipc (layer 1)"),
            ("feature to feature", "projects/f.cpp", '#include "zalo/z.h"\n', "projects (layer 3) includes zalo (layer 3)"),
            ("feature to composition root", "zalo/z.cpp", '#include "daemon/api.h"\n', "zalo (layer 3) includes daemon (layer 4)"),
            ("row outside the Layers section is not read", "store/s.cpp", '#include "ignored/i.h"\n', "store (layer 2) includes ignored (layer 3)"),
        ]
        for what, path, text, want in cases:
            with self.subTest(what):
                r = run(self.tree({path: text}))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(want, r.stdout)

    def test_a_missing_table_is_an_error_not_a_pass(self):
        r = run(self.tree({"base/a.h": ""}, table="# Map\nno table\n"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("no '## Layers' table", r.stderr)

    def test_the_real_tree_follows_its_table(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
