// Each session's story on the main page: a spawn with its options (a
// resumed conversation included), why an ended session ended (in its pane),
// continuing an orphaned one from the restore panel and one whose
// conversation is gone, renaming, the transcript and the turns, Claude
// Code's conversation picker, and removal with purge only after its
// confirmation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, insertRow, launchBrowser, portalPage, sessionRow, storeTime, unexpected } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
const ORPHAN = '3101';
const CLAUDE = '3102';
const LOST = '3103';
const CONV_A = '0c1d2e3f-0000-4000-8000-00000000000a';
const CONV_B = '0c1d2e3f-0000-4000-8000-00000000000b';
// The sessions whose agent ends at once: a pane may open before the agent is
// gone, and then the daemon refuses the attach (409), which Chromium logs
// however the page handles it.
const endsAtOnce = new Set();
const refusedAttach = (p) => [...endsAtOnce].some((sid) => p.includes(`/sessions/${sid}/attach`)) && p.includes('409');

const pane = (sid) => page.locator(`.pane[data-sid="${sid}"]`);
const story = () => page.locator('dialog.tv-story');
const confirmBox = () => page.locator('dialog.tv-modal:not(.tv-story)');
// Claude Code's line, with the folder it ran in.
const claudeLine = (text) => `${JSON.stringify({ type: 'user', cwd: daemon.work, message: { role: 'user', content: text } })}\n`;

before(async () => {
  // Claude Code on PATH, for the spawn that resumes one of its conversations.
  daemon = await Daemon.start({ agents: { claude: 'claude-code' } });
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  daemon.writeClaudeTranscript(daemon.work, CONV_A, claudeLine('sửa trang giỏ hàng'));
  daemon.writeClaudeTranscript(daemon.work, CONV_B, claudeLine('viết báo cáo tuần'));
  daemon.seed([
    insertRow('sessions', { id: ORPHAN, project: 'demo', agent: 'opencode', cwd: daemon.work, claude_session_id: '', status: 'orphaned',
      log_path: '', name: 'mồ côi', created_at: storeTime(), updated_at: storeTime() }),
    sessionRow({ id: CLAUDE, project: 'demo', agent: 'claude-code', cwd: daemon.work, conv: CONV_A, name: 'claude cũ' }),
    // Its conversation's transcript is gone: a continue starts afresh.
    sessionRow({ id: LOST, project: 'demo', agent: 'claude-code', cwd: daemon.work, conv: '0c1d2e3f-0000-4000-8000-00000000000c',
      name: 'mất hội thoại' }),
  ]);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
  await page.locator(`.session-row[data-sid="${ORPHAN}"]`).waitFor({ timeout: 15000 });
});

after(() => closeAll(browser, daemon));

