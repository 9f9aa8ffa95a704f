// The office pages' shared start: the real daemon with the project "demo",
// two idle sessions of the fake agent ("An", "Bình") and a coordinator team
// of two stored sessions whose worker's name and task title are markup.
import assert from 'node:assert/strict';
import { Daemon, eventually, insertRow, sessionRow, storeTime } from './harness.mjs';

export const MARKUP_NAME = '<img src=x onerror="window.__officePwned=1">';
export const MARKUP_TITLE = '<b onmouseover="window.__officePwned=2">đậm</b><script>window.__officePwned=3</script>';

export async function spawnIdle(daemon, name) {
  const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  await eventually(async () => (await daemon.session(r.body.id))?.status === 'idle', 60000, `session ${name} idle`);
  return daemon.session(r.body.id);
}

// The page polls once a second rather than every five: a change the tests
// make shows at the next poll, and a loaded machine makes each poll slower.
export const OFFICE_POLL_MS = 1000;

export async function startOffice() {
  const daemon = await Daemon.start({ env: { TELLVANE_TEST_OFFICE_POLL_MS: String(OFFICE_POLL_MS) } });
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const t = Date.now() - 3600000;
  const boss = { id: '5001', project: 'demo', agent: 'opencode', cwd: daemon.work, name: 'Trưởng nhóm', at: t };
  const worker = { id: '5002', project: 'demo', agent: 'opencode', cwd: daemon.work, name: MARKUP_NAME, at: t + 1000 };
  const ref = (s) => ({ id: s.id, name: s.name, agent: s.agent, project: s.project, cwd: s.cwd, created: storeTime(s.at) });
  const book = {
    configs: [{ session: ref(boss), revision: 1, enabled: true, observe_all: false, assign: true, notify: false, overdue_minutes: 30, managed: [ref(worker)] }],
    tasks: [{ id: 'C-1', key: 'C-1', manager: ref(boss), target: ref(worker), title: MARKUP_TITLE, request: 'r', state: 'waiting',
      note: 'cần tài liệu', result: '', revision: 1, created: new Date(t).toISOString(), updated: new Date().toISOString() }],
  };
  // Seeded before any session is spawned: the daemon draws a new session's
  // id at random among the ids not in use, so it never takes a seeded one.
  daemon.seed([sessionRow(boss), sessionRow(worker),
    insertRow('settings', { key: 'coordinators.v1', value: JSON.stringify(book), updated_at: storeTime() }, { replace: true })]);
  const a = await spawnIdle(daemon, 'An');
  const b = await spawnIdle(daemon, 'Bình');
  return { daemon, a, b };
}
