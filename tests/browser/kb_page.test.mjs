// The knowledge-base page in Chromium against the real daemon on a seeded
// home: a project whose folder holds pages, a queued proposal, a stored chat
// with a Zalo batch and its read evidence, and the fake LLM provider as the
// learning writer. The page's serving and frame guard, the tree, reading,
// writing and deleting pages, the search, the review dialog, the chat's
// sources and retrieval check, learning, moving the company memory, the
// operations dossier's evidence, and hostile names and bodies shown as text.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { Daemon, closeAll, eventually, insertRow, launchBrowser, portalPage, sessionRow, storeTime, watchDialogs } from './harness.mjs';

const HOSTILE_NAME = '<img src=x onerror=alert(1)>';
const HOSTILE_BODY = 'Trước <script>window.__pwned = 1</script> sau <img src=x onerror="window.__pwned = 2">';
const SID = '1001';
const OP = 'zalo_batch:b1';
const OP_INPUT = 'Khách hỏi: combo gia đình giá bao nhiêu?';
const OP_REPLY = 'Combo gia đình giá 450k, áp dụng cuối tuần.';

let daemon;
let browser;
let page;
let problems;
let dialogs;
let shop;
let shopId;
let provider;
let providerPort;

const page_ = (fields, body) => `---\n${Object.entries(fields).map(([k, v]) => `${k}: ${v}`).join('\n')}\n---\n${body}\n`;

function startProvider(root) {
  const script = path.join(path.dirname(process.env.TV_FAKE_AGENT), '..', 'fakeprovider', 'fakeprovider.py');
  const portFile = path.join(root, 'provider.port');
  const proc = spawn('/usr/bin/python3', [script, '--port-file', portFile, '--log', path.join(root, 'provider.log')], { stdio: 'ignore' });
  return { proc, portFile };
}

before(async () => {
  daemon = await Daemon.start();
  shop = path.join(daemon.work, 'shop');
  fs.mkdirSync(path.join(shop, 'guides'), { recursive: true });
  fs.writeFileSync(path.join(shop, 'guides', 'giao-hang.md'), page_({ name: 'Giao hàng', short: 'Phí và thời gian giao', status: 'active',
    tags: '[giao-hang]', scopes: '[ban-hang]', refs: '[shop/guides/doi-tra.md]' }, 'Đơn nội thành giao trong ngày. Phí vận chuyển nội thành 30k, ngoại thành 45k.'));
  fs.writeFileSync(path.join(shop, 'guides', 'doi-tra.md'), page_({ name: 'Đổi trả', short: 'Chính sách đổi trả', status: 'active' },
    'Khách được đổi hàng trong bảy ngày, giữ nguyên tem mác.'));
  fs.writeFileSync(path.join(shop, 'hostile.md'), page_({ name: HOSTILE_NAME, status: 'active' }, HOSTILE_BODY));
  const added = await daemon.call('POST', '/projects', { name: 'shop', path: shop });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  shopId = added.body.id;
  // A proposal close to the delivery page, queued for the project's vault.
  const queue = path.join(daemon.home, 'kb-pending', shopId, 'shop', 'guides');
  fs.mkdirSync(queue, { recursive: true });
  fs.writeFileSync(path.join(queue, 'giao-nhanh.md'), page_({ name: 'Giao hàng nhanh', status: 'proposed', scopes: '[shared]' },
    'Đơn nội thành giao trong ngày. Phí vận chuyển nội thành 30k, giao nhanh hai giờ thêm 20k.'));
  const at = Date.now() - 60000;
  const read = {
    id: 0, operation_id: OP, sid: SID, project: 'shop', channel: 'zalo_batch', outcome: 'served', delivery: 'delivered',
    reason: 'Kho tri thức đã đưa sẵn đoạn khớp.', terms: ['combo', 'gia'], roots: [shop],
    excerpts: [{ path: path.join(shop, 'guides', 'giao-hang.md'), text: 'Phí vận chuyển nội thành 30k', sha256: 'ab'.repeat(32), included: true }],
    created_at: new Date(at).toISOString(),
  };
  daemon.seed([
    sessionRow({ id: SID, project: 'shop', agent: 'opencode', cwd: shop, name: 'Khách Zalo' }),
    insertRow('settings', { key: 'mem.writer', value: 'llm', updated_at: storeTime() }, { replace: true }),
    insertRow('operation_item', { id: OP, source_kind: 'zalo_batch', source_id: 'b1', sid: SID, project: 'shop', agent: 'opencode',
      title: 'Lô Zalo: combo', input: OP_INPUT, state: 'completed', outcome: 'sent', last_error: '', created_at: storeTime(at),
      started_at: storeTime(at), settled_at: storeTime(at + 1000) }),
    insertRow('operation_event', { operation_id: OP, kind: 'reply_sent', detail: OP_REPLY, created_at: storeTime(at + 500) }),
    insertRow('kb_read', { operation_id: OP, sid: SID, payload: JSON.stringify(read), created_at: storeTime(at) }),
  ]);
  provider = startProvider(daemon.root);
  providerPort = await eventually(() => fs.existsSync(provider.portFile) && Number(fs.readFileSync(provider.portFile, 'utf8').trim()),
    30000, 'the fake provider');
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 1000 }));
  dialogs = watchDialogs(page);
});

