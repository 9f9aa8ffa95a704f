// The browser skill catalogue in Chromium against the real daemon: every
// package switched on and off from the main page, one from the Browser
// Bridge page, each checked through its own package route; at 1440 and 390 px.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsWidth } from './settings_kit.mjs';

const ROUTES = ['/facebook-collector/package', '/facebook-comments/package', '/facebook-messenger/package', '/facebook-post/package',
  '/gemini/package', '/meta-prompt/package', '/vnexpress/package', '/lumora/package'];

let browser;
let daemon;

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
});

after(async () => {
  await closeAll(browser, daemon);
});

const installed = async (route) => (await daemon.call('GET', route)).body.installed;

test('every package is switched on and then off from the main page', async () => {
  const { page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 });
  await page.locator('#browser-packages-open').click();
  const dlg = page.locator('dialog.tv-browser-packages[open]');
  await dlg.waitFor({ timeout: 15000 });
  assert.deepEqual(await dlg.locator('.bp-row').evaluateAll((rows) => rows.map((r) => r.dataset.route)), ROUTES);
  assert.equal(await dlg.locator('.bp-row[data-route="/gemini/package"] strong').innerText(), 'Gemini');
  assert.equal(await dlg.locator('.bp-row[data-route="/lumora/package"] .bp-brief').innerText(), 'tạo hiệu ứng Lumora từ ảnh trong Project');
  for (const want of [true, false]) {
    for (const route of ROUTES) {
      const row = dlg.locator(`.bp-row[data-route="${route}"]`);
      const sw = row.locator('input.bp-switch');
      await eventually(async () => !(await sw.isDisabled()), 10000, `${route} read`);
      assert.equal(await sw.isChecked(), !want);
      await sw.click();
      await eventually(async () => (await installed(route)) === want, 10000, `${route} ${want ? 'on' : 'off'}`);
      await eventually(async () => (await row.locator('.bp-state').innerText()) === (want ? 'đã bật' : 'đang tắt'), 10000, `${route} shown`);
    }
  }
  // Read again, the dialog shows what the routes hold.
  await daemon.call('PUT', '/vnexpress/package', { installed: true });
  await dlg.locator('button.browser-packages-close').click();
  await page.locator('#browser-packages-open').click();
  await eventually(async () => page.locator('dialog.tv-browser-packages[open] .bp-row[data-route="/vnexpress/package"] input').isChecked(),
    10000, 'the stored state read back');
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('the Browser Bridge page opens the catalogue, which fits a narrow screen', async () => {
  const { page, problems } = await portalPage(browser, daemon, { width: 390, height: 800 });
  await page.goto(`${daemon.base}/app/browser-bridge`);
  await page.locator('#browser-packages-open').click();
  const dlg = page.locator('dialog.tv-browser-packages[open]');
  const sw = dlg.locator('.bp-row[data-route="/meta-prompt/package"] input.bp-switch');
  await eventually(async () => !(await sw.isDisabled()), 10000, 'the switch read');
  const before = await installed('/meta-prompt/package');
  await sw.click();
  await eventually(async () => (await installed('/meta-prompt/package')) === !before, 10000, 'the switch stored');
  await assertFitsWidth(page, 'dialog.tv-browser-packages');
  assert.deepEqual(problems, []);
  await page.context().close();
});
