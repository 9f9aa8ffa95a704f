// The project workspace page in Chromium against the real daemon, on a
// project that is a Git repository: the lazily read tree with ignored
// entries behind the tick (remembered across reloads), a CRLF file saved
// with its line endings, a stale save's conflict text, trash and restore from
// the dialog, the Git view's letters and diff, a file with unsaved changes
// refused a rename, and a hostile file name and content shown as text. Also
// the tool pages' 401 answers and framing without and with embed=1.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, sessionRow, watchDialogs, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let ws;
let dialogs;
const HOSTILE = '<img src=x onerror=alert(1)>';

const git = (...args) => execFileSync('git', ['-C', ws, ...args], { stdio: 'pipe' });
const row = (p) => page.locator(`#tree .pf-row[data-path="${p.replace(/"/g, '\\"')}"]`);
const statusText = () => page.locator('#status').innerText();

async function openPage(query = '?project=ws') {
  await page.goto(`${daemon.base}/app/files${query}`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
}

before(async () => {
  daemon = await Daemon.start();
  ws = path.join(daemon.work, 'ws');
  fs.mkdirSync(path.join(ws, 'src'), { recursive: true });
  fs.mkdirSync(path.join(ws, 'build'));
  fs.writeFileSync(path.join(ws, 'notes.txt'), 'hello\n');
  fs.writeFileSync(path.join(ws, 'crlf.txt'), 'line one\r\nline two\r\n');
  fs.writeFileSync(path.join(ws, '.gitignore'), 'build/\n');
  fs.writeFileSync(path.join(ws, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  fs.writeFileSync(path.join(ws, 'build', 'out.log'), 'built\n');
  git('init', '-q');
  git('-c', 'user.email=t@example.invalid', '-c', 'user.name=t', 'add', '.');
  git('-c', 'user.email=t@example.invalid', '-c', 'user.name=t', 'commit', '-q', '-m', 'seed');
  fs.writeFileSync(path.join(ws, 'notes.txt'), 'hello\nchanged\n');
  fs.writeFileSync(path.join(ws, HOSTILE), '<script>window.__pwned = 1</script>\n');
  const added = await daemon.call('POST', '/projects', { name: 'ws', path: ws });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 }));
  dialogs = watchDialogs(page);
});

after(() => closeAll(browser, daemon));

test('without the portal cookie each tool page answers 401 with its text; with it, framing only with embed=1', async () => {
  for (const [route, text] of [
    ['/app/files', 'Mở ứng dụng từ TellVane portal.'],
    ['/app/usage', 'Mở ứng dụng từ TellVane portal.'],
    ['/app/search', 'Mở ứng dụng từ TellVane portal.'],
    ['/app/insights', 'Mở ứng dụng từ TellVane portal.'],
    ['/app/zalo-rehearsal', 'Mở ứng dụng từ TellVane portal.'],
    ['/app/operations', 'No portal session. Run `tellvane portal`, then open the Operations app.'],
  ]) {
    const res = await fetch(daemon.base + route);
    assert.equal(res.status, 401, route);
    assert.ok((await res.text()).includes(text), route);
    const forged = await fetch(daemon.base + route, { headers: { Cookie: 'tellvane_session=forged' } });
    assert.equal(forged.status, 401, `${route} with a forged cookie`);
  }
  const cookies = await page.context().cookies();
  const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  for (const route of ['/app/files', '/app/operations', '/app/usage', '/app/search', '/app/insights', '/app/zalo-rehearsal']) {
    const plain = await fetch(daemon.base + route, { headers: { Cookie: cookie } });
    assert.equal(plain.status, 200, route);
    assert.equal(plain.headers.get('x-frame-options'), 'DENY');
    assert.match(plain.headers.get('content-type'), /^text\/html/);
    const body = await plain.text();
    assert.ok(!body.includes('__TELLVANE_RUNTIME_VERSION__'), 'the version placeholder is filled');
    const framed = await fetch(`${daemon.base + route}?embed=1`, { headers: { Cookie: cookie } });
    assert.equal(framed.headers.get('x-frame-options'), 'SAMEORIGIN');
  }
});

