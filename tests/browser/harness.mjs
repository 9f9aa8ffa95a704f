// The browser tests' kit: the real tellvane daemon on a temporary home with
// the fake agent on PATH, and Debian's Chromium driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TV_CHROMIUM || '/usr/bin/chromium';

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the tests run under ctest)`);
  return v;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls `cond` every 50 ms until it returns a truthy value or `limitMs` passes.
export async function eventually(cond, limitMs = 30000, what = 'condition') {
  const until = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Daemons not stopped yet. A test that runs out of its limit never reaches
// its `finally`: the daemons it started are stopped and their homes removed
// as the file's process ends.
const running = new Set();
process.on('exit', () => {
  for (const d of running) {
    d.proc?.kill('SIGKILL');
    fs.rmSync(d.root, { recursive: true, force: true });
  }
});

export class Daemon {
  // `agents` names further programs on PATH, each the fake agent under a
  // persona ({binary: profile}); the system agent opencode is always there.
  // `env` adds variables of the daemon's own, such as the shortened timers
  // TELLVANE_TEST_<NAME>_MS of src/base/timer_seam.h.
  static async start({ agents = {}, env = {} } = {}) {
    const d = new Daemon();
    await d.#start(agents, env);
    return d;
  }

  async #start(agents, extra) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-browser-'));
    running.add(this);
    this.home = path.join(this.root, 'home');
    this.work = path.join(this.root, 'work');
    const bin = path.join(this.root, 'bin');
    // HOME of its own: agents installed for the real user stay out of sight.
    const user = path.join(this.root, 'user');
    for (const d of [this.home, this.work, bin, user]) fs.mkdirSync(d, { recursive: true });
    const fake = required('TV_FAKE_AGENT');
    // The system agent needs no enabling, so sessions run it.
    this.bin = bin;
    // The system's own interpreter: a per-user shim on PATH could be slow or
    // pick another version.
    const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
    for (const [binary, profile] of Object.entries({ opencode: 'opencode', ...agents })) {
      fs.writeFileSync(path.join(bin, binary), `#!/bin/sh\nFAKEAGENT_PROFILE=${profile} exec ${python} ${fake} "$@"\n`,
        { mode: 0o755 });
    }
    this.user = user;
    this.record = path.join(this.root, 'agents.jsonl');
    this.port = await freePort();
    const env = {};
    // The agents' own folders are the ones under HOME (seedable by a test).
    const outside = new Set(['PATH', 'CLAUDE_CONFIG_DIR', 'CODEX_HOME']);
    for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TELLVANE_') && !outside.has(k)) env[k] = v;
    Object.assign(env, {
      TELLVANE_HOME: this.home,
      TELLVANE_PORT: String(this.port),
      HOME: user,
      PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
      FAKEAGENT_RECORD: this.record,
    }, extra);
    this.logFile = path.join(this.root, 'daemon-out.txt');
    this.env = env;
    this.base = `http://127.0.0.1:${this.port}`;
    await this.#spawn();
  }

  async #spawn() {
    const out = fs.openSync(this.logFile, 'a');
    this.proc = spawn(required('TV_BINARY'), ['daemon'], { env: this.env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    await eventually(async () => (await fetch(`${this.base}/status`)).ok, 30000, 'the daemon to answer');
    this.token = fs.readFileSync(path.join(this.home, 'token'), 'utf8').trim();
  }

  // Stops the daemon and starts it again on the same home and port (only
  // starts it when halt() has stopped it).
  async restart() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const done = new Promise((r) => this.proc.once('exit', r));
      await this.call('POST', '/shutdown', { force: true }).catch(() => {});
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await done;
      clearTimeout(timer);
    }
    await this.#spawn();
  }

  // Stops the daemon with `signal`, keeping its home for restart(). Unlike
  // POST /shutdown, which ends the live sessions, SIGTERM keeps them for the
  // next start to restore.
  async halt(signal = 'SIGTERM') {
    const done = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    await done;
    clearTimeout(timer);
  }

  // A call with the daemon token, as the command line makes it.
  async call(method, p, body) {
    const init = { method, headers: { Authorization: `Bearer ${this.token}` } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(this.base + p, init);
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }

  // Runs SQL statements on the store while the daemon runs (it reads these
  // rows from the store on each request). Build them with `insertRow`.
  seed(statements) {
    execFileSync('sqlite3', ['-bail', path.join(this.home, 'tellvane.db')],
      { input: `PRAGMA busy_timeout=5000;\n${statements.join(';\n')};\n` });
  }

  // Writes a Claude Code transcript of conversation `conv` for a session in
  // `cwd`, where Claude Code keeps it under the daemon's user folder.
  writeClaudeTranscript(cwd, conv, text) {
    const file = path.join(this.user, '.claude', 'projects', path.resolve(cwd).replace(/[^A-Za-z0-9-]/gu, '-'), `${conv}.jsonl`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
    return file;
  }

  // Runs the command line against this daemon: its standard output.
  cli(args, input = '') {
    return execFileSync(required('TV_BINARY'), args, { env: this.env, input, encoding: 'utf8' });
  }

  async session(sid) {
    const r = await this.call('GET', '/sessions');
    return (r.body || []).find((s) => s.id === sid);
  }

  // What session `sid` has written to its terminal so far, as its log route
  // gives it.
  async transcript(sid) {
    const res = await fetch(`${this.base}/sessions/${sid}/logs`, { headers: { Authorization: `Bearer ${this.token}` } });
    if (!res.ok) throw new Error(`logs of ${sid}: ${res.status} ${await res.text()}`);
    return res.text();
  }

  output() {
    return fs.readFileSync(this.logFile, 'utf8');
  }

  // Prompts the fake agent took, in order.
  prompts() {
    if (!fs.existsSync(this.record)) return [];
    return fs.readFileSync(this.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.prompt !== undefined).map((r) => r.prompt);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const done = new Promise((r) => this.proc.once('exit', r));
      await this.call('POST', '/shutdown', { force: true }).catch(() => {});
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await done;
      clearTimeout(timer);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
    running.delete(this);
  }
}

// The store's time text of `ms`: RFC 3339 in UTC with nine fraction digits.
export const storeTime = (ms = Date.now()) => new Date(ms).toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');

const sqlValue = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);

