// The Zalo routing rehearsal page in Chromium against the real daemon: a
// project whose stored session is the target of a saved rule; a case saved
// from the form, run, and shown as a result card with its rule, session and
// preview prompt; the sample text shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, launchBrowser, portalPage, sessionRow, watchDialogs, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
const HOSTILE = '<img src=x onerror="window.__pwned=1"> giá bao nhiêu?';

before(async () => {
  daemon = await Daemon.start();
  const ws = path.join(daemon.work, 'shop');
  fs.mkdirSync(ws, { recursive: true });
  const added = await daemon.call('POST', '/projects', { name: 'shop', path: ws });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  daemon.seed([sessionRow({ id: '4321', project: 'shop', agent: 'claude-code', cwd: ws })]);
  const rules = [{ id: 'r-shop', session: '4321', all_dm: true }];
  daemon.seed([`INSERT OR REPLACE INTO settings(key, value, updated_at) VALUES ('zalo.zca.rules', '${JSON.stringify(rules)}', '2026-01-01T00:00:00Z')`]);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 }));
  watchDialogs(page);
});

after(() => closeAll(browser, daemon));

test('a case is saved from the form, run, and shown as a card', async () => {
  await page.goto(`${daemon.base}/app/zalo-rehearsal?project=shop`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
  assert.equal(await page.title(), 'Chạy thử Zalo · TellVane');
  await page.locator('#status', { hasText: '0 / 40 tình huống · chỉ dùng dữ liệu mẫu.' }).waitFor();
  await page.locator('#routing-box summary').click();
  await page.locator('#routing', { hasText: 'Rule r-shop · slot default → #4321 · mọi tin riêng; nhóm: ' }).waitFor();

  await page.fill('#f-name', 'Hỏi giá');
  await page.fill('#f-thread', '777');
  await page.fill('#f-text', HOSTILE);
  await page.fill('#f-rules', 'r-shop\n\n');
  await page.click('#save');
  await page.locator('#status', { hasText: 'Đã lưu. Nhấn Chạy tình huống để xem cấu hình hiện tại.' }).waitFor();
  assert.equal(await page.locator('#case-select option').count(), 2);

  await page.click('#run-one');
  await page.locator('#status', { hasText: 'Đã chạy 1 / 1 tình huống. Không gửi tin hoặc gọi AI.' }).waitFor({ timeout: 20000 });
  const card = page.locator('.rh-result');
  await card.locator('.rh-verdict', { hasText: 'Khớp kỳ vọng routing/KB' }).waitFor();
  const match = card.locator('.rh-match');
  assert.match(await match.locator('summary').innerText(), /^Rule r-shop → session #4321 · KB (served|dry|noterms|novault)$/);
  await match.locator('summary').click();
  const prompt = await match.locator('.rh-prompt').innerText();
  assert.ok(prompt.startsWith('CHẠY THỬ · không phải lô thật'), prompt);
  assert.ok(prompt.includes('[Tin gom #REHEARSAL-NOT-LIVE]'), prompt);
  assert.ok(prompt.includes(HOSTILE), 'the sample is shown as text');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await card.locator('button', { hasText: 'Lưu làm mốc so sánh' }).click();
  await card.locator('button', { hasText: 'Đã lưu mốc' }).waitFor();
  const stored = await page.evaluate(async () => {
    const res = await fetch('/zalo/rehearsal?project=shop', { headers: { 'X-Tellvane-Portal': '1' } });
    return res.json();
  });
  assert.deepEqual(stored.cases[0].expected_rules, ['r-shop']);
  assert.match(stored.cases[0].baseline.hash, /^[0-9a-f]{32}$/);
  assert.deepEqual(problems, []);
});
