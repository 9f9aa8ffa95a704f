// The spawn form's first prompt at an agent's start-up dialog, in Chromium
// against the real daemon with the fake agent as Codex at its folder trust
// screen: the form says the prompt waits for the dialog to be answered in the
// session's terminal, showing the words; answered in the pane's terminal, the
// prompt is typed and the form says so. At phone width a session stopped
// while its first prompt waits says it was not typed, and the words are back
// in the field. Checked through the API afterwards.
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
async function spawnWithFirstPrompt(width, words) {
  const { page, problems } = await portalPage(browser, daemon, { width, height: 900 });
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
  const line = page.locator('#spawn-first');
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
  await assertFitsWidth(page, '#spawn-form');
  const row = await daemon.session(sid);
  assert.equal(row.first_prompt, 'lost');
  assert.match(row.first_prompt_note, /đã kết thúc/);
  assert.deepEqual(daemon.prompts().filter((p) => p === words), []);
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});