// An INSERT of `row` ({column: value}) into `table`; `replace` overwrites a row of the same key.
export function insertRow(table, row, { replace = false } = {}) {
  const cols = Object.keys(row);
  return `INSERT${replace ? ' OR REPLACE' : ''} INTO ${table} (${cols.join(', ')}) VALUES (${cols.map((c) => sqlValue(row[c])).join(', ')})`;
}

// A stored session row of project `project` (its name) that has ended.
export function sessionRow({ id, project, agent, cwd, conv = '', name = '', at = Date.now() }) {
  return insertRow('sessions', { id, project, agent, cwd, claude_session_id: conv, status: 'exited', log_path: '', name,
    created_at: storeTime(at), updated_at: storeTime(at) });
}

// A stored operation ({column: value}; columns left out are empty, times NULL).
export function operationRow(o) {
  const cols = ['id', 'source_kind', 'source_id', 'sid', 'project', 'agent', 'title', 'input', 'state', 'outcome', 'last_error',
    'created_at', 'started_at', 'settled_at'];
  return insertRow('operation_item', Object.fromEntries(cols.map((c) => [c, o[c] ?? (c.endsWith('_at') ? null : '')])));
}

// The hand-off ledger setting holding `tasks` (see handoffTask).
export const handoffLedger = (tasks) => insertRow('settings', { key: 'handoffs.v1', value: JSON.stringify(tasks), updated_at: storeTime() }, { replace: true });

