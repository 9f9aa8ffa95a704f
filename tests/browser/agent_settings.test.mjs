// The portal's agent settings dialog in Chromium against the real daemon,
// with the fake agent as opencode and codex: the list in the API's order and
// state, switching an agent on and off (and what that means for a spawn),
// the system agents' locked switches and a refusal, and a missing agent's
// install prompt shown and copied; the search over the rows, blind to
// letter case and diacritics, at desktop and phone width.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, watchPage, closeAll } from './harness.mjs';
import { assertFitsWidth } from './settings_kit.mjs';

let daemon;
let browser;
let page;
let problems;

const dialog = () => page.locator('dialog.tv-agents');
const row = (id) => dialog().locator(`.agent-row[data-agent="${id}"]`);
const toggle = (id) => row(id).locator('input.agent-switch');

async function agents() {
  const r = await daemon.call('GET', '/agents');
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}
const agent = async (id) => (await agents()).find((a) => a.id === id);

async function spawnCodex() {
  return daemon.call('POST', '/sessions', { project: 'demo', agent: 'codex' });
}

async function openDialog() {
  await page.click('#agents-open');
  await dialog().waitFor();
  await eventually(async () => (await dialog().locator('.agent-row').count()) > 0, 15000, 'the agent rows');
}

// Waits for the switch to settle on `enabled` after a click (it is disabled
// while the call runs).
async function settled(id, enabled) {
  await eventually(async () => !(await toggle(id).isDisabled()) && (await toggle(id).isChecked()) === enabled,
    15000, `the ${id} switch ${enabled ? 'on' : 'off'}`);
}

before(async () => {
  daemon = await Daemon.start({ agents: { codex: 'codex' } });
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: daemon.base });
  page = await context.newPage();
  problems = watchPage(page);
  const minted = await daemon.call('POST', '/portal/key');
  assert.equal(minted.status, 200);
  await page.goto(minted.body.url);
  assert.equal(page.url(), `${daemon.base}/`);
});

after(() => closeAll(browser, daemon));

test('the header control opens the dialog with every agent in the order and state GET /agents gives', async () => {
  await openDialog();
  const want = await agents();
  assert.deepEqual(want.map((a) => a.id), ['claude-code', 'codex', 'hermes', 'opencode', 'yarrowgate']);
  const ids = await dialog().locator('.agent-row').evaluateAll((rows) => rows.map((r) => r.dataset.agent));
  assert.deepEqual(ids, want.map((a) => a.id));
  for (const a of want) {
    const r = row(a.id);
    assert.equal(await r.locator('strong').innerText(), a.name, a.id);
    assert.equal(await r.locator('.badge[data-state="installed"]').count(), a.installed ? 1 : 0, a.id);
    assert.equal(await r.locator('.badge[data-state="missing"]').count(), a.installed ? 0 : 1, a.id);
    assert.equal(await r.locator('.badge[data-state="system"]').count(), a.system ? 1 : 0, a.id);
    const shownPath = await r.locator('.agent-path').innerText();
    assert.equal(shownPath, a.installed ? a.path : `Không tìm thấy lệnh ${a.binary}`, a.id);
    assert.equal(await toggle(a.id).isChecked(), a.enabled, a.id);
    assert.equal(await toggle(a.id).isDisabled(), a.locked, a.id);
    assert.equal(await r.locator('button.agent-install').count(), a.installed ? 0 : 1, a.id);
  }
  // The fake programs this daemon found on its PATH.
  assert.equal(want.find((a) => a.id === 'codex').path, path.join(daemon.bin, 'codex'));
  assert.equal(want.find((a) => a.id === 'opencode').path, path.join(daemon.bin, 'opencode'));
  assert.equal(want.find((a) => a.id === 'hermes').installed, false);
});

test('switching codex on lets a codex session start; switching it off refuses new ones again', async () => {
  const before = await spawnCodex();
  assert.equal(before.status, 409, JSON.stringify(before.body));
  assert.match(before.body.error, /đang tắt/);
  assert.equal(await toggle('codex').isChecked(), false);

  await toggle('codex').click();
  await settled('codex', true);
  assert.equal((await agent('codex')).enabled, true);
  const spawned = await spawnCodex();
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const stopped = await daemon.call('DELETE', `/sessions/${spawned.body.id}`);
  assert.equal(stopped.status, 204, JSON.stringify(stopped.body));

  await toggle('codex').click();
  await settled('codex', false);
  assert.equal((await agent('codex')).enabled, false);
  const refused = await spawnCodex();
  assert.equal(refused.status, 409, JSON.stringify(refused.body));
  assert.equal(await row('codex').locator('.agent-error').innerText(), '');
});

