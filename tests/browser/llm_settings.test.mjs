// The LLM settings dialog in Chromium against the real daemon, whose
// subscription logins run the loopback stand-in of cli-proxy-api: a Codex
// login pasted to the end and a Kimi login cancelled, pause, resume and
// removal of an account, model pins per provider, key and account, the run
// mode and the self-declared provider with a refusal, and the search; each
// checked through the API afterwards, at 1440 and at 390 px.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { closeAll, eventually, insertRow, launchBrowser, portalPage, storeTime } from './harness.mjs';
import { FAKE_CPA, assertFitsWidth, cpaDaemon, unexpected, writeToken } from './settings_kit.mjs';

let browser;
let rig;
let daemon;
let provider;

before(async () => {
  rig = await cpaDaemon();
  daemon = rig.daemon;
  // The loopback stand-in of an OpenAI-compatible provider, for the
  // self-declared address.
  const script = path.join(path.dirname(FAKE_CPA), '..', 'fakeprovider', 'fakeprovider.py');
  const portFile = path.join(daemon.root, 'provider.port');
  provider = spawn('/usr/bin/python3', [script, '--port-file', portFile, '--log', path.join(daemon.root, 'provider.log')],
    { stdio: 'ignore' });
  provider.port = await eventually(() => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8').trim()), 15000,
    'the provider');
  browser = await launchBrowser();
});

after(async () => {
  provider?.kill();
  await closeAll(browser, daemon);
});

// The paths the fake provider was asked, oldest first.
const providerPaths = () => fs.readFileSync(path.join(daemon.root, 'provider.log'), 'utf8').split('\n')
  .filter(Boolean).map((line) => JSON.parse(line).path);

const providers = async () => (await daemon.call('GET', '/llm/providers')).body;

async function openDialog(width = 1440) {
  const { page, problems } = await portalPage(browser, daemon, { width, height: 900 });
  await page.locator('#llm-open').click();
  const dlg = page.locator('dialog.tv-llm[open]');
  await dlg.locator('.llm-sub-provider').first().waitFor({ timeout: 15000 });
  return { page, problems, dlg };
}

