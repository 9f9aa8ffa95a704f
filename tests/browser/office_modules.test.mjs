// The office page's pure parts under Node, without a browser or WebGL: the
// room's size and desks, which sessions get a desk, interaction admission
// and scheduling, routes, narration and the stored event cursor.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Floor, Motion, MAX_VISITED, rect, roomLayout } from '../../src/daemon/static/apps/office-motion.js';
import { planRoom } from '../../src/daemon/static/apps/office-world.js';
import { ActivityFeed, CURSOR_KEY, feedQuery, KIND_VERBS, narrate, restoreCursor } from '../../src/daemon/static/apps/office-events.js';
import { deskSessions, officeTasks, rosterSessions } from '../../src/daemon/static/apps/office-work.mjs';

const live = (id, extra = {}) => ({ id, name: `n${id}`, agent: 'opencode', status: 'idle', live: true, ...extra });

// The scene's motion over the desks of `rows`, as the world builds them.
function motionFor(rows) {
  const plan = planRoom(rows);
  const m = new Motion({
    desk: (sid) => {
      const d = plan.desks.find((x) => x.row.id === sid);
      return d ? { sid, ...d.place, scale: d.scale, live: d.row.live, status: d.row.status } : null;
    },
    floor: () => plan.floor,
    meeting: () => plan.meeting,
  });
  return m;
}
const run = (m, seconds, reduced = false) => {
  for (let t = 0; t < seconds; t += 0.1) m.step(0.1, reduced);
};
let seq = 100;
const ev = (kind, from, to, extra = {}) => ({ kind, seq: ++seq, from_sid: from, to_sid: to, speech: 'việc', ...extra });

test('the room has two columns for one session and four columns by three rows for nine', () => {
  for (const [n, columns, rows] of [[1, 2, 1], [9, 4, 3], [0, 2, 1], [3, 4, 1]]) {
    const r = roomLayout(n);
    assert.deepEqual([r.columns, r.rows], [columns, rows], `${n} sessions`);
    assert.equal(r.places.length, n + 1);
    assert.equal(r.width, Math.max(14, columns * 4.25 + 4));
    assert.equal(r.depth, rows * 3.9 + 11.7);
  }
  const one = roomLayout(1);
  assert.equal(one.places[0].z, one.places[1].z, 'the desk and the empty desk side by side');
  assert.deepEqual(one.places.map((p) => p.x), [-2.125, 2.125]);
});

test('forty sessions give 32 desks and the fortieth chosen takes the last one', () => {
  const rows = Array.from({ length: 40 }, (_, i) => ({ id: String(1000 + i), live: false, status: 'exited' }));
  assert.equal(deskSessions(rows).length, 32);
  const desks = deskSessions(rows, '1039');
  assert.equal(desks.length, 32);
  assert.equal(desks[31].id, '1039');
  // The selected task's participants take desks from the end, before the
  // selected session's and never instead of it.
  const withTask = deskSessions(rows, '1039', { manager_sid: '1035', target_sid: '1038' });
  assert.deepEqual(withTask.slice(29).map((s) => s.id), ['1038', '1035', '1039']);
  assert.ok(withTask.some((s) => s.id === '1039'));
  // Coordinators first, then live sessions.
  const mixed = [{ id: '1005', live: false }, { id: '1002', live: true }, { id: '1009', coordinator: true, live: false }];
  assert.deepEqual(deskSessions(mixed).map((s) => s.id), ['1009', '1002', '1005']);
});

test('a finished task counts only when it was updated today', () => {
  const now = new Date();
  const yesterday = new Date(now.getTime() - 86400000);
  const snapshot = { sessions: [], tasks: [
    { id: 'a', title: 'A', state: 'done', updated: now.toISOString() },
    { id: 'b', title: 'B', state: 'done', updated: yesterday.toISOString() },
    { id: 'c', title: 'C', state: 'working', updated: yesterday.toISOString() },
    { id: 'c', title: 'C again', state: 'working', updated: now.toISOString() },
    { id: 'd', title: '', state: 'working' },
  ] };
  assert.deepEqual(officeTasks(snapshot, now).map((t) => t.id), ['a', 'c']);
  // Without a task list the sessions' current tasks stand in, aimed at their session.
  const fromSessions = officeTasks({ sessions: [{ id: '1001', task: { id: 't', title: 'T', state: 'working' } }] }, now);
  assert.equal(fromSessions[0].target_sid, '1001');
});

test('the roster search ignores diacritics and đ', () => {
  const rows = [{ id: '1001', name: 'Đặng Thuỳ', agent: 'codex' }, { id: '1002', name: 'Other', agent: 'codex' }];
  assert.deepEqual(rosterSessions(rows, { search: 'dang thuy' }).map((s) => s.id), ['1001']);
  assert.deepEqual(rosterSessions(rows, { search: 'CODEX' }).map((s) => s.id), ['1001', '1002']);
});

