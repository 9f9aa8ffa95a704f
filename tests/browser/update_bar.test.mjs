// The update bar in Chromium against the real daemon and a loopback HTTPS
// release channel (tests/e2e/update_host.py) signed with a key made here:
// the release offered with its notes on the main page and on a feature
// page (never inside a frame), started from the bar, followed to its end
// and shown installed for the next start; a failing job's error; and inside
// the visible app the wording, the hand-over into the new build, the wait
// for a busy session before it, and the refused restart into an update
// another process installed. The daemon runs from a link of this build of
// its own, which the job replaces, so the build stays as it was.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Daemon, eventually, freePort, launchBrowser, portalPage } from './harness.mjs';
import { assertFitsWidth } from './settings_kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NOTES = 'Sửa lỗi đăng nhập gói sub\nThêm thanh cập nhật';

let browser;
let work;
let host;
let hostProc;
const key = crypto.generateKeyPairSync('ed25519');
const publicKey = key.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');

// The update tests' stand-in executable naming `version` as its own.
function release(version) {
  const stand = process.env.TV_FAKE_UPDATE;
  if (!stand) throw new Error('TV_FAKE_UPDATE is not set (the tests run under ctest)');
  return Buffer.concat([fs.readFileSync(stand), Buffer.from(`\nFAKEUPDATE_VERSION=${version}\n`)]);
}

function publish(version, bytes, edit = (m) => m) {
  fs.writeFileSync(path.join(host.www, 'tellvane'), bytes);
  const m = { version, file: 'tellvane', sha256: crypto.createHash('sha256').update(bytes).digest('hex'), size: bytes.length,
    notes: NOTES, signature: crypto.sign(null, bytes, key.privateKey).toString('base64') };
  fs.writeFileSync(path.join(host.www, 'latest.json'), JSON.stringify(edit(m)));
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-update-bar-'));
  const www = path.join(work, 'www');
  fs.mkdirSync(www);
  // A certificate for the address the channel is reached at, which the
  // daemon trusts through TELLVANE_CA_FILE.
  const certFile = path.join(work, 'cert.pem');
  const keyFile = path.join(work, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
  const portFile = path.join(work, 'port');
  hostProc = spawn('python3', [path.join(here, '..', 'e2e', 'update_host.py'), '--dir', www, '--cert', certFile, '--key', keyFile,
    '--port-file', portFile, '--log', path.join(work, 'requests.log')], { stdio: 'ignore' });
  const port = await eventually(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 15000, 'the channel');
  host = { www, ca: certFile, manifest: `https://127.0.0.1:${port}/latest.json` };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  hostProc?.kill();
  fs.rmSync(work, { recursive: true, force: true });
});

// A daemon on the channel, run from a link of this build in a folder of
// its own (the job swaps that file), once its first check is recorded.
async function channelDaemon(extra = {}) {
  const build = process.env.TV_BINARY;
  const dir = fs.mkdtempSync(path.join(work, 'app-'));
  const target = path.join(dir, 'tellvane');
  try {
    fs.linkSync(build, target);
  } catch {
    fs.copyFileSync(build, target);
    fs.chmodSync(target, 0o755);
  }
  process.env.TV_BINARY = target;
  let d;
  try {
    d = await Daemon.start({ env: { TELLVANE_UPDATE_URL: host.manifest, TELLVANE_UPDATE_KEY: publicKey, TELLVANE_CA_FILE: host.ca, ...extra } });
  } finally {
    process.env.TV_BINARY = build;
  }
  await eventually(async () => (await d.call('GET', '/update')).body.checked_at !== '0001-01-01T00:00:00Z', 30000, 'the first check');
  return { d, target };
}

const bar = (page) => page.locator('#tv-update-bar:not([hidden])');

