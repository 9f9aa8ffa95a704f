// What the main page says keeps up with what changed: the spawn form picks an
// agent that can start (and says when none can), the agents dialog's switch
// names its state, the session dialog's title follows a rename, the prompt
// bar names the session it sends to, the schedules list follows a job changed
// elsewhere, and an old refusal of the quick notes goes once an edit goes
// through; the four-pane heads and the tuning checkboxes keep their layout.
// Each is checked against the daemon through the API afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { unexpected } from './settings_kit.mjs';

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start({ agents: { claude: 'claude-code' } });
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

const agentsNow = async () => (await daemon.call('GET', '/agents')).body;
const spawnChoice = (page) => page.locator('#spawn-agent').inputValue();
const spawnNote = (page) => page.locator('#spawn-agent-note').innerText();

test('the spawn form picks an agent that can start, and says when none can', async () => {
  // The system agent's program is gone from this machine; Claude Code is here
  // but switched off.
  fs.rmSync(path.join(daemon.bin, 'opencode'));
  try {
    assert.equal((await agentsNow()).find((a) => a.id === 'opencode').installed, false);
    {
      // The built-in agent always can start; the page is told it cannot, to
      // see what the form says when no agent can.
      const { page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 });
      await page.route('**/agents', async (route) => {
        const res = await route.fetch();
        const agents = (await res.json()).map((a) => (a.id === 'yarrowgate' ? { ...a, installed: false } : a));
        await route.fulfill({ response: res, json: agents });
      });
      await page.reload();
      await eventually(async () => (await spawnNote(page)).includes('Chưa có agent nào đã cài và đang bật'), 15000, 'the note of none ready');
      // The way to the agents dialog is in the note.
      await page.locator('#spawn-agent-note button.spawn-agents-open').click();
      const dlg = page.locator('dialog.tv-agents[open]');
      const row = dlg.locator('.agent-row[data-agent="claude-code"]');
      await row.waitFor({ timeout: 15000 });
      // An off switch says so; switched on, it says that instead.
      assert.equal(await row.locator('.agent-switch-text').innerText(), 'Tắt');
      await row.locator('input.agent-switch').check();
      await eventually(async () => (await row.locator('.agent-switch-text').innerText()) === 'Bật', 10000, 'the switch\'s words');
      assert.equal((await agentsNow()).find((a) => a.id === 'claude-code').enabled, true);
      await dlg.locator('button.agents-close').click();
      // The form read the agents again: the one that can start is picked.
      await eventually(async () => (await spawnChoice(page)) === 'claude-code', 10000, 'Claude Code picked');
      assert.equal(await spawnNote(page), '');
      await page.locator('#spawn-name').fill('bắt đầu');
      await page.locator('#spawn-form button[type=submit]').click();
      await eventually(async () => (await daemon.call('GET', '/sessions')).body.some((s) => s.name === 'bắt đầu'), 15000, 'the session');
      const made = (await daemon.call('GET', '/sessions')).body.find((s) => s.name === 'bắt đầu');
      assert.equal(made.agent, 'claude-code');
      assert.notEqual(made.status, 'failed');
      assert.deepEqual(problems, []);
      await page.context().close();
    }
    // Claude Code off again: the form picks the built-in agent, never the
    // system agent whose program is missing.
    assert.equal((await daemon.call('POST', '/agents/claude-code/disable')).status, 200);
    const { page, problems } = await portalPage(browser, daemon, { width: 390, height: 844 });
    await eventually(async () => (await spawnChoice(page)) === 'yarrowgate', 10000, 'the built-in agent picked');
    assert.equal(await spawnNote(page), '');
    const options = await page.locator('#spawn-agent option').allInnerTexts();
    assert.ok(options.find((t) => t.startsWith('OpenCode')).includes('(chưa cài)'), options.join(' | '));
    // Picking the missing one by hand says what is wrong before anything is sent.
    await page.locator('#spawn-agent').selectOption('opencode');
    assert.equal(await spawnNote(page), 'Máy này chưa có chương trình của agent này: cài nó trong Quản lý Agents. Mở Quản lý Agents');
    assert.deepEqual(problems, []);
    await page.context().close();
  } finally {
    fs.writeFileSync(path.join(daemon.bin, 'opencode'), fs.readFileSync(path.join(daemon.bin, 'claude'), 'utf8')
      .replace('FAKEAGENT_PROFILE=claude-code', 'FAKEAGENT_PROFILE=opencode'), { mode: 0o755 });
  }
  for (const s of (await daemon.call('GET', '/sessions')).body) await daemon.call('DELETE', `/sessions/${s.id}?purge=1`);
});

