// The liveness watch on its real 10 s period: a heartbeat while the socket is
// open, and exit 75 after three ticks without it. The two bridges run at once,
// so the file takes about 45 s. Times count from the "login" line, written
// just before the watch starts; each step sits mid-way between two ticks.
import assert from 'node:assert/strict';
import test from 'node:test';
import { eventually, withBridge } from './harness.mjs';

const since = (b, ms) => eventually(() => Date.now() - b.timeOf('login') > ms, ms + 5000, `${ms} ms after login`);

test('the liveness watch beats while open and ends a stale socket with 75 at the third tick', async () => {
  await Promise.all([
    // Closed from the start, with no library event: three ticks, then 75.
    withBridge({ scenario: { ownId: '100', socket: 3 } }, async (b) => {
      await b.ready();
      const { code, at } = await b.exited;
      assert.equal(code, 75);
      const took = at - b.timeOf('login');
      assert.ok(took >= 29500 && took < 35000, `stale after ${took} ms`);
      assert.ok(!b.kinds().includes('heartbeat'));
      assert.deepEqual(b.events.at(-1), { t: 'listener_stale', msg: 'WebSocket không mở trong 30 giây' });
    }),
    // Closed for two ticks, open at the third (a heartbeat, the count starts
    // over), closed again: still up after the next closed tick.
    withBridge({ scenario: { ownId: '100', socket: 0 } }, async (b) => {
      await b.ready();
      await since(b, 25000);
      b.control({ socket: 1 });
      await b.waitFor('heartbeat', 10000);
      b.control({ socket: null });
      await since(b, 45000);
      assert.equal(b.child.exitCode, null);
      assert.equal(b.kinds().filter((k) => k === 'heartbeat').length, 1);
      assert.ok(!b.kinds().includes('listener_stale'));
    }),
  ]);
});
