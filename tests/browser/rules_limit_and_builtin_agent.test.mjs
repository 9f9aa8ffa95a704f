// Two things a newcomer meets first, in Chromium against the real daemon:
// prompt rules longer than Claude Code takes whole are refused with the
// route's words in the project's and a Claude Code session's settings, at
// phone and desk widths, nothing typed lost and nothing saved; and the
// built-in agent with no key, whose prompt the bar reports failed, whose
// screen points to the top bar's "LLM" button, where that dialog has the
// sections the text names.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;

const PREFIX = 'P'.repeat(6000);
const SUFFIX = 'S'.repeat(5000);
const LIMIT = /^prefix và suffix quá dài cho Claude Code: cùng phần TellVane đặt quanh chúng là \d+ ký tự \(đơn vị UTF-16\), quá trần 10000 ký tự/;
const WIDTHS = [1440, 390];

async function fillRules(form) {
  await form.locator('.tuning-prefix').fill(PREFIX);
  await form.locator('.tuning-prefix-on').check();
  await form.locator('.tuning-suffix').fill(SUFFIX);
  await form.locator('.tuning-suffix-on').check();
}

async function keptRules(form) {
  assert.equal(await form.locator('.tuning-prefix').inputValue(), PREFIX);
  assert.equal(await form.locator('.tuning-suffix').inputValue(), SUFFIX);
  assert.equal(await form.locator('.tuning-prefix-on').isChecked(), true);
}

before(async () => {
  daemon = await Daemon.start({ agents: { claude: 'claude-code' } });
  assert.equal((await daemon.call('POST', '/agents/claude-code/enable')).status, 200);
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
});

after(() => closeAll(browser, daemon));

test('the project settings show the refusal of rules past Claude Code\'s limit and keep them typed', async () => {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 844 });
    await page.click('#project-settings-open');
    const dlg = page.locator('dialog.tv-project-settings');
    const form = dlg.locator('form');
    await form.locator('.ps-name').waitFor();
    await fillRules(form);
    await form.locator('button.ps-save').click();
    await eventually(async () => LIMIT.test(await form.locator('.ps-error').innerText()), 15000, `the refusal at ${width} px`);
    await keptRules(form);
    await assertFitsScreen(page, `the project settings' refusal at ${width} px`);
    const p = (await daemon.call('GET', '/projects')).body.find((x) => x.name === 'demo');
    assert.deepEqual([p.prompt_prefix, p.prompt_prefix_on], ['', false], 'nothing saved');
    // Leaving the dialog asks about the unsaved rules; discarded here.
    await dlg.locator('button.project-settings-close').click();
    const confirm = page.locator('dialog.tv-modal[open] button[data-value="ok"]');
    if (await confirm.count()) await confirm.click();
    await dlg.waitFor({ state: 'detached' });
  }
  problems.splice(0);
});

test('a Claude Code session\'s settings show the same refusal; the dialog stays with what was typed', async () => {
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'claude-code' });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const sid = spawned.body.id;
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 844 });
    await page.evaluate((id) => window.TellVaneWorkspace.sessionSettings(id), sid);
    const form = page.locator('dialog.tv-modal form.tv-form:has(.tuning)');
    await form.waitFor();
    await fillRules(form);
    await form.locator('button[type=submit]').click();
    await eventually(async () => LIMIT.test(await form.locator('.form-error').innerText()), 15000, `the refusal at ${width} px`);
    await keptRules(form);
    await assertFitsScreen(page, `the session settings' refusal at ${width} px`);
    assert.equal((await daemon.session(sid)).prompt_prefix, '', 'nothing saved');
    await form.locator('button', { hasText: 'Huỷ' }).click();
    await form.waitFor({ state: 'detached' });
  }
  problems.splice(0);
  const stopped = await daemon.call('DELETE', `/sessions/${sid}`);
  assert.ok([200, 204].includes(stopped.status), JSON.stringify(stopped.body));
});

test('the built-in agent without a key: the bar reports the turn failed, the screen points to the LLM button', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'yarrowgate' });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const sid = spawned.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, 'the built-in agent to start');
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });

  await page.fill('#prompt-text', 'chào bạn');
  await page.click('#prompt-send');
  const state = page.locator('#prompt-state');
  await eventually(async () => (await state.getAttribute('data-error')) === '1', 60000, 'the turn reported failed');
  assert.equal(await state.innerText(), 'Lỗi: agent không trả lời được lượt này — xem lý do trong terminal (failed)');
  const where = 'mở portal, bấm nút LLM trên thanh trên cùng: dán khoá ở mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub';
  await eventually(async () => (await page.locator('#terminal .xterm-rows').innerText()).replace(/\s+/g, ' ')
    .includes('✕ chưa có khoá API lẫn tài khoản gói sub nào'), 15000, 'the answer on the screen');
  assert.equal((await daemon.session(sid)).status, 'idle', 'ready for the next prompt');
  const log = await fetch(`${daemon.base}/sessions/${sid}/logs`, { headers: { Authorization: `Bearer ${daemon.token}` } });
  assert.ok((await log.text()).includes(where), 'the transcript names the place');

  // Where the text points: the top bar's LLM button and its two sections.
  await page.locator('header.topbar #llm-open', { hasText: 'LLM' }).click();
  const llm = page.locator('dialog.tv-llm');
  await llm.locator('h3.tv-setting-title', { hasText: 'API key' }).waitFor({ timeout: 15000 });
  assert.equal(await llm.locator('h3.tv-setting-title', { hasText: /^Gói sub/ }).count(), 1);
  assert.ok(await llm.locator('button', { hasText: 'Thêm khoá' }).count() > 0);
  assert.deepEqual(problems, []);
});