// A hand-off task of the ledger between sessions 1001 and 1002.
export function handoffTask({ id, project, title, request = '', state = 'working', created = Date.now(), updated = created, versions = [], accepted = '' }) {
  const who = (sid) => ({ id: sid, name: sid, agent: 'claude-code', cwd: '/x', created: new Date(created).toISOString() });
  const t = { id, revision: 1, project, title, request, result: '', evidence: '', source: who('1001'), target: who('1002'), reporter: who('1001'),
    state, created: new Date(created).toISOString(), updated: new Date(updated).toISOString(), history: [],
    versions: versions.map((v, i) => ({ id: v, number: i + 1, at: new Date(created).toISOString(), actor: 'operator', result: 'r', hash: '00', files: [] })) };
  if (accepted) t.accepted_version = accepted;
  return t;
}

// The browsers and persistent contexts this file launched: a failed test
// leaves a screenshot of each of their open pages.
const launched = new Set();

// Where failed tests' screenshots go: TV_SHOTS_DIR, else browser-shots/
// under the folder the test runs in (the build's tests folder under ctest).
const shotsDir = () => process.env.TV_SHOTS_DIR || path.join(process.cwd(), 'browser-shots');

afterEach(async (t) => {
  if (t.passed !== false) return;
  const pages = [];
  for (const b of launched) {
    const contexts = typeof b.contexts === 'function' ? b.contexts() : [b];
    for (const c of contexts) pages.push(...c.pages());
  }
  const stem = `${path.basename(process.argv[1] || 'browser', '.test.mjs')}-${t.name}`.replace(/[^\p{L}\p{N}._-]+/gu, '_').slice(0, 120);
  let i = 0;
  for (const p of pages) {
    if (p.isClosed() || (p.url().startsWith('chrome-extension://') && p.url().endsWith('.json'))) continue;
    const file = path.join(shotsDir(), `${stem}-${++i}.png`);
    try {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      await p.screenshot({ path: file, fullPage: true, timeout: 10000 });
      console.error(`screenshot of ${p.url()} after the failure: ${file}`);
    } catch (err) {
      console.error(`no screenshot of ${p.url()}: ${err.message}`);
    }
  }
});

// Chromium headless; as root it needs --no-sandbox. A missing browser fails.
// `extra` adds switches.
export async function launchBrowser({ extra = [] } = {}) {
  const args = [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), ...extra];
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  launched.add(browser);
  browser.on('disconnected', () => launched.delete(browser));
  return browser;
}

// A persistent Chromium profile with the unpacked extension in `dir`
// loaded (the new headless mode runs extensions), and its background worker.
// `extra` adds switches.
// Runs one action of the extension's catalogue in one of its pages: its
// answer, or {error} with the thrown message.
export async function runExtensionAction(ext, action, args) {
  return ext.evaluate(async ([name, a]) => {
    const m = await import('./actions.js');
    try {
      return await m.runAction(name, a);
    } catch (err) {
      return { error: err.message };
    }
  }, [action, args]);
}

// The extension's id of the tab showing `url`.
export function extensionTabId(ext, url) {
  return ext.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u).id, url);
}

// A new page of `context` at `url`, with the extension's id of its tab.
export async function openExtensionTab(context, ext, url) {
  const page = await context.newPage();
  await page.goto(url);
  return { page, id: await extensionTabId(ext, url) };
}

// A throwaway certificate and key in `dir` for the stand-in sites named
// (the first is its common name), for https.createServer.
export function selfSignedCertificate(dir, names) {
  const key = path.join(dir, 'site.key');
  const cert = path.join(dir, 'site.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${names[0]}`,
    '-addext', `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}`, '-keyout', key, '-out', cert],
  { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

export async function launchWithExtension(dir, extra = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-profile-'));
  const args = [`--disable-extensions-except=${dir}`, `--load-extension=${dir}`, ...extra];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args });
  launched.add(context);
  context.on('close', () => launched.delete(context));
  const worker = context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker', { timeout: 30000 }));
  const close = async () => {
    launched.delete(context);
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, worker, close };
}

