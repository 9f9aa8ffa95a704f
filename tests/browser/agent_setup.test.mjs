// Installing, removing and signing agents out from the agents dialog in
// Chromium against the real daemon: Hermes' pinned installer script served
// by a loopback HTTPS stand-in (the daemon trusts its certificate through
// TELLVANE_CA_FILE), its progress followed to done; a native install that
// installs nothing and the assisted repair it offers, run by the fake
// OpenCode executor; an uninstall; a sign-out that names the live Codex
// session first; a refused sign-out; the usage meter of Claude Code; the
// system agent's own install at start-up, running and failed.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, insertRow, launchBrowser, portalPage, selfSignedCertificate, storeTime } from './harness.mjs';
import { answerConfirm, assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let host;
let hostBase;
let certDir;
let codexSid;
const files = new Map();
let releaseAsked;
const releaseSeen = new Promise((r) => { releaseAsked = r; });
let releaseGo;
const releaseHeld = new Promise((r) => { releaseGo = r; });

const dialog = () => page.locator('dialog.tv-agents');
const row = (id) => dialog().locator(`.agent-row[data-agent="${id}"]`);
const installed = () => path.join(daemon.user, '.local', 'bin', 'hermes');
const goFile = () => path.join(daemon.root, 'go');

async function agent(id) {
  const r = await daemon.call('GET', '/agents');
  return r.body.find((a) => a.id === id);
}

// The fake agent as the Hermes program an installer puts in place.
function hermesProgram() {
  const p = path.join(daemon.root, 'dist', 'hermes');
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  fs.writeFileSync(p, `#!/bin/sh\nFAKEAGENT_PROFILE=hermes exec ${python} ${process.env.TV_FAKE_AGENT} "$@"\n`, { mode: 0o755 });
  return p;
}
const installScript = () => `mkdir -p "$HOME/.local/bin" && cp ${hermesProgram()} "$HOME/.local/bin/hermes"\n`;

// Serves `body` as Hermes' installer, pinned to its own digest.
function serveInstaller(body) {
  files.set('/hermes.sh', body);
  const digest = crypto.createHash('sha256').update(body).digest('hex');
  daemon.seed([
    insertRow('settings', { key: 'agent.installer.url.hermes', value: `${hostBase}/hermes.sh`, updated_at: storeTime() }, { replace: true }),
    insertRow('settings', { key: 'agent.installer.sha256.hermes', value: digest, updated_at: storeTime() }, { replace: true }),
  ]);
}

async function openDialog() {
  if (await dialog().count()) {
    await dialog().locator('button.agents-close').click();
    await dialog().waitFor({ state: 'detached' });
  }
  await page.click('#agents-open');
  await eventually(async () => (await dialog().locator('.agent-row').count()) === 5, 15000, 'the agent rows');
}

const setupText = (id) => row(id).locator('.agent-setup').innerText();

before(async () => {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tv-setup-host-'));
  certDir = root;
  const { key, cert } = selfSignedCertificate(root, ['localhost']);
  fs.writeFileSync(path.join(root, 'ca.pem'), cert);
  host = https.createServer({ key, cert }, async (req, res) => {
    const asked = new URL(req.url, 'https://localhost').pathname;
    // The system agent's release description is held until the test lets it
    // go, and then missing.
    if (asked === '/opencode-release') {
      releaseAsked();
      await releaseHeld;
      res.writeHead(404).end('no release');
      return;
    }
    const body = files.get(asked);
    if (body === undefined) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' }).end(body);
  });
  await new Promise((r) => host.listen(0, '127.0.0.1', r));
  hostBase = `https://localhost:${host.address().port}`;

  // The executor's scripted run of an assisted install: a plan, the
  // install itself, the path marker.
  const setup = path.join(root, 'setup.json');
  daemon = await Daemon.start({
    agents: { codex: 'codex', claude: 'claude-code' },
    env: { TELLVANE_CA_FILE: path.join(root, 'ca.pem'), FAKEAGENT_SETUP: setup, NO_COLOR: '1' },
  });
  fs.writeFileSync(setup, JSON.stringify({ steps: [
    { text: 'TELLVANE_PLAN=[{"name":"Tải","sec":2},{"name":"Cài","sec":2}]' },
    { sh: installScript() },
    { text: 'TELLVANE_STEP=1' },
    { text: `Đã cài xong.\nTELLVANE_BINARY_PATH=${installed()}` },
    { event: { type: 'step_finish', part: { reason: 'stop' } } },
  ] }));
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  ({ page } = await portalPage(browser, daemon));
});

after(async () => {
  await closeAll(browser, daemon);
  host?.close();
  if (certDir) fs.rmSync(certDir, { recursive: true, force: true });
});

test('a native install from the dialog shows its progress until done, and the row then shows the program', async () => {
  serveInstaller(`while [ ! -f ${goFile()} ]; do sleep 0.05; done\n${installScript()}`);
  await openDialog();
  assert.equal(await row('hermes').locator('.badge[data-state="missing"]').count(), 1);
  await row('hermes').locator('button.agent-setup-install').click();
  // The job runs until the script is let go: the row says so, with a bar.
  await eventually(async () => (await row('hermes').locator('.agent-setup').getAttribute('data-state')) === 'running', 15000, 'running');
  assert.equal(await row('hermes').locator('.agent-setup progress').count(), 1);
  const running = await daemon.call('GET', '/agents/hermes/setup/status');
  assert.equal(running.body.state, 'running', JSON.stringify(running.body));
  await assertFitsScreen(page, 'the running install');

  fs.writeFileSync(goFile(), '');
  // The row is read again once the job ends, with the outcome kept in view.
  await eventually(async () => (await row('hermes').locator('.badge[data-state="installed"]').count()) === 1
    && (await setupText('hermes')) === `Cài xong: ${installed()}`, 60000, 'the install done');
  assert.equal(await row('hermes').locator('.agent-path').innerText(), installed());
  assert.equal(await row('hermes').locator('button.agent-setup-uninstall').count(), 1);
  const a = await agent('hermes');
  assert.equal(a.installed, true);
  assert.equal(a.path, installed());
});

test('an uninstall asks first, runs, and leaves the row without the program', async () => {
  assert.ok((await agent('hermes')).installed, 'installed by the test before');
  await openDialog();
  await row('hermes').locator('button.agent-setup-uninstall').click();
  assert.match(await answerConfirm(page), /^Gỡ Hermes Agent khỏi máy/);
  await eventually(async () => (await row('hermes').locator('.badge[data-state="missing"]').count()) === 1
    && (await setupText('hermes')) === 'Gỡ xong', 60000, 'the uninstall done');
  assert.equal(fs.existsSync(installed()), false);
  assert.equal((await agent('hermes')).installed, false);
});

test('a native install that installs nothing says why and offers the assisted repair, which then installs', async () => {
  serveInstaller('echo nothing installed\n');
  await openDialog();
  await row('hermes').locator('button.agent-setup-install').click();
  const failed = await eventually(async () => {
    const s = (await daemon.call('GET', '/agents/hermes/setup/status')).body;
    return s.state === 'failed' ? s : null;
  }, 60000, 'the native failure');
  assert.equal(failed.assisted_available, true, JSON.stringify(failed));
  const error = row('hermes').locator('.agent-setup-error');
  await eventually(async () => (await error.innerText()) === failed.error, 15000, 'the error in the row');
  const offer = row('hermes').locator('button.agent-assisted');
  assert.equal(await offer.innerText(), `Cài với ${failed.fallback_executor_name} hỗ trợ`);
  await offer.click();
  await eventually(async () => (await row('hermes').locator('.badge[data-state="installed"]').count()) === 1
    && (await setupText('hermes')) === `Cài xong: ${installed()}`, 60000, 'the assisted install done');
  const done = (await daemon.call('GET', '/agents/hermes/setup/status')).body;
  assert.equal(done.mode, 'assisted');
  assert.equal(done.executor, 'opencode');
  assert.equal((await agent('hermes')).installed, true);
});

test('sign-out names the live Codex session before it runs, and reports the sessions left running', async () => {
  assert.equal((await daemon.call('POST', '/agents/codex/enable')).status, 200);
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'codex', name: 'viết test' });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  const sid = spawned.body.id;
  codexSid = sid;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, 'the codex session idle');
  await openDialog();

  // Cancelling runs nothing.
  await row('codex').locator('button.agent-logout').click();
  assert.match(await answerConfirm(page, false), new RegExp(`• ${sid} viết test \\(demo\\)`));
  assert.equal(await row('codex').locator('.agent-info-line').innerText(), '');

  await row('codex').locator('button.agent-logout').click();
  await answerConfirm(page);
  await eventually(async () => (await row('codex').locator('.agent-info-line').innerText())
    === 'Đã đăng xuất Codex — Successfully logged out. Còn 1 cuộc chat đang chạy.', 15000, 'the sign-out result');
  assert.equal((await daemon.session(sid)).status, 'idle');
  assert.match(daemon.output(), /đã đăng xuất agent/);
});

