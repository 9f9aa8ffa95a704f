// The bridge script on the pinned zca-js itself, its network replaced: a
// stand-in for fetch (loaded before the script) records every address the
// library asks for and fails it, as an unreachable Zalo would. What the library prints must stay off the line protocol, and the
// bridge asks nothing beyond Zalo's own addresses.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { SAVED_SESSION, SCRIPT, ZCA_JS_DIR, ZCA_JS_MISSING } from './harness.mjs';

const realDir = ZCA_JS_DIR;

const FETCH_STAND_IN = `
import fs from 'node:fs';
globalThis.fetch = async (url) => {
  fs.appendFileSync(process.env.TV_FETCH_RECORD, String(url) + '\\n');
  throw new TypeError('fetch failed');
};
`;

test('on the real library an offline login writes only protocol lines, asks only Zalo and keeps the session', async () => {
  assert.ok(realDir, ZCA_JS_MISSING);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-bridge-real-'));
  try {
    const home = path.join(root, 'user');
    const dir = path.join(home, '.config', 'tellvane', 'zalo-zca');
    fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true, mode: 0o700 });
    fs.symlinkSync(realDir, path.join(dir, 'node_modules', 'zca-js'), 'dir');
    fs.copyFileSync(SCRIPT, path.join(dir, 'tellvane-reader.mjs'));
    fs.writeFileSync(path.join(dir, 'credentials.json'), JSON.stringify(SAVED_SESSION), { mode: 0o600 });
    const standIn = path.join(root, 'fetch-stand-in.mjs');
    fs.writeFileSync(standIn, FETCH_STAND_IN);
    const record = path.join(root, 'fetches.txt');
    fs.writeFileSync(record, '');

    const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', TV_FETCH_RECORD: record };
    const child = spawn(process.execPath, ['--import', standIn, 'tellvane-reader.mjs'], { cwd: dir, env,
      stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { err += c; });
    const code = await new Promise((resolve) => child.on('exit', resolve));

    assert.equal(code, 1, err);
    assert.ok(out.endsWith('\n'), out);
    const lines = out.slice(0, -1).split('\n');
    for (const line of lines) assert.doesNotThrow(() => JSON.parse(line), `a protocol line: ${JSON.stringify(line)}`);
    const kinds = lines.map((l) => JSON.parse(l).t);
    // Zalo was never reached: no QR code is asked for, and the saved session
    // stays for the next start.
    assert.deepEqual(kinds, ['err']);
    assert.match(JSON.parse(lines[0]).msg, /giữ phiên.*: fetch failed$/);
    const asked = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
    assert.ok(asked.length > 0, 'the library tried to reach Zalo');
    for (const url of asked) assert.match(new URL(url).hostname, /(^|\.)zalo\.me$/, url);
    assert.equal(fs.readFileSync(path.join(dir, 'credentials.json'), 'utf8'), JSON.stringify(SAVED_SESSION));
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
