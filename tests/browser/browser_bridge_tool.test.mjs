// The built-in agent driving the paired browser: the real daemon, the
// extension it wrote loaded in Chromium and paired, the fake provider
// answering the gateway's ask with a plan of browser_bridge calls, and a
// stand-in site on 127.0.0.1 for the actions to act on. Chromium's switches
// stand in for the operator's gesture that tab capture needs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchWithExtension } from './harness.mjs';
import { startSite } from './standin_site.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';

let daemon;
let browser;
let site;
let provider;
let sid;
let cap;

// The fake provider on a free port, and the requests it recorded.
async function startProvider(dir) {
  const portFile = path.join(dir, 'provider-port');
  const log = path.join(dir, 'provider.jsonl');
  const proc = spawn('python3', [path.join(HERE, '../fakeprovider/fakeprovider.py'), '--port-file', portFile, '--log', log],
    { stdio: 'ignore' });
  const port = await eventually(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 30000, 'the fake provider');
  let seen = 0;
  return {
    base: `http://127.0.0.1:${port}`,
    // The requests since the last call.
    sent() {
      const all = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
      const out = all.slice(seen);
      seen = all.length;
      return out;
    },
    stop: () => proc.kill(),
  };
}

// The session's hook capability, from the fake agent's start record.
function hookCapability(id) {
  const records = fs.readFileSync(daemon.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const found = records.filter((r) => r.env && r.env.TELLVANE_SESSION_ID === id).pop();
  return found.env.TELLVANE_STOP_HOOK_TOKEN;
}

// The prompts the fake agent of session `id` took, in order.
function prompts(id) {
  const records = fs.readFileSync(daemon.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return records.filter((r) => r.prompt !== undefined && r.sid === id).map((r) => r.prompt);
}

// Makes the daemon's local speech engine ready with a stand-in recogniser
// that copies each audio piece it is given into the folder it returns and
// hears "xin chào".
function seedTranscriber() {
  const heard = path.join(daemon.root, 'heard');
  fs.mkdirSync(heard, { recursive: true });
  const env = path.join(daemon.home, 'asr-env');
  fs.mkdirSync(path.join(env, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(env, 'tellvane-transcribe.py'), '# the stand-in reads no script\n', { mode: 0o600 });
  // Called as: python <script> --audio <piece> --model-dir <dir> ...
  fs.writeFileSync(path.join(env, 'bin', 'python'),
    `#!/bin/sh\ncp "$3" "${heard}/$(basename "$3")" || exit 1\nprintf '{"text":"xin chào","language":"vi","duration_ms":7}\\n'\n`,
    { mode: 0o755 });
  fs.writeFileSync(path.join(daemon.bin, 'ffmpeg'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const snapshot = path.join(daemon.user, '.cache', 'huggingface', 'hub', 'models--openai--whisper-large-v3-turbo',
    'snapshots', '0123abc');
  fs.mkdirSync(snapshot, { recursive: true });
  fs.writeFileSync(path.join(snapshot, 'config.json'), '{}');
  fs.writeFileSync(path.join(snapshot, 'model.safetensors'), 'stand-in');
  return heard;
}

// How many times the daemon logged an opened extension link.
function linkOpenings() {
  const file = path.join(daemon.home, 'daemon.log');
  const text = daemon.output() + (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
  return text.split('browser bridge link open').length - 1;
}

// A new idle session of the project: its chat has no earlier turns, so the
// fake model's plan starts at its first step.
async function freshSession() {
  const s = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode' });
  assert.ok(s.body && s.body.id, JSON.stringify(s.body));
  sid = s.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 60000, 'the session to be idle').catch(async (err) => {
    throw new Error(`${err.message}: ${JSON.stringify(await daemon.session(sid))}`);
  });
  cap = hookCapability(sid);
}

// One ask of the gateway, from a fresh session, whose model follows `steps`.
async function ask(steps) {
  await freshSession();
  const res = await fetch(`${daemon.base}/hooks/llm/ask/${sid}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${cap}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ he: `Trợ lý.\n[[fakeplan:${JSON.stringify({ steps })}]]`, hoi: 'làm giúp' }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return provider.sent();
}

const offered = (req) => (req.body.tools || []).map((t) => t.function.name);
const bridgeCall = (action, args) => ({ name: 'browser_bridge', args: args === undefined ? { action } : { action, args } });
// The tool results a request carries, in order.
const results = (req) => req.body.messages.filter((m) => m.role === 'tool').map((m) => m.content);

before(async () => {
  site = await startSite();
  daemon = await Daemon.start();
  provider = await startProvider(daemon.root);
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status < 300, true, JSON.stringify(added.body));
  fs.writeFileSync(path.join(daemon.work, 'report.txt'), 'báo cáo');
  assert.equal((await daemon.call('PUT', '/llm/key', { ma: 'tuychon', khoa: 'text' })).status, 200);
  assert.equal((await daemon.call('PUT', '/llm/custom', { goc: provider.base, model: 'fake-model' })).status, 200);
  provider.sent();
});

after(async () => {
  await browser?.close();
  provider?.stop();
  await site?.close();
  if (daemon) {
    if (process.exitCode) console.error(daemon.output());
    await daemon.stop();
  }
});

test('without a link the agent is not offered the browser', async () => {
  const reqs = await ask(['text']);
  assert.equal(reqs.length, 1);
  assert.ok(offered(reqs[0]).length > 0);
  assert.ok(!offered(reqs[0]).includes('browser_bridge'), offered(reqs[0]).join(','));
});

test('with the paired browser the agent drives it and reads the extension\'s answers', async () => {
  const state = (await daemon.call('GET', '/browser-bridge')).body;
  browser = await launchWithExtension(state.directory,
    [`--allowlisted-extension-id=${SHIPPED_ID}`, '--auto-accept-this-tab-capture', '--autoplay-policy=no-user-gesture-required']);
  await browser.worker.evaluate((endpoint) => chrome.storage.local.set({ endpoint }), daemon.base);
  assert.equal((await daemon.call('POST', '/browser-bridge/enroll')).status, 200);
  await eventually(async () => (await daemon.call('GET', '/browser-bridge')).body.connected, 60000, 'the extension to pair');

  const page = await browser.context.newPage();
  await page.goto(`${site.base}/targets`);
  const tabId = await browser.worker.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u).id,
    `${site.base}/targets`);

  const reqs = await ask([
    { calls: [
      bridgeCall('js', { tab_id: tabId, source: '1+1' }),
      bridgeCall('upload', { tab_id: tabId, selector: '#f', files: ['report.txt'] }),
      bridgeCall('upload', { tab_id: tabId, selector: '#f', files: ['/etc/hostname'] }),
      bridgeCall('paste', { tab_id: tabId, selector: '#f', files: ['../outside.txt'] }),
      bridgeCall('   ', {}),
      bridgeCall('tab_state', { tab_id: 424242 }),
      bridgeCall('tab_recorder', {}),
    ] },
    'text',
  ]);
  assert.equal(reqs.length, 2);
  const names = offered(reqs[0]);
  assert.equal(names.at(-1), 'browser_bridge');
  assert.equal(names.indexOf('browser_bridge'), names.length - 1);
  const got = results(reqs[1]);
  assert.deepEqual(JSON.parse(got[0]), { tab_id: tabId, value: 2 });
  assert.deepEqual(JSON.parse(got[1]), { uploaded: 1 });
  assert.deepEqual(got.slice(2), [
    'LỖI khi chạy browser_bridge: browser_bridge chỉ tải lên tệp trong Project: đường dẫn phải tương đối trong Project',
    'LỖI khi chạy browser_bridge: browser_bridge chỉ tải lên tệp trong Project: đường dẫn vượt ngoài Project',
    'LỖI khi chạy browser_bridge: browser_bridge thiếu action',
    'LỖI khi chạy browser_bridge: tab 424242 not found',
    'LỖI khi chạy browser_bridge: unsupported browser action: tab_recorder',
  ]);
  // The page received the project's file, and only that one.
  assert.deepEqual(await page.evaluate(() => [...document.getElementById('f').files].map((f) => f.name)), ['report.txt']);
});

test('a long answer reaches the model whole', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${site.base}/tall?h=100`);
  const tabId = await browser.worker.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u).id,
    `${site.base}/tall?h=100`);
  const reqs = await ask([{ calls: [bridgeCall('js', { tab_id: tabId, source: '"ă".repeat(6000)' })] }, 'text']);
  const [answer] = results(reqs[1]);
  assert.deepEqual(JSON.parse(answer), { tab_id: tabId, value: 'ă'.repeat(6000) });
});

test('a prepared tab is recorded into the home folder and its transcript pieces keep the link', { timeout: 240000 }, async () => {
  const tone = await browser.context.newPage();
  await tone.goto(`${site.base}/tone`);
  const tabId = await browser.worker.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u).id,
    `${site.base}/tone`);
  const call = async (action, args) => results((await ask([{ calls: [bridgeCall(action, args)] }, 'text']))[1])[0];
  // A ready local engine whose recogniser keeps a copy of each piece it is
  // given: the daemon removes a piece once it has been recognised.
  const heard = seedTranscriber();

  assert.equal(await call('tab_record_start', { id: 'ghi-am-1' }),
    'LỖI khi chạy browser_bridge: recording needs a browser user gesture: open TellVane Browser Bridge and choose Prepare recording first');
  assert.deepEqual(JSON.parse(await call('tab_record_status', {})), { recording: false, prepared: false });

  // The operator's click in the popup, at the popup's default quality.
  const ext = await browser.context.newPage();
  await ext.goto(`chrome-extension://${SHIPPED_ID}/manifest.json`);
  const prepared = await ext.evaluate((id) => chrome.runtime.sendMessage({ type: 'tellvane.bridge.record.prepare', tab_id: id, video: false, bitrate: 128000 }), tabId);
  assert.deepEqual(prepared, { prepared: true, tab_id: tabId, video: false });
  const opened = linkOpenings();

  const transcriptFor = sid;
  const started = JSON.parse(await call('tab_record_start', { id: 'ghi-am-1', transcript: { session_id: transcriptFor } }));
  assert.deepEqual(started, { recording: true, id: 'ghi-am-1', tab_id: tabId, source: 'tab', video: false, mime: 'audio/webm;codecs=opus' });
  const again = JSON.parse(await call('tab_record_start', { id: 'other' }));
  assert.equal(again.id, 'ghi-am-1');
  assert.equal(again.recording, true);

  // One 30-second transcript piece arrives as a chunk the daemon stores,
  // is recognised and reaches the chosen session as its prompt.
  await eventually(() => fs.readdirSync(heard).length > 0, 90000, 'the first transcript piece');
  const [piece] = fs.readdirSync(heard);
  assert.equal(piece, '000000.webm');
  const size = fs.statSync(path.join(heard, piece)).size;
  assert.ok(size > 1000 && size < 184320, `${piece}: ${size} bytes`);
  await eventually(() => prompts(transcriptFor).includes('[BẢN CHÉP LỜI CỤC BỘ — recording ghi-am-1, đoạn 1]\nxin chào'),
    60000, 'the transcript prompt');

  const stopped = JSON.parse(await call('tab_record_stop', {}));
  assert.equal(stopped.recording, false);
  assert.equal(stopped.id, 'ghi-am-1');
  assert.equal(path.dirname(stopped.recording_path), path.join(daemon.home, 'browser-recordings'));
  assert.ok(fs.statSync(stopped.recording_path).size > size, 'the recording holds more than one transcript piece');
  assert.deepEqual(JSON.parse(await call('tab_record_stop', {})), { recording: false });
  // The link stayed up through it all.
  assert.equal((await daemon.call('GET', '/browser-bridge')).body.connected, true);
  assert.equal(linkOpenings(), opened);
});