test('system agents are always on; a refused switch shows the reply\'s error and goes back', async () => {
  for (const id of ['opencode', 'yarrowgate']) {
    assert.equal(await toggle(id).isChecked(), true, id);
    assert.equal(await toggle(id).isDisabled(), true, id);
    assert.equal(await row(id).locator('.agent-toggle').innerText(), 'Luôn bật', id);
  }
  const direct = await daemon.call('POST', '/agents/opencode/disable');
  assert.equal(direct.status, 409);
  assert.equal(direct.body.error, 'OpenCode là agent hệ thống, luôn bật');

  // The page never offers it; a switch freed by hand gets the daemon's refusal.
  await toggle('opencode').evaluate((input) => { input.disabled = false; });
  await toggle('opencode').click();
  await eventually(async () => (await row('opencode').locator('.agent-error').innerText()) === direct.body.error,
    15000, 'the refusal under the opencode row');
  assert.equal(await toggle('opencode').isChecked(), true);
  assert.equal(await toggle('opencode').isDisabled(), true);
  assert.equal((await agent('opencode')).enabled, true);
  // The refusal, as the reply and as Chromium's console line about it, is all that went wrong.
  const seen = problems.splice(0);
  assert.ok(seen.includes(`409 for ${daemon.base}/agents/opencode/disable`), JSON.stringify(seen));
  assert.ok(seen.every((p) => p.includes('409')), JSON.stringify(seen));
});

test('a missing agent\'s install prompt is shown, copied, and left selected when the clipboard refuses', async () => {
  const plan = await daemon.call('GET', '/agents/hermes/install/prompt');
  assert.equal(plan.status, 200);
  await row('hermes').locator('button.agent-install').click();
  const panel = row('hermes').locator('.agent-prompt');
  await panel.waitFor();
  assert.equal(await panel.locator('h3').innerText(), plan.body.title);
  assert.equal(await panel.locator('textarea').inputValue(), plan.body.prompt);
  const ready = plan.body.executors.filter((x) => x.ready).map((x) => x.name);
  assert.deepEqual(ready, ['OpenCode', 'Codex']);
  assert.equal(await panel.locator('.agent-executors').innerText(),
    'Dán lời nhắc này vào một agent đã sẵn sàng: OpenCode, Codex');

  await panel.locator('button.agent-copy').click();
  await eventually(async () => (await panel.locator('.agent-copy-state').innerText()) === 'Đã chép', 15000, 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), plan.body.prompt);

  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
  });
  await panel.locator('button.agent-copy').click();
  await eventually(async () => (await panel.locator('.agent-copy-state').innerText()) === 'Chép tay đi', 15000,
    'the copy refusal');
  const selected = await panel.locator('textarea').evaluate((t) => t.value.slice(t.selectionStart, t.selectionEnd));
  assert.equal(selected, plan.body.prompt);
});

test('the dialog closes and opens again with the current state', async () => {
  await dialog().locator('button.agents-close').click();
  await eventually(async () => (await dialog().count()) === 0, 15000, 'the dialog to close');
  assert.equal((await daemon.call('POST', '/agents/codex/enable')).status, 200);
  await openDialog();
  assert.equal(await toggle('codex').isChecked(), true);
  await page.keyboard.press('Escape');
  await eventually(async () => (await dialog().count()) === 0, 15000, 'Escape to close the dialog');
  assert.deepEqual(problems, []);
});

test('the search keeps the agents whose row matches, whatever the accents, and the rows it keeps still act', async () => {
  for (const width of [1440, 390]) {
    const { page: p, problems: seen } = await portalPage(browser, daemon, { width, height: 900 });
    const dlg = p.locator('dialog.tv-agents');
    await p.click('#agents-open');
    await eventually(async () => (await dlg.locator('.agent-row').count()) > 0, 15000, 'the agent rows');
    const search = dlg.locator('input.tv-settings-search');
    const shown = () => dlg.locator('.agent-row:not(.tv-filtered)').evaluateAll((rows) => rows.map((r) => r.dataset.agent));
    const list = await agents();
    const missing = list.filter((a) => !a.installed).map((a) => a.id);
    const installed = list.filter((a) => a.installed).map((a) => a.id);
    assert.ok(missing.length > 0 && installed.length > 0);
    const cases = [
      ['chua cai', missing], ['CHƯA CÀI', missing], ['Đã cài', installed], ['da cai', installed],
      // the program a missing agent lacks, its id, its name
      ['lenh claude', ['claude-code']], ['hermes', ['hermes']], ['Codex', ['codex']],
    ];
    for (const [q, want] of cases) {
      await search.fill(q);
      assert.deepEqual(await shown(), want, `${q} at ${width} px`);
      assert.equal(await dlg.locator('.tv-settings-empty').isVisible(), false, q);
    }
    await search.fill('không có agent này');
    assert.deepEqual(await shown(), []);
    assert.equal(await dlg.locator('.tv-settings-empty').innerText(), 'Không có mục nào khớp.');
    await assertFitsWidth(p, 'dialog.tv-agents');
    // A kept row acts as before: its switch reaches the daemon.
    await search.fill('codex');
    const before = (await agent('codex')).enabled;
    await dlg.locator('.agent-row[data-agent="codex"] input.agent-switch').click();
    await eventually(async () => (await agent('codex')).enabled === !before, 15000, 'the switch to reach the daemon');
    await search.fill('');
    assert.deepEqual(await shown(), list.map((a) => a.id));
    assert.deepEqual(seen, []);
    await p.context().close();
  }
});