test('a Codex login goes from open to done through a pasted link; a Kimi login shows its code and is cancelled', async () => {
  const { page, problems, dlg } = await openDialog();
  const codex = dlg.locator('.llm-sub-provider[data-code="codex"]');
  await codex.locator('button.llm-login-open').click();
  const panel = codex.locator('.llm-login[data-state="cho_dan"]');
  await panel.waitFor({ timeout: 15000 });
  const job = await panel.getAttribute('data-job');
  const seen = (await daemon.call('GET', `/llm/login/${job}`)).body;
  assert.equal(await panel.locator('a.llm-login-link').innerText(), seen.url);
  assert.equal(await panel.locator('a.llm-login-link').getAttribute('href'), seen.url);

  // A second open of the same provider is refused in the route's words.
  await codex.locator('button.llm-login-open').click();
  await eventually(async () => (await codex.locator('.llm-note').innerText()).includes(`nhà này đang có một phiên đăng nhập mở (${job})`),
    10000, 'the 409 text');

  // A link that points elsewhere is refused; what was pasted stays in the field.
  const bad = 'http://example.com:1455/auth/callback?code=X';
  await panel.locator('input.llm-login-paste').fill(bad);
  await panel.locator('button', { hasText: 'Gửi link callback' }).click();
  await eventually(async () => (await panel.locator('.llm-login-note').innerText()).startsWith('link callback phải trỏ về localhost'),
    10000, 'the refusal of the link');
  assert.equal(await panel.locator('input.llm-login-paste').inputValue(), bad);
  assert.equal((await daemon.call('GET', `/llm/login/${job}`)).body.state, 'cho_dan');

  await panel.locator('input.llm-login-paste').fill('http://localhost:1455/auth/callback?code=PASTED-77&state=s');
  await panel.locator('button', { hasText: 'Gửi link callback' }).click();
  await codex.locator('.llm-login[data-state="done"]').waitFor({ timeout: 20000 });
  assert.equal((await daemon.call('GET', `/llm/login/${job}`)).body.state, 'done');
  await codex.locator('.llm-account[data-file="codex-user@example.test.json"]').waitFor({ timeout: 15000 });
  assert.equal((await providers()).sub.codex[0].tep, 'codex-user@example.test.json');
  // Done: the panel says so, and the words of the wait are gone.
  assert.equal(await codex.locator('.llm-login .llm-login-note').innerText(), '');
  await eventually(async () => (await codex.locator(':scope > .llm-note').innerText()) === 'Đã đăng nhập Codex (gói ChatGPT).', 10000,
    'the provider\'s note');

  const kimi = dlg.locator('.llm-sub-provider[data-code="kimi"]');
  await kimi.locator('button.llm-login-open').click();
  const waiting = kimi.locator('.llm-login[data-state="cho_duyet"]');
  await waiting.waitFor({ timeout: 15000 });
  const kimiJob = await waiting.getAttribute('data-job');
  assert.equal(await waiting.locator('.llm-login-user-code').innerText(), 'WXYZ-1234');
  assert.equal(await waiting.locator('.llm-login-paste-row').isVisible(), false, 'an approving provider takes no paste');
  await waiting.locator('button.llm-login-cancel').click();
  await eventually(async () => (await kimi.locator('.llm-login').count()) === 0, 10000, 'the panel closed');
  await eventually(async () => (await daemon.call('GET', `/llm/login/${kimiJob}`)).status === 404, 15000, 'the job gone');

  // The account that login brought is removed: nothing says it is signed in any more.
  await codex.locator('.llm-account[data-file="codex-user@example.test.json"] button.llm-account-remove').click();
  await page.locator('dialog.tv-modal:not(.tv-llm)').locator('button', { hasText: 'Xoá' }).click();
  await eventually(async () => (await providers()).sub.codex === undefined, 15000, 'the account removed');
  await eventually(async () => (await codex.locator('.llm-login').count()) === 0, 10000, 'the ended login\'s panel gone');
  assert.ok(!(await codex.innerText()).includes('Đã đăng nhập'), await codex.innerText());
  assert.deepEqual(unexpected(problems, [400, 409]), []);
  await page.context().close();
});