async function spawnIdle(names) {
  const sids = [];
  for (const name of names) {
    const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    sids.push(r.body.id);
  }
  for (const sid of sids) await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, `${sid} idle`);
  return sids;
}

async function openPanes(page, sids) {
  await page.locator(`.session-row[data-sid="${sids[0]}"]`).click();
  for (const sid of sids.slice(1)) await page.locator(`li[data-sid="${sid}"] .session-beside`).click();
  for (const sid of sids) await page.locator(`.pane[data-sid="${sid}"] .pane-terminal[data-attached="1"]`).waitFor({ timeout: 15000 });
}

test('the prompt bar names its session; the session dialog follows a rename; four heads stay on one line', async () => {
  const sids = await spawnIdle(['một', 'hai', 'ba', 'bốn phiên có một cái tên khá dài']);
  try {
    {
      const { page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 });
      await openPanes(page, sids);
      for (const sid of sids) {
        const head = page.locator(`.pane[data-sid="${sid}"] .pane-head`);
        const tops = await head.locator('button, .pane-title, .badge').evaluateAll((ns) => ns.map((n) => n.getBoundingClientRect())
          .map((r) => ({ top: Math.round(r.top), h: Math.round(r.height) })));
        const button = await head.locator('button.pane-story').boundingBox();
        assert.ok(button.height < 40, `the story button wraps: ${JSON.stringify(button)}`);
        assert.ok(tops.every((t) => Math.abs(t.top + t.h / 2 - (tops[0].top + tops[0].h / 2)) <= 3), `${sid}: ${JSON.stringify(tops)}`);
      }
      assert.deepEqual(problems, []);
      await page.context().close();
    }

    const { page, problems } = await portalPage(browser, daemon, { width: 390, height: 844 });
    await openPanes(page, sids.slice(0, 3));
    const target = page.locator('#prompt-target');
    // The last pane opened has the focus, and the bar says so.
    await eventually(async () => (await target.innerText()) === `Gửi tới: ba · ${sids[2]}`, 10000, 'the bar\'s target');
    await page.locator(`.pane[data-sid="${sids[0]}"] .xterm`).click();
    await eventually(async () => (await target.innerText()) === `Gửi tới: một · ${sids[0]}`, 10000, 'the target after a click');
    // Its pane scrolled away, the bar still names it, and what is sent goes
    // there: that session answers it, and no other.
    await page.locator('#prompt-text').scrollIntoViewIfNeeded();
    await page.locator('#prompt-text').fill('cho phiên một');
    await page.locator('#prompt-send').click();
    await eventually(async () => (await daemon.transcript(sids[0])).includes('fake reply: cho phiên một'), 30000, 'the answer of session một');
    await eventually(async () => (await daemon.session(sids[0])).status === 'idle', 30000, 'the turn over');
    for (const sid of sids.slice(1)) assert.ok(!(await daemon.transcript(sid)).includes('cho phiên một'), `${sid} got the prompt`);

    // A rename in the session dialog: its title, the bar and the API agree.
    await page.locator(`.pane[data-sid="${sids[0]}"] .pane-story`).click();
    const dlg = page.locator('dialog.tv-story[open]');
    await dlg.locator('input[name=name]').fill('đổi tên rồi');
    // The tuning checkboxes sit beside their words, not above them.
    const check = dlg.locator('label.tuning-check').first();
    const [box, label] = [await check.locator('input').boundingBox(), await check.boundingBox()];
    assert.ok(box.y + box.height / 2 > label.y && box.y + box.height / 2 < label.y + label.height && label.height < 3 * box.height,
      JSON.stringify({ box, label }));
    assert.ok(box.x - label.x < 10, JSON.stringify({ box, label }));
    await dlg.locator('form.story-settings button[type=submit]').click();
    await eventually(async () => (await dlg.locator('h2').innerText()) === `Phiên đổi tên rồi · ${sids[0]}`, 10000, 'the dialog\'s title');
    assert.equal(await dlg.getAttribute('aria-label'), `Phiên đổi tên rồi · ${sids[0]}`);
    assert.equal((await daemon.session(sids[0])).name, 'đổi tên rồi');
    await eventually(async () => (await target.innerText()) === `Gửi tới: đổi tên rồi · ${sids[0]}`, 10000, 'the bar after the rename');
    assert.deepEqual(problems, []);
    await page.context().close();
  } finally {
    for (const sid of sids) await daemon.call('DELETE', `/sessions/${sid}?purge=1`);
  }
});