test('the spawn form offers the daemon\'s agents, keeps what was typed on a refusal and sends every option', async () => {
  const agents = (await daemon.call('GET', '/agents')).body;
  const usable = (a) => a.enabled || a.system;
  await eventually(async () => (await page.locator('#spawn-agent option').count()) === agents.length, 15000, 'the agents list');
  const offered = await page.locator('#spawn-agent option').evaluateAll((os) => os.map((o) => ({ id: o.value, text: o.textContent })));
  assert.deepEqual(offered.map((o) => o.id).sort(), agents.map((a) => a.id).sort());
  const firstOff = offered.findIndex((o) => !usable(agents.find((a) => a.id === o.id)));
  assert.ok(firstOff > 0, 'switched-on agents first');
  assert.equal(await page.inputValue('#spawn-agent'), offered[0].id, 'a switched-on agent is preselected');
  for (const [i, o] of offered.entries()) {
    assert.equal(o.text.includes('(đang tắt)'), i >= firstOff, `${o.id}: "${o.text}"`);
    if (i >= firstOff) assert.ok(!usable(agents.find((a) => a.id === o.id)), `${o.id} is listed among the switched-off`);
  }

  // Each agent shows its mark, the gateway's own picture included.
  for (const id of ['yarrowgate', 'opencode']) {
    await page.selectOption('#spawn-agent', id);
    await eventually(() => page.locator('#spawn-agent-icon img').evaluate((img) => img.complete && img.naturalWidth > 0), 10000, `${id}'s mark`);
  }
  const sub = path.join(daemon.work, 'con');
  fs.mkdirSync(sub);
  await page.selectOption('#spawn-agent', 'opencode');
  await page.fill('#spawn-name', 'hỏng đăng nhập');
  await page.locator('.spawn-more summary').click();
  await page.fill('#spawn-cwd', 'con');
  await page.check('#spawn-safe');
  await page.fill('#spawn-prompt', '::fail-login');
  await page.click('#spawn-form button[type=submit]');
  // The daemon's refusal, shown as it said it; nothing typed is lost.
  const notice = page.locator('dialog.tv-modal');
  await notice.waitFor();
  assert.match(await notice.innerText(), /cwd must be absolute/);
  await notice.locator('button').click();
  // That refusal is the one failed call the page may make.
  assert.ok(problems.length <= 2 && problems.every((p) => /400/.test(p)), JSON.stringify(problems));
  problems.length = 0;
  assert.equal(await page.inputValue('#spawn-prompt'), '::fail-login');
  assert.equal(await page.inputValue('#spawn-name'), 'hỏng đăng nhập');

  await page.fill('#spawn-cwd', sub);
  await page.click('#spawn-form button[type=submit]');
  const row = page.locator('.session-row', { hasText: 'hỏng đăng nhập' });
  await row.waitFor({ timeout: 15000 });
  const sid = await row.getAttribute('data-sid');
  endsAtOnce.add(sid);
  const s = await daemon.session(sid);
  assert.equal(s.cwd, sub);
  assert.equal(s.safe, true);
  assert.equal(s.agent, 'opencode');
  assert.equal(await page.inputValue('#spawn-prompt'), '', 'a sent first prompt leaves the box');

  // The agent was not signed in: its pane says so, with the exit code, and
  // not only that the connection dropped.
  const ended = await eventually(async () => {
    const x = await daemon.session(sid);
    return x && x.credential_failure && x.status !== 'running' && x.status !== 'idle' && x;
  }, 30000, 'the session to end for want of credentials');
  const note = pane(sid).locator('.pane-note');
  await eventually(async () => (await note.innerText()).includes('Agent chưa đăng nhập'), 15000, 'the reason in the pane');
  const text = await note.innerText();
  assert.ok(text.includes(ended.credential_note), text);
  if (ended.exit_code !== undefined) assert.ok(text.includes(`Mã thoát: ${ended.exit_code}`), text);
});

test('an agent that exits on its own leaves its exit code and last words in its pane', async () => {
  await page.selectOption('#spawn-agent', 'opencode');
  await page.fill('#spawn-name', 'tự thoát');
  await page.fill('#spawn-prompt', '::exit 3');
  await page.click('#spawn-form button[type=submit]');
  const row = page.locator('.session-row', { hasText: 'tự thoát' });
  await row.waitFor({ timeout: 15000 });
  const sid = await row.getAttribute('data-sid');
  endsAtOnce.add(sid);
  const ended = await eventually(async () => {
    const x = await daemon.session(sid);
    return x && x.exit_code === 3 && x.exit_note && x;
  }, 30000, 'the session to end with code 3 and its last line');
  assert.match(ended.exit_note, /exiting with code 3/);
  assert.ok(!ended.credential_failure);
  const note = pane(sid).locator('.pane-note');
  await eventually(async () => (await note.innerText()).includes('Mã thoát: 3'), 15000, 'the exit code in the pane');
  const text = await note.innerText();
  assert.ok(text.includes(`Dòng cuối của agent: ${ended.exit_note}`), text);
  assert.ok(!text.includes('Agent chưa đăng nhập'), text);
  assert.equal(await note.locator('.restore-continue').isVisible(), true);
});

