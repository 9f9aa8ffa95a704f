// The spawn form's first prompt at an agent's start-up dialog, in Chromium
// against the real daemon with the fake agent as Codex at its folder trust
// screen: the form says the prompt waits for the dialog to be answered in the
// session's terminal, showing the words; answered in the pane's terminal, the
// prompt is typed and the form says so. At phone width a session stopped
// while its first prompt waits says it was not typed, and the words are back
// in the field. After a reload, a later spawn and a restart of the daemon
// the form still lists each held first prompt with its words, says so while
// the daemon does not answer, and gives back the one that was not typed.
// Checked through the API afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsWidth, unexpected } from './settings_kit.mjs';

let daemon;
let browser;

before(async () => {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tv-first-'));
  const scenario = path.join(root, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ startup: ['::trust'] }));
  daemon = await Daemon.start({ agents: { codex: 'codex' },
    env: { FAKEAGENT_SCENARIO: scenario, CODEX_HOME: path.join(root, 'codex-home') } });
  assert.equal((await daemon.call('POST', '/agents/codex/enable')).status, 200);
  const made = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

async function sessionIds() {
  return (await daemon.call('GET', '/sessions')).body.map((s) => s.id);
}

// Spawns Codex from the form with `words` as its first prompt; the session.
async function spawnWithFirstPrompt(width, words, opened) {
  const { page, problems } = opened || await portalPage(browser, daemon, { width, height: 900 });
  await eventually(async () => (await page.locator('#spawn-project option').allInnerTexts()).includes('demo'), 15000, 'the project list');
  await eventually(async () => (await page.locator('#spawn-agent option[value="codex"]').count()) === 1, 15000, 'the agent list');
  await page.selectOption('#spawn-project', 'demo');
  await page.selectOption('#spawn-agent', 'codex');
  const more = page.locator('#spawn-form details.spawn-more');
  if (!(await more.getAttribute('open'))) await more.locator('summary').click();
  await page.fill('#spawn-prompt', words);
  const known = new Set(await sessionIds());
  await page.click('#spawn-form button[type=submit]');
  let sid;
  await eventually(async () => {
    sid = (await sessionIds()).find((id) => !known.has(id));
    return Boolean(sid);
  }, 15000, 'the new session');
  const line = page.locator(`#spawn-first .spawn-first-item[data-sid="${sid}"]`);
  await eventually(async () => (await line.getAttribute('data-state')) === 'held', 30000, 'the held first prompt');
  const said = await line.innerText();
  assert.ok(said.includes(words), said);
  assert.match(said, /"Trust this folder\?"/);
  assert.match(said, new RegExp(`trả lời nó trong terminal của phiên \\(tellvane attach ${sid}`));
  await assertFitsWidth(page, '#spawn-form');
  assert.deepEqual(daemon.prompts().filter((p) => p === words), []);
  return { page, problems, sid, line };
}

test('a first prompt at the trust screen waits, then goes once it is answered in the terminal', async () => {
  const words = 'lời nhắc đầu tiên chờ hộp thoại';
  const { page, problems, sid, line } = await spawnWithFirstPrompt(1440, words);
  // The person trusts the folder in the session's terminal (its default).
  const term = page.locator(`.pane[data-sid="${sid}"] .xterm`);
  await eventually(async () => (await term.count()) === 1, 15000, 'the session\'s terminal');
  await term.click();
  await page.keyboard.press('Enter');
  await eventually(async () => daemon.prompts().includes(words), 30000, 'the first prompt typed');
  await eventually(async () => (await line.getAttribute('data-state')) === 'sent', 15000, 'the form to say so');
  assert.match(await line.innerText(), /đã gõ vào phiên/);
  assert.equal((await daemon.session(sid)).first_prompt, 'sent');
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});

test('at phone width a session that ends first gives the words back', async () => {
  const words = 'lời nhắc không kịp gõ';
  const { page, problems, sid, line } = await spawnWithFirstPrompt(390, words);
  assert.equal((await daemon.call('DELETE', `/sessions/${sid}`)).status, 204);
  await eventually(async () => (await line.getAttribute('data-state')) === 'lost', 30000, 'the lost first prompt');
  assert.match(await line.innerText(), /không được gõ/);
  assert.equal(await page.inputValue('#spawn-prompt'), words);
  // The session's pane says so too, with the words.
  const note = page.locator(`.pane[data-sid="${sid}"] .pane-note`);
  await eventually(async () => (await note.count()) === 1 && (await note.innerText()).includes(`Lời nhắc: «${words}»`), 15000, 'the words in the pane');
  await assertFitsWidth(page, '#spawn-form');
  const row = await daemon.session(sid);
  assert.equal(row.first_prompt, 'lost');
  assert.match(row.first_prompt_note, /đã kết thúc/);
  assert.deepEqual(daemon.prompts().filter((p) => p === words), []);
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});

