// The tools view ("Công cụ") of the main page in Chromium against the real
// daemon: every row of GET /tools with its state and path, the gear on the
// row that has settings opening the LLM dialog in place, and the row's
// state following a key added there.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;

const dlg = () => page.locator('dialog.tv-tools');
const tools = async () => (await daemon.call('GET', '/tools')).body.cong_cu;

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
  ({ page } = await portalPage(browser, daemon));
});

after(() => closeAll(browser, daemon));

test('the view lists every tool with its state and path; only a tool with settings has a gear', async () => {
  await page.click('#tools-open');
  const want = await tools();
  assert.deepEqual(want.map((t) => t.ma), ['llm', 'ffmpeg', 'python', 'git']);
  await eventually(async () => (await dlg().locator('.tool-row').count()) === want.length, 15000, 'the rows');
  for (const t of want) {
    const row = dlg().locator(`.tool-row[data-code="${t.ma}"]`);
    assert.equal(await row.locator('strong').innerText(), t.ten, t.ma);
    assert.equal(await row.locator('.tool-desc').innerText(), t.mo, t.ma);
    assert.equal(await row.locator('.badge').innerText(), t.co ? 'Dùng được' : 'Chưa dùng được', t.ma);
    assert.equal(await row.locator('.tool-path').count(), t.duong ? 1 : 0, t.ma);
    if (t.duong) assert.equal(await row.locator('.tool-path').innerText(), t.duong, t.ma);
    assert.equal(await row.locator('button.tool-gear').count(), t.co_cau_hinh ? 1 : 0, t.ma);
  }
  assert.equal(want[0].co, false, 'no key and no account yet');
});

test('the gear opens the LLM dialog in place; a key added there makes the LLM row usable', async () => {
  const start = page.url();
  await dlg().locator('.tool-row[data-code="llm"] button.tool-gear').click();
  const llm = page.locator('dialog.tv-llm[open]');
  await llm.waitFor({ timeout: 15000 });
  assert.equal(page.url(), start);
  const first = (await daemon.call('GET', '/llm/providers')).body.nha[0];
  const provider = llm.locator(`.llm-provider[data-code="${first.ma}"]`);
  await provider.waitFor({ timeout: 15000 });
  await provider.locator('input').fill('sk-test-key-0123456789');
  await provider.locator('button', { hasText: 'Thêm khoá' }).click();
  await eventually(async () => (await daemon.call('GET', '/llm/providers')).body.nha[0].khoa.length === 1, 15000, 'the key stored');
  await llm.locator('button.llm-close').click();
  assert.equal(await dlg().count(), 1, 'the tools view stays open under it');
  await eventually(async () => (await dlg().locator('.tool-row[data-code="llm"] .badge').innerText()) === 'Dùng được', 15000, 'usable');
  assert.equal((await tools())[0].co, true);
});

test('the view fits the screen at 390 and 1440 px', async () => {
  for (const width of [390, 1440]) {
    await page.setViewportSize({ width, height: 844 });
    await assertFitsScreen(page, `the tools view at ${width} px`);
  }
});