// Each test judges the problems of its own steps.
beforeEach(() => {
  if (problems) problems.length = 0;
});

after(async () => {
  provider?.proc.kill();
  await closeAll(browser, daemon);
});

// The page's problems other than the replies a step expected.
function unexpected(allowed = []) {
  return problems.filter((p) => !allowed.some((a) => p.includes(a)));
}

async function openKB(query = '', ready = '#kb-tree .kb-row') {
  await page.goto(`${daemon.base}/app/kb${query}`);
  await page.locator(ready).first().waitFor({ timeout: 30000 });
}

const treeRow = (id) => page.locator(`#kb-tree .kb-row[data-id="${id}"]`);
const detail = () => page.locator('#kb-detail');
const toolDialog = () => page.locator('dialog.kb-tool-dialog');

test('the page needs the portal cookie, is never framed, carries a tag and serves every file it names', async () => {
  const bare = await fetch(`${daemon.base}/app/kb`);
  assert.equal(bare.status, 401);
  assert.match(await bare.text(), /No portal session\. Run `tellvane portal`, then open the Knowledge Base app\./);
  const cookies = await page.context().cookies();
  const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  const res = await fetch(`${daemon.base}/app/kb`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(res.headers.get('x-frame-options'), 'DENY');
  assert.match(res.headers.get('content-security-policy') || '', /frame-ancestors 'none'/);
  const tag = res.headers.get('etag');
  assert.ok(tag, 'an entity tag');
  const html = await res.text();
  const again = await fetch(`${daemon.base}/app/kb`, { headers: { Cookie: cookie, 'If-None-Match': tag } });
  assert.equal(again.status, 304);
  const named = [...html.matchAll(/(?:href|src)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  for (const file of ['modal.css', 'app.css', 'apps/kb.css', 'app-theme.css', 'app-shell.css', 'apps/kb-session-sources.css', 'kb-reads.css',
    'apps/kb-tools.css', 'modal.js', 'folder-picker.js', 'apps/kb.js', 'agenticons.js', 'kb-reads.js', 'apps/kb-tools.js',
    'apps/kb-session-sources.js', 'app-shell.js']) assert.ok(named.includes(`/assets/${file}`), file);
  for (const asset of named) assert.equal((await fetch(daemon.base + asset)).status, 200, asset);
});

test('the tree lists the pages; a page opens, saves to disk, refuses a stale save and is deleted', async () => {
  await openKB();
  assert.equal(await page.title(), 'Bộ nhớ · TellVane');
  assert.deepEqual(await page.locator('#kb-source option').allInnerTexts(), ['Bộ nhớ chung', 'Kho mặc định', 'shop']);
  assert.equal(await page.locator('#kb-source').inputValue(), shopId);
  await treeRow('shop/guides').locator('.kb-arrow').click();
  await treeRow('shop/guides/giao-hang.md').waitFor({ timeout: 30000 });
  assert.match(await treeRow('shop/guides/giao-hang.md').innerText(), /Phí và thời gian giao/);

  await treeRow('shop/guides/giao-hang.md').locator('.kb-label').click();
  await detail().locator('.kb-title', { hasText: 'Giao hàng' }).waitFor({ timeout: 30000 });
  assert.match(await detail().locator('.kb-body-text').innerText(), /Phí vận chuyển nội thành 30k/);
  assert.equal(await detail().locator('.kb-refs button', { hasText: 'Đổi trả' }).count(), 1);

  const file = path.join(shop, 'guides', 'giao-hang.md');
  await detail().locator('button', { hasText: 'Sửa' }).click();
  const body = detail().locator('.kb-field', { hasText: 'Nội dung' }).locator('textarea');
  await body.fill('Đơn nội thành giao trong ngày. Phí vận chuyển nội thành 35k.');
  await detail().locator('button', { hasText: 'Lưu' }).click();
  await eventually(() => fs.readFileSync(file, 'utf8').includes('nội thành 35k'), 30000, 'the saved body on disk');
  await detail().locator('.kb-body-text', { hasText: '35k' }).waitFor({ timeout: 30000 });
  // The expanded folder is expanded again in the rebuilt tree.
  await treeRow('shop/guides/giao-hang.md').waitFor({ timeout: 30000 });
  assert.equal(await treeRow('shop/guides').locator('.kb-arrow').innerText(), '▾');

  // A save over a file changed meanwhile shows the error and keeps the form.
  await detail().locator('button', { hasText: 'Sửa' }).click();
  await body.fill('Bản của tôi');
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('35k', '40k'));
  await detail().locator('button', { hasText: 'Lưu' }).click();
  await detail().locator('.kb-error', { hasText: /^Không lưu được trang: / }).waitFor({ timeout: 30000 });
  assert.equal(await body.inputValue(), 'Bản của tôi');
  assert.equal(await detail().locator('button', { hasText: 'Lưu' }).isEnabled(), true);
  assert.match(fs.readFileSync(file, 'utf8'), /40k/);

  const gone = path.join(shop, 'guides', 'doi-tra.md');
  await treeRow('shop/guides/doi-tra.md').locator('.kb-label').click();
  await detail().locator('.kb-title', { hasText: 'Đổi trả' }).waitFor({ timeout: 30000 });
  await detail().locator('button', { hasText: 'Xoá' }).click();
  const confirm = page.locator('dialog.tv-modal');
  await confirm.locator('h2', { hasText: 'Xoá trang?' }).waitFor({ timeout: 30000 });
  assert.match(await confirm.innerText(), /Trang "Đổi trả" sẽ bị xoá khỏi kho tri thức\./);
  await confirm.locator('button', { hasText: 'Xoá' }).click();
  await detail().locator('text=Đã xoá. Chọn một trang bên trái để xem.').waitFor({ timeout: 30000 });
  assert.equal(fs.existsSync(gone), false);
  await eventually(async () => (await treeRow('shop/guides/doi-tra.md').count()) === 0, 30000, 'the row to leave the tree');
  assert.deepEqual(unexpected(['409 for', 'status of 409']), []);
});

test('the search finds a word in capitals with marks, and says the bot finds nothing either', async () => {
  await openKB();
  await page.fill('#kb-search', 'PHÍ VẬN CHUYỂN');
  await page.press('#kb-search', 'Enter');
  await detail().locator('.kb-hit[data-id="shop/guides/giao-hang.md"]').waitFor({ timeout: 30000 });
  assert.match(await detail().innerText(), /Tìm "PHÍ VẬN CHUYỂN" · 1 trang/);
  await page.fill('#kb-search', 'khôngcóđâu');
  await page.press('#kb-search', 'Enter');
  await detail().locator('.kb-nohit').waitFor({ timeout: 30000 });
  assert.match(await detail().innerText(), /Không thấy "khôngcóđâu" trong shop\.\n+Bot dùng cùng phép so này, nên nếu bạn không tìm ra thì nó cũng không\./);
  assert.deepEqual(unexpected(), []);
});

test('the review dialog lists the similar page, wants a target to append, and keeps both under a scope of their own', async () => {
  await openKB();
  await eventually(async () => (await page.locator('#kb-pending').innerText()) === 'Chờ duyệt (1)', 30000, 'the queue count');
  await page.click('#kb-pending');
  const card = detail().locator('.kb-card');
  await card.first().waitFor({ timeout: 30000 });
  assert.match(await card.innerText(), /Sẽ chèn vào: shop\/guides\/giao-nhanh\.md/);
  await card.locator('button', { hasText: 'Duyệt' }).click();
  const dlg = toolDialog();
  await dlg.locator('#kb-tool-heading', { hasText: 'Đối chiếu và duyệt kiến thức' }).waitFor({ timeout: 30000 });
  const target = dlg.locator('select.kb-tool-target');
  await target.waitFor({ timeout: 30000 });
  const options = await target.locator('option').allInnerTexts();
  assert.equal(options[0], '— tạo tài liệu mới —');
  assert.ok(options.some((o) => o.startsWith('Giao hàng · ')), options.join('|'));
  await target.selectOption('');
  await dlg.locator('select.kb-tool-action').selectOption('append');
  await dlg.locator('button', { hasText: 'Duyệt theo lựa chọn' }).click();
  await dlg.locator('.kb-tool-status', { hasText: 'Chọn tài liệu hiện có trước.' }).waitFor({ timeout: 30000 });
  await target.selectOption('0');
  await dlg.locator('select.kb-tool-action').selectOption('keep_both');
  await dlg.locator('input.kb-tool-scopes').fill('giao-nhanh');
  await dlg.locator('button', { hasText: 'Duyệt theo lựa chọn' }).click();
  // Read at once in the page: the dialog may leave between two reads.
  const outcome = await eventually(() => page.evaluate(() => {
    const open = document.querySelector('dialog.kb-tool-dialog');
    if (!open) return 'closed';
    const text = [...open.querySelectorAll('.kb-tool-status')].pop()?.textContent || '';
    return text && text !== 'Đang lưu…' ? text : '';
  }), 30000, 'the review to end');
  assert.equal(outcome, 'closed');
  const written = path.join(shop, 'guides', 'giao-nhanh.md');
  await eventually(() => fs.existsSync(written), 30000, 'the kept page on disk');
  assert.match(fs.readFileSync(written, 'utf8'), /giao-nhanh/);
  await eventually(async () => (await page.locator('#kb-pending').innerText()) === 'Chờ duyệt', 30000, 'the emptied queue');
  await eventually(async () => (await detail().locator('.kb-card').count()) === 0, 30000, 'the queue view emptied');
  assert.deepEqual(unexpected(), []);
});

test('a page proposed from the command line is found from a project\'s queue and reviewed in the default vault', async () => {
  const said = daemon.cli(['kb', 'propose', '--name', 'Giờ mở cửa', '--parent', 'wiki/hours'], 'Cửa hàng mở từ 8 giờ đến 21 giờ.');
  assert.match(said, /mở app Knowledge Base, tab Chờ duyệt, để duyệt\./);
  await openKB();
  await page.click('#kb-pending');
  const note = detail().locator('.kb-default-queue');
  await note.waitFor({ timeout: 30000 });
  assert.match(await note.innerText(), /Kho mặc định có 1 đề xuất chờ duyệt\./);
  await note.locator('button').click();
  const card = detail().locator('.kb-card', { hasText: 'Giờ mở cửa' });
  await card.waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#kb-source').inputValue(), '@default');
  assert.equal(new URL(page.url()).searchParams.get('project'), '@default');
  const target = (await card.locator('.kb-muted').innerText()).replace('Sẽ chèn vào: ', '');
  assert.match(target, /^wiki\/hours\//);
  await card.locator('button', { hasText: 'Duyệt' }).click();
  const dlg = toolDialog();
  await dlg.locator('select.kb-tool-action').waitFor({ timeout: 30000 });
  await dlg.locator('select.kb-tool-target').selectOption('');
  await dlg.locator('select.kb-tool-action').selectOption('keep_both');
  await dlg.locator('button', { hasText: 'Duyệt theo lựa chọn' }).click();
  const written = path.join(daemon.home, 'brain', target);
  await eventually(() => fs.existsSync(written), 30000, `the reviewed page at ${written}`);
  assert.match(fs.readFileSync(written, 'utf8'), /mở từ 8 giờ/);
  assert.match(daemon.cli(['kb', 'pending']), /hàng chờ rỗng/);
  // The page reopens on the default vault from its address.
  await openKB('?project=@default');
  assert.equal(await page.locator('#kb-source').inputValue(), '@default');
  assert.deepEqual(unexpected(), []);
});

test('the sources panel takes the chat from the address, saves a branch, checks retrieval and turns the knowledge base off', async () => {
  await openKB(`?project=shop&sid=${SID}`);
  const summary = page.locator('.kb-src-summary');
  await summary.locator(`text=#${SID} · shop · Mặc định: Bộ nhớ chung + kho dự án`).waitFor({ timeout: 30000 });
  await treeRow('shop/guides').locator('.kb-label').click();
  await detail().locator('button', { hasText: 'Dùng nhánh này' }).click();
  await page.locator('#kb-session-feedback', { hasText: `Đã lưu nguồn cho #${SID}.` }).waitFor({ timeout: 30000 });
  await summary.locator('text=Nguồn chọn riêng').waitFor({ timeout: 30000 });
  assert.deepEqual(await page.locator('.kb-src-item span').allInnerTexts(), ['Dự án / guides']);
  const stored = await daemon.call('GET', `/kb/session?sid=${SID}&catalog=0`);
  assert.equal(stored.body.policy.mode, 'custom');
  assert.equal(stored.body.policy.sources[0].path, 'guides');

  await treeRow('shop/guides').locator('.kb-arrow').click();
  await treeRow('shop/guides/giao-hang.md').locator('.kb-label').click();
  await detail().locator('button', { hasText: 'Hỏi thử để tìm lại' }).click();
  const dlg = toolDialog();
  await dlg.locator('#kb-tool-heading', { hasText: 'Kiểm tra khả năng tìm lại' }).waitFor({ timeout: 30000 });
  await dlg.locator('textarea.kb-tool-question').fill('phí vận chuyển nội thành bao nhiêu');
  await dlg.locator('input.kb-tool-scopes').fill('ban-hang');
  await dlg.locator('button', { hasText: 'Tra thử' }).click();
  await dlg.locator('.kb-tool-verdict', { hasText: 'Đã tìm lại đúng tài liệu mong đợi.' }).waitFor({ timeout: 30000 });
  assert.equal(await dlg.locator('.kb-read-evidence .kb-read-heading').innerText(), 'Kết quả tra thử');
  assert.ok(await dlg.locator('.kb-read-card').count() >= 1);
  await dlg.locator('button', { hasText: 'Đóng' }).click();
  await dlg.waitFor({ state: 'detached', timeout: 30000 });

  await page.locator('.kb-src-actions button', { hasText: 'Không dùng KB' }).click();
  await summary.locator('text=Không dùng Knowledge Base').waitFor({ timeout: 30000 });

  // The chat's read history shows the batch's stored evidence.
  await page.locator('.kb-reads-box summary').click();
  await page.locator('.kb-reads-body .kb-read-card').first().waitFor({ timeout: 30000 });
  assert.match(await page.locator('.kb-reads-body').innerText(), /Đã giao prompt/);
  assert.deepEqual(unexpected(), []);
});

test('learning waits for a configured writer, then files a proposal from the batch and links it', async () => {
  await openKB(`?project=shop&sid=${SID}`);
  await page.locator('.kb-src-summary', { hasText: `#${SID}` }).waitFor({ timeout: 30000 });
  await page.locator('.kb-src-actions button', { hasText: 'Rút kiến thức từ hội thoại' }).click();
  let dlg = toolDialog();
  await dlg.locator('.kb-tool-writer', { hasText: 'Đích xử lý: ' }).waitFor({ timeout: 30000 });
  assert.equal(await dlg.locator('button', { hasText: 'Rút kiến thức và đưa vào Chờ duyệt' }).isDisabled(), true);
  await dlg.locator('.kb-tool-status', { hasText: 'Trong AI ghi của TLVNMem, chọn Agent nền đã cài' }).waitFor({ timeout: 30000 });
  assert.equal(await dlg.locator('.kb-tool-status a').getAttribute('href'), '/app/memory?view=config', 'the pointer leads to the writer settings');
  await dlg.locator('button', { hasText: 'Đóng' }).click();

  const evidence = 'combo gia đình giá bao nhiêu?\nPhản hồi đã gửi:\nCombo gia đình giá 450k';
  const answer = JSON.stringify({ name: 'Giá combo gia đình', kind: 'topics', short: '450k cuối tuần', body: 'Combo gia đình: 450k.', evidence });
  const setting = (key, value) => insertRow('settings', { key, value, updated_at: storeTime() }, { replace: true });
  daemon.seed([setting('mem.writer', 'llm'), setting('mem.llm_base_url', `http://127.0.0.1:${providerPort}/v1`), setting('mem.llm_model', 'fake-cheap')]);
  fs.writeFileSync(path.join(daemon.home, 'memory-llm.key'), `reply;b64=${Buffer.from(answer).toString('base64')}\n`, { mode: 0o600 });

  await page.goto(`${daemon.base}/app/kb?${new URLSearchParams({ sid: SID, project: 'shop', learn_from: OP })}`);
  dlg = toolDialog();
  await dlg.locator(`text=Nguồn: đầu vào và các phản hồi đã gửi của lô ${OP}`).waitFor({ timeout: 30000 });
  const go = dlg.locator('button', { hasText: 'Rút kiến thức và đưa vào Chờ duyệt' });
  await eventually(() => go.isEnabled(), 30000, 'the learn button enabled');
  await go.click();
  const link = dlg.locator('a', { hasText: 'Mở đề xuất để đối chiếu' });
  await link.waitFor({ timeout: 60000 });
  const href = new URL(await link.getAttribute('href'), daemon.base);
  assert.equal(href.pathname, '/app/kb');
  assert.equal(href.searchParams.get('sid'), SID);
  assert.match(href.searchParams.get('proposal'), /^_pending\/shop\/.*Giá combo gia đình\.md$/);
  assert.match(await dlg.innerText(), /Đã tạo đề xuất "Giá combo gia đình"/);
  assert.deepEqual(unexpected(), []);
});

test('"Đổi thư mục" moves the company memory to a picked folder and the default moves it back', async () => {
  await openKB('?project=@company', '#kb-company-status:has-text("Đang dùng")');
  const root = page.locator('#kb-company-root');
  await eventually(async () => (await root.innerText()).trim() !== '', 30000, 'the company folder');
  const original = (await root.innerText()).trim();
  await page.click('#kb-company-pick');
  const picker = page.locator('dialog.tv-picker');
  await eventually(async () => (await picker.locator('.picker-path').innerText()) === fs.realpathSync(original), 30000, 'the picker at the company folder');
  assert.equal(await picker.locator('.picker-error').isVisible(), false);
  await picker.locator('.picker-drive', { hasText: fs.realpathSync(shop) }).click();
  await eventually(async () => (await picker.locator('.picker-path').innerText()) === fs.realpathSync(shop), 30000, 'the picker in the project folder');
  await picker.locator('button', { hasText: 'Chọn thư mục này' }).click();
  await eventually(async () => (await root.innerText()).trim() === fs.realpathSync(shop), 30000, 'the company memory in the project folder');
  assert.equal(await page.locator('#kb-company-status').innerText(), 'Đang dùng');
  assert.equal((await daemon.call('GET', '/kb/company')).body.brain_root, fs.realpathSync(shop));
  await page.click('#kb-company-default');
  await eventually(async () => (await root.innerText()).trim() === original, 30000, 'the default company folder again');
  assert.deepEqual(unexpected(), []);
});

test('the operations dossier shows the batch evidence and links learning in a new tab', async () => {
  await page.goto(`${daemon.base}/app/operations?operation=${encodeURIComponent(OP)}`);
  const dossier = page.locator('#dossier');
  await dossier.locator('.kb-read-card').first().waitFor({ timeout: 30000 });
  assert.match(await dossier.locator('.kb-read-card').innerText(), /Có đoạn phù hợp/);
  const link = dossier.locator('a', { hasText: 'Rút kiến thức từ lô này' });
  assert.equal(await link.getAttribute('target'), '_blank');
  const href = new URL(await link.getAttribute('href'), daemon.base);
  assert.equal(href.pathname, '/app/kb');
  assert.deepEqual(Object.fromEntries(href.searchParams), { sid: SID, project: 'shop', learn_from: OP });
  assert.deepEqual(unexpected(), []);
});

test('a hostile page name and body are shown as text and run nothing', async () => {
  await openKB();
  const row = treeRow('shop/hostile.md');
  await row.waitFor({ timeout: 30000 });
  assert.equal(await row.locator('.kb-name').innerText(), HOSTILE_NAME);
  await row.locator('.kb-label').click();
  await detail().locator('.kb-title').waitFor({ timeout: 30000 });
  assert.equal(await detail().locator('.kb-title').innerText(), HOSTILE_NAME);
  assert.equal((await detail().locator('.kb-body-text').innerText()).trimEnd(), HOSTILE_BODY);
  assert.equal(await page.locator('#kb-tree img, #kb-detail img, #kb-detail script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(unexpected(), []);
});
