// A project's settings from the main page in Chromium against the real
// daemon: the prompt tuning saved and read back, an out-of-bounds reminder
// period refused before anything is sent (nothing typed lost), the smart
// switch offered only with the reminder on, a session's own tuning block,
// a rename with a folder change carrying the brain fields, the removal
// after a confirmation and its refusal while the project has chats, and the
// add-project form sending the brain fields.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { answerConfirm, assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;

const dlg = () => page.locator('dialog.tv-project-settings');
const project = async (name) => (await daemon.call('GET', '/projects')).body.find((p) => p.name === name);

async function openSettings(name) {
  if (await dlg().count()) {
    await dlg().locator('button.project-settings-close').click();
    await dlg().waitFor({ state: 'detached' });
  }
  await page.click('#project-settings-open');
  await dlg().locator('.ps-name').waitFor();
  if (name) {
    await dlg().locator('select.tv-project-choice').selectOption(name);
    await eventually(async () => (await dlg().locator('.ps-name').inputValue()) === name, 15000, `${name} in the form`);
  }
}

before(async () => {
  daemon = await Daemon.start();
  for (const name of ['demo', 'spare']) {
    const dir = path.join(daemon.work, name);
    fs.mkdirSync(dir, { recursive: true });
    const added = await daemon.call('POST', '/projects', { name, path: dir });
    assert.equal(added.status, 201, JSON.stringify(added.body));
  }
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
});

after(() => closeAll(browser, daemon));

test('the tuning is saved whole and read back; the smart switch shows only with the reminder on', async () => {
  await openSettings('demo');
  const form = dlg().locator('form');
  await form.locator('.tuning-prefix').fill('  Luật nhà: viết tiếng Việt  ');
  await form.locator('.tuning-prefix-on').check();
  await form.locator('.tuning-suffix').fill('Trả lời ngắn.');
  assert.equal(await form.locator('.tuning-smart').isVisible(), false, 'no smart switch without the reminder');
  await form.locator('.tuning-remind').check();
  assert.equal(await form.locator('.tuning-every').inputValue(), '3', 'the default period');
  await form.locator('.tuning-every').fill('5');
  await form.locator('.tuning-smart').uncheck();
  await form.locator('button.ps-save').click();
  await eventually(async () => (await dlg().locator('.ps-done').innerText()) === 'Đã lưu.', 15000, 'saved');

  const p = await project('demo');
  assert.deepEqual([p.prompt_prefix, p.prompt_prefix_on, p.prompt_suffix, p.prompt_suffix_on, p.remind_every, p.smart_remind],
    ['Luật nhà: viết tiếng Việt', true, 'Trả lời ngắn.', false, 5, false]);

  await openSettings('demo');
  const again = dlg().locator('form');
  assert.equal(await again.locator('.tuning-prefix').inputValue(), 'Luật nhà: viết tiếng Việt');
  assert.equal(await again.locator('.tuning-prefix-on').isChecked(), true);
  assert.equal(await again.locator('.tuning-suffix-on').isChecked(), false);
  assert.equal(await again.locator('.tuning-remind').isChecked(), true);
  assert.equal(await again.locator('.tuning-every').inputValue(), '5');
  assert.equal(await again.locator('.tuning-smart').isChecked(), false);

  // The reminder off sends a period of 0.
  await again.locator('.tuning-remind').uncheck();
  assert.equal(await again.locator('.tuning-smart').isVisible(), false);
  await again.locator('button.ps-save').click();
  await eventually(async () => (await project('demo')).remind_every === 0, 15000, 'the reminder off');
});

test('a period out of bounds is refused in the form, nothing is sent and nothing typed is lost', async () => {
  for (const bad of ['1', '101', '2.5']) {
    await openSettings('demo');
    const form = dlg().locator('form');
    await form.locator('.tuning-suffix').fill(`Hậu tố ${bad}`);
    await form.locator('.tuning-remind').check();
    await form.locator('.tuning-every').fill(bad);
    const sent = [];
    const watch = (req) => { if (req.method() === 'PATCH') sent.push(req.url()); };
    page.on('request', watch);
    await form.locator('button.ps-save').click();
    await eventually(async () => (await form.locator('.ps-error').innerText())
      === 'Số prompt giữa hai lần gửi đủ phải là số nguyên từ 2 đến 100', 15000, `the refusal of ${bad}`);
    page.off('request', watch);
    assert.deepEqual(sent, [], bad);
    assert.equal(await form.locator('.tuning-suffix').inputValue(), `Hậu tố ${bad}`);
    assert.equal(await form.locator('.tuning-every').inputValue(), bad);
    assert.equal((await project('demo')).prompt_suffix, 'Trả lời ngắn.', bad);
    // Unsaved input is counted for the page's leave warning.
    assert.ok(await page.evaluate(() => window.TellVaneDrafts.inspect().includes('project-settings')), bad);
  }
});

