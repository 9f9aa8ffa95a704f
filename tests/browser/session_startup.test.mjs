// The portal's prompt bar used the moment a session is spawned from the main
// page, while the agent is still starting (its fake takes 1.5 s and drops
// what was typed before it took its terminal): the prompt is answered, for
// an agent whose turn ends by silence and for Codex with its ready probe.
// And at Codex's folder trust screen, which waits for a person: the bar shows
// the refusal and keeps the text, and nothing reaches the agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let scenario;

before(async () => {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tv-startup-'));
  scenario = path.join(root, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ boot_seconds: 1.5 }));
  daemon = await Daemon.start({ agents: { codex: 'codex', hermes: 'hermes' }, env: { FAKEAGENT_SCENARIO: scenario } });
  for (const agent of ['codex', 'hermes'])
    assert.equal((await daemon.call('POST', `/agents/${agent}/enable`)).status, 200);
  const made = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
});

after(async () => closeAll(browser, daemon));

async function sessionIds() {
  return (await daemon.call('GET', '/sessions')).body.map((s) => s.id);
}

// Spawns `agent` from the main page's form; the new session, once its pane is
// the one in view.
async function spawnFromTheForm(agent) {
  const known = new Set(await sessionIds());
  const form = page.locator('#spawn-form');
  await eventually(async () => (await form.locator('select[name=project] option').allInnerTexts()).includes('demo'),
    15000, 'the project list');
  await form.locator('select[name=project]').selectOption('demo');
  await form.locator('select[name=agent]').selectOption(agent);
  await form.locator('button[type=submit]').click();
  let sid;
  await eventually(async () => {
    sid = (await sessionIds()).find((id) => !known.has(id));
    return Boolean(sid);
  }, 15000, 'the new session');
  // The operator types once the new session's pane is the one in view.
  await eventually(async () => (await page.evaluate(() => window.TellVaneWorkspace.currentSid())) === sid, 15000,
    'the new session in view');
  return sid;
}

for (const agent of ['hermes', 'codex']) {
  test(`a prompt typed in the bar right after spawning ${agent} is answered`, async () => {
    const sid = await spawnFromTheForm(agent);
    const text = `from the bar at once to ${agent}`;
    await page.locator('#prompt-text').fill(text);
    await page.locator('#prompt-bar [type=submit]').click();
    await eventually(async () => (await page.locator('#prompt-state').innerText()) === 'Xong (idle)', 60000,
      'the prompt to finish');
    assert.ok(daemon.prompts().includes(text), `the agent took the prompt: ${JSON.stringify(daemon.prompts())}`);
    const stored = await daemon.session(sid);
    assert.equal(stored.agent, agent);
    assert.equal(stored.status, 'idle');
    assert.deepEqual(problems, []);
  });
}

test('a prompt typed in the bar at Codex\'s folder trust screen is refused and kept', async () => {
  fs.writeFileSync(scenario, JSON.stringify({ startup: ['::trust'] }));
  const before = daemon.prompts().length;
  const sid = await spawnFromTheForm('codex');
  await eventually(async () => (await daemon.session(sid)).status === 'waiting-input', 30000, 'the trust screen');
  const text = 'typed at the trust screen';
  await page.locator('#prompt-text').fill(text);
  await page.locator('#prompt-bar [type=submit]').click();
  const state = page.locator('#prompt-state');
  await eventually(async () => (await state.getAttribute('data-error')) === '1', 30000, 'the refusal');
  const said = await state.innerText();
  assert.match(said, /"Trust this folder\?"/);
  assert.match(said, new RegExp(`answer it in the session's terminal \\(tellvane attach ${sid}`));
  assert.equal(await page.locator('#prompt-text').inputValue(), text);
  assert.deepEqual(daemon.prompts().slice(before), []);
  assert.equal((await daemon.session(sid)).status, 'waiting-input');
  // Chromium reports the refused request (409) on the console.
  assert.deepEqual(problems.filter((p) => !/409/.test(p)), []);
});
