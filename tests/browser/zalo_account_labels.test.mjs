// A Zalo slot's own name on the Zalo page, in Chromium against the real
// daemon: every slot shows its label beside the Zalo account it last read,
// the options dialog renames the chosen slot through
// PUT /zalo/zca/accounts/{slot} (refusals in the route's words, with what was
// typed kept and nothing stored), and the new name shows on its tab and in
// the head, after a reload too; a long name without breaks fits a phone.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, insertRow, launchBrowser, portalPage, storeTime } from './harness.mjs';
import { assertFitsWidth, unexpected } from './settings_kit.mjs';

const SHOP = 'za-0123456789abcdef01234567';

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start();
  const at = storeTime();
  daemon.seed([insertRow('settings', { key: 'zalo.zca.accounts.v1', updated_at: at, value: JSON.stringify({ version: 1, accounts: [
    { id: 'default', label: 'Tài khoản Zalo', desired_on: false, created_at: at, updated_at: at },
    { id: SHOP, label: 'Tài khoản Zalo', desired_on: false, last_account_id: '100', last_account_name: 'Shop Bot', created_at: at, updated_at: at },
  ] }) }, { replace: true })]);
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

const slots = async () => (await daemon.call('GET', '/zalo/zca/accounts')).body;
const tab = (page, slot) => page.locator(`.zalo-account-tab[data-slot="${slot}"]`);

async function openZalo(width) {
  const { page, problems } = await portalPage(browser, daemon, { width, height: 900 });
  await page.goto(`${daemon.base}/app/zalo`);
  await page.locator('#zalo-drawer-open').click();
  await page.locator('#zalo-drawer').waitFor({ timeout: 30000 });
  await tab(page, SHOP).waitFor({ timeout: 15000 });
  return { page, problems };
}

async function rename(page, label) {
  await page.locator('#zalo-options').click();
  const dlg = page.locator('#zalo-options-dialog');
  await dlg.waitFor();
  await dlg.locator('#zalo-label').fill(label);
  await dlg.locator('#zalo-label-save').click();
  await eventually(async () => !(await dlg.locator('#zalo-label-save').isDisabled()) &&
    (await dlg.locator('#zalo-label-msg').innerText()) !== 'Đang lưu…', 15000, 'the rename to end');
  return dlg.locator('#zalo-label-msg').innerText();
}

test('each slot shows its label; the options rename the chosen one, refusals keep what was typed', async () => {
  const { page, problems } = await openZalo(1440);
  for (const slot of ['default', SHOP]) {
    assert.equal(await tab(page, slot).locator('.zalo-account-label').innerText(), 'Tài khoản Zalo', slot);
  }
  assert.equal(await tab(page, SHOP).locator('.zalo-account-who').innerText(), 'Shop Bot');
  await tab(page, SHOP).click();
  await eventually(async () => (await tab(page, SHOP).getAttribute('aria-selected')) === 'true', 15000, 'the slot chosen');
  assert.equal(await page.locator('#zalo-head-label').innerText(), 'Tài khoản Zalo');

  const long = 'x'.repeat(81);
  const refusals = [[long, 'tên tài khoản Zalo dài quá 80 ký tự'], ['   ', 'tên tài khoản Zalo không được để trống']];
  for (const [label, want] of refusals) {
    assert.equal(await rename(page, label), want);
    assert.equal(await page.locator('#zalo-label').inputValue(), label, 'what was typed stays');
    assert.equal((await slots()).find((a) => a.id === SHOP).label, 'Tài khoản Zalo', 'nothing stored');
    await page.locator('#zalo-options-close').click();
  }

  assert.equal(await rename(page, '  Chăm sóc khách sỉ  '), 'Đã đổi tên.');
  assert.equal(await page.locator('#zalo-label').inputValue(), 'Chăm sóc khách sỉ');
  await page.locator('#zalo-options-close').click();
  const after = await slots();
  assert.equal(after.find((a) => a.id === SHOP).label, 'Chăm sóc khách sỉ');
  assert.equal(after.find((a) => a.id === 'default').label, 'Tài khoản Zalo', 'the other slot keeps its name');
  assert.equal(after.find((a) => a.id === SHOP).last_account_name, 'Shop Bot', 'the remembered account stays');
  assert.equal(await tab(page, SHOP).locator('.zalo-account-label').innerText(), 'Chăm sóc khách sỉ');
  assert.equal(await page.locator('#zalo-head-label').innerText(), 'Chăm sóc khách sỉ');

  // Read again from the daemon on a fresh load.
  await page.reload();
  await page.locator('#zalo-drawer-open').click();
  await eventually(async () => (await tab(page, SHOP).locator('.zalo-account-label').innerText().catch(() => '')) === 'Chăm sóc khách sỉ',
    15000, 'the stored name after a reload');
  assert.deepEqual(unexpected(problems, [400]), []);
  await page.context().close();
});

test('at phone width a long name without breaks fits the strip, the head and the dialog', async () => {
  const label = 'Khách-sỉ-miền-Nam-giao-trong-ngày-nội-thành-Hồ-Chí-Minh-và-Bình-Dương-xa';
  assert.ok([...label].length <= 80);
  const { page, problems } = await openZalo(390);
  await page.locator('#zalo-account-tabs [data-slot="default"]').click();
  await eventually(async () => (await tab(page, 'default').getAttribute('aria-selected')) === 'true', 15000, 'the default slot chosen');
  assert.equal(await rename(page, label), 'Đã đổi tên.');
  await assertFitsWidth(page, '#zalo-options-dialog');
  await page.locator('#zalo-options-close').click();
  assert.equal((await slots()).find((a) => a.id === 'default').label, label);
  assert.equal(await tab(page, 'default').locator('.zalo-account-label').innerText(), label);
  assert.equal(await page.locator('#zalo-head-label').innerText(), label);
  await assertFitsWidth(page, '#zalo-drawer');
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});