test('the bar offers the release with its notes, installs it and says it is used at the next start', async () => {
  publish('0.2.0', release('0.2.0'));
  const { d } = await channelDaemon();
  try {
    const offered = (await d.call('GET', '/update')).body;
    assert.equal(offered.available, true, JSON.stringify(offered));
    assert.equal(offered.can_restart, false);

    // A feature page shows it through its rail; the same page framed does not.
    const { page, problems } = await portalPage(browser, d, { width: 1440, height: 900 });
    await page.goto(`${d.base}/app/operations`);
    await bar(page).locator('.tv-update-text').waitFor({ timeout: 15000 });
    assert.equal(await bar(page).locator('.tv-update-text').innerText(), `Có bản mới 0.2.0 (đang chạy ${offered.current}).`);
    // Every feature page, whether or not it shows the rail, shows the bar.
    for (const path of ['/app/office', '/app/coordinator', '/app/handoffs', '/app/kb', '/app/zalo', '/app/memory']) {
      await page.goto(`${d.base}${path}`);
      await bar(page).locator('.tv-update-text').waitFor({ timeout: 15000 });
      assert.equal(await page.locator('#tv-update-bar').count(), 1, `one bar on ${path}`);
    }
    await page.goto(`${d.base}/app/operations?embed=1`);
    // The bar's module has run on this page by the time its import settles.
    assert.equal(await page.evaluate(() => import('/assets/update-bar.js').then(() => true)), true);
    assert.equal(await page.locator('#tv-update-bar').count(), 0, 'no bar inside a frame');

    await page.goto(`${d.base}/`);
    const b = bar(page);
    await b.locator('.tv-update-notes').waitFor({ timeout: 15000 });
    assert.equal(await b.locator('.tv-update-notes').innerText(), NOTES);
    assert.equal(await page.locator('#tv-version').innerText(), offered.current);
    const start = b.locator('button.tv-update-start');
    assert.equal(await start.innerText(), 'Tải và cài bản mới');
    assert.equal(await b.locator('.tv-update-hint').innerText(), 'Bản mới được cài ngay và dùng ở lần mở TellVane tiếp theo.');

    await start.click();
    await eventually(async () => (await b.locator('.tv-update-text').innerText()) === 'Bản 0.2.0 đã cài; sẽ dùng bản mới ở lần mở TellVane tiếp theo.',
      240000, 'the installed release');
    const done = (await d.call('GET', '/update')).body;
    assert.equal(done.state, 'done');
    assert.equal(done.pending, '0.2.0');
    assert.equal(await b.locator('button.tv-update-restart').count(), 0, 'no restart outside the visible app');
    // Put off, the bar stays away in this tab until the state changes.
    await b.locator('button.tv-update-later').click();
    await page.locator('#tv-update-bar[hidden]').waitFor({ state: 'attached', timeout: 5000 });
    await page.reload();
    await page.locator('#tv-version').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#tv-update-bar:not([hidden])').count(), 0);

    // The running version and the update state, where the tray leads.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(`${d.base}/?open=update`);
    const details = page.locator('dialog.tv-update[open]');
    await details.waitFor({ timeout: 15000 });
    await eventually(async () => (await details.innerText()).includes('Đã cài, chờ dùng\n0.2.0'), 10000, 'the details');
    assert.ok((await details.innerText()).includes(`Phiên bản đang chạy\n${offered.current}`));
    await assertFitsWidth(page, 'dialog.tv-update');
    await details.locator('button.update-close').click();
    await assertFitsWidth(page, '#tv-update-bar');
    assert.deepEqual(problems, []);
    await page.context().close();
  } finally {
    await d.stop();
  }
});

test('a job that fails shows its error and offers the release again', async () => {
  publish('0.2.0', release('0.2.0'), (m) => ({ ...m, sha256: '0'.repeat(64) }));
  const { d, target } = await channelDaemon();
  try {
    const before = fs.statSync(target).ino;
    const { page, problems } = await portalPage(browser, d, { width: 390, height: 800 });
    const b = bar(page);
    await b.locator('button.tv-update-start').click();
    const failed = await eventually(async () => {
      const s = (await d.call('GET', '/update')).body;
      return s.state === 'failed' && s;
    }, 120000, 'the failed job');
    await eventually(async () => (await b.locator('.tv-update-error').innerText()) === `Lần cập nhật trước thất bại: ${failed.error}`,
      15000, 'the error shown');
    assert.equal(await b.locator('button.tv-update-start').isVisible(), true);
    assert.equal(fs.statSync(target).ino, before, 'nothing installed');
    await assertFitsWidth(page, '#tv-update-bar');
    assert.deepEqual(problems, []);
    await page.context().close();
  } finally {
    await d.stop();
  }
});

