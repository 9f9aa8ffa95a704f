// The long-term memory page's settings, writer and branch tree in Chromium
// against the real daemon: the page gate, a save of the settings and the
// writer checked through the API, the writer's key (never shown), the
// configuration's versions, the tree edited in place and from the template,
// a stale revision that keeps what was typed, and a tree restore refused
// while records hang on a branch it would drop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, eventually } from './harness.mjs';
import { openMemoryView, startMemoryPage, unexpected } from './memory_kit.mjs';

let daemon;
let browser;
let page;
let problems;
const PROJECT = 'shop';
const config = async () => (await daemon.call('GET', `/memory-config?project=${PROJECT}`)).body;

before(async () => {
  ({ daemon, browser, page, problems } = await startMemoryPage(PROJECT));
});
after(() => closeAll(browser, daemon));

const open = (view) => openMemoryView(page, daemon, PROJECT, view);
const expected = (refusals) => unexpected(problems, refusals);

test('without a portal session the page answers 401 telling the user to open the portal first', async () => {
  const bare = await fetch(`${daemon.base}/app/memory`);
  assert.equal(bare.status, 401);
  assert.match(await bare.text(), /Mở TellVane portal trước khi xem bộ nhớ dài hạn\./);
  const framed = await page.request.get(`${daemon.base}/app/memory?embed=1`);
  assert.equal(framed.headers()['x-frame-options'], 'SAMEORIGIN');
  const alone = await page.request.get(`${daemon.base}/app/memory`);
  assert.equal(alone.headers()['x-frame-options'], 'DENY');
});

test('the settings take no typing while they are read, so the read never lands over what was typed', async () => {
  // The daemon's answer to the settings read is held until the test lets it go.
  let release;
  const held = new Promise((r) => { release = r; });
  let seen = false;
  const hold = async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    seen = true;
    await held;
    return route.continue();
  };
  const settings = (u) => u.pathname === '/memory-config';
  await page.route(settings, hold);
  try {
    await page.goto(`${daemon.base}/app/memory?project=${encodeURIComponent(PROJECT)}&view=config`);
    await eventually(() => seen, 10000, 'the settings read');
    assert.equal(await page.locator('#mem-threshold').isDisabled(), true);
    assert.equal(await page.locator('#mem-config-save').isDisabled(), true);
    release();
    await page.locator('#mem-threshold:not([disabled])').waitFor();
    assert.equal(await page.locator('#mem-threshold').inputValue(), String((await config()).threshold));
  } finally {
    release();
    await page.unroute(settings, hold);
  }
});