test('a refused sign-out shows the route\'s own text; the usage meter shows Claude Code\'s cached limits', async () => {
  fs.writeFileSync(path.join(daemon.user, '.claude.json'), JSON.stringify({ cachedUsageUtilization: { fetchedAtMs: Date.now(),
    utilization: { five_hour: { utilization: 42, resets_at: '2030-01-01T00:00:00Z' }, seven_day: { utilization: 7 } } } }));
  await openDialog();
  await row('claude-code').locator('button.agent-logout').click();
  assert.match(await answerConfirm(page), /Không có cuộc chat nào của Claude Code đang chạy/);
  const refused = (await daemon.call('POST', '/agents/claude-code/logout')).body.error;
  await eventually(async () => (await row('claude-code').locator('.agent-error').innerText()) === refused, 15000, 'the refusal');

  await row('claude-code').locator('button.agent-usage-open').click();
  const limits = row('claude-code').locator('.agent-usage-limit');
  await eventually(async () => (await limits.count()) === 2, 15000, 'two limits');
  assert.deepEqual(await limits.locator('.agent-usage-percent').allInnerTexts(), ['42%', '7%']);
  assert.deepEqual(await limits.evaluateAll((ls) => ls.map((l) => [l.dataset.kind, l.querySelector('meter').value])),
    [['session', 42], ['weekly_all', 7]]);

  // Codex counts per conversation: the meter asks about the Codex chat.
  await row('codex').locator('button.agent-usage-open').click();
  const codex = (await daemon.call('GET', `/agents/codex/usage?sid=${codexSid}`)).body;
  assert.match(codex.note, /^Cuộc chat này chưa có hội thoại codex nào/);
  await eventually(async () => (await row('codex').locator('.agent-usage-note').innerText()) === codex.note, 15000, 'codex note');

  // An agent without figures says so in the daemon's words.
  await row('opencode').locator('button.agent-usage-open').click();
  const note = (await daemon.call('GET', '/agents/opencode/usage')).body.note;
  await eventually(async () => (await row('opencode').locator('.agent-usage-note').innerText()) === note, 15000, 'the note');
});

