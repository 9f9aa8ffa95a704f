// The bridge tests' kit: the shipped Zalo bridge script started as the daemon
// starts it (working folder the account folder, one argument), under the Node
// that runs the tests, with the zca-js stand-in installed where a user's copy
// goes: node_modules/zca-js in the bridge folder of a temporary HOME.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SCRIPT = path.resolve(here, '../../src/zalo/bridge/tellvane-reader.mjs');
export const FAKEZCA = path.resolve(here, '../fakezca');

// The folder of the pinned zca-js (package.json's dev dependency), null when
// it is not installed; the package exports no package.json, so this climbs
// from its entry.
export const ZCA_JS_MISSING = 'zca-js is missing: the pinned package is installed by npm ci (scripts/setup.sh)';
export const ZCA_JS_DIR = (() => {
  try {
    let dir = path.dirname(createRequire(import.meta.url).resolve('zca-js'));
    while (!fs.existsSync(path.join(dir, 'package.json'))) dir = path.dirname(dir);
    return dir;
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    return null;
  }
})();

// Copies the stand-in into <bridgeDir>/node_modules/zca-js.
export function installFakeZca(bridgeDir) {
  const dest = path.join(bridgeDir, 'node_modules', 'zca-js');
  fs.mkdirSync(dest, { recursive: true });
  fs.cpSync(FAKEZCA, dest, { recursive: true });
  return dest;
}

// Polls `cond` every 20 ms until it returns a truthy value or `limitMs` passes.
export async function eventually(cond, limitMs = 30000, what = 'condition') {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const SAVED_SESSION = { imei: 'imei-1', cookie: [{ key: 'zpw_sek', value: 's1' }], userAgent: 'ua-1', language: 'vi' };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Bridges not stopped yet. A test that runs out of its limit never reaches
// its `finally`: what it started is stopped and removed as the file's process
// ends.
const running = new Set();
process.on('exit', () => {
  for (const b of running) {
    b.child.kill('SIGKILL');
    fs.rmSync(b.root, { recursive: true, force: true });
  }
});

export class Bridge {
  // scenario: the stand-in's scenario; credentials: text or object written
  // as credentials.json before the start (a saved session by default, null
  // for none: a QR login); slot: an account folder under accounts/ instead
  // of the bridge folder itself.
  static start({ scenario = {}, credentials = SAVED_SESSION, slot } = {}) {
    const b = new Bridge();
    b.#start(scenario, credentials, slot);
    return b;
  }

  #start(scenario, credentials, slot) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-bridge-'));
    this.home = path.join(this.root, 'user');
    this.bridgeDir = path.join(this.home, '.config', 'tellvane', 'zalo-zca');
    this.dir = slot ? path.join(this.bridgeDir, 'accounts', slot) : this.bridgeDir;
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    installFakeZca(this.bridgeDir);
    fs.copyFileSync(SCRIPT, path.join(this.dir, 'tellvane-reader.mjs'));
    this.setScenario(scenario);
    if (credentials !== null) {
      const body = typeof credentials === 'string' ? credentials : JSON.stringify(credentials);
      fs.writeFileSync(this.file('credentials.json'), body, { mode: 0o600 });
    }
    this.events = [];
    this.lines = [];  // each event's line as written, without its newline
    this.times = [];  // when each event arrived
    this.stderr = '';
    this.controls = 0;
    this.nextId = 1;
    // The daemon's children get a small environment of their own.
    const env = { PATH: process.env.PATH, HOME: this.home, LANG: 'C.UTF-8' };
    this.child = spawn(process.execPath, ['tellvane-reader.mjs'], { cwd: this.dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let partial = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        this.lines.push(line);
        this.events.push(JSON.parse(line));
        this.times.push(Date.now());
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() }));
    });
    this.startedAt = Date.now();
    running.add(this);
  }

  file(name) {
    return path.join(this.dir, name);
  }

  setScenario(scenario) {
    const tmp = this.file('.fakezca-scenario.tmp');
    fs.writeFileSync(tmp, JSON.stringify(scenario));
    fs.renameSync(tmp, this.file('fakezca-scenario.json'));
  }

  // Queues one control step for the stand-in (taken in name order).
  control(step) {
    const dir = this.file('fakezca-control');
    fs.mkdirSync(dir, { recursive: true });
    const name = String(++this.controls).padStart(6, '0') + '.json';
    fs.writeFileSync(path.join(dir, '.' + name), JSON.stringify(step));
    fs.renameSync(path.join(dir, '.' + name), path.join(dir, name));
  }

  // The stand-in's record, optionally only the calls of one name.
  calls(name) {
    let text = '';
    try {
      text = fs.readFileSync(this.file('fakezca-calls.jsonl'), 'utf8');
    } catch {
      return [];
    }
    const all = text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return name ? all.filter((c) => c.call === name) : all;
  }

  // When the first event of that kind arrived.
  timeOf(kind) {
    return this.times[this.events.findIndex((e) => e.t === kind)];
  }

  kinds() {
    return this.events.map((e) => e.t);
  }

  waitFor(pred, limitMs = 30000, what = 'event') {
    const test = typeof pred === 'string' ? (e) => e.t === pred : pred;
    return eventually(() => this.events.find(test), limitMs, `${what} (${typeof pred === 'string' ? pred : 'predicate'})`);
  }

  send(obj) {
    this.child.stdin.write((typeof obj === 'string' ? obj : JSON.stringify(obj)) + '\n');
  }

  // Sends a command with a fresh id and waits for the reply carrying it.
  async ask(t, fields = {}, limitMs = 30000) {
    const id = String(this.nextId++);
    this.send({ t, id, ...fields });
    return this.waitFor((e) => e.id === id, limitMs, `reply to ${t} ${id}`);
  }

  // Waits for "login" (and, by default, "contacts" or "contacts_error", so
  // later calls are not mixed with the contact sync).
  async ready({ contacts = true } = {}) {
    await this.waitFor('login');
    if (contacts) await this.waitFor((e) => e.t === 'contacts' || e.t === 'contacts_error');
    return this;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
    fs.rmSync(this.root, { recursive: true, force: true });
    running.delete(this);
  }
}

// Runs `fn` with a started bridge and always stops it.
export async function withBridge(opts, fn) {
  const b = Bridge.start(opts);
  try {
    return await fn(b);
  } finally {
    await b.stop();
  }
}
