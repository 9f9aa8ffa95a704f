// A write batch the operator sets up and starts from the portal alone, in
// Chromium against the real daemon: the writer pointed at the fake LLM
// provider on loopback from the memory page (address, model, key), a prompt
// typed into a Claude Code chat of the fake agent, "write now" in the
// session view's panel, and the batch's steps, the counter back at 0, the
// filed record and the turns it traces back to, each as the daemon holds
// them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { openMemoryView, unexpected } from './memory_kit.mjs';

const PROJECT = 'demo';
const ANSWER = 'Đây: {"ghi":[{"nhanh":"n2","title":"Giá gói","prompt":"Giá gói?","answer":"450k","tags":["giá"]}]}';
let daemon;
let browser;
let page;
let problems;
let provider;
let claudeDir;

before(async () => {
  claudeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-memwriter-claude-'));
  daemon = await Daemon.start({ agents: { claude: 'claude-code' }, env: { CLAUDE_CONFIG_DIR: claudeDir } });
  assert.equal((await daemon.call('POST', '/projects', { name: PROJECT, path: daemon.work })).status, 201);
  assert.equal((await daemon.call('POST', '/agents/claude-code/enable')).status, 200);
  const put = await daemon.call('PUT', `/memory-config?project=${PROJECT}`, { threshold: 20, topics: [{ name: 'Giá', mode: 'distill', depth: 0 }] });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  const script = path.join(path.dirname(process.env.TV_FAKE_AGENT), '..', 'fakeprovider', 'fakeprovider.py');
  const portFile = path.join(daemon.root, 'provider.port');
  provider = spawn('/usr/bin/python3', [script, '--port-file', portFile, '--log', path.join(daemon.root, 'provider.log')], { stdio: 'ignore' });
  provider.port = await eventually(() => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8').trim()), 15000, 'the provider');
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
});
after(async () => {
  provider?.kill();
  await closeAll(browser, daemon);
  fs.rmSync(claudeDir, { recursive: true, force: true });
});

test('the writer set on the memory page writes the batch started from the chat panel, step by step', async () => {
  await openMemoryView(page, daemon, PROJECT, 'config');
  await page.locator('#mem-writer').selectOption('llm');
  await page.locator('#mem-llm-base-url').fill(`http://127.0.0.1:${provider.port}/v1`);
  await page.locator('#mem-llm-model').fill('fake-cheap');
  await page.locator('#mem-config-save').click();
  await page.locator('.mem-config-status[data-kind="ok"]').waitFor();
  // The fake provider answers what its key names.
  await page.locator('#mem-llm-key').fill(`reply;b64=${Buffer.from(ANSWER).toString('base64')}`);
  await page.locator('#mem-llm-key-save').click();
  await page.locator('#mem-key-state', { hasText: 'Đã có khoá' }).waitFor();

  const s = await daemon.call('POST', '/sessions', { project: PROJECT, agent: 'claude-code' });
  assert.equal(s.status, 201, JSON.stringify(s.body));
  const sid = s.body.id;
  const idle = () => eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, 'the chat to be idle');
  await idle();
  await page.goto(`${daemon.base}/`);
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await page.locator('#memory-panel > summary').click();
  await page.fill('#prompt-text', 'Giá gói là bao nhiêu?');
  await page.click('#prompt-send');
  await eventually(() => daemon.prompts().some((p) => p.includes('Giá gói là bao nhiêu?')), 30000, 'the agent to take the prompt');
  await idle();
  await page.locator('#mp-count', { hasText: '1 / 20' }).waitFor({ timeout: 15000 });

  await page.locator('#mp-write-now').click();
  await page.locator('#mp-steps li', { hasText: 'Ghi vào cây · ok · 1 bản ghi' }).waitFor({ timeout: 60000 });
  await page.locator('#mp-count', { hasText: '0 / 20' }).waitFor({ timeout: 15000 });
  const counter = (await daemon.call('GET', `/memory-counter?sid=${sid}`)).body;
  const shown = await page.locator('#mp-steps li[data-state]').allInnerTexts();
  assert.deepEqual(shown, counter.steps.map((st) => `${st.name} · ${st.state}${st.note ? ` · ${st.note}` : ''}`));
  assert.equal(await page.locator('#mp-steps li.muted').innerText(),
    `Đợt gần nhất: bạn tự bấm · ${await page.evaluate((t) => new Date(t).toLocaleString('vi-VN'), counter.steps_at)}`);
  const recs = (await daemon.call('GET', `/memory-records?project=${PROJECT}`)).body.records;
  assert.deepEqual(recs.map((r) => [r.topic, r.prompt, r.answer]), [['Giá', 'Giá gói?', '450k']]);

  // The record the daemon's writer filed traces back to the turns it read.
  await openMemoryView(page, daemon, PROJECT, 'records');
  const row = page.locator(`#mem-rec-list .mem-record[data-id="${recs[0].id}"]`);
  await row.locator('.mem-rec-source').click();
  const source = row.locator('.mem-raw[data-ok="true"]');
  await source.waitFor();
  const raw = (await daemon.call('GET', `/memory-records/${recs[0].id}/raw`)).body;
  assert.equal(raw.ok, true, JSON.stringify(raw));
  assert.equal(raw.kind, 'chat');
  assert.match(raw.text, /^NGƯỜI: Giá gói là bao nhiêu\?/);
  assert.equal(await source.innerText(), raw.text);
  assert.deepEqual(unexpected(problems), []);
});