test('two events for one worker run one after the other', () => {
  const m = motionFor([live('1001'), live('1002'), live('1003')]);
  assert.equal(m.enqueue(ev('attention', '1001', '', {})), true);
  assert.equal(m.enqueue(ev('failed', '1001', '', {})), true);
  run(m, 0.5);
  assert.equal(m.state().running.length, 1);
  assert.equal(m.state().waiting, 1);
  run(m, 2.5);
  const st = m.state();
  assert.equal(st.running.length, 1, 'the second starts once the first ended');
  assert.equal(st.running[0].kind, 'failed');
  // Two different workers may act at once.
  const n = motionFor([live('1001'), live('1002')]);
  n.enqueue(ev('attention', '1001', ''));
  n.enqueue(ev('attention', '1002', ''));
  run(n, 0.5);
  assert.equal(n.state().running.length, 2);
});

test('admission: parties without desks, unavailable desks, age, repeats', () => {
  const rows = [live('1001'), live('1002'), live('1003', { live: false, status: 'exited' })];
  const m = motionFor(rows);
  const cases = [
    ['a message from a session without a desk', ev('session_message', '9999', '1001'), false],
    ['a queued task whose manager has no desk', ev('queued', '9999', '1002', { task_id: 't1' }), true],
    ['a party whose session stopped', ev('session_message', '1001', '1003'), false],
    ['nobody with a desk', ev('accepted', '8888', '9999'), false],
    ['an unknown kind', ev('party', '1001', '1002'), false],
    ['a walk between two desks', ev('session_message', '1001', '1002'), true],
  ];
  for (const [what, e, want] of cases) assert.equal(m.enqueue(e), want, what);
  assert.equal(m.enqueue(ev('attention', '1001', ''), 60000), false, 'a minute old');
  const again = ev('attention', '1002', '');
  assert.equal(m.enqueue(again), true);
  assert.equal(m.enqueue({ ...again }), false, 'the same sequence number twice');
  run(m, 0.5);
  const queued = m.state().running.find((r) => r.kind === 'queued');
  assert.ok(queued, 'the queued task runs');
  assert.equal(queued.actor_sid, '1002', 'at the target desk alone');
  assert.equal(queued.meeting, false);
});

test('cancelled ends a running meeting and seats both figures', () => {
  const m = motionFor([live('1001'), live('1002')]);
  assert.equal(m.enqueue(ev('help_requested', '1002', '1001', { task_id: 'T-1' })), true);
  run(m, 3);
  const st = m.state();
  assert.equal(st.running.length, 1);
  assert.equal(st.running[0].meeting, true);
  assert.equal(m.poses().size, 2);
  assert.equal(m.enqueue(ev('cancelled', '1001', '1002', { task_id: 'OTHER' })), false, 'nothing of that task');
  assert.equal(m.enqueue(ev('cancelled', '1001', '1002', { task_id: 'T-1' })), true);
  assert.equal(m.state().running.length, 0);
  assert.equal(m.poses().size, 0, 'both back in their seats');
});

test('reduced motion runs nothing; a waiting event older than 60 s of scene time is dropped', () => {
  const m = motionFor([live('1001'), live('1002')]);
  m.enqueue(ev('session_message', '1001', '1002'));
  run(m, 2, true);
  assert.equal(m.state().running.length, 0);
  assert.equal(m.poses().size, 0);
  const n = motionFor([live('1001'), live('1002')]);
  n.enqueue(ev('attention', '1001', ''));
  n.enqueue(ev('failed', '1001', ''), 58000);
  run(n, 0.5);
  assert.equal(n.state().waiting, 1, 'waits for the busy worker');
  run(n, 3);
  assert.equal(n.state().running.length, 0, 'dropped after 60 s of scene time instead of replayed');
  assert.equal(n.state().waiting, 0);
});

test('a walk goes around desks and a route search stops at 7000 cells', () => {
  const plan = planRoom([live('1001'), live('1002'), live('1003'), live('1004'), live('1005')]);
  const m = motionFor([live('1001'), live('1002'), live('1003'), live('1004'), live('1005')]);
  const p = m.plan(ev('session_message', '1001', '1004'));
  assert.equal(p.style, 'walk');
  const path = p.paths[0];
  for (let i = 2; i < path.length - 1; i++) assert.ok(plan.floor.free(path[i].x, path[i].z), `point ${i} is walkable`);
  // A goal walled in on every side: the search gives up within its bound.
  const walls = [rect(10, 10, 2, 0.1), rect(10, 14, 2, 0.1), rect(8, 12, 0.1, 2), rect(12, 12, 0.1, 2)];
  const floor = new Floor({ width: 80, depth: 80, obstacles: [...walls, rect(0, 5, 6, 0.2)] });
  assert.equal(floor.route({ x: -30, z: 30 }, { x: 10, z: 12 }), null);
  assert.ok(floor.visited <= MAX_VISITED && floor.visited > 0, `visited ${floor.visited}`);
});

