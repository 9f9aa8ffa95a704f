// The portal's add-project dialog in Chromium against the real daemon: an
// existing folder registered, and a clone followed through a fake git (every
// other git call goes to the real one) to "Đã clone và thêm dự án.", across a
// page reload mid-clone; a lost reply to the create request followed as the
// dialog's own job rather than a second clone; six failed reads in a row stop
// with the lost-connection text while the job goes on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let ctl;

const dialog = () => page.locator('dialog.pc-dialog');
const jobMessage = () => dialog().locator('.pc-job-message');
const activeKey = () => page.evaluate(() => localStorage.getItem('tellvane:active-project-clone'));

before(async () => {
  daemon = await Daemon.start();
  ctl = path.join(daemon.root, 'ctl');
  fs.mkdirSync(ctl);
  // git clone reports progress, then waits for the test's go-ahead.
  fs.writeFileSync(path.join(daemon.bin, 'git'), `#!/bin/sh
for a in "$@"; do
  if [ "$a" = clone ]; then
    printf 'Cloning into...\\nReceiving objects:  10%% (1/10)\\r' >&2
    while [ ! -e ${ctl}/go ]; do sleep 0.05; done
    printf 'Receiving objects: 100%% (10/10), done.\\n' >&2
    exit 0
  fi
done
exec /usr/bin/git "$@"
`, { mode: 0o755 });
  fs.mkdirSync(path.join(daemon.work, 'existing'));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
});

after(async () => {
  fs.writeFileSync(path.join(ctl, 'go'), '');
  await closeAll(browser, daemon);
});

// Waits for the followed job's message; a timeout names the text shown.
async function waitMessage(text, limitMs = 20000) {
  await eventually(async () => (await jobMessage().innerText()) === text, limitMs, text)
    .catch(async (err) => assert.fail(`${err.message}; shown: ${await jobMessage().innerText()}`));
}

async function startClone(url, name) {
  if (await dialog().count()) await page.keyboard.press('Escape');
  await page.click('#project-add');
  await dialog().locator('button[data-source="clone"]').click();
  const form = dialog().locator('form[data-form="clone"]');
  await form.locator('input[name="url"]').fill(url);
  assert.equal(await form.locator('input[name="name"]').inputValue(), name, 'the name proposed from the URL');
  await form.locator('input[name="parent"]').fill(daemon.work);
  assert.equal(await dialog().locator('.pc-target').innerText(), `Thư mục mới: ${path.join(daemon.work, name)}`);
  await dialog().locator('form[data-form="clone"] button[type="submit"]').click();
}

test('an existing folder is registered from the dialog', async () => {
  await page.click('#project-add');
  await dialog().locator('form[data-form="folder"] input[name="name"]').fill('existing');
  await dialog().locator('form[data-form="folder"] input[name="path"]').fill(path.join(daemon.work, 'existing'));
  await dialog().locator('form[data-form="folder"] button[type="submit"]').click();
  await dialog().locator('.pc-status', { hasText: 'Đã thêm dự án.' }).waitFor({ timeout: 10000 });
  await page.locator('#spawn-project option[value="existing"]').waitFor({ state: 'attached', timeout: 10000 });
  await dialog().locator('button', { hasText: 'Đóng' }).click();
});

test('a clone is followed to its end across a page reload', async () => {
  await startClone('https://git.example/org/widget.git', 'widget');
  await eventually(async () => (await jobMessage().innerText()).includes('% giai đoạn)'), 15000, 'the clone progress');
  const id = await activeKey();
  assert.match(id, /^[0-9a-f]{32}$/);
  const cancel = dialog().locator('.pc-job button', { hasText: 'Hủy clone' });
  assert.equal(await cancel.isEnabled(), true);
  assert.equal(await dialog().locator('.pc-job-target').innerText(), path.join(daemon.work, 'widget'));

  await page.reload();
  assert.equal(await activeKey(), id, 'the followed job is remembered');
  await page.click('#project-add');
  await dialog().locator(`.pc-job-row[data-id="${id}"]`).waitFor({ timeout: 10000 });
  await eventually(async () => (await jobMessage().innerText()).includes('giai đoạn'), 10000, 'the job resumed');
  fs.writeFileSync(path.join(ctl, 'go'), '');
  await waitMessage('Đã clone và thêm dự án.');
  assert.equal(await activeKey(), null);
  assert.equal(await dialog().locator('.pc-job button.danger').isHidden(), true);
  await page.locator('#spawn-project option[value="widget"]').waitFor({ state: 'attached', timeout: 10000 });
  const projects = await daemon.call('GET', '/projects');
  assert.equal(projects.body.find((p) => p.name === 'widget').path, path.join(daemon.work, 'widget'));
  await dialog().locator('button', { hasText: 'Đóng' }).click();
});

test('a lost reply to the create request is followed as the dialog\'s own job', async () => {
  await page.route('**/projects/clone', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    await route.fetch(); // the daemon takes the request; its reply never arrives
    return route.abort('connectionreset');
  });
  await startClone('git@git.example:org/gadget.git', 'gadget');
  await waitMessage('Đã clone và thêm dự án.');
  await page.unroute('**/projects/clone');
  const jobs = await daemon.call('GET', '/projects/clone');
  assert.equal(jobs.body.filter((j) => j.name === 'gadget').length, 1);
  await dialog().locator('button', { hasText: 'Đóng' }).click();
  problems.length = 0; // the aborted request above was meant
});

test('six failed reads in a row stop the dialog with the lost-connection text', async () => {
  fs.rmSync(path.join(ctl, 'go'), { force: true });
  await page.route('**/project-clone-jobs/**', (route) => route.abort('connectionrefused'));
  await startClone('https://git.example/org/lost.git', 'lost');
  await dialog().locator('.pc-status', { hasText: 'Mất kết nối. Tác vụ clone được giữ trên máy; mở lại Thêm dự án để xem tiếp.' })
    .waitFor({ timeout: 15000 });
  await page.unroute('**/project-clone-jobs/**');
  const jobs = await daemon.call('GET', '/projects/clone');
  assert.equal(jobs.body.find((j) => j.name === 'lost').state, 'running', 'the job goes on on the machine');
  fs.writeFileSync(path.join(ctl, 'go'), '');
  problems.length = 0;
});
