// The portal's prompt bar in Chromium against the real daemon, at desk and
// phone widths: a turn the agent could not answer, a refused key and a
// refusal keep what was typed and say so in the error colour; an answered
// prompt empties the box; a prompt typed into the turn already running says
// so, as `tellvane send` does; a turn's end told once the bar has moved on
// names its session. And rules stored past Claude Code's limit, the
// project's or the session's own: the session's row and its settings say
// that a prompt typed by hand goes without them, until shorter rules are
// saved. Checked through the API.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;

const box = () => page.locator('#prompt-text');
const state = () => page.locator('#prompt-state');

before(async () => {
  daemon = await Daemon.start({ agents: { codex: 'codex', claude: 'claude-code' } });
  for (const agent of ['codex', 'claude-code'])
    assert.equal((await daemon.call('POST', `/agents/${agent}/enable`)).status, 200);
  const made = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
});

after(() => closeAll(browser, daemon));

async function spawnIdle(agent) {
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const sid = spawned.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, `${agent} to start`);
  return sid;
}

async function openPane(sid) {
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await eventually(async () => (await page.evaluate(() => window.TellVaneWorkspace.currentSid())) === sid, 15000,
    `session ${sid} in view`);
}

// The colour the portal gives errors, as the page computes it.
const errorColour = () => page.evaluate(() => {
  const probe = document.createElement('span');
  probe.style.color = 'var(--bad)';
  document.body.append(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
});
const colourOf = (locator) => locator.evaluate((n) => getComputedStyle(n).color);

// Sends `text` from the bar; the line it ends on.
async function sendFromBar(text) {
  await box().fill(text);
  await page.click('#prompt-send');
  await eventually(async () => !['', 'Đang gửi…'].includes(await state().innerText())
    && !(await page.locator('#prompt-send').isDisabled()), 60000, `the bar's answer to ${JSON.stringify(text)}`);
  return state().innerText();
}

test('a turn not answered, a refused key and a refusal keep the typed prompt, said as an error', async () => {
  const bad = await errorColour();
  let codex = '';
  const cases = [
    { what: 'the built-in agent without a key', width: 1440, agent: 'yarrowgate', text: 'chào bạn',
      said: /^Lỗi: agent không trả lời được lượt này — xem lý do trong terminal \(failed\)$/ },
    { what: 'a refused key', width: 390, agent: 'codex', text: '::fail-login\nhỏi lại sau khi thêm khoá',
      said: /^Lỗi: session \d+ ended: / },
    { what: 'the next prompt to the session the refused key ended', width: 390, text: 'lần nữa',
      said: /^Lỗi: session \d+ is not live \(exited or orphaned\) — spawn a new one: / },
  ];
  for (const c of cases) {
    await page.setViewportSize({ width: c.width, height: 844 });
    if (c.agent) {
      const sid = await spawnIdle(c.agent);
      if (c.agent === 'codex') codex = sid;
      await openPane(sid);
    }
    const said = await sendFromBar(c.text);
    assert.match(said, c.said, c.what);
    assert.equal(await state().getAttribute('data-error'), '1', c.what);
    assert.equal(await colourOf(state()), bad, `${c.what}: the line in the error colour`);
    assert.equal(await box().inputValue(), c.text, `${c.what}: the prompt kept`);
    await assertFitsScreen(page, `${c.what} at ${c.width} px`);
  }
  // Through the API: the refused key ended the session, which keeps refusing.
  const row = await daemon.session(codex);
  assert.equal(row.status, 'exited');
  assert.equal(row.credential_failure, true);
  problems.splice(0);
});

test('an answered prompt empties the box; one typed into the running turn says so and is typed', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const sid = await spawnIdle('opencode');
  await openPane(sid);
  const bad = await errorColour();

  assert.equal(await sendFromBar('trả lời tôi'), 'Xong (idle)');
  assert.equal(await state().getAttribute('data-error'), null);
  assert.notEqual(await colourOf(state()), bad, 'an answer is not in the error colour');
  assert.equal(await box().inputValue(), '', 'an answered prompt leaves the box');

  // Another caller's turn runs until the file exists.
  const go = path.join(daemon.root, 'end-the-long-turn');
  const long = await fetch(`${daemon.base}/sessions/${sid}/prompt`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${daemon.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ text: `::wait-file ${go}\nlượt dài` }),
  });
  assert.equal(long.status, 200);
  await eventually(async () => (await daemon.session(sid)).status === 'running', 15000, 'the long turn');
  const joined = 'gõ thêm vào lượt đang chạy';
  assert.equal(await sendFromBar(joined),
    `Lời nhắc đã gõ vào lượt đang chạy của phiên ${sid} — theo dõi lượt ấy trong terminal (hoặc: tellvane logs -f ${sid})`);
  assert.equal(await state().getAttribute('data-error'), null);
  assert.equal(await box().inputValue(), '', 'typed once: not left to be sent twice');
  await assertFitsScreen(page, 'the running turn\'s line at 390 px');

  fs.writeFileSync(go, '');
  const rest = await long.text();
  assert.match(rest, /"type":"done"/);
  await eventually(async () => daemon.prompts().some((p) => p.includes(joined)), 30000, 'the agent to take the prompt');

  // The bar's own turn, told after the operator moved to another session:
  // the line names the session it was about.
  const gate = path.join(daemon.root, 'end-the-bar-turn');
  await box().fill(`::wait-file ${gate}\nlượt của thanh`);
  await page.click('#prompt-send');
  await eventually(async () => (await daemon.session(sid)).status === 'running', 15000, 'the bar\'s turn');
  const other = (await daemon.call('GET', '/sessions')).body.find((x) => x.id !== sid && x.status === 'idle');
  await openPane(other.id);
  assert.equal(await state().innerText(), '');
  fs.writeFileSync(gate, '');
  await eventually(async () => (await state().innerText()) === `Phiên ${sid}: Xong (idle)`, 30000,
    'the turn\'s end named');
  assert.deepEqual(problems, []);
});