test('an orphaned session continues from the restore panel of its pane', async () => {
  await page.locator(`.session-row[data-sid="${ORPHAN}"]`).click();
  const note = pane(ORPHAN).locator('.pane-note');
  await eventually(async () => (await note.innerText()).includes('Phiên bị bỏ lại'), 15000, 'the orphan\'s reason');
  await note.locator('.restore-continue').click();
  await eventually(async () => ['starting', 'running', 'idle'].includes((await daemon.session(ORPHAN))?.status), 30000, 'the orphan live');
  await pane(ORPHAN).locator('.pane-terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await eventually(async () => (await pane(ORPHAN).locator('.xterm-rows').innerText()).includes('opencode (fake)'), 15000, 'its screen');
  assert.equal(await note.isHidden(), true);
});

test('the story dialog renames, shows the transcript and the turns, and purges only when confirmed', async () => {
  await pane(ORPHAN).locator('.pane-story').click();
  await story().waitFor();
  // A name the route refuses: its words, and the name kept as typed.
  const hidden = 'tên\u200bẩn';
  const refused = await daemon.call('PATCH', `/sessions/${ORPHAN}`, { name: hidden });
  assert.equal(refused.status, 400, JSON.stringify(refused.body));
  await story().locator('input[name="name"]').fill(hidden);
  await story().locator('button[type="submit"]').click();
  await story().locator('.story-settings .form-error', { hasText: refused.body.error }).waitFor({ timeout: 10000 });
  assert.equal(await story().locator('input[name="name"]').inputValue(), hidden);
  assert.equal((await daemon.session(ORPHAN))?.name, 'mồ côi');
  problems.splice(0, problems.length, ...problems.filter((p) => !/400/.test(p)));
  await story().locator('input[name="name"]').fill('đã đổi tên');
  await story().locator('button[type="submit"]').click();
  await eventually(async () => (await daemon.session(ORPHAN))?.name === 'đã đổi tên', 15000, 'the new name stored');

  await story().locator('[data-view="logs"]').click();
  await eventually(async () => (await story().locator('.story-transcript').innerText()).includes('opencode (fake)'), 15000, 'the transcript');
  assert.ok(!(await story().locator('.story-transcript').innerText()).includes('\x1b'), 'escape sequences are stripped');

  const bubble = (await daemon.call('GET', `/sessions/${ORPHAN}/bubble`)).body;
  // No turns to read for this agent: the view says the route's reason.
  assert.ok(bubble.reason && !bubble.turns?.length, JSON.stringify(bubble));
  await story().locator('[data-view="bubble"]').click();
  await eventually(async () => (await story().locator('.bubble-list').innerText()).includes(bubble.reason || ''), 15000, 'the turns view');

  // Cancelled: nothing happens.
  await story().locator('.story-purge').click();
  await confirmBox().waitFor();
  await confirmBox().locator('button[data-value="cancel"]').click();
  await story().locator('.story-purge').click();
  await confirmBox().waitFor();
  assert.ok(await daemon.session(ORPHAN), 'the session is still there after the cancel');
  await confirmBox().locator('button[data-value="ok"]').click();
  await eventually(async () => (await daemon.call('GET', '/sessions')).body.every((s) => s.id !== ORPHAN), 30000, 'the row purged');
  // The pane closes first; the list drops the row once it has read the sessions again.
  await eventually(async () => (await pane(ORPHAN).count()) === 0, 15000, 'its pane closed');
  await eventually(async () => (await page.locator(`.session-row[data-sid="${ORPHAN}"]`).count()) === 0, 15000, 'its row gone');
  // What the page asked of the session while the purge was under way (its
  // Zalo queue, polled each second) is answered 404, the daemon's due answer.
  const purged = new RegExp(`^404 for .*/sessions/${ORPHAN}(/|\\?|$)`);
  problems.splice(0, problems.length, ...unexpected(problems, [purged]));
});

test('a continue that cannot resume the old conversation says the agent started a new one', async () => {
  await page.locator(`.session-row[data-sid="${LOST}"]`).click();
  await pane(LOST).locator('.restore-continue').click();
  await eventually(async () => ['starting', 'running', 'idle'].includes((await daemon.session(LOST))?.status), 30000, 'the session live');
  // The pane's panel goes with the ended state; the notice stays.
  await page.locator('#notices .page-notice', { hasText: 'Hội thoại cũ trống: agent bắt đầu hội thoại mới.' }).waitFor({ timeout: 10000 });
  await pane(LOST).locator('.pane-terminal[data-attached="1"]').waitFor({ timeout: 15000 });
});

test('Claude Code\'s conversation picker lists the folder\'s conversations and adopts the one chosen', async () => {
  await page.locator(`.session-row[data-sid="${CLAUDE}"]`).click();
  await pane(CLAUDE).locator('.pane-story').click();
  await story().waitFor();
  await story().locator('[data-view="claude"]').click();
  const cand = (id) => story().locator(`.claude-candidate[data-id="${id}"]`);
  await cand(CONV_B).waitFor({ timeout: 15000 });
  assert.match(await cand(CONV_A).innerText(), /sửa trang giỏ hàng/);
  assert.equal(await cand(CONV_A).locator('.claude-adopt').isDisabled(), true, 'the current one cannot be chosen again');
  await cand(CONV_B).locator('.claude-adopt').click();
  await eventually(async () => (await daemon.session(CLAUDE))?.claude_session_id === CONV_B, 15000, 'the conversation adopted');
  await eventually(async () => (await cand(CONV_B).locator('.claude-adopt').innerText()) === 'Đang dùng', 15000, 'the list read again');
  // A session that never ran has no transcript: the route's refusal is shown.
  const refusal = (await daemon.call('GET', `/sessions/${CLAUDE}/logs`)).body.error;
  await story().locator('[data-view="logs"]').click();
  await story().locator('.story-body .form-error', { hasText: refusal }).waitFor({ timeout: 10000 });
  problems.splice(0, problems.length, ...problems.filter((p) => !/^404 for .*\/logs$|status of 404/.test(p)));
  // The turns now come from the adopted conversation.
  await story().locator('[data-view="bubble"]').click();
  await eventually(async () => (await story().locator('.bubble-list').innerText()).includes('viết báo cáo tuần'), 15000, 'the adopted turns');
  await story().locator('.story-close').click();
  assert.deepEqual(problems.filter((p) => !refusedAttach(p)), []);
});

test('a spawn that resumes a conversation is refused while another chat holds it, and resumes a free one', async () => {
  const fillResume = async (conv) => {
    await page.selectOption('#spawn-agent', 'claude-code');
    await page.fill('#spawn-name', 'nối lại');
    // An earlier spawn's first prompt that its agent ended before taking is
    // given back to the box; a resumed spawn takes none.
    await page.fill('#spawn-prompt', '');
    await page.fill('#spawn-cwd', daemon.work);
    await page.fill('#spawn-resume', conv);
    await page.click('#spawn-form button[type=submit]');
  };
  // The picker gave CONV_B to the old Claude chat: the route names it.
  const held = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'claude-code', cwd: daemon.work, resume_id: CONV_B, safe: true });
  assert.equal(held.status, 409, JSON.stringify(held.body));
  await fillResume(CONV_B);
  const notice = page.locator('dialog.tv-modal[open]');
  await notice.waitFor({ timeout: 10000 });
  assert.ok((await notice.innerText()).includes(held.body.error), await notice.innerText());
  await notice.locator('button').click();
  assert.equal(await page.inputValue('#spawn-resume'), CONV_B);
  assert.equal(await page.inputValue('#spawn-name'), 'nối lại');
  problems.splice(0, problems.length, ...problems.filter((p) => !/409/.test(p)));

  await fillResume(CONV_A);
  const row = page.locator('.session-row', { hasText: 'nối lại' });
  await row.waitFor({ timeout: 15000 });
  const s = await daemon.session(await row.getAttribute('data-sid'));
  assert.equal(s.agent, 'claude-code');
  assert.equal(s.claude_session_id, CONV_A);
  assert.equal(s.cwd, daemon.work);
  // The agent itself was started on that conversation (whole lines only: it may be writing one).
  const started = () => fs.existsSync(daemon.record) && fs.readFileSync(daemon.record, 'utf8').split('\n').slice(0, -1)
    .map((l) => JSON.parse(l)).some((r) => r.persona === 'claude-code' && r.argv?.includes(CONV_A));
  await eventually(started, 15000, 'Claude Code started on the conversation');
  // The list may show the row before the spawn's reply reaches the form.
  await eventually(async () => (await page.inputValue('#spawn-resume')) === '', 15000, 'the resumed conversation out of the box');
});

test('at phone width an ended session\'s pane, its restore panel and its story dialog fit the screen', async () => {
  const { page: phone, problems: seen } = await portalPage(browser, daemon, { width: 390, height: 844 });
  const overflow = () => phone.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    inner: window.innerWidth,
    wide: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1
      && getComputedStyle(e).position !== 'fixed' && !e.closest('dialog:not([open])') && !e.closest('.tool-links'))
      .slice(0, 5).map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
  }));
  try {
    await phone.locator(`.session-row[data-sid="${CLAUDE}"]`).click();
    await phone.locator(`.pane[data-sid="${CLAUDE}"] .restore-continue`).waitFor({ timeout: 15000 });
    let o = await overflow();
    assert.ok(o.scroll <= o.inner && !o.wide.length, JSON.stringify(o));
    await phone.locator(`.pane[data-sid="${CLAUDE}"] .pane-story`).click();
    await phone.locator('dialog.tv-story [data-view="claude"]').click();
    await phone.locator('dialog.tv-story .claude-candidate').first().waitFor({ timeout: 15000 });
    o = await overflow();
    assert.ok(o.scroll <= o.inner && !o.wide.length, JSON.stringify(o));
    assert.deepEqual(seen, []);
  } finally {
    await phone.context().close();
  }
});
