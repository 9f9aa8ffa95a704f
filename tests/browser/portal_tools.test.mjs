// The portal's tools in Chromium against the real daemon: the folder picker
// dialog, the viewer panel (its button, view=on, images and text shown as
// text, the operator's pick across refresh ticks), a Ctrl-click on a path the
// agent printed, and the prompt preset library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, watchPage, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;

// A whole 1x1 PNG.
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000c49444154789c6360606000000004'
  + '0001f61738550000000049454e44ae426082', 'hex');

const panel = () => page.locator('#viewer-panel');
const shownPath = () => page.locator('#viewer-panel .viewer-path').innerText();

before(async () => {
  daemon = await Daemon.start();
  fs.mkdirSync(path.join(daemon.work, 'sub', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(daemon.work, 'sub', 'pick-me.txt'), 'picked');
  fs.writeFileSync(path.join(daemon.work, 'markup.html'), '<b id="bold">not bold</b>');
  fs.writeFileSync(path.join(daemon.work, 'dot.png'), PNG);
  fs.writeFileSync(path.join(daemon.work, 'clicked.txt'), 'clicked content');
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  problems = watchPage(page);
  const minted = await daemon.call('POST', '/portal/key');
  await page.goto(minted.body.url);
});

after(() => closeAll(browser, daemon));

test('the folder picker resolves with the clicked folder or file, and Huỷ with null', async () => {
  const pick = (fn, start) => page.evaluate(([f, s]) => {
    window.__picked = undefined;
    window.TellVaneFolderPicker[f](s).then((v) => { window.__picked = v; });
  }, [fn, start]);
  const picked = async () => {
    await eventually(async () => (await page.evaluate(() => window.__picked)) !== undefined, 10000, 'the pick');
    return page.evaluate(() => window.__picked);
  };
  const dialog = page.locator('dialog.tv-picker');

  await pick('pickFolder', daemon.work);
  assert.equal(await dialog.locator('h2').innerText(), 'Chọn thư mục');
  await dialog.locator('.picker-dir', { hasText: 'sub' }).click();
  await eventually(async () => (await dialog.locator('.picker-path').innerText()) === path.join(daemon.work, 'sub'),
    10000, 'the sub folder listed');
  await dialog.locator('button', { hasText: 'Chọn thư mục này' }).click();
  assert.equal(await picked(), path.join(daemon.work, 'sub'));
  assert.equal(await dialog.count(), 0);

  await pick('pickFile', path.join(daemon.work, 'sub'));
  assert.equal(await dialog.locator('h2').innerText(), 'Chọn tệp');
  await dialog.locator('.picker-file', { hasText: 'pick-me.txt' }).click();
  assert.equal(await picked(), path.join(daemon.work, 'sub', 'pick-me.txt'));

  await pick('pickFolder', '/etc');
  await eventually(async () => (await dialog.locator('.picker-error').innerText())
    .startsWith('không mở được thư mục "/etc": ngoài các thư mục được phép: '), 10000, 'the refusal shown');
  await dialog.locator('button', { hasText: 'Huỷ' }).click();
  assert.equal(await picked(), null);
  problems.length = 0; // the refused /etc listing above was meant
});

test('the viewer opens by its button and shows an image and a text file as text', async () => {
  await page.selectOption('#spawn-project', 'demo');
  await page.selectOption('#spawn-agent', 'opencode');
  await page.click('#spawn-form button[type=submit]');
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await page.click('#view-toggle');
  await panel().waitFor({ state: 'visible' });
  assert.ok(new URL(page.url()).searchParams.get('view') === 'on');
  await eventually(async () => (await panel().locator('.viewer-body').innerText()).startsWith('Chưa có tệp nào.'),
    10000, 'the empty panel');

  const text = await daemon.call('POST', '/view', { path: path.join(daemon.work, 'markup.html') });
  assert.equal(text.status, 200);
  await eventually(async () => (await shownPath()) === path.join(daemon.work, 'markup.html'), 10000, 'the text file');
  await eventually(async () => (await panel().locator('.viewer-text').innerText()) === '<b id="bold">not bold</b>',
    10000, 'the text shown');
  assert.equal(await page.locator('#bold').count(), 0);

  await daemon.call('POST', '/view', { path: path.join(daemon.work, 'dot.png') });
  await eventually(async () => (await shownPath()) === path.join(daemon.work, 'dot.png'), 10000, 'the new file');
  const img = panel().locator('img.viewer-media');
  await eventually(async () => img.evaluate((i) => i.complete && i.naturalWidth === 1), 10000, 'the image loaded');
  assert.equal(await img.getAttribute('alt'), 'dot.png');

  // The operator's pick stays across refresh ticks until a new file arrives.
  await panel().locator('.viewer-entry', { hasText: 'markup.html' }).click();
  assert.equal(await shownPath(), path.join(daemon.work, 'markup.html'));
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === '/view', { timeout: 10000 });
  assert.equal(await shownPath(), path.join(daemon.work, 'markup.html'));
  await daemon.call('POST', '/view', { path: path.join(daemon.work, 'sub', 'pick-me.txt') });
  await eventually(async () => (await shownPath()) === path.join(daemon.work, 'sub', 'pick-me.txt'), 10000,
    'the newest file');

  await page.reload();
  await panel().waitFor({ state: 'visible', timeout: 10000 });
  await eventually(async () => (await shownPath()) === path.join(daemon.work, 'sub', 'pick-me.txt'), 10000,
    'view=on opens the panel');
  assert.deepEqual(problems, []);
});