test('rules stored past Claude Code\'s limit: the row and the session\'s settings say a typed prompt goes without', async () => {
  const sid = await spawnIdle('claude-code');
  // Stored before the routes refused such rules; they still load. The
  // project's first, which the session takes while its own are off.
  daemon.seed([`UPDATE projects SET prompt_prefix = '${'Q'.repeat(10001)}', prompt_prefix_on = 1 WHERE name = 'demo'`]);
  const projects = await daemon.session(sid);
  assert.deepEqual(projects.rules_left_out, ['prefix']);
  assert.match(projects.rules_left_out_note, /^Prompt gõ tay trong terminal đi không kèm prefix của dự án: /);
  const others = (await daemon.call('GET', '/sessions')).body.filter((x) => x.agent !== 'claude-code');
  assert.ok(others.length > 0 && others.every((x) => x.rules_left_out === undefined), 'only Claude Code has the hook');
  daemon.seed([`UPDATE sessions SET prompt_prefix = '${'P'.repeat(6000)}', prompt_prefix_on = 1, `
    + `prompt_suffix = '${'S'.repeat(5000)}', prompt_suffix_on = 1 WHERE id = '${sid}'`]);
  const row = await daemon.session(sid);
  assert.deepEqual(row.rules_left_out, ['prefix', 'suffix']);
  assert.match(row.rules_left_out_note, new RegExp('^Prompt gõ tay trong terminal đi không kèm prefix và suffix '
    + 'của phiên: cùng phần TellVane đặt quanh chúng là (\\d+) ký tự \\(đơn vị UTF-16\\), quá trần 10000 ký tự'));
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  const bad = await errorColour();
  const form = page.locator('dialog.tv-modal form.tv-form:has(.tuning)');
  for (const width of [1440, 390]) {
    await page.setViewportSize({ width, height: 844 });
    await page.evaluate((id) => window.TellVaneWorkspace.sessionSettings(id), sid);
    const note = form.locator('.tuning-left-out');
    await note.waitFor();
    assert.equal(await note.innerText(), row.rules_left_out_note);
    assert.equal(await colourOf(note), bad);
    await assertFitsScreen(page, `the rules left out at ${width} px`);
    await form.locator('button', { hasText: 'Huỷ' }).click();
    await form.waitFor({ state: 'detached' });
  }

  // The prompt the daemon types carries them, as the note says.
  await openPane(sid);
  assert.equal(await sendFromBar('qua thanh lời nhắc'), 'Xong (idle)');
  const typed = daemon.prompts().find((p) => p.includes('qua thanh lời nhắc'));
  assert.ok(typed && typed.startsWith('P'.repeat(6000)) && typed.endsWith('S'.repeat(5000)), 'the rules typed around it');

  // Shorter rules saved: nothing is left out, and the dialog says nothing.
  await page.evaluate((id) => window.TellVaneWorkspace.sessionSettings(id), sid);
  await form.locator('.tuning-prefix').fill('ngắn');
  await form.locator('.tuning-suffix').fill('gọn');
  await form.locator('button[type=submit]').click();
  await form.waitFor({ state: 'detached' });
  const saved = await daemon.session(sid);
  assert.equal(saved.prompt_prefix, 'ngắn');
  assert.equal(saved.rules_left_out, undefined);
  assert.equal(saved.rules_left_out_note, undefined);
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  await page.evaluate((id) => window.TellVaneWorkspace.sessionSettings(id), sid);
  await form.locator('.tuning-prefix').waitFor();
  assert.equal(await form.locator('.tuning-left-out').count(), 0);
  await form.locator('button', { hasText: 'Huỷ' }).click();
  assert.deepEqual(problems, []);
});
