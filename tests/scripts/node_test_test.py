#!/usr/bin/env python3
"""scripts/node_test.sh over small node test files: a test that hangs fails
under its own name when its limit runs out and the file's later tests still
run; a test's own timeout holds over the limit; tests in a suite and the
default export get the limit too.

Usage: node_test_test.py <node executable>"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "node_test.sh")
NODE = sys.argv.pop(1) if len(sys.argv) > 1 else "node"

HANGING = """
import test, { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
// Waits that a page test could hang on; the file's end drops them, as a page
// test's closes its browser.
const timers = [];
const waitMs = (ms) => new Promise((r) => timers.push(setTimeout(r, ms)));
after(() => timers.forEach(clearTimeout));
test('quick', () => {});
test('hangs on a wait', async () => { await waitMs(60000); });
test('its own timeout holds', { timeout: 10000 }, async () => { await waitMs(2500); });
describe('a suite', () => {
  it('hangs in a suite', async () => { await waitMs(60000); });
});
test('runs after the hangs', () => assert.ok(true));
"""


class NodeTestLimit(unittest.TestCase):
    def run_file(self, text, limit_ms):
        folder = tempfile.mkdtemp(prefix="node-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        path = os.path.join(folder, "case.test.mjs")
        with open(path, "w") as f:
            f.write(text)
        env = dict(os.environ, NODE_TEST_LIMIT_MS=str(limit_ms))
        began = time.monotonic()
        done = subprocess.run([SCRIPT, NODE, path], env=env, capture_output=True, text=True, timeout=40)
        return done, time.monotonic() - began

    def test_a_hanging_test_is_named_when_its_limit_runs_out(self):
        done, took = self.run_file(HANGING, 1500)
        out = done.stdout + done.stderr
        self.assertNotEqual(done.returncode, 0, out)
        self.assertNotEqual(done.returncode, 77, out)
        for name in ("hangs on a wait", "hangs in a suite"):
            self.assertRegex(out, f"✖ {name} \\([0-9.]+ms\\)\n  'test timed out after 1500ms'")
        for name in ("quick", "its own timeout holds", "runs after the hangs"):
            self.assertRegex(out, f"✔ {name} \\(")
        self.assertLess(took, 30, "the file ran out its hangs")


if __name__ == "__main__":
    unittest.main()
