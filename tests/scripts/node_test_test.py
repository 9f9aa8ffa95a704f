#!/usr/bin/env python3
"""scripts/node_test.sh over small node test files: a test that hangs fails
under its own name when its limit runs out and the file's later tests still
run; a test's own timeout holds over the limit; tests in a suite, the default
export and the hooks get the limit too; what a hanging test started is
stopped and the run ends right after the limit, not at ctest's; a test
marked todo that fails fails the run. Each run has a bound of its own: one
still going at its bound is stopped, and the case fails saying what kept it.

Usage: node_test_test.py <node executable>"""
import os
import signal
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

# Its `finally` would stop the children, but a test that runs out of its limit
# never gets there: one child holds the run's output, one has pipes of its
# own, as a bridge or a daemon has.
LEFT_CHILDREN = """
import test from 'node:test';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
test('hangs with children', async () => {
  const forever = ['-e', 'setInterval(() => {}, 1e9)'];
  const kids = [spawn(process.execPath, forever, { stdio: 'inherit' }), spawn(process.execPath, forever, { stdio: 'pipe' })];
  fs.writeFileSync(process.env.CASE_PIDS, kids.map((k) => k.pid).join(' '));
  try {
    await new Promise(() => setInterval(() => {}, 1000));
  } finally {
    kids.forEach((k) => k.kill());
  }
});
test('runs after the hang', () => {});
"""

# The bridge kit's own bridge, left by a test that hangs on its events.
LEFT_BRIDGE = """
import test from 'node:test';
import fs from 'node:fs';
import { withBridge } from %s;
test('hangs with a bridge', () => withBridge({ scenario: { ownId: '100' } }, async (b) => {
  fs.writeFileSync(process.env.CASE_PIDS, String(b.child.pid));
  fs.writeFileSync(process.env.CASE_PIDS + '.root', b.root);
  await b.ready();
  await b.waitFor('never', 60000);
}));
""" % repr(os.path.join(ROOT, "tests", "bridge", "harness.mjs"))

TODO_FAILS = """
import test from 'node:test';
test('a todo test that fails', { todo: 'not done' }, () => { throw new Error('still broken'); });
test('a todo test that passes', { todo: true }, () => {});
test('a test that marks itself todo and fails', (t) => { t.todo(); throw new Error('also broken'); });
test('a plain test', () => {});
"""

TODO_PASSES = """
import test from 'node:test';
test('a todo test that passes', { todo: 'not sure yet' }, () => {});
test('a plain test', () => {});
"""