test('the bar words each state the daemon reports, the restart offered only inside the visible app', async () => {
  const d = await Daemon.start();
  try {
    const { page } = await portalPage(browser, d, { width: 1440, height: 900 });
    const cases = [
      [{ available: true, latest: '0.2.0', current: 'v0.1.0', state: 'idle', can_restart: true },
        { kind: 'available', label: 'Cập nhật và khởi động lại' }],
      [{ available: false, pending: '0.2.0', latest: '0.2.0', state: 'done', can_restart: true }, { kind: 'pending', action: 'restart' }],
      [{ available: false, pending: '0.2.0', latest: '0.2.0', state: 'done', can_restart: false }, { kind: 'pending', action: undefined }],
      [{ latest: '0.2.0', state: 'running', step: 'đã cài; đang chờ 2 tác vụ hoàn tất', waiting_for_idle: true, blocking_tasks: 2,
        pending: '0.2.0', can_restart: true }, { kind: 'waiting', text: 'Đã cài 0.2.0; đang chờ 2 tác vụ hoàn tất rồi khởi động lại.' }],
      [{ latest: '0.2.0', state: 'running', step: 'cài bản mới', can_restart: true }, { kind: 'running', text: 'cài bản mới', progress: null }],
      [{ available: true, latest: '0.2.0', current: 'v0.1.0', state: 'failed', error: 'sha256 sai' },
        { kind: 'available', error: 'Lần cập nhật trước thất bại: sha256 sai' }],
      [{ latest: '0.2.0', state: 'running', restarting: true }, { kind: 'restarting', text: 'Đang khởi động lại để dùng 0.2.0…' }],
      [{ state: 'running', step: 'đang tải 0.2.0', progress_percent: 40 }, { kind: 'running', text: 'đang tải 0.2.0 · 40%', progress: 40 }],
      [{ available: false, state: 'idle' }, null],
    ];
    for (const [status, want] of cases) {
      const got = await page.evaluate(async (s) => (await import('/assets/update-bar.js')).describeUpdate(s), status);
      if (want === null) {
        assert.equal(got, null, JSON.stringify(status));
        continue;
      }
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${k} of ${JSON.stringify(status)}`);
    }
    await page.context().close();
  } finally {
    await d.stop();
  }
});

// The visible app (`tellvane app`) on a home of its own, run from its
// installed place under HOME, a second name of this build; `extra(root)`
// gives more of its environment. A stand-in xdg-open records the portal it
// opens; the app is ready once it has.
async function visibleApp(extra = () => ({})) {
  const root = fs.mkdtempSync(path.join(work, 'visible-'));
  const user = path.join(root, 'user');
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  for (const d of [user, home, bin]) fs.mkdirSync(d, { recursive: true });
  const target = path.join(user, '.local', 'bin', 'tellvane');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.linkSync(process.env.TV_BINARY, target);
  const opened = path.join(root, 'opened');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'opencode'), `#!/bin/sh\nFAKEAGENT_PROFILE=opencode exec /usr/bin/python3 ${process.env.TV_FAKE_AGENT} "$@"\n`,
    { mode: 0o755 });
  const port = await freePort();
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('TELLVANE_') && !['PATH', 'DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'].includes(k)) env[k] = v;
  }
  Object.assign(env, {
    TELLVANE_HOME: home, TELLVANE_PORT: String(port), HOME: user, XDG_CONFIG_HOME: path.join(user, '.config'),
    XDG_DATA_HOME: path.join(user, '.local', 'share'), PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
    FAKEAGENT_RECORD: path.join(root, 'agents.jsonl'), ...extra(root),
  });
  const out = fs.openSync(path.join(root, 'app-out.txt'), 'a');
  const app = spawn(target, ['app'], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const base = `http://127.0.0.1:${port}`;
  const token = () => (fs.existsSync(path.join(home, 'token')) ? fs.readFileSync(path.join(home, 'token'), 'utf8').trim() : '');
  const call = async (method, route, body) => (await fetch(`${base}${route}`, { method,
    headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json' }, body })).json();
  const stop = async () => {
    const exited = new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
    await call('POST', '/shutdown', '{"force":true}').catch(() => {});
    const timer = setTimeout(() => app.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
  };
  try {
    await eventually(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 60000, 'the portal opened');
  } catch (err) {
    await stop();
    throw err;
  }
  const before = fs.statSync(target).ino;
  // The app's process runs the build installed over its first one.
  const onNewBuild = () => {
    try {
      return fs.realpathSync(`/proc/${app.pid}/exe`) === fs.realpathSync(target) && fs.statSync(target).ino !== before;
    } catch {
      return false;
    }
  };
  return { app, root, home, target, base, call, onNewBuild, status: () => call('GET', '/update'),
    portalURL: async () => (await call('POST', '/portal/key')).url, stop };
}

// The visible app's environment for a release on the channel whose stand-in
// hands the real helper a full build of its own (this one, marked) to install.
function channelWithBuild(root) {
  const next = path.join(root, 'new-tellvane');
  fs.copyFileSync(process.env.TV_BINARY, next);
  fs.appendFileSync(next, '\nnew build\n');
  fs.chmodSync(next, 0o755);
  return { TELLVANE_UPDATE_URL: host.manifest, TELLVANE_UPDATE_KEY: publicKey, TELLVANE_CA_FILE: host.ca,
    FAKEUPDATE_HELPER: next, FAKEUPDATE_STAGED: next };
}

test('inside the visible app the bar words the update as a restart and follows the app into the new build', async () => {
  publish('0.2.0', release('0.2.0'));
  const v = await visibleApp(channelWithBuild);
  try {
    const offered = await eventually(async () => {
      const s = await v.status();
      return s.available && s;
    }, 60000, 'the release offered');
    assert.equal(offered.can_restart, true);

    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    // What the bar said, kept across the page's reload after the restart.
    const said = [];
    await page.exposeFunction('tvBarSaid', (t) => said.push(t));
    await page.addInitScript(() => {
      new MutationObserver(() => {
        const t = document.querySelector('#tv-update-bar .tv-update-text')?.textContent;
        if (t && t !== window.tvLastSaid) window.tvBarSaid((window.tvLastSaid = t));
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    let loads = 0;
    page.on('load', () => { loads += 1; });
    await page.goto(await v.portalURL());
    const b = bar(page);
    const start = b.locator('button.tv-update-start');
    await start.waitFor({ timeout: 15000 });
    assert.equal(await start.innerText(), 'Cập nhật và khởi động lại');
    assert.equal(await b.locator('.tv-update-hint').innerText(), 'TellVane cài bản mới rồi tự khởi động lại khi các phiên đang chạy đã xong.');
    const loadsBefore = loads;
    await start.click();

    // The app hands over to the installed build, which serves again; the
    // page follows it with a reload.
    await eventually(v.onNewBuild, 240000, 'the app on the installed build');
    await eventually(async () => loads > loadsBefore, 60000, 'the page reloaded');
    // The job's start showed at once, from the reply to the click.
    assert.ok(said.includes('Đang bắt đầu cập nhật…'), said.join(' | '));
    assert.equal(fs.statSync(v.target).size, fs.statSync(process.env.TV_BINARY).size + '\nnew build\n'.length);
    await context.close();
  } finally {
    await v.stop();
  }
});

test('inside the visible app an update another process installed is offered as a restart, whose refusal is shown', async () => {
  const v = await visibleApp(() => ({ TELLVANE_NO_UPDATE_CHECK: '1' }));
  try {
    // Another TellVane process installed 0.2.0 into this home after the app started.
    fs.writeFileSync(path.join(v.home, 'update-pending'), '0.2.0', { mode: 0o600 });
    const waiting = await v.status();
    assert.equal(waiting.pending, '0.2.0', JSON.stringify(waiting));
    assert.equal(waiting.can_restart, true);

    for (const width of [1440, 390]) {
      const context = await browser.newContext({ viewport: { width, height: 900 } });
      const page = await context.newPage();
      // The page's clock, to bring its next poll on at once.
      await page.clock.install();
      await page.goto(await v.portalURL());
      const b = bar(page);
      const restart = b.locator('button.tv-update-restart');
      await restart.waitFor({ timeout: 15000 });
      assert.equal(await b.locator('.tv-update-text').innerText(), 'Bản 0.2.0 đã cài; khởi động lại để dùng.');
      assert.equal(await restart.innerText(), 'Khởi động lại để dùng bản mới');
      await restart.click();
      // This process did not install it, so it cannot hand over to it: the
      // route's own words, the button back, the app still serving.
      const refusal = 'không xác định được binary đã cài trong phiên này; hãy đóng và mở lại TellVane';
      await eventually(async () => (await b.locator('.tv-update-error').innerText()) === refusal, 10000, 'the refusal shown');
      assert.equal(await restart.isEnabled(), true);
      // The next poll finds the same state: the bar, drawn again, still says it.
      await page.evaluate(() => {
        window.tvDrawn = 0;
        new MutationObserver(() => { window.tvDrawn += 1; }).observe(document.getElementById('tv-update-bar'), { childList: true });
      });
      const polled = page.waitForResponse((r) => new URL(r.url()).pathname === '/update' && r.request().method() === 'GET');
      await page.clock.runFor(31000);
      await polled;
      await eventually(() => page.evaluate(() => window.tvDrawn > 0), 10000, 'the bar drawn after the poll');
      assert.equal(await b.locator('.tv-update-error').innerText(), refusal);
      assert.equal((await v.status()).pending, '0.2.0');
      assert.equal(v.app.exitCode, null, 'the app still runs');
      await assertFitsWidth(page, '#tv-update-bar');
      await context.close();
    }
  } finally {
    await v.stop();
  }
});

test('inside the visible app the update waits for a busy session, says so, and restarts once it is idle', async () => {
  publish('0.2.0', release('0.2.0'));
  const v = await visibleApp(channelWithBuild);
  try {
    await eventually(async () => (await v.status()).available, 60000, 'the release offered');
    // A session in the middle of a turn, which ends when the test says.
    const dir = path.join(v.root, 'demo');
    fs.mkdirSync(dir);
    const turnDone = path.join(v.root, 'turn-done');
    assert.ok((await v.call('POST', '/projects', JSON.stringify({ name: 'demo', path: dir }))).name);
    const s = await v.call('POST', '/sessions', JSON.stringify({ project: 'demo', agent: 'opencode', initial_prompt: `::wait-file ${turnDone} 120` }));
    assert.ok(s.id, JSON.stringify(s));
    await eventually(async () => (await v.status()).blocking_tasks === 1, 30000, 'the busy session counted');

    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    await page.goto(await v.portalURL());
    const b = bar(page);
    await b.locator('button.tv-update-start').click();
    await eventually(async () => (await b.locator('.tv-update-text').innerText()) === 'Đã cài 0.2.0; đang chờ 1 tác vụ hoàn tất rồi khởi động lại.',
      240000, 'the wait shown');
    const waiting = await v.status();
    assert.deepEqual([waiting.waiting_for_idle, waiting.blocking_tasks, waiting.pending], [true, 1, '0.2.0'], JSON.stringify(waiting));
    assert.equal(v.onNewBuild(), false, 'no restart while the session works');
    await assertFitsWidth(page, '#tv-update-bar');

    // The turn ends: the app hands over, and the session comes back on the new build.
    fs.writeFileSync(turnDone, '');
    await eventually(v.onNewBuild, 120000, 'the app on the installed build');
    await eventually(async () => ['running', 'idle'].includes((await v.call('GET', '/sessions')).find?.((x) => x.id === s.id)?.status),
      60000, 'the session resumed');
    await context.close();
  } finally {
    await v.stop();
  }
});