test('the settings and the writer saved from the page are what the daemon holds; a refusal keeps what was typed', async () => {
  await open('config');
  await page.locator('#mem-threshold').fill('501');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="error"]', { hasText: 'ngưỡng phải trong khoảng 0..500' }).waitFor();
  assert.match(await page.locator('.mem-config-status').innerText(), /ngưỡng phải trong khoảng 0\.\.500/);
  assert.equal(await page.locator('#mem-threshold').inputValue(), '501');
  assert.equal((await config()).threshold, 20);

  await page.locator('#mem-threshold').fill('');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="error"]', { hasText: 'Nhập ngưỡng là một số nguyên từ 0 đến 500.' }).waitFor();
  assert.equal((await config()).threshold, 20, 'an emptied threshold is not saved as 0');
  await page.locator('#mem-threshold').fill('7');
  await page.locator('#mem-on-close').check();
  await page.locator('#mem-distill-default').click();
  const builtIn = (await daemon.call('GET', '/memory-distill-default')).body.text;
  await eventually(async () => (await page.locator('#mem-distill').inputValue()) === builtIn, 10000, 'the built-in guidance');
  await page.locator('#mem-writer').selectOption('llm');
  await page.locator('#mem-llm-base-url').fill('ftp://example.test/v1');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="error"]', { hasText: 'địa chỉ endpoint phải là một URL http hoặc https' }).waitFor();
  await page.locator('#mem-llm-base-url').fill('http://127.0.0.1:9/v1');
  await page.locator('#mem-llm-model').fill('gpt-test');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="ok"]').waitFor();
  const cfg = await config();
  assert.equal(cfg.threshold, 7);
  assert.equal(cfg.on_close, true);
  assert.equal(!!cfg.on_context_full, false);
  assert.equal(cfg.distill, builtIn.trim());
  assert.equal(cfg.writer, 'llm');
  assert.equal(cfg.llm_base_url, 'http://127.0.0.1:9/v1');
  assert.equal(cfg.llm_model, 'gpt-test');

  // The key: stored, never shown again; a blank key deletes it.
  const secret = 'sk-memory-secret-4242';
  await page.locator('#mem-llm-key').fill(secret);
  await page.locator('#mem-llm-key-save').click();
  await page.locator('#mem-key-state', { hasText: 'Đã có khoá' }).waitFor();
  assert.equal((await config()).llm_key_set, true);
  assert.equal(await page.locator('#mem-llm-key').inputValue(), '');
  await page.reload();
  await page.locator('#mem-key-state', { hasText: 'Đã có khoá' }).waitFor();
  assert.ok(!(await page.content()).includes(secret), 'the key is nowhere on the page');
  await page.locator('#mem-llm-key-save').click();
  await page.locator('#mem-key-state', { hasText: 'Chưa có khoá' }).waitFor();
  assert.equal(!!(await config()).llm_key_set, false);

  // A background agent as the writer must name one found on this machine.
  await page.locator('#mem-writer').selectOption('agent');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="error"]', { hasText: 'chọn ghi bằng agent khác thì phải chọn agent nào' }).waitFor();
  assert.equal((await config()).writer, 'llm');
  assert.ok((await config()).writer_agents.includes('opencode'));
  await page.locator('#mem-writer-agent').selectOption('opencode');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="ok"]').waitFor();
  assert.deepEqual([(await config()).writer, (await config()).writer_agent], ['agent', 'opencode']);
  assert.deepEqual(expected([/400 for .*\/memory-config/]), []);
});

test('a configuration version is shown and restored, asking before the restore drops the stored key', async () => {
  // The settings now name the writer's address.
  await daemon.call('PUT', '/memory-llm-key', { key: 'sk-to-drop' });
  await open('config');
  const rows = page.locator('#mem-cfg-versions li[data-id]');
  await rows.first().waitFor();
  const versions = (await daemon.call('GET', '/memory-config/versions')).body;
  // The oldest holds the settings before the first save: no address.
  const prior = versions[versions.length - 1];
  const bundle = (await daemon.call('GET', `/memory-config/versions/${prior.id}`)).body;
  assert.notEqual(bundle.llm_base_url || '', 'http://127.0.0.1:9/v1');
  const row = page.locator(`#mem-cfg-versions li[data-id="${prior.id}"]`);
  await row.locator('.mem-cfg-view').click();
  await page.locator('#mem-cfg-version', { hasText: `Bản lưu #${prior.id}` }).waitFor();
  await row.locator('.mem-cfg-restore').click();
  const dlg = page.locator('dialog.tv-modal', { hasText: 'XOÁ khoá API đang lưu' });
  await dlg.waitFor();
  await dlg.locator('button[data-value="ok"]').click();
  await eventually(async () => !(await config()).llm_key_set, 10000, 'the restore to drop the key');
  const cfg = await config();
  assert.equal(cfg.llm_base_url || '', bundle.llm_base_url || '');
  assert.equal(cfg.threshold, bundle.threshold);
  await eventually(async () => (await page.locator('#mem-threshold').inputValue()) === String(bundle.threshold), 10000, 'the page to show it');
  assert.deepEqual(expected([/409 for .*\/memory-config\/restore/]), []);
});

