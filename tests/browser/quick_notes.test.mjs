// A project's quick notes from the main page in Chromium against the real
// daemon: notes added (a refused one keeps its text), listed most recently
// changed first, edited in their own dialog, deleted after a confirmation
// naming the project, and kept to their project.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { answerConfirm, assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;

const dlg = () => page.locator('dialog.tv-quick-notes');
const notes = async (project = 'demo') => (await daemon.call('GET', `/projects/${project}/notes`)).body;
const shown = () => dlg().locator('.qn-note .qn-body').allInnerTexts();

async function openNotes(project) {
  if (!(await dlg().count())) await page.click('#quick-notes-open');
  await dlg().locator('select.tv-project-choice').selectOption(project);
}

before(async () => {
  daemon = await Daemon.start();
  for (const name of ['demo', 'other']) {
    const added = await daemon.call('POST', '/projects', { name, path: daemon.work });
    assert.equal(added.status, 201, JSON.stringify(added.body));
  }
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
});

after(() => closeAll(browser, daemon));

test('notes are added, newest first; an empty or too long one is refused with the route\'s text and kept', async () => {
  await openNotes('demo');
  await eventually(async () => (await dlg().locator('.qn-status').innerText()) === 'Dự án này chưa có ghi chú nhanh.', 15000, 'empty');
  for (const text of ['Máy chủ thử ở cổng 8080', 'Nhớ chạy migrate trước']) {
    await dlg().locator('textarea.qn-new').fill(`  ${text}  `);
    await dlg().locator('button.qn-add').click();
    await eventually(async () => (await shown())[0] === text, 15000, text);
    assert.equal(await dlg().locator('textarea.qn-new').inputValue(), '');
  }
  assert.deepEqual((await notes()).map((n) => n.body), ['Nhớ chạy migrate trước', 'Máy chủ thử ở cổng 8080']);

  for (const [text, refusal] of [['   ', 'project note requires text'], ['x'.repeat(12001), 'project note is longer than 12000 characters']]) {
    await dlg().locator('textarea.qn-new').fill(text);
    await dlg().locator('button.qn-add').click();
    await eventually(async () => (await dlg().locator('.qn-error').innerText()) === refusal, 15000, refusal);
    assert.equal(await dlg().locator('textarea.qn-new').inputValue(), text);
  }
  assert.equal((await notes()).length, 2);
  await dlg().locator('textarea.qn-new').fill('');
  problems.splice(0);
});

test('a note is edited in its own dialog and moves to the head of the list', async () => {
  const oldest = (await notes())[1];
  await dlg().locator(`.qn-note[data-id="${oldest.id}"] button.qn-edit`).click();
  const edit = page.locator('dialog.tv-qn-edit');
  assert.equal(await edit.locator('h2').innerText(), 'Sửa ghi chú nhanh');
  assert.equal(await edit.locator('textarea').inputValue(), oldest.body);
  // A refusal leaves the dialog and its text.
  await edit.locator('textarea').fill(' ');
  await edit.locator('button.qn-edit-save').click();
  await eventually(async () => (await edit.locator('.qn-edit-error').innerText()) === 'project note requires text', 15000, 'refusal');
  await edit.locator('textarea').fill('Máy chủ thử ở cổng 9090');
  await edit.locator('button.qn-edit-save').click();
  await edit.waitFor({ state: 'detached' });
  await eventually(async () => (await shown())[0] === 'Máy chủ thử ở cổng 9090', 15000, 'the edited note first');
  const stored = await notes();
  assert.equal(stored[0].id, oldest.id);
  assert.equal(stored[0].body, 'Máy chủ thử ở cổng 9090');
  problems.splice(0);
});

test('deleting asks with the project\'s name; the notes of another project are its own', async () => {
  const [first, second] = await notes();
  await dlg().locator(`.qn-note[data-id="${first.id}"] button.qn-delete`).click();
  assert.equal(await answerConfirm(page, false), 'Ghi chú này sẽ bị xoá khỏi dự án demo');
  assert.equal((await notes()).length, 2);
  await dlg().locator(`.qn-note[data-id="${first.id}"] button.qn-delete`).click();
  await answerConfirm(page);
  await eventually(async () => (await shown()).length === 1, 15000, 'one note left');
  assert.deepEqual((await notes()).map((n) => n.id), [second.id]);

  await openNotes('other');
  await eventually(async () => (await dlg().locator('.qn-status').innerText()) === 'Dự án này chưa có ghi chú nhanh.', 15000, 'other empty');
  await dlg().locator('textarea.qn-new').fill('Ghi chú của dự án khác');
  await dlg().locator('button.qn-add').click();
  await eventually(async () => (await shown()).length === 1, 15000, 'the other note');
  assert.equal((await notes('other'))[0].body, 'Ghi chú của dự án khác');
  assert.deepEqual((await notes()).map((n) => n.id), [second.id]);
});

test('the notes fit the screen at 390 and 1440 px', async () => {
  await daemon.call('POST', '/projects/demo/notes', { body: 'một-từ-rất-dài-'.repeat(30) });
  for (const width of [390, 1440]) {
    await page.setViewportSize({ width, height: 844 });
    await openNotes('demo');
    await eventually(async () => (await shown()).length === 2, 15000, 'two notes');
    await assertFitsScreen(page, `the notes at ${width} px`);
  }
});
