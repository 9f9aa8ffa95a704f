#!/usr/bin/env python3
"""scripts/ctest_run.sh over a ctest folder of small shell entries: what
passed, skipped, passed only when run again and failed twice is reported
as such, and a test that failed and then skipped itself on its retry is a
skip, never a pass.

Usage: ctest_run_test.py <ctest executable>"""
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "ctest_run.sh")
CTEST = sys.argv.pop(1) if len(sys.argv) > 1 else "ctest"

# What each entry does on its first run and on every later one.
BEHAVIOURS = {
    "passes": ("exit 0", "exit 0"),
    "skips": ("exit 77", "exit 77"),
    "fails_then_passes": ("exit 1", "exit 0"),
    "fails_then_skips": ("exit 1", "exit 77"),
    "fails_twice": ("exit 1", "exit 1"),
}


def write_entries(folder, names):
    lines = []
    for name in names:
        first, later = BEHAVIOURS[name]
        mark = os.path.join(folder, name + ".ran")
        script = f"if [ -e {shlex.quote(mark)} ]; then {later}; fi; touch {shlex.quote(mark)}; {first}"
        lines.append(f"add_test({name} /bin/sh -c {cmake_quote(script)})")
        lines.append(f"set_tests_properties({name} PROPERTIES SKIP_RETURN_CODE 77)")
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


def cmake_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def listed(folder, log):
    path = os.path.join(folder, "Testing", "Temporary", log)
    with open(path) as f:
        return sorted(line.strip() for line in f if line.strip())


class CtestRun(unittest.TestCase):
    def run_script(self, names):
        folder = tempfile.mkdtemp(prefix="ctest-run-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        write_entries(folder, names)
        env = dict(os.environ)
        if os.path.sep in CTEST:
            env["PATH"] = os.path.dirname(CTEST) + os.pathsep + env.get("PATH", "")
        done = subprocess.run([SCRIPT, folder], cwd=folder, env=env, capture_output=True, text=True, timeout=120)
        return folder, done

    def test_each_outcome_is_reported_for_what_it_was(self):
        folder, done = self.run_script(["passes", "skips", "fails_then_passes", "fails_then_skips"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(listed(folder, "PassedOnRetry.log"), ["fails_then_passes"])
        self.assertEqual(listed(folder, "Skipped.log"), ["fails_then_skips", "skips"])
        self.assertIn("ctest_run: WARNING: 1 test passed only when run again:\n  fails_then_passes\n", done.stdout)
        self.assertIn("ctest_run: WARNING: 2 tests were skipped:\n  skips\n  fails_then_skips\n", done.stdout)

    def test_a_test_that_fails_again_fails_the_run_and_is_no_retry(self):
        folder, done = self.run_script(["fails_twice", "fails_then_skips"])
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(listed(folder, "PassedOnRetry.log"), [])
        self.assertEqual(listed(folder, "Skipped.log"), ["fails_then_skips"])
        self.assertNotIn("passed only when run again", done.stdout)


if __name__ == "__main__":
    unittest.main()