test('the tree is edited in place and from the template, and saved as the daemon then holds it', async () => {
  await open('tree');
  await page.locator('.mem-builtin', { hasText: 'quickNOTE' }).waitFor();
  await page.locator('.mem-add').click();
  await page.locator('.mem-branch-name').last().fill('Kỹ thuật');
  await page.locator('.mem-branch:not(.mem-builtin)').last().locator('.mem-add-child').click();
  await page.locator('.mem-branch-name').last().fill('Cơ sở dữ liệu');
  const child = page.locator('.mem-branch:not(.mem-builtin)').last();
  await child.locator('.mem-branch-mode').selectOption('raw');
  await child.locator('summary').click();
  await child.locator('[data-field="desc"]').fill('lược đồ và truy vấn');
  await child.locator('[data-field="snap_on"]').check();
  await page.locator('.mem-add').click();
  await page.locator('.mem-branch-name').last().fill('Tạm');
  await page.locator('#mem-tree-save').click();
  await page.locator('.mem-tree-status[data-kind="ok"]').waitFor();
  let topics = (await config()).topics.filter((t) => t.id !== 'quicknote');
  assert.deepEqual(topics.map((t) => [t.name, t.depth || 0, t.mode]), [['Kỹ thuật', 0, 'distill'], ['Cơ sở dữ liệu', 1, 'raw'], ['Tạm', 0, 'distill']]);
  assert.equal(topics[1].desc, 'lược đồ và truy vấn');
  assert.equal(topics[1].snap_on, true);

  // Rename, move up past its sibling, indent, remove: the ids stay.
  const ids = Object.fromEntries(topics.map((t) => [t.name, t.id]));
  const last = page.locator('.mem-branch:not(.mem-builtin)').last();
  await last.locator('.mem-branch-name').fill('Vận hành');
  await last.locator('.mem-up').click();
  await page.locator('.mem-branch:not(.mem-builtin)').nth(1).locator('.mem-remove').click();
  await page.locator('dialog.tv-modal button[data-value="ok"]').click();
  await page.locator('#mem-tree-save').click();
  await page.locator('.mem-tree-status[data-kind="ok"]').waitFor();
  topics = (await config()).topics.filter((t) => t.id !== 'quicknote');
  assert.deepEqual(topics.map((t) => t.name), ['Vận hành']);
  assert.equal(topics[0].id, ids['Tạm'], 'a renamed branch keeps its id');

  // From the template: shown, used, then saved whole.
  const tpl = (await daemon.call('GET', '/memory-templates')).body[0];
  await page.locator('#mem-template-open').click();
  await page.locator('.mem-template', { hasText: tpl.name }).locator('.mem-use-template').click();
  await page.locator('dialog.tv-modal button[data-value="ok"]').click();
  await page.locator('#mem-tree-save').click();
  await page.locator('.mem-tree-status[data-kind="ok"]').waitFor();
  topics = (await config()).topics.filter((t) => t.id !== 'quicknote');
  assert.deepEqual(topics.map((t) => [t.name, t.depth || 0]), tpl.topics.map((t) => [t.name, t.depth || 0]));
  assert.deepEqual(expected([]), []);
});

test('a settings save over a tree someone else saved says so, keeps what was typed and reloads on request', async () => {
  await open('config');
  await page.locator('#mem-threshold').waitFor();
  // Another editor saves a new branch (the revision is the tree's) and a threshold.
  const cfg = await config();
  const put = await daemon.call('PUT', `/memory-config?project=${PROJECT}`, { threshold: 33,
    topics: [...cfg.topics.filter((t) => t.id !== 'quicknote'), { name: 'Nhánh mới của người khác', mode: 'distill', depth: 0 }], rev: cfg.rev });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.locator('#mem-threshold').fill('44');
  await page.locator('#mem-config-save').click();
  const status = page.locator('.mem-config-status[data-kind="error"]');
  await status.locator('.mem-reload').waitFor();
  assert.match(await status.innerText(), /Người khác vừa lưu/);
  assert.equal(await page.locator('#mem-threshold').inputValue(), '44', 'what was typed is still there');
  assert.equal((await config()).threshold, 33);
  await status.locator('.mem-reload').click();
  await eventually(async () => (await page.locator('#mem-threshold').inputValue()) === '33', 10000, 'the reloaded settings');
  assert.deepEqual(expected([/409 for .*\/memory-config/]), []);
});

