// Where the LLM dialog says cli-proxy-api is, in Chromium against the real
// daemon on a machine without the program: the login refused in words that
// point to this dialog, paths the daemon refuses (missing, not the proxy, no
// configuration beside it, a configuration every user can write) each in its
// words with what was typed kept and nothing stored, a link to the stand-in
// with the configuration beside the link, then the loopback stand-in with its
// configuration checked, stored and used by the next login, and both cleared
// again; each checked through the API, at 1440 and at 390 px.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { FAKE_CPA, assertFitsWidth, unexpected } from './settings_kit.mjs';

const NOT_FOUND = 'không tìm thấy cli-proxy-api trên máy này — cài nó rồi khai đường dẫn ở cấu hình LLM, hoặc đặt nó vào PATH';

let browser;
let daemon;
let config;

before(async () => {
  daemon = await Daemon.start();
  const tokens = path.join(daemon.user, '.cli-proxy-api');
  fs.mkdirSync(tokens, { recursive: true });
  config = path.join(daemon.root, 'cpa', 'config.yaml');
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, `auth-dir: "${tokens}"\nport: 8317\n`);
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

const stored = async () => (await daemon.call('GET', '/llm/providers')).body.cpa;

async function openDialog(width) {
  const { page, problems } = await portalPage(browser, daemon, { width, height: 900 });
  await page.locator('#llm-open').click();
  const dlg = page.locator('dialog.tv-llm[open]');
  await dlg.locator('.llm-cpa').waitFor({ timeout: 15000 });
  return { page, problems, dlg };
}

async function save(dlg, bin, cfg) {
  const row = dlg.locator('.llm-cpa');
  await row.locator('input.llm-cpa-bin').fill(bin);
  await row.locator('input.llm-cpa-config').fill(cfg);
  await row.locator('button.llm-cpa-save').click();
  await eventually(async () => !(await row.locator('button.llm-cpa-save').isDisabled()), 20000, 'the check to end');
  return (await dlg.locator('.llm-cpa').locator('xpath=..').locator('.llm-note').innerText());
}

test('the login\'s refusal leads to the dialog\'s fields, which take only a proxy that runs', async () => {
  const { page, problems, dlg } = await openDialog(1440);
  const effect = dlg.locator('.llm-cpa-effect');
  assert.equal(await effect.innerText(), NOT_FOUND);
  assert.equal((await stored()).loi, NOT_FOUND);

  const codex = dlg.locator('.llm-sub-provider[data-code="codex"]');
  await codex.locator('button.llm-login-open').click();
  await eventually(async () => (await codex.locator('.llm-note').innerText()) === NOT_FOUND, 10000, 'the login refused');
  // The search finds the fields by the program's name.
  await dlg.locator('input.tv-settings-search').fill('CLI-Proxy');
  assert.equal(await dlg.locator('.llm-cpa').isVisible(), true);
  await dlg.locator('input.tv-settings-search').fill('');

  const missing = path.join(daemon.root, 'nowhere', 'cli-proxy-api');
  // A configuration every user can write would hand them the proxy's lines.
  const open = path.join(fs.realpathSync(path.dirname(config)), 'open.yaml');
  fs.writeFileSync(open, 'port: 8317\n');
  fs.chmodSync(open, 0o666);
  const refusals = [
    [missing, '', `không thấy cli-proxy-api tại ${missing}`],
    ['/bin/true', '', '/bin/true chạy với -h không giống cli-proxy-api (không thấy cờ -config trong phần trợ giúp nó in ra)'],
    [FAKE_CPA, '', `không thấy tệp cấu hình của cli-proxy-api tại ${path.join(path.dirname(FAKE_CPA), 'config.yaml')} — khai đường dẫn ở cấu hình LLM`],
    [FAKE_CPA, path.join(daemon.root, 'cpa', 'none.yaml'), `không thấy tệp cấu hình của cli-proxy-api tại ${path.join(daemon.root, 'cpa', 'none.yaml')}`],
    [FAKE_CPA, open, `${open} để người dùng khác ghi vào được: họ sửa được tệp cấu hình của cli-proxy-api rồi cli-proxy-api `
      + `làm theo nó dưới quyền của bạn (kể cả nơi giữ token đăng nhập) — chạy chmod go-w ${open}`],
  ];
  for (const [bin, cfg, want] of refusals) {
    const note = await save(dlg, bin, cfg);
    assert.equal(note, want, bin);
    assert.equal(await dlg.locator('input.llm-cpa-bin').inputValue(), bin, 'what was typed stays');
    assert.equal(await dlg.locator('input.llm-cpa-config').inputValue(), cfg);
    const now = await stored();
    assert.equal(now.bin, '', 'nothing stored');
    assert.equal(now.config, '');
  }

  // A link to the program with config.yaml beside it, the file the search takes.
  const link = path.join(daemon.root, 'links', 'cli-proxy-api');
  fs.mkdirSync(path.dirname(link));
  fs.symlinkSync(FAKE_CPA, link);
  const beside = path.join(path.dirname(link), 'config.yaml');
  fs.copyFileSync(config, beside);
  assert.equal(await save(dlg, link, ''), 'Đã lưu đường dẫn cli-proxy-api.');
  assert.equal(await effect.innerText(), `Đang dùng ${link} với cấu hình ${beside}`);
  assert.deepEqual(await stored(), { bin: link, config: '', chuong_trinh: link, cau_hinh: beside });

  assert.equal(await save(dlg, `  ${FAKE_CPA} `, config), 'Đã lưu đường dẫn cli-proxy-api.');
  assert.equal(await effect.innerText(), `Đang dùng ${FAKE_CPA} với cấu hình ${config}`);
  assert.deepEqual(await stored(), { bin: FAKE_CPA, config, chuong_trinh: FAKE_CPA, cau_hinh: config });

  // The next login runs the program named here.
  await codex.locator('button.llm-login-open').click();
  const panel = codex.locator('.llm-login[data-state="cho_dan"]');
  await panel.waitFor({ timeout: 15000 });
  const job = await panel.getAttribute('data-job');
  assert.equal((await daemon.call('GET', `/llm/login/${job}`)).body.state, 'cho_dan');
  await panel.locator('button.llm-login-cancel').click();
  await eventually(async () => (await daemon.call('GET', `/llm/login/${job}`)).status === 404, 15000, 'the login cancelled');
  assert.deepEqual(unexpected(problems, [400, 404]), []);
  await page.context().close();
});

test('at phone width the fields fit and are filled with what is stored; cleared, the daemon searches again', async () => {
  const { page, problems, dlg } = await openDialog(390);
  assert.equal(await dlg.locator('input.llm-cpa-bin').inputValue(), FAKE_CPA);
  assert.equal(await dlg.locator('input.llm-cpa-config').inputValue(), config);
  await dlg.locator('.llm-cpa').scrollIntoViewIfNeeded();
  await assertFitsWidth(page, 'dialog.tv-llm');
  assert.equal(await save(dlg, '', ''), 'Đã lưu đường dẫn cli-proxy-api.');
  assert.equal(await dlg.locator('.llm-cpa-effect').innerText(), NOT_FOUND);
  assert.deepEqual(await stored(), { bin: '', config: '', loi: NOT_FOUND });
  assert.deepEqual(unexpected(problems, []), []);
  await page.context().close();
});