test('the tree lists the project folder, ignored entries only after the tick, remembered per project', async () => {
  await openPage();
  await row('notes.txt').waitFor({ timeout: 15000 });
  const project = new URL(page.url()).searchParams.get('project');
  const listed = await daemon.call('GET', '/projects');
  assert.equal(project, listed.body.find((p) => p.name === 'ws').id, 'the address names the project by id');
  for (const p of ['src', 'crlf.txt', '.gitignore', HOSTILE]) assert.equal(await row(p).count(), 1, p);
  assert.equal(await row('build').count(), 0, 'the ignored folder stays hidden');
  assert.equal(await row('.git').count(), 0);
  // Folders are read when opened.
  assert.equal(await row('src/main.c').count(), 0);
  await row('src').click();
  await row('src/main.c').waitFor();

  await page.check('#show-ignored');
  await row('build').waitFor();
  assert.equal(await row('build').getAttribute('data-ignored'), '1');
  await openPage();
  await row('build').waitFor({ timeout: 15000 });
  assert.equal(await page.isChecked('#show-ignored'), true);
  await page.uncheck('#show-ignored');
  assert.equal(await row('build').count(), 0);
});

test('a file name and a file holding markup are shown as text and run nothing', async () => {
  await openPage();
  const hostile = row(HOSTILE);
  await hostile.waitFor({ timeout: 15000 });
  assert.equal(await hostile.locator('.pf-name').innerText(), HOSTILE);
  assert.equal(await page.locator('#tree img').count(), 0);
  await hostile.click();
  const area = page.locator('#body textarea');
  await area.waitFor();
  assert.equal(await area.inputValue(), '<script>window.__pwned = 1</script>\n');
  assert.equal(await page.locator('#tabs .pf-tab').filter({ hasText: HOSTILE }).count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);
});

test('a saved edit keeps the file\'s CRLF line endings; a stale save shows the conflict text', async () => {
  await openPage();
  await row('crlf.txt').click();
  const area = page.locator('#body textarea');
  await area.waitFor();
  assert.equal(await area.inputValue(), 'line one\nline two\n');
  assert.match(await page.locator('#tab-info').innerText(), /CRLF/);
  await area.fill('line one\nline two\nline three\n');
  await page.click('#tab-save');
  await eventually(async () => (await statusText()) === 'Đã lưu crlf.txt.', 10000, 'the save');
  assert.equal(fs.readFileSync(path.join(ws, 'crlf.txt'), 'utf8'), 'line one\r\nline two\r\nline three\r\n');

  // A second save after the fresh read goes through too.
  await area.fill('line one\nline 2\n');
  await page.click('#tab-save');
  await eventually(async () => fs.readFileSync(path.join(ws, 'crlf.txt'), 'utf8') === 'line one\r\nline 2\r\n', 10000, 'the second save');
  await eventually(async () => (await statusText()) === 'Đã lưu crlf.txt.', 10000, 'the read after the second save');

  // Another program rewrites the file after the tab read it.
  fs.writeFileSync(path.join(ws, 'crlf.txt'), 'someone else wrote this\r\n');
  await area.fill('mine\n');
  await page.click('#tab-save');
  await eventually(async () => (await statusText()) === 'File đã thay đổi; đọc lại trước khi thao tác', 10000,
    'the conflict text').catch(async (err) => assert.fail(`${err.message}; status: ${await statusText()}`));
  assert.equal(fs.readFileSync(path.join(ws, 'crlf.txt'), 'utf8'), 'someone else wrote this\r\n');

  // A tab with unsaved changes is neither renamed nor trashed.
  await page.click('#tab-rename');
  await eventually(async () => (await statusText()).startsWith('Lưu hoặc hoàn tác thay đổi'), 5000, 'the refusal');
  assert.equal(await page.locator('dialog.pt-dialog').count(), 0);
  assert.ok(fs.existsSync(path.join(ws, 'crlf.txt')));
  // The refused save above was meant.
  problems.splice(0, problems.length, ...problems.filter((p) => !p.startsWith('409 ') && !p.includes('status of 409')));
});

