// The bridge script on the pinned zca-js itself, its network replaced: a
// stand-in for fetch (loaded before the script) records every address the
// library asks for and answers it as the case says (an HTTP status for a
// path of Zalo's login service), failing the rest as an unreachable Zalo
// would. What the library prints must stay off the line protocol, the bridge
// asks nothing beyond Zalo's own addresses, and the saved session is deleted
// only when Zalo itself refuses it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { SAVED_SESSION, SCRIPT, ZCA_JS_DIR, ZCA_JS_MISSING } from './harness.mjs';

const realDir = ZCA_JS_DIR;

// TV_FETCH_ANSWERS: {"/api/login/getLoginInfo": {status, statusText, body}};
// a body is answered as JSON.
const FETCH_STAND_IN = `
import fs from 'node:fs';
const answers = JSON.parse(process.env.TV_FETCH_ANSWERS || '{}');
globalThis.fetch = async (url) => {
  fs.appendFileSync(process.env.TV_FETCH_RECORD, String(url) + '\\n');
  const a = answers[new URL(String(url)).pathname];
  if (!a) throw new TypeError('fetch failed');
  return new Response(a.body === undefined ? '' : JSON.stringify(a.body), { status: a.status, statusText: a.statusText });
};
`;

// Runs the bridge over a saved session with the fetch stand-in answering
// `answers`: its exit code, its protocol lines, the addresses asked for and
// the saved session file as it is left (null when deleted).
async function runOnRealLibrary(answers = {}) {
  assert.ok(realDir, ZCA_JS_MISSING);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-bridge-real-'));
  try {
    const home = path.join(root, 'user');
    const dir = path.join(home, '.config', 'tellvane', 'zalo-zca');
    fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true, mode: 0o700 });
    fs.symlinkSync(realDir, path.join(dir, 'node_modules', 'zca-js'), 'dir');
    fs.copyFileSync(SCRIPT, path.join(dir, 'tellvane-reader.mjs'));
    const credentials = path.join(dir, 'credentials.json');
    fs.writeFileSync(credentials, JSON.stringify(SAVED_SESSION), { mode: 0o600 });
    const standIn = path.join(root, 'fetch-stand-in.mjs');
    fs.writeFileSync(standIn, FETCH_STAND_IN);
    const record = path.join(root, 'fetches.txt');
    fs.writeFileSync(record, '');

    const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', TV_FETCH_RECORD: record,
      TV_FETCH_ANSWERS: JSON.stringify(answers) };
    const child = spawn(process.execPath, ['--import', standIn, 'tellvane-reader.mjs'], { cwd: dir, env,
      stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { err += c; });
    const code = await new Promise((resolve) => child.on('exit', resolve));

    assert.ok(out.endsWith('\n'), out);
    const lines = out.slice(0, -1).split('\n');
    for (const line of lines) assert.doesNotThrow(() => JSON.parse(line), `a protocol line: ${JSON.stringify(line)}`);
    const asked = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
    for (const url of asked) assert.match(new URL(url).hostname, /(^|\.)zalo\.me$/, url);
    return { code, err, events: lines.map((l) => JSON.parse(l)), asked,
      saved: fs.existsSync(credentials) ? fs.readFileSync(credentials, 'utf8') : null };
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

test('on the real library an offline login writes only protocol lines, asks only Zalo and keeps the session', async () => {
  const run = await runOnRealLibrary();
  assert.equal(run.code, 1, run.err);
  // Zalo was never reached: no QR code is asked for, and the saved session
  // stays for the next start.
  assert.deepEqual(run.events.map((e) => e.t), ['err']);
  assert.match(run.events[0].msg, /giữ phiên.*: fetch failed$/);
  assert.ok(run.asked.length > 0, 'the library tried to reach Zalo');
  assert.equal(run.saved, JSON.stringify(SAVED_SESSION));
});

test('on the real library an HTTP error of the login service keeps the session; a refusal after a 200 deletes it', async () => {
  const loginInfo = '/api/login/getLoginInfo';
  const serverInfo = '/api/login/getServerInfo';
  const ok = { status: 200, statusText: 'OK', body: { error_code: 0, data: null } };
  const kept = [
    ['a proxy\'s 502', { [loginInfo]: { status: 502, statusText: 'Bad Gateway' } },
      'HTTP 502 Bad Gateway (giữ phiên đã lưu, lần khởi động sau thử lại): Failed to fetch login info: Bad Gateway'],
    ['an outage\'s 503', { [loginInfo]: { status: 503, statusText: 'Service Unavailable' } },
      'HTTP 503 Service Unavailable (giữ phiên đã lưu, lần khởi động sau thử lại): Failed to fetch login info: '
      + 'Service Unavailable'],
    ['too many requests for the server info', { [loginInfo]: ok, [serverInfo]: { status: 429, statusText: 'Too Many Requests' } },
      'HTTP 429 Too Many Requests (giữ phiên đã lưu, lần khởi động sau thử lại): Failed to fetch server info: '
      + 'Too Many Requests'],
  ];
  const refused = [
    ['the server info refused', { [loginInfo]: ok, [serverInfo]: { status: 200, statusText: 'OK',
      body: { error_code: 1, error_message: 'phiên hết hạn', data: null } } }],
    ['no login data', { [loginInfo]: ok, [serverInfo]: { status: 200, statusText: 'OK', body: { data: { settings: {} } } } }],
  ];
  const runs = await Promise.all([...kept, ...refused].map(([, answers]) => runOnRealLibrary(answers)));
  kept.forEach(([what, , words], i) => {
    const run = runs[i];
    assert.equal(run.code, 1, `${what}: ${run.err}`);
    assert.deepEqual(run.events, [{ t: 'err', msg: `dịch vụ đăng nhập của Zalo trả lỗi ${words}` }], what);
    assert.equal(run.saved, JSON.stringify(SAVED_SESSION), what);
  });
  refused.forEach(([what], i) => {
    const run = runs[kept.length + i];
    assert.equal(run.saved, null, `${what}: the refused session is deleted`);
    assert.equal(run.events[0].t, 'need_login', `${what}: ${JSON.stringify(run.events)}`);
  });
});