HANGING_HOOKS = """
import test, { after, before, describe, it } from 'node:test';
const forever = () => new Promise(() => setInterval(() => {}, 1000));
describe('a suite whose before hangs', () => {
  before(forever);
  it('waits on its before', () => {});
});
test('runs after the suite', () => {});
after(forever);
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Done:
    def __init__(self, returncode, output, ended):
        self.returncode = returncode
        self.stdout = output
        self.stderr = ""
        self.ended = ended  # False: still going at its bound, and stopped there


class NodeTestLimit(unittest.TestCase):
    # Runs the script over `text` as a test file; a run still going after
    # `bound` seconds is stopped (its whole process group) and comes back
    # with `ended` false, for the case to fail on.
    def run_file(self, text, limit_ms, bound=30):
        folder = tempfile.mkdtemp(prefix="node-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        path = os.path.join(folder, "case.test.mjs")
        with open(path, "w") as f:
            f.write(text)
        self.pids = os.path.join(folder, "pids")
        env = dict(os.environ, NODE_TEST_LIMIT_MS=str(limit_ms), CASE_PIDS=self.pids)
        self.addCleanup(self.stop_left)
        # The output goes to a file: a pipe would stay open as long as
        # anything the run left behind holds it.
        output = os.path.join(folder, "output")
        began = time.monotonic()
        with open(output, "w") as out:
            run = subprocess.Popen([SCRIPT, NODE, path], env=env, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
            try:
                run.wait(timeout=bound)
                ended = True
            except subprocess.TimeoutExpired:
                ended = False
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        took = time.monotonic() - began
        with open(output) as f:
            return Done(run.returncode, f.read(), ended), took

    # The processes the case file wrote down; a run that left them is failed
    # by the case and they are stopped here.
    def left_pids(self):
        if not os.path.exists(self.pids):
            return []
        with open(self.pids) as f:
            return [int(p) for p in f.read().split()]

    def stop_left(self):
        for pid in self.left_pids():
            if alive(pid):
                os.kill(pid, 9)

    def assert_ended_soon(self, done, took, limit_s):
        out = done.stdout + done.stderr
        self.assertTrue(done.ended, "the run went on after its tests were over: its process was not ended "
                        "(--test-force-exit) or what a test left kept it\n" + out)
        self.assertLess(took, limit_s + 8, out)
        pids = self.left_pids()
        self.assertTrue(pids, out)
        # A SIGKILL lands a moment after it is sent.
        until = time.monotonic() + 5
        while any(alive(p) for p in pids) and time.monotonic() < until:
            time.sleep(0.05)
        self.assertEqual([p for p in pids if alive(p)], [], "children left running")
        return out

    def test_a_hanging_test_is_named_when_its_limit_runs_out(self):
        done, took = self.run_file(HANGING, 1500)
        out = done.stdout + done.stderr
        self.assertTrue(done.ended, "a test that hangs was not cut at its limit\n" + out)
        self.assertNotEqual(done.returncode, 0, out)
        self.assertNotEqual(done.returncode, 77, out)
        for name in ("hangs on a wait", "hangs in a suite"):
            self.assertRegex(out, f"✖ {name} \\([0-9.]+ms\\)\n  'test timed out after 1500ms'")
        for name in ("quick", "its own timeout holds", "runs after the hangs"):
            self.assertRegex(out, f"✔ {name} \\(")
        self.assertLess(took, 30, "the file ran out its hangs")

    def test_what_a_hanging_test_started_is_stopped_and_the_run_ends(self):
        done, took = self.run_file(LEFT_CHILDREN, 1500, bound=1.5 + 8)
        out = self.assert_ended_soon(done, took, 1.5)
        self.assertNotIn(done.returncode, (0, 77), out)
        self.assertRegex(out, "✖ hangs with children \\([0-9.]+ms\\)\n  'test timed out after 1500ms'")
        self.assertRegex(out, "✔ runs after the hang \\(")

    def test_a_bridge_left_by_a_hanging_test_is_stopped_and_removed(self):
        done, took = self.run_file(LEFT_BRIDGE, 3000, bound=3 + 8)
        out = self.assert_ended_soon(done, took, 3)
        self.assertRegex(out, "✖ hangs with a bridge \\([0-9.]+ms\\)\n  'test timed out after 3000ms'")
        with open(self.pids + ".root") as f:
            self.assertFalse(os.path.exists(f.read()), "the bridge's folder stays")

    def test_hooks_have_the_limit(self):
        done, took = self.run_file(HANGING_HOOKS, 1500, bound=15)
        out = done.stdout + done.stderr
        self.assertTrue(done.ended, "the run went on past 15 s: a hook that hangs was not cut at its limit, or the "
                        "run's process was not ended after it (--test-force-exit)\n" + out)
        self.assertLess(took, 15, out)
        self.assertNotIn(done.returncode, (0, 77), out)
        self.assertRegex(out, "✖ a suite whose before hangs \\([0-9.]+ms\\)\n+  'test timed out after 1500ms'")
        self.assertRegex(out, "✔ runs after the suite \\(")
        # The hanging `after` of the file: the second limit that ran out.
        self.assertEqual(out.count("'test timed out after 1500ms'"), 4, out)

    # Node passes a todo test that fails; this suite lets no test fail. One
    # that passes is a pass.
    def test_a_todo_test_that_fails_fails_the_run(self):
        done, _ = self.run_file(TODO_FAILS, 5000)
        out = done.stdout + done.stderr
        self.assertTrue(done.ended, out)
        self.assertEqual(done.returncode, 1, out)
        named = out[out.index("node_test: todo tests of "):] if "node_test: todo tests of " in out else ""
        self.assertIn("\n  a todo test that fails\n", named, out)
        self.assertIn("\n  a test that marks itself todo and fails\n", named, out)
        self.assertNotIn("a todo test that passes", named, out)
        self.assertRegex(out, "✔ a plain test \\(")

        done, _ = self.run_file(TODO_PASSES, 5000)
        out = done.stdout + done.stderr
        self.assertTrue(done.ended, out)
        self.assertEqual(done.returncode, 0, out)
        self.assertNotIn("node_test: todo tests", out)


if __name__ == "__main__":
    unittest.main()