test('trash from the tab, then restore from the trash dialog, brings the file back', async () => {
  await openPage();
  await row('src').click();
  await row('src/main.c').click();
  await page.locator('#body textarea').waitFor();
  await page.click('#tab-trash');
  await page.locator('dialog.pt-dialog button[value="ok"]').click();
  await eventually(async () => !fs.existsSync(path.join(ws, 'src', 'main.c')), 10000, 'the file moved to the trash');
  await eventually(async () => (await row('src/main.c').count()) === 0, 10000, 'the row gone');
  assert.equal(await page.locator('#tabs .pf-tab').count(), 0);

  await page.click('#open-trash');
  const dlg = page.locator('dialog.pf-trash');
  await dlg.locator('.pf-warn', { hasText: 'File trong Trash vẫn chiếm dung lượng.' }).waitFor();
  const entry = dlg.locator('.pf-trash-row', { hasText: 'src/main.c' });
  await entry.waitFor({ timeout: 10000 });
  await entry.locator('button', { hasText: 'Khôi phục' }).click();
  await eventually(async () => fs.existsSync(path.join(ws, 'src', 'main.c')), 10000, 'the file restored');
  assert.equal(fs.readFileSync(path.join(ws, 'src', 'main.c'), 'utf8'), 'int main(void) { return 0; }\n');
  await dlg.locator('.pt-status', { hasText: 'Đã khôi phục src/main.c.' }).waitFor();
  await dlg.locator('text=Thùng rác trống.').waitFor();
  await dlg.locator('button', { hasText: 'Đóng' }).click();
  await row('src/main.c').waitFor({ timeout: 10000 });
});

test('the Git view lists the modified file with M and opens its diff', async () => {
  await openPage();
  // Requests of the page left behind were ended by the navigation.
  problems.splice(0, problems.length, ...problems.filter((p) => !p.endsWith('net::ERR_ABORTED')));
  await eventually(async () => (await page.locator('#git-badge').innerText()) !== '', 15000, 'the Git badge');
  assert.equal(await row('notes.txt').locator('.pf-letter').innerText(), 'M');
  assert.equal(await row(HOSTILE).locator('.pf-letter').innerText(), 'U');
  await page.click('#view-git');
  const entry = page.locator(`#git .pf-git-entry[data-path="notes.txt"]`);
  await entry.waitFor();
  assert.equal(await entry.getAttribute('data-group'), 'changes');
  assert.equal(await entry.locator('.pf-letter').innerText(), 'M');
  await page.locator('#git .pf-note', { hasText: 'Git chỉ đọc · không stage, commit hay checkout.' }).waitFor();
  assert.equal(await page.locator('#git .pf-git-entry').filter({ hasText: HOSTILE }).count(), 1);
  await entry.click();
  const diff = page.locator('#body .pf-diff-view');
  await diff.waitFor();
  assert.equal(await diff.locator('.pf-diff-add', { hasText: '+changed' }).count(), 1);
  assert.match(await diff.innerText(), /So với index và HEAD/);
  // The untracked hostile file's text opens as text.
  await page.locator('#git .pf-git-entry').filter({ hasText: HOSTILE }).click();
  await page.locator('#body .pf-diff-view pre', { hasText: '<script>window.__pwned = 1</script>' }).waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});

test('a file named in the address opens with its folders; a file-name search lists its hits and opens one', async () => {
  await openPage('?project=ws&path=src/main.c');
  await page.locator('#tabs .pf-tab[data-key="file:src/main.c"]').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#body textarea').inputValue(), 'int main(void) { return 0; }\n');
  assert.equal(await row('src/main.c').count(), 1, 'its folder is open');

  // The daemon's own search over the folder's names, with a session of the
  // project whose name matches too: the page lists the files only.
  daemon.seed([sessionRow({ id: '1001', project: 'ws', agent: 'codex', cwd: ws, name: 'onerror hỗ trợ' })]);
  fs.writeFileSync(path.join(ws, 'src', 'onerror-notes.txt'), 'x\n');
  const asked = [];
  const replies = [];
  const watch = (res) => {
    const u = new URL(res.url());
    if (u.pathname !== '/project-search') return;
    asked.push(u.searchParams.get('q'));
    replies.push(res.json());
  };
  page.on('response', watch);
  await openPage();
  await page.fill('#file-q', 'x');
  await page.press('#file-q', 'Enter');
  await eventually(async () => (await statusText()) === 'Nhập từ 2 ký tự.', 5000, 'the short query refused');
  assert.deepEqual(asked, []);
  await page.fill('#file-q', 'onerror');
  await page.press('#file-q', 'Enter');
  const hits = page.locator('#file-hits .pf-hit');
  await eventually(async () => (await hits.count()) === 2, 5000, 'the file hits only');
  assert.deepEqual(asked, ['onerror']);
  const reply = await replies[0];
  assert.deepEqual(reply.hits.map((h) => h.kind).sort(), ['file', 'file', 'session']);
  assert.equal(await hits.first().locator('.pf-name').innerText(), HOSTILE);
  assert.equal(await hits.nth(1).locator('.pf-name').innerText(), 'onerror-notes.txt');
  assert.equal(await page.locator('#file-hits img').count(), 0);
  assert.ok(reply.visited_entries > 2, JSON.stringify(reply));
  assert.equal(await statusText(), `2 file khớp · ${reply.visited_entries} mục đã xem`);
  await hits.nth(1).click();
  await page.locator('#tabs .pf-tab[data-key="file:src/onerror-notes.txt"]').waitFor();
  assert.equal(await page.locator('#body textarea').inputValue(), 'x\n');
  page.off('response', watch);
  assert.deepEqual(dialogs, []);
});

