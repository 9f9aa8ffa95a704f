// The Zalo page's reading switch when the daemon refuses the start (zca-js
// not installed yet): the switch stays on, as the daemon keeps it, with the
// refusal beside it; switched off it clears both. On a wide screen and on a
// phone.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

const desiredOn = async () => (await daemon.call('GET', '/zalo/zca')).body.desired_on;

for (const viewport of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
  test(`a refused start keeps the switch on with the refusal beside it, at ${viewport.width}px`, async () => {
    const { page, problems } = await portalPage(browser, daemon, viewport);
    try {
      await page.goto(`${daemon.base}/app/zalo`);
      await page.locator('#zalo-drawer-open').click();
      await page.locator('#zalo-drawer').waitFor({ timeout: 30000 });
      const sw = page.locator('#zalo-read');
      await eventually(async () => (await page.locator('#zalo-state-msg').textContent()) !== '', 30000, 'the state');
      assert.equal(await sw.isChecked(), false);

      await sw.check();
      const refusal = `chưa cài zca-js trong ${path.join(daemon.user, '.config', 'tellvane', 'zalo-zca')} — dùng hộp thoại Cài zca-js để agent cài`;
      const msg = page.locator('#zalo-read-msg');
      await eventually(async () => (await msg.textContent()) === refusal, 30000, 'the refusal beside the switch');
      // The install dialog the refusal names opens over it; closed, the
      // switch and its refusal are both there.
      const install = page.locator('#zalo-install-dialog');
      await install.waitFor({ timeout: 30000 });
      await page.keyboard.press('Escape');
      await install.waitFor({ state: 'hidden', timeout: 30000 });
      assert.equal(await sw.isChecked(), true);
      assert.ok(await msg.isVisible());
      assert.equal(await desiredOn(), true);
      assert.equal(await page.locator('#zalo-qr-dialog').isVisible(), false);
      const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(width[0] <= width[1], `the page runs ${width[0]}px wide at ${width[1]}px`);
      const box = await msg.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `the refusal fits: ${JSON.stringify(box)}`);

      // A fresh page reads the switch from the daemon.
      await page.reload();
      await page.locator('#zalo-drawer-open').click();
      await eventually(async () => sw.isChecked(), 30000, 'the switch on after a reload');

      await sw.uncheck();
      await eventually(async () => (await desiredOn()) === false, 30000, 'the switch off in the daemon');
      assert.equal(await sw.isChecked(), false);
      assert.equal(await msg.textContent(), '');
      // The refused start is the one error reply this page saw.
      const refused = (p) => p.startsWith('412 for ') || p.includes('status of 412 (Precondition Failed)');
      assert.deepEqual(problems.filter((p) => !refused(p)), []);
      assert.deepEqual(problems.filter((p) => p.startsWith('412 for ')), [`412 for ${daemon.base}/zalo/zca/accounts/default/start`]);
    } finally {
      await page.context().close();
    }
  });
}