test('an account is paused, resumed and removed, each with the route\'s answer', async () => {
  const file = writeToken(rig.tokens, 'claude', 'pause@example.test');
  const { page, problems, dlg } = await openDialog(390);
  const row = () => dlg.locator(`.llm-account[data-file="${file}"]`);
  const note = dlg.locator('.llm-sub-provider[data-code="claude"] > .llm-note');
  await row().waitFor({ timeout: 15000 });
  await assertFitsWidth(page, 'dialog.tv-llm');

  await row().locator('button', { hasText: 'Tạm dừng' }).click();
  await eventually(async () => (await note.innerText()) === 'đã tắt tài khoản.', 15000, 'the pause answer');
  assert.equal((await providers()).sub.claude[0].tat, true);
  assert.equal(JSON.parse(fs.readFileSync(path.join(rig.tokens, file), 'utf8')).disabled, true);
  assert.equal(await row().getAttribute('data-paused'), '1');
  // A paused account cannot take a model of its own, and says why.
  assert.equal(await row().locator('.llm-model-reason').innerText(), 'tài khoản đang tắt; bật lại trước khi đặt model riêng');

  await row().locator('button', { hasText: 'Bật lại' }).click();
  await eventually(async () => (await note.innerText()) === 'đã bật lại tài khoản.', 15000, 'the resume answer');
  assert.equal((await providers()).sub.claude[0].tat, false);

  await row().locator('button', { hasText: 'Xoá' }).click();
  const confirm = page.locator('dialog.tv-modal:not(.tv-llm)');
  await confirm.locator('button', { hasText: 'Xoá' }).click();
  await eventually(async () => (await note.innerText()).startsWith('đã xoá tệp token.'), 15000, 'the removal answer');
  assert.equal((await providers()).sub.claude, undefined);
  assert.equal(fs.existsSync(path.join(rig.tokens, file)), false);
  await eventually(async () => (await row().count()) === 0, 10000, 'the row gone');
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('a model is pinned for a provider, for one key and for one account', async () => {
  const first = (await providers()).nha.find((p) => !p.tu_khai && (p.models || []).length > 0);
  const added = await daemon.call('PUT', '/llm/key', { ma: first.ma, khoa: 'sk-pin-test-0123456789' });
  assert.equal(added.status, 200);
  const file = writeToken(rig.tokens, 'codex', 'pin@example.test');
  const { page, problems, dlg } = await openDialog();

  // Provider-wide: one of the offered names.
  const prov = dlg.locator(`.llm-provider[data-code="${first.ma}"]`);
  await prov.locator(':scope > .llm-model select').selectOption(first.models[0]);
  await eventually(async () => (await providers()).nha.find((p) => p.ma === first.ma).model === first.models[0], 10000, 'the provider pin');

  // One key: a name typed in, since the provider takes free text.
  const key = prov.locator(`.llm-key[data-fingerprint="${added.body.bam}"]`);
  await key.locator('.llm-model select').selectOption({ label: 'Nhập tên khác…' });
  await key.locator('input.llm-model-typed').fill('model-rieng-1');
  await key.locator('button', { hasText: 'Lưu model' }).click();
  await eventually(async () => (await providers()).nha.find((p) => p.ma === first.ma).khoa[0].model === 'model-rieng-1', 10000, 'the key pin');
  await eventually(async () => (await key.locator('.llm-model select').inputValue()) === 'model-rieng-1', 10000, 'the pin shown');

  // One account: its own list is loaded first, then a name chosen from it.
  const acct = dlg.locator(`.llm-account[data-file="${file}"]`);
  await acct.waitFor({ timeout: 15000 });
  const load = acct.locator('button.llm-model-load');
  if (await load.count()) await load.click();
  await eventually(async () => (await acct.locator('.llm-model select option').count()) > 1, 60000, 'the account\'s models');
  const offered = await acct.locator('.llm-model select option').evaluateAll((os) => os.map((o) => o.value).filter((v) => v && !v.startsWith('\u0000')));
  await acct.locator('.llm-model select').selectOption(offered[0]);
  await eventually(async () => (await providers()).sub.codex.find((a) => a.tep === file)?.model === offered[0], 30000, 'the account pin');
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('the run mode is changed, and the self-declared provider keeps nothing of a refused address', async () => {
  for (const width of [1440, 390]) {
    const { page, problems, dlg } = await openDialog(width);
    const want = width === 1440 ? 'chat_luong' : 'tiet_kiem';
    await dlg.locator('select.llm-mode').selectOption(want);
    await eventually(async () => (await providers()).che_do === want, 10000, 'the mode stored');

    const goc = dlg.locator('input.llm-custom-url');
    const model = dlg.locator('input.llm-custom-model');
    const save = dlg.locator('.llm-custom button', { hasText: 'Lưu' });
    const note = dlg.locator('.llm-custom + .tv-note');
    const refusals = [
      ['ftp://models.example.test/v1', 'địa chỉ phải bắt đầu bằng http:// hoặc https://'],
      ['http://models.example.test/v1', 'địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://'],
    ];
    for (const [address, text] of refusals) {
      await goc.fill(address);
      await model.fill('tu-khai-1');
      await save.click();
      await eventually(async () => (await note.innerText()) === text, 10000, `the refusal of ${address}`);
      assert.deepEqual((await providers()).tuychon, { goc: '', model: '' }, 'nothing saved');
      assert.equal(await goc.inputValue(), address, 'the typed address stays');
    }
    await assertFitsWidth(page, 'dialog.tv-llm');
    assert.deepEqual(unexpected(problems, [400]), []);
    await page.context().close();
  }
  const { page, dlg } = await openDialog();
  // The field asks for what the gateway puts /v1/chat/completions after; an
  // address written the providers' way, with its /v1, is called once with it.
  const url = dlg.locator('input.llm-custom-url');
  assert.equal(await url.getAttribute('placeholder'), 'https://… (phần trước /v1/chat/completions)');
  const base = `http://127.0.0.1:${provider.port}`;
  await url.fill(`${base}/v1///`);
  await dlg.locator('input.llm-custom-model').fill('tu-khai-1');
  await dlg.locator('.llm-custom button', { hasText: 'Lưu' }).click();
  await eventually(async () => (await providers()).tuychon.goc === `${base}/v1`, 10000, 'the address stored');
  assert.equal((await providers()).tuychon.model, 'tu-khai-1');
  // A good save says so, in sight, and the fields show what was stored.
  const saved = dlg.locator('.llm-custom + .tv-note');
  await eventually(async () => (await saved.innerText()) === 'Đã lưu nhà tự khai.', 10000, 'the save\'s note');
  assert.ok(await saved.isVisible());
  assert.equal(await url.inputValue(), `${base}/v1`);
  const key = await daemon.call('PUT', '/llm/key', { ma: 'tuychon', khoa: 'text' });
  assert.equal(key.status, 200, JSON.stringify(key.body));
  const checked = await daemon.call('POST', '/llm/check', { ma: 'tuychon', bam: key.body.bam });
  assert.equal(checked.body.trang, 'sẵn', JSON.stringify(checked.body));
  assert.deepEqual(providerPaths(), ['/v1/chat/completions']);
  await page.context().close();
});

test('each provider of keys and of subscriptions is shown with its mark', async () => {
  const { page, problems, dlg } = await openDialog();
  const data = await providers();
  const rows = [...data.nha.map((p) => ['.llm-provider', p.ma]), ...data.nha_sub.map((p) => ['.llm-sub-provider', p.ma])];
  for (const [kind, code] of rows) {
    const head = dlg.locator(`${kind}[data-code="${code}"] > .llm-provider-head`);
    const url = await page.evaluate(async (c) => (await import('/assets/provider-icons.js')).providerIconURL(c), code);
    if (url) {
      const img = head.locator('img.provider-icon');
      assert.equal(new URL(await img.getAttribute('src'), daemon.base).pathname, url, code);
      await eventually(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), 10000, `${code}'s logo`);
    } else {
      assert.equal(await head.locator('.provider-icon, .tv-agent-icon').count() >= 1, true, `${code}'s letter mark`);
    }
  }
  // The known makers have their logos, not letters.
  for (const code of ['anthropic', 'openai', 'google', 'openrouter', 'claude', 'codex']) {
    assert.ok(rows.some(([, c]) => c === code), code);
    assert.ok(await page.evaluate(async (c) => (await import('/assets/provider-icons.js')).providerIconURL(c), code), code);
  }
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('the search keeps the rows that match and says when none does', async () => {
  const { page, dlg } = await openDialog(390);
  const search = dlg.locator('input.tv-settings-search');
  await search.fill('kimi');
  const shown = async (sel) => dlg.locator(sel).evaluateAll((ns) => ns.filter((n) => n.getClientRects().length > 0).map((n) => n.dataset.code));
  await eventually(async () => (await shown('.llm-sub-provider')).join() === 'kimi', 5000, 'only kimi');
  assert.deepEqual(await shown('.llm-provider'), []);
  // Typed without its marks, the label still matches.
  await search.fill('nhieu khoa cua mot nha');
  await eventually(async () => (await dlg.locator('.llm-rotation').isVisible()) && !(await dlg.locator('.llm-sub-provider').first().isVisible()),
    5000, 'the rotation row alone');
  await search.fill('không-có-gì-như-thế');
  await dlg.locator('.tv-settings-empty').waitFor({ state: 'visible', timeout: 5000 });
  await search.fill('');
  await eventually(async () => (await shown('.llm-sub-provider')).length === (await providers()).nha_sub.length, 5000, 'all rows back');
  await page.context().close();
});

test('a failed login shows its error; a login left open is found again after the dialog closes, and ends on approval', async () => {
  fs.writeFileSync(rig.modeFile, 'fail\n');
  let { page, problems, dlg } = await openDialog();
  const claude = dlg.locator('.llm-sub-provider[data-code="claude"]');
  await claude.locator('button.llm-login-open').click();
  const failed = claude.locator('.llm-login[data-state="failed"]');
  await failed.waitFor({ timeout: 20000 });
  const job = (await daemon.call('GET', `/llm/login/${await failed.getAttribute('data-job')}`)).body;
  assert.ok(job.error.startsWith('cli-proxy-api thoát với lỗi: '), job.error);
  assert.equal(await failed.locator('.llm-login-error').innerText(), job.error);

  fs.writeFileSync(rig.modeFile, 'ok\n');
  const xai = () => dlg.locator('.llm-sub-provider[data-code="xai"]');
  await xai().locator('button.llm-login-open').click();
  await xai().locator('.llm-login[data-state="cho_duyet"]').waitFor({ timeout: 15000 });
  const id = await xai().locator('.llm-login').getAttribute('data-job');
  await page.locator('button.llm-close').click();
  await page.context().close();

  ({ page, problems, dlg } = await openDialog(390));
  await xai().locator('button.llm-login-open').click();
  await eventually(async () => (await xai().locator('.llm-note').innerText()).includes(`(${id})`), 10000, 'the 409 text');
  await xai().locator(`.llm-login[data-job="${id}"][data-state="cho_duyet"]`).waitFor({ timeout: 10000 });
  await assertFitsWidth(page, 'dialog.tv-llm');
  fs.writeFileSync(rig.approve, 'yes\n');
  await xai().locator(`.llm-login[data-job="${id}"][data-state="done"]`).waitFor({ timeout: 20000 });
  const accounts = (await providers()).sub.xai;
  assert.equal(accounts.length, 1);
  await xai().locator(`.llm-account[data-file="${accounts[0].tep}"]`).waitFor({ timeout: 10000 });
  assert.deepEqual(unexpected(problems, [409]), []);
  await page.context().close();
});

test('an account whose model list cannot be loaded says so in the route\'s words', async () => {
  // Without the proxy program no list can be loaded.
  daemon.seed([insertRow('settings', { key: 'llm.cpa.bin', value: path.join(rig.tokens, 'no-such-program'), updated_at: storeTime() },
    { replace: true })]);
  const file = writeToken(rig.tokens, 'antigravity', 'noload@example.test');
  const { page, problems, dlg } = await openDialog(390);
  const acct = dlg.locator(`.llm-account[data-file="${file}"]`);
  await acct.locator('button.llm-model-load').click();
  const note = acct.locator('.llm-model-note');
  await eventually(async () => (await note.innerText()).startsWith('không nạp được danh sách model của tài khoản này: '), 30000, 'the 502 text');
  const direct = await daemon.call('POST', '/llm/account-models', { ma: 'antigravity', tep: file });
  assert.equal(direct.status, 502);
  assert.equal(await note.innerText(), direct.body.error);
  assert.deepEqual(unexpected(problems, [502]), []);
  await page.context().close();
  daemon.seed([insertRow('settings', { key: 'llm.cpa.bin', value: FAKE_CPA, updated_at: storeTime() }, { replace: true })]);
});