test('new folder and file from their dialogs, rename from the dialog and by dragging onto a folder, and at most 20 tabs', async () => {
  await openPage();
  await row('notes.txt').waitFor({ timeout: 10000 });
  const confirm = async (value) => {
    const dlg = page.locator('dialog.pt-dialog');
    await dlg.locator('.pt-hint', { hasText: 'Đường dẫn tương đối; thư mục cha phải có sẵn.' }).waitFor();
    await dlg.locator('input.pt-path').fill(value);
    await dlg.locator('button[value="ok"]').click();
  };
  await page.click('#new-folder');
  await confirm('many');
  await eventually(() => fs.existsSync(path.join(ws, 'many')), 5000, 'the folder made');
  await page.click('#new-file');
  await confirm('many/draft.md');
  await page.locator('#tabs .pf-tab[data-key="file:many/draft.md"]').waitFor({ timeout: 5000 });
  assert.equal(fs.readFileSync(path.join(ws, 'many', 'draft.md'), 'utf8'), '');

  await page.click('#tab-rename');
  await confirm('many/final.md');
  await page.locator('#tabs .pf-tab[data-key="file:many/final.md"]').waitFor({ timeout: 5000 });
  assert.ok(!fs.existsSync(path.join(ws, 'many', 'draft.md')) && fs.existsSync(path.join(ws, 'many', 'final.md')));

  // The tree redraws after the rename; a drag that lands while it does is
  // lost, so drag again until the move shows on disk. On a loaded machine
  // the mouse's drag may never become one in Chromium: after the first try
  // the same drag is made of its events, carrying one DataTransfer.
  const moved = () => fs.existsSync(path.join(ws, 'many', '.gitignore'));
  let dragError = 'none';
  let tries = 0;
  const dragByEvents = async () => {
    const data = await page.evaluateHandle(() => new DataTransfer());
    await row('.gitignore').dispatchEvent('dragstart', { dataTransfer: data });
    await row('many').dispatchEvent('dragover', { dataTransfer: data });
    await row('many').dispatchEvent('drop', { dataTransfer: data });
    await row('.gitignore').dispatchEvent('dragend', { dataTransfer: data });
  };
  await eventually(async () => {
    if (moved()) return true;
    const drag = tries++ === 0 ? row('.gitignore').dragTo(row('many'), { timeout: 10000 }) : dragByEvents();
    await drag.catch((err) => { dragError = err.message; });
    for (let i = 0; i < 20 && !moved(); i++) await new Promise((r) => setTimeout(r, 100));
    return moved();
  }, 60000, 'the dragged file moved').catch(async (err) => {
    throw new Error(`${err.message}; last drag error: ${dragError}; status: ${await statusText()}`);
  });
  assert.ok(!fs.existsSync(path.join(ws, '.gitignore')));
  await row('many/.gitignore').waitFor({ timeout: 5000 });

  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(ws, 'many', `f${String(i).padStart(2, '0')}.txt`), `${i}\n`);
  await openPage();
  await row('many').click();
  await row('many/f19.txt').waitFor({ timeout: 5000 });
  for (let i = 0; i < 20; i++) {
    await row(`many/f${String(i).padStart(2, '0')}.txt`).click();
    await page.locator(`#tabs .pf-tab[data-key="file:many/f${String(i).padStart(2, '0')}.txt"]`).waitFor();
  }
  await row('many/final.md').click();
  await eventually(async () => (await statusText()) === 'Đã mở 20 tab; đóng bớt tab trước khi mở thêm.', 5000, 'the 21st tab refused');
  assert.equal(await page.locator('#tabs .pf-tab').count(), 20);
  assert.deepEqual(dialogs, []);
});