test('a Ctrl-click on a path the agent printed opens it in the viewer', async () => {
  await page.locator('#session-groups .session-row').first().click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  const target = path.join(daemon.work, 'clicked.txt');
  await panel().locator('.viewer-close').click();
  await panel().waitFor({ state: 'hidden' });
  await page.locator('#terminal .xterm').click();
  await page.keyboard.type(`see ${target}:12 now`);
  await page.keyboard.press('Enter');
  const rows = page.locator('#terminal .xterm-rows > div');
  await eventually(async () => (await rows.allInnerTexts()).some((t) => t.includes(`fake reply: see ${target}`)),
    30000, 'the agent to print the path');
  const texts = await rows.allInnerTexts();
  const row = texts.findIndex((t) => t.includes(`fake reply: see ${target}`));
  const col = texts[row].indexOf(target) + 3;
  const screen = await page.locator('#terminal .xterm-screen').boundingBox();
  const cols = Number(await page.locator('#terminal').getAttribute('data-cols'));
  const rowCount = Number(await page.locator('#terminal').getAttribute('data-rows'));
  const x = screen.x + (col + 0.5) * (screen.width / cols);
  const y = screen.y + (row + 0.5) * (screen.height / rowCount);
  await page.mouse.move(x, y);
  await eventually(async () => (await page.locator('#terminal .xterm-screen.xterm-cursor-pointer, #terminal .xterm.xterm-cursor-pointer').count()) > 0,
    10000, 'the path offered as a link');
  await page.keyboard.down('Control');
  await page.mouse.click(x, y);
  await page.keyboard.up('Control');
  await eventually(async () => (await shownPath()) === target, 10000, 'the clicked file in the viewer');
  await eventually(async () => (await panel().locator('.viewer-text').innerText()) === 'clicked content', 10000,
    'its text');
});

test('a preset goes into the prompt box, and a role preset is saved and read back', async () => {
  // The panel floats over the workspace; closing it uncovers the prompt bar.
  await panel().locator('.viewer-close').click();
  await panel().waitFor({ state: 'hidden' });
  assert.equal(new URL(page.url()).searchParams.get('view'), null);
  await page.fill('#prompt-text', '');
  await page.click('#presets-open');
  await page.locator('#presets-menu .preset-item', { hasText: 'Phân vai cho agent' }).click();
  const starters = await daemon.call('GET', '/prompt-presets');
  assert.equal(await page.inputValue('#prompt-text'), starters.body.presets[2].text);

  await page.click('#presets-open');
  await page.locator('#presets-menu .preset-edit').click();
  const editor = page.locator('#presets-editor');
  await editor.locator('button', { hasText: 'Thêm mẫu phân vai' }).click();
  await editor.locator('.preset-title').fill('Viết fanpage');
  await editor.locator('.role-field[data-key="dauviec"]').fill('viết nội dung cho fanpage');
  await editor.locator('.role-field[data-key="giongvan"]').fill('ngắn gọn');
  const lead = starters.body.role_lead;
  const want = `${lead}\n\nĐầu việc chuyên trách: viết nội dung cho fanpage\n\nGiọng văn giao tiếp: ngắn gọn`;
  assert.equal(await editor.locator('.preset-preview').innerText(), want);
  await editor.locator('button', { hasText: 'Lưu' }).click();
  await editor.waitFor({ state: 'detached', timeout: 10000 });
  const saved = await daemon.call('GET', '/prompt-presets');
  assert.equal(saved.body.presets.length, 4);
  assert.deepEqual(saved.body.presets[3], {
    title: 'Viết fanpage',
    text: want,
    fields: { dauviec: 'viết nội dung cho fanpage', giongvan: 'ngắn gọn' },
  });
});