test('the narration of each kind', () => {
  const names = new Map([['1001', { id: '1001', name: 'Lan' }], ['1002', { id: '1002', name: '' }]]);
  for (const [kind, verb] of Object.entries(KIND_VERBS)) {
    assert.equal(narrate({ kind, from_sid: '1001', to_sid: '1002', speech: '  xong  ' }, names), `Lan ${verb} #1002. xong`, kind);
    assert.equal(narrate({ kind, from_sid: '1001' }, names), '', `${kind} without a receiver`);
  }
  assert.equal(Object.keys(KIND_VERBS).length, 18);
  assert.equal(narrate({ kind: 'zalo_received', to_sid: '1001', speech: 'Khách: còn hàng không' }, names), 'Lan vừa nhận tin Zalo. Khách: còn hàng không');
  assert.equal(narrate({ kind: 'zalo_received', to_sid: '1002' }, names), '#1002 vừa nhận tin Zalo.');
  assert.equal(narrate({ kind: 'party', from_sid: '1001', to_sid: '1002' }, names), '');
  const long = 'x'.repeat(400);
  assert.equal(narrate({ kind: 'queued', from_sid: '1001', to_sid: '1002', speech: long }, names).length, 'Lan đã xếp việc cho #1002. '.length + 320);
});

test('the stored cursor is kept under 15 s and dropped after', () => {
  const now = 1_000_000;
  const entry = (o) => JSON.stringify({ cursor: 7, epoch: 'e1', at: now, ...o });
  const cases = [
    ['fresh', entry({ at: now - 14000 }), { cursor: 7, epoch: 'e1' }],
    ['15 s old', entry({ at: now - 15000 }), null],
    ['negative cursor', entry({ cursor: -1 }), null],
    ['unsafe cursor', entry({ cursor: 2 ** 60 }), null],
    ['empty epoch', entry({ epoch: '' }), null],
    ['long epoch', entry({ epoch: 'e'.repeat(100) }), null],
    ['too long', entry({ pad: 'p'.repeat(600) }), null],
    ['not JSON', '{', null],
  ];
  for (const [what, raw, want] of cases) assert.deepEqual(restoreCursor(raw, now), want, what);
  assert.equal(feedQuery(null, ''), '');
  assert.equal(feedQuery(12, 'a b'), '?after=12&epoch=a%20b');
});

test('the feed: no history at first, then new events, old ones and gaps', () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
  const feed = new ActivityFeed({ storage });
  const at = '2026-01-01T10:00:00Z';
  const sessions = new Map([['1001', { id: '1001', name: 'A' }], ['1002', { id: '1002', name: 'B' }]]);
  const first = feed.accept({ event_cursor: 5, event_epoch: 'E', at, events: [{ seq: 5, kind: 'queued', from_sid: '1001', to_sid: '1002', at }] }, sessions);
  assert.deepEqual(first, { resync: false, items: [] });
  assert.equal(feed.query(), '?after=5&epoch=E');
  assert.equal(JSON.parse(store.get(CURSOR_KEY)).cursor, 5);
  const second = feed.accept({ event_cursor: 9, event_epoch: 'E', at, events: [
    { seq: 6, kind: 'queued', from_sid: '1001', to_sid: '1002', at: '2026-01-01T09:58:50Z' },
    { seq: 7, kind: 'queued', from_sid: '1001', to_sid: '1002', at: '2026-01-01T09:59:30Z' },
    { seq: 8, kind: 'queued', from_sid: '7777', to_sid: '8888', at },
    { seq: 12, kind: 'queued', from_sid: '1001', to_sid: '1002', at },
  ] }, sessions);
  assert.deepEqual(second.items.map((i) => i.event.seq), [7], '70 s old, strangers and seq beyond the cursor left out');
  assert.equal(second.items[0].ageMs, 30000);
  for (const reply of [{ event_cursor: 10, event_epoch: 'E', event_gap: true }, { event_cursor: 3, event_epoch: 'E' }, { event_cursor: 11, event_epoch: 'F' }]) {
    const r = feed.accept({ at, events: [], ...reply }, sessions);
    assert.equal(r.resync, true, JSON.stringify(reply));
  }
  feed.reset();
  assert.equal(store.has(CURSOR_KEY), false);
  assert.equal(feed.query(), '');
});