test('a session\'s settings carry its own tuning block with its note', async () => {
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode' });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const sid = spawned.body.id;
  await dlg().locator('button.project-settings-close').click();
  await page.evaluate(() => window.TellVaneWorkspace.refresh());
  await page.evaluate((id) => window.TellVaneWorkspace.sessionSettings(id), sid);
  const form = page.locator('dialog.tv-modal form.tv-form:has(.tuning)');
  await form.waitFor();
  assert.equal(await form.locator('.tuning-note').innerText(),
    'Bật prefix hoặc suffix ở đây thì cuộc chat dùng cấu hình riêng, thay cho của dự án. Tắt cả hai thì dùng của dự án.');
  await form.locator('.tuning-suffix').fill('Kết thúc bằng TÓM TẮT');
  await form.locator('.tuning-suffix-on').check();
  await form.locator('.tuning-remind').check();
  await form.locator('.tuning-every').fill('200');
  await form.locator('button[type=submit]').click();
  await eventually(async () => (await form.locator('.form-error').innerText()).includes('từ 2 đến 100'), 15000, 'the refusal');
  await form.locator('.tuning-every').fill('4');
  await form.locator('button[type=submit]').click();
  await form.waitFor({ state: 'detached' });
  const s = await daemon.session(sid);
  assert.deepEqual([s.prompt_suffix, s.prompt_suffix_on, s.prompt_prefix_on, s.remind_every, s.smart_remind],
    ['Kết thúc bằng TÓM TẮT', true, false, 4, true]);
  const stopped = await daemon.call('DELETE', `/sessions/${sid}`);
  assert.ok([200, 204].includes(stopped.status), JSON.stringify(stopped.body));
});

test('removal is refused with the route\'s text while the project has chats, and done after a confirmation', async () => {
  // 'demo' still has the stored chat of the test before.
  await openSettings('demo');
  await dlg().locator('button.ps-remove').click();
  assert.match(await answerConfirm(page), /thư mục và các tệp của nó trên máy vẫn giữ nguyên/);
  const error = dlg().locator('.ps-error');
  await eventually(async () => /^dự án "demo" còn \d+ cuộc chat/.test(await error.innerText()), 15000, 'the refusal');
  assert.ok(await project('demo'));
  problems.splice(0);

  await openSettings('spare');
  await dlg().locator('button.ps-remove').click();
  await answerConfirm(page);
  await eventually(async () => !(await project('spare')), 15000, 'spare removed');
  await eventually(async () => !(await dlg().locator('select.tv-project-choice option[value="spare"]').count()), 15000, 'the chooser');
});

test('a rename with a new folder sends the folder\'s brain; the add form sends the brain fields too', async () => {
  const fresh = path.join(daemon.work, 'moved');
  fs.mkdirSync(fresh, { recursive: true });
  const added = await daemon.call('POST', '/projects', { name: 'lab', path: path.join(daemon.work, 'demo') });
  assert.equal(added.status, 201);
  await openSettings('lab');
  const form = dlg().locator('form');
  await form.locator('.ps-name').fill('lab2');
  await form.locator('.ps-path').fill(fresh);
  const patch = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/projects/lab'));
  await form.locator('button.ps-save').click();
  const body = JSON.parse((await patch).postData());
  assert.deepEqual([body.brain_root, body.brain_mode, body.published_dirs, body.legacy_read_raw], [fresh, '', ['.'], false]);
  const moved = await eventually(() => project('lab2'), 15000, 'lab2');
  assert.equal(moved.path, fresh);
  assert.equal(moved.brain_root, fresh);
  assert.equal(await project('lab'), undefined);

  // The same name and folder again: no brain fields.
  await openSettings('lab2');
  const same = page.waitForRequest((r) => r.method() === 'PATCH');
  await dlg().locator('button.ps-save').click();
  assert.equal(JSON.parse((await same).postData()).brain_root, undefined);

  await dlg().locator('button.project-settings-close').click();
  const other = path.join(daemon.work, 'other');
  fs.mkdirSync(other);
  await page.click('#project-add');
  const add = page.locator('dialog.pc-dialog');
  await add.locator('button[data-source="folder"]').click();
  await add.locator('form[data-form="folder"] input[name="name"]').fill('other');
  await add.locator('form[data-form="folder"] input[name="path"]').fill(other);
  const post = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/projects'));
  await add.locator('form[data-form="folder"] button[type=submit]').click();
  const sent = JSON.parse((await post).postData());
  assert.deepEqual(sent, { name: 'other', path: other, brain_root: other, brain_mode: '', published_dirs: ['.'], legacy_read_raw: false });
  await eventually(() => project('other'), 15000, 'other added');
  await add.locator('button', { hasText: 'Đóng' }).click();
});

test('the dialog fits the screen at 390 and 1440 px', async () => {
  for (const width of [390, 1440]) {
    await page.setViewportSize({ width, height: 844 });
    await openSettings('demo');
    await dlg().locator('form .tuning-remind').check();
    await assertFitsScreen(page, `the project settings at ${width} px`);
  }
});