test('a save over a tree someone else saved says so, keeps what was typed and reloads on request', async () => {
  await open('tree');
  await page.locator('.mem-branch-name').first().waitFor();
  // Another editor saves first.
  const cfg = await config();
  const theirs = [...cfg.topics.filter((t) => t.id !== 'quicknote'), { name: 'Của người khác', mode: 'distill', depth: 0 }];
  const put = await daemon.call('PUT', `/memory-config?project=${PROJECT}`, { threshold: cfg.threshold, topics: theirs, rev: cfg.rev });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.locator('.mem-add').click();
  await page.locator('.mem-branch-name').last().fill('Của tôi');
  await page.locator('#mem-tree-save').click();
  const status = page.locator('.mem-tree-status[data-kind="error"]');
  await status.locator('.mem-reload').waitFor();
  assert.match(await status.innerText(), /cây tri thức đã đổi từ lúc trang này mở/);
  assert.match(await status.innerText(), /Người khác vừa lưu/);
  assert.equal(await page.locator('.mem-branch-name').last().inputValue(), 'Của tôi', 'what was typed is still there');
  assert.ok(!(await config()).topics.some((t) => t.name === 'Của tôi'));
  await status.locator('.mem-reload').click();
  await eventually(async () => (await page.locator('.mem-branch-name').last().inputValue()) === 'Của người khác', 10000, 'the reloaded tree');
  assert.deepEqual(expected([/409 for .*\/memory-config/]), []);
});

test('a tree version is restored, and refused with the route text while records hang on a branch it drops', async () => {
  const other = 'kho';
  const dir = path.join(daemon.work, other);
  fs.mkdirSync(dir, { recursive: true });
  assert.equal((await daemon.call('POST', '/projects', { name: other, path: dir })).status, 201);
  const save = async (names) => {
    const cur = (await daemon.call('GET', `/memory-config?project=${other}`)).body;
    const r = await daemon.call('PUT', `/memory-config?project=${other}`, { threshold: cur.threshold,
      topics: names.map((name) => ({ name, mode: 'distill', depth: 0 })), rev: cur.rev || '' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  await save(['Giá']);
  await save(['Hàng', 'Kho bãi']);
  const rec = await daemon.call('POST', '/memory-records', { project: other, topic: 'Kho bãi', prompt: 'kho ở đâu', answer: 'quận 7' });
  assert.equal(rec.status, 200, JSON.stringify(rec.body));
  await save(['Hàng', 'Kho bãi', 'Giao']);
  const versions = (await daemon.call('GET', `/memory-tree/versions?project=${other}`)).body;
  const [withKho, withoutKho] = versions; // newest first: [Hàng, Kho bãi], then [Giá]
  assert.equal(withKho.topics, 2);

  await page.goto(`${daemon.base}/app/memory?project=${other}&view=tree`);
  await page.locator(`#mem-tree-versions li[data-id="${withoutKho.id}"]`).waitFor();
  await page.locator(`#mem-tree-versions li[data-id="${withoutKho.id}"] .mem-tree-restore`).click();
  await page.locator('dialog.tv-modal button[data-value="ok"]').click();
  const refused = page.locator('.mem-tree-version-status[data-kind="error"]');
  await refused.waitFor();
  assert.equal(await refused.innerText(), 'khôi phục bản này sẽ bỏ rơi 1 bản ghi ở nhánh "Kho bãi". Bản ghi không mất, nhưng chúng sẽ không còn nhánh nào để hiện ra. Thêm lại nhánh đó vào cây hiện tại trước, hoặc chọn một bản lưu khác.');
  assert.deepEqual((await daemon.call('GET', `/memory-config?project=${other}`)).body.topics.map((t) => t.name), ['quickNOTE', 'Hàng', 'Kho bãi', 'Giao']);

  await page.locator(`#mem-tree-versions li[data-id="${withKho.id}"] .mem-tree-view`).click();
  await page.locator('#mem-tree-version', { hasText: 'Kho bãi' }).waitFor();
  await page.locator(`#mem-tree-versions li[data-id="${withKho.id}"] .mem-tree-restore`).click();
  await page.locator('dialog.tv-modal button[data-value="ok"]').click();
  await page.locator('.mem-tree-version-status[data-kind="ok"]').waitFor();
  assert.deepEqual((await daemon.call('GET', `/memory-config?project=${other}`)).body.topics.map((t) => t.name), ['quickNOTE', 'Hàng', 'Kho bãi']);
  await eventually(async () => (await page.locator('.mem-branch-name').count()) === 2, 10000, 'the restored tree on the page');
  assert.deepEqual(expected([/409 for .*\/memory-tree\/restore/]), []);
});