test('a held first prompt outlives a reload, a later spawn and a daemon restart; the one not typed comes back', async () => {
  const kept = 'lời nhắc giữ qua lần tải lại';
  const dropped = 'lời nhắc của phiên bị dừng';
  const opened = await spawnWithFirstPrompt(1440, kept);
  const { page, problems } = opened;
  const item = (sid) => page.locator(`#spawn-first .spawn-first-item[data-sid="${sid}"]`);
  // The page forgets everything it was told; the daemon's rows tell again.
  await page.reload();
  await eventually(async () => (await item(opened.sid).getAttribute('data-state')) === 'held', 15000, 'the held prompt after the reload');
  assert.ok((await item(opened.sid).innerText()).includes(kept));
  assert.equal(await page.inputValue('#spawn-prompt'), '');
  // A later spawn from the same form: both are listed.
  const later = await spawnWithFirstPrompt(1440, dropped, opened);
  assert.ok((await item(opened.sid).innerText()).includes(kept));
  assert.equal((await daemon.session(later.sid)).first_prompt_text, dropped);

  // While the daemon is away the form says it cannot tell, and keeps the
  // words; back, the restored sessions hold their first prompts again.
  assert.deepEqual(unexpected(problems, []), []);
  await daemon.halt('SIGTERM');
  await eventually(async () => (await page.locator('#spawn-first .spawn-first-error').count()) === 1, 15000, 'the unanswered poll');
  assert.match(await page.locator('#spawn-first .spawn-first-error').innerText(), /Không đọc được trạng thái lời nhắc đầu tiên/);
  assert.ok((await item(opened.sid).innerText()).includes(kept));
  await daemon.restart();
  for (const [sid, words] of [[opened.sid, kept], [later.sid, dropped]]) {
    await eventually(async () => {
      const row = await daemon.session(sid);
      return row && row.status !== 'orphaned' && row.first_prompt === 'held' && row.first_prompt_text === words;
    }, 30000, `session ${sid} held again`);
  }
  await eventually(async () => (await page.locator('#spawn-first .spawn-first-error').count()) === 0, 15000, 'the poll answered again');
  // Only the calls of the stop failed: refused while it was down, or reset
  // as it shut its idle connections while a poll was being sent on one.
  assert.deepEqual(unexpected(problems, []).filter((p) => !/net::ERR_CONNECTION_(REFUSED|RESET)\b/.test(p)), []);
  problems.length = 0;
  assert.ok((await item(later.sid).innerText()).includes(dropped));
  assert.deepEqual(daemon.prompts().filter((p) => p === kept || p === dropped), []);

  // Answered in its terminal, the first is typed; the second's session is
  // stopped, and its words come back to the empty field.
  await page.reload();
  const term = page.locator(`.pane[data-sid="${opened.sid}"] .xterm`);
  await page.locator(`.session-row[data-sid="${opened.sid}"]`).click();
  await eventually(async () => (await term.count()) === 1, 15000, 'the session\'s terminal');
  await term.click();
  await page.keyboard.press('Enter');
  await eventually(async () => daemon.prompts().includes(kept), 30000, 'the first prompt typed');
  await eventually(async () => (await item(opened.sid).getAttribute('data-state')) === 'sent', 15000, 'the form to say so');
  assert.equal(await page.inputValue('#spawn-prompt'), '');
  assert.equal((await daemon.call('DELETE', `/sessions/${later.sid}`)).status, 204);
  await eventually(async () => (await item(later.sid).getAttribute('data-state')) === 'lost', 30000, 'the lost first prompt');
  assert.equal(await page.inputValue('#spawn-prompt'), dropped);
  const row = await daemon.session(later.sid);
  assert.equal(row.first_prompt, 'lost');
  assert.equal(row.first_prompt_text, dropped);
  assert.doesNotMatch(row.first_prompt_note, /session|exited/);
  assert.deepEqual(daemon.prompts().filter((p) => p === dropped), []);

  // A row that says nothing of a first prompt this browser followed is
  // never read as typed: the words come back with a word of warning.
  const bare = (await daemon.call('POST', '/sessions', { project: 'demo', agent: 'codex' })).body;
  await page.evaluate(([key, kept]) => localStorage.setItem('tellvane.spawnFirstPrompts', JSON.stringify({ [key]: kept })),
    [`${bare.id}@${bare.created_at}`, { sid: bare.id, created: bare.created_at, text: 'lời nhắc không rõ số phận' }]);
  await page.fill('#spawn-prompt', '');
  await page.reload();
  await eventually(async () => (await item(bare.id).getAttribute('data-state')) === 'unknown', 15000, 'the unknown state');
  assert.doesNotMatch(await item(bare.id).innerText(), /đã gõ vào phiên/);
  assert.equal(await page.inputValue('#spawn-prompt'), 'lời nhắc không rõ số phận');
  assert.equal((await daemon.call('DELETE', `/sessions/${bare.id}`)).status, 204);
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});