// The end of a test file: the browser closed, the daemon stopped, and its
// output printed when a test failed.
export async function closeAll(browser, daemon) {
  await browser?.close();
  if (daemon) {
    if (process.exitCode) console.error(daemon.output());
    await daemon.stop();
  }
}

// Records what went wrong on a page: script errors, failed requests and
// error replies.
export function watchPage(page) {
  const problems = [];
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  // Each request is tagged with the number of main-frame navigation steps
  // before it: one the page aborts because it was left (a navigation began
  // or its new document came in after it) lost nothing the test looks at.
  // The old document runs on until the new one commits, so what it asks for
  // after the navigation's own request is left behind too.
  let navigations = 0;
  const begunAfter = new WeakMap();
  page.on('request', (req) => {
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) navigations += 1;
    else begunAfter.set(req, navigations);
  });
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations += 1;
  });
  page.on('requestfailed', async (req) => {
    const why = req.failure()?.errorText;
    if (why === 'net::ERR_ABORTED' && begunAfter.has(req) && begunAfter.get(req) < navigations) return;
    // ERR_ABORTED is the page cancelling a request itself (its document left,
    // or its own code), never the daemon failing one: a closed or cut reply
    // shows as another error, a refusal as an error reply. The events of a
    // request the old document sent in its last moments can come after the
    // new document's commit, so the count above cannot tell them all; only a
    // main-frame navigation that was aborted stays a failure.
    if (why === 'net::ERR_ABORTED' && !(req.isNavigationRequest() && req.frame() === page.mainFrame())) return;
    // Chromium ends a no-store fetch whose stream the page read to its end
    // with "loading failed, aborted" although nothing was lost; a reply that
    // arrived whole is no failure.
    const res = await req.response().catch(() => null);
    if (why === 'net::ERR_ABORTED' && res && res.status() < 400) return;
    problems.push(`request failed: ${req.url()} ${why}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`${res.status()} for ${res.url()}`);
  });
  return problems;
}

// The problems left once the 4xx replies matching `refusals` (shown on the
// page as the route's text, as asked), and the browser's console lines about
// replies of those statuses, are set aside; the list is emptied.
export function unexpected(problems, refusals = []) {
  const statuses = new Set();
  const left = problems.filter((p) => {
    if (!refusals.some((re) => re.test(p))) return true;
    statuses.add(p.slice(0, 3));
    return false;
  });
  problems.length = 0;
  return left.filter((p) => {
    const m = /^console error: Failed to load resource: the server responded with a status of (\d+)/.exec(p);
    return !(m && statuses.has(m[1]));
  });
}

// A page of its own context with the portal cookie (the minted link opened),
// and what goes wrong on it (watchPage).
// Runs in the page (page.evaluate, or an init script for every document):
// window.__setVisibility('hidden' | 'visible') hides and shows it the way the
// browser does, document.visibilityState, document.hidden and the
// visibilitychange event, with all its frames of the same origin.
export function fakeVisibility() {
  let state = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
  window.__setVisibility = (next) => {
    state = next;
    document.dispatchEvent(new Event('visibilitychange'));
    for (const f of Array.from(window.frames)) {
      try {
        f.__setVisibility?.(next);
      } catch {
        // a frame of another origin keeps its own
      }
    }
  };
}

export async function portalPage(browser, daemon, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = watchPage(page);
  const minted = await daemon.call('POST', '/portal/key');
  await page.goto(minted.body.url);
  return { page, problems };
}

// The texts of every alert, confirm or prompt a page opened (each dismissed);
// leaving a page is always allowed.
export function watchDialogs(page) {
  const seen = [];
  page.on('dialog', (d) => {
    if (d.type() === 'beforeunload') {
      d.accept().catch(() => {});
      return;
    }
    seen.push(d.message());
    d.dismiss().catch(() => {});
  });
  return seen;
}