test('the schedules list follows a job changed elsewhere', async () => {
  const [sid] = await spawnIdle(['lịch']);
  const made = await daemon.call('POST', '/schedules', { name: 'tên cũ', target_sid: sid, enabled: false, schedule_kind: 'interval',
    interval_sec: 3600, action_mode: 'inject', timezone: 'UTC', prompt: 'chạy đi' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const job = made.body;
  const { page, problems } = await portalPage(browser, daemon, { width: 390, height: 844 });
  await page.locator('#schedules-open').click();
  const dlg = page.locator('dialog.tv-schedules[open]');
  const row = dlg.locator(`.sc-job[data-id="${job.id}"]`);
  await row.locator('button.sc-edit').click();
  await dlg.locator('.sc-form textarea').fill('lời mới gõ');
  // Renamed meanwhile, elsewhere.
  const { revision, target_sid, enabled, schedule_kind, interval_sec, action_mode, timezone, prompt } = job;
  const renamed = await daemon.call('PUT', `/schedules/${job.id}`, { revision, name: 'tên mới', target_sid, enabled, schedule_kind,
    interval_sec, action_mode, timezone, prompt });
  assert.equal(renamed.status, 200, JSON.stringify(renamed.body));
  await dlg.locator('.sc-form button[type=submit]').click();
  await eventually(async () => (await row.locator('.sc-job-head strong').innerText()) === 'tên mới', 10000, 'the list after the 409');
  assert.equal(await dlg.locator('.sc-form h3').innerText(), 'Sửa lịch tên mới');
  assert.equal(await dlg.locator('.sc-form textarea').inputValue(), 'lời mới gõ', 'what was typed stays');
  assert.equal(await dlg.locator('.sc-form-error').innerText(), 'lịch vừa thay đổi; hãy tải dữ liệu mới trước khi lưu lại');
  const stored = (await daemon.call('GET', '/schedules')).body.jobs.find((j) => j.id === job.id);
  assert.equal(stored.name, 'tên mới');
  assert.equal(stored.prompt, 'chạy đi');
  // Closing drops the edit at once: the dialog goes with no question left
  // open, and the job stays as stored.
  await dlg.locator('button.schedules-close').click();
  await page.locator('dialog.tv-schedules').waitFor({ state: 'detached', timeout: 10000 });
  assert.equal(await page.locator('dialog[open]').count(), 0);
  assert.equal((await daemon.call('GET', '/schedules')).body.jobs.find((j) => j.id === job.id).prompt, 'chạy đi');
  assert.deepEqual(unexpected(problems, [409]), []);
  await page.context().close();
  await daemon.call('DELETE', `/sessions/${sid}?purge=1`);
});

test('a good edit of a quick note clears an old refusal', async () => {
  const note = await daemon.call('POST', '/projects/demo/notes', { body: 'ghi chú đầu' });
  assert.equal(note.status, 201, JSON.stringify(note.body));
  const { page, problems } = await portalPage(browser, daemon, { width: 390, height: 844 });
  // An empty note is refused; a good edit afterwards clears that line.
  await page.locator('#quick-notes-open').click();
  const qn = page.locator('dialog.tv-quick-notes[open]');
  await qn.locator('.qn-note').first().waitFor({ timeout: 10000 });
  await qn.locator('button.qn-add').click();
  const refusal = qn.locator('.qn-error');
  await eventually(async () => (await refusal.innerText()).length > 0, 10000, 'the refusal of an empty note');
  await qn.locator('.qn-note button.qn-edit').click();
  const edit = page.locator('dialog.tv-qn-edit[open]');
  await edit.locator('textarea').fill('ghi chú đã sửa');
  await edit.locator('button.qn-edit-save').click();
  await eventually(async () => (await qn.locator('.qn-body').first().innerText()) === 'ghi chú đã sửa', 10000, 'the edit shown');
  assert.equal(await refusal.innerText(), '');
  const notes = (await daemon.call('GET', '/projects/demo/notes')).body;
  assert.deepEqual(notes.map((n) => n.body), ['ghi chú đã sửa']);
  assert.deepEqual(unexpected(problems, [400]), []);
  await page.context().close();
});