test('the system agent\'s start-up install is shown while it runs and when it fails', async () => {
  // Without OpenCode on PATH the restarted daemon installs it from the
  // release the stand-in holds.
  fs.rmSync(path.join(daemon.bin, 'opencode'));
  daemon.env.TELLVANE_OPENCODE_RELEASE_URL = `${hostBase}/opencode-release`;
  await daemon.restart();
  await releaseSeen;
  await page.reload();
  await openDialog();
  const box = dialog().locator('.agents-bootstrap');
  await eventually(async () => (await box.getAttribute('data-state')) === 'running', 15000, 'the install running');
  assert.match(await box.innerText(), /^Đang tự cài OpenCode/);
  releaseGo();
  const failed = await eventually(async () => {
    const s = (await daemon.call('GET', '/agents/install/status')).body;
    return s.state === 'failed' ? s : null;
  }, 30000, 'the install failed');
  await eventually(async () => (await box.innerText()) === `Tự cài OpenCode thất bại: ${failed.error}`, 15000, 'the failure shown');
  assert.match(failed.error, /404/);
});

test('at phone width the dialog with its progress and meters fits the screen', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await openDialog();
  await row('claude-code').locator('button.agent-usage-open').click();
  await row('claude-code').locator('.agent-usage-limit').first().waitFor();
  await dialog().locator('.agents-bootstrap').waitFor();
  await assertFitsScreen(page, 'the agents dialog at 390 px');
  await page.setViewportSize({ width: 1440, height: 900 });
  await assertFitsScreen(page, 'the agents dialog at 1440 px');
});
