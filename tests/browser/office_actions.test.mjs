// The office's terminal and Workspace actions in Chromium against the real
// daemon: the framed terminal and its unsent input, a pause refused for a
// session that stopped meanwhile, a new session and a rename through the
// Workspace's own dialogs framed in the office.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, portalPage, closeAll, watchDialogs } from './harness.mjs';
import { spawnIdle, startOffice } from './office_fixture.mjs';

let daemon;
let browser;
let page;
let dialogs;
let a;
let b;

before(async () => {
  ({ daemon, a, b } = await startOffice());
  // These tests are about the terminal and the Workspace actions, not the
  // room: without WebGL the page draws no 3-D scene, whose software
  // rendering at 30 frames a second starved the page on a loaded machine
  // until clicks and polls timed out.
  browser = await launchBrowser({ extra: ['--disable-webgl', '--disable-3d-apis'] });
  ({ page } = await portalPage(browser, daemon));
  dialogs = watchDialogs(page);
  await page.goto(`${daemon.base}/app/office`);
  await page.locator(`.roster-entry[data-sid="${a.id}"]`).waitFor({ timeout: 30000 });
});

after(() => closeAll(browser, daemon));

test('the terminal frame opens the chosen session; switching with unsent input asks first', async () => {
  await page.locator(`.roster-entry[data-sid="${a.id}"]`).click();
  const frameEl = page.locator(`#terminal-host iframe[data-sid="${a.id}"]`);
  await frameEl.waitFor({ timeout: 15000 });
  assert.match(await frameEl.getAttribute('src'), new RegExp(`conv=${a.id}&agent_state=start&project=.+&office_embed=1`));
  const frame = page.frameLocator(`#terminal-host iframe[data-sid="${a.id}"]`);
  await frame.locator('#terminal[data-attached="1"]').waitFor({ timeout: 30000 });
  assert.equal(await frame.locator('.topbar').isVisible(), false, 'the Workspace chrome is hidden');
  await frame.locator('#prompt-text').fill('chưa gửi');
  dialogs.length = 0;
  await page.locator(`.roster-entry[data-sid="${b.id}"]`).click();
  await eventually(() => dialogs.length === 1, 15000, 'the question');
  assert.equal(dialogs[0], 'Terminal đang có nội dung chưa gửi. Đóng hoặc chuyển session và bỏ nội dung này?');
  assert.equal(new URL(page.url()).searchParams.get('sid'), a.id, 'declining keeps the session');
  assert.equal(await page.locator(`#terminal-host iframe[data-sid="${a.id}"]`).count(), 1);
  await frame.locator('#prompt-text').fill('');
  // Enlarged, the terminal leaves the portal's rail in reach.
  await page.getByRole('button', { name: 'Phóng lớn terminal' }).click();
  await page.locator('.office-detail.expanded').waitFor();
  const railOnTop = await page.evaluate(() => {
    const link = document.querySelector('.tv-rail a[href="/app/usage"]');
    const r = link.getBoundingClientRect();
    return link.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  assert.equal(railOnTop, true, 'the rail is not covered by the enlarged terminal');
  await page.getByRole('button', { name: 'Thu gọn terminal' }).click();
});

test('a pause for a session that stopped meanwhile fails with the state-changed text', async (t) => {
  await page.locator(`.roster-entry[data-sid="${b.id}"]`).click();
  await page.locator(`#terminal-host iframe[data-sid="${b.id}"]`).waitFor({ timeout: 15000 });
  // The office keeps showing the session live while it stops; the later
  // tests see the office as it is even when this one fails.
  let frozen = null;
  await page.route('**/office/state*', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    if (!frozen) frozen = body.sessions;
    body.sessions = frozen;
    await route.fulfill({ response: res, json: body });
  });
  // Lifted once a poll it is answering has been answered: a poll in flight
  // while it goes would be let through and then answered a second time.
  t.after(() => page.unrouteAll({ behavior: 'wait' }));
  await eventually(() => frozen !== null, 30000, 'a frozen poll');
  const stopped = await daemon.call('DELETE', `/sessions/${b.id}`);
  assert.ok(stopped.status < 300, JSON.stringify(stopped.body));
  await eventually(async () => (await daemon.session(b.id))?.status === 'exited', 30000, 'session stopped');
  assert.equal(await page.locator('#detail-toggle').innerText(), 'Tạm dừng');
  await page.locator('#detail-toggle').click();
  await page.locator('#action-dialog:not([hidden])').waitFor({ timeout: 15000 });
  await eventually(async () => (await page.locator('#action-error').innerText()) === 'Trạng thái session đã thay đổi. Đọc lại văn phòng rồi thử lại.',
    30000, 'the state-changed text');
  assert.equal((await daemon.session(b.id)).status, 'exited', 'nothing acted');
  await page.locator('#action-close').click();
  assert.equal(await page.locator('#action-dialog').isHidden(), true);
});

test('a new session through the Workspace dialog; messages from elsewhere count for nothing', async () => {
  await page.locator('#add-agent').click();
  await page.locator('#action-dialog[data-action="create"]:not([hidden])').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#action-title').innerText(), 'Cuộc chat mới');
  const frame = page.frameLocator('#action-frame-host iframe');
  const form = frame.locator('dialog.tv-modal[open] form');
  await form.waitFor({ timeout: 30000 });
  await page.locator('#action-dialog[data-ready="1"]').waitFor({ timeout: 15000 });
  // The office page's own window is not the action frame. Messages to a
  // window are dispatched in order: once a probe posted after the cancel has
  // arrived, the page has handled the cancel.
  await page.evaluate(() => new Promise((resolve) => {
    const probe = (ev) => {
      if (ev.data !== 'probe after the cancel') return;
      window.removeEventListener('message', probe);
      resolve();
    };
    window.addEventListener('message', probe);
    window.postMessage({ type: 'tellvane:office-action', kind: 'cancel' }, location.origin);
    window.postMessage('probe after the cancel', location.origin);
  }));
  assert.equal(await page.locator('#action-dialog').isHidden(), false);
  assert.equal(await form.locator('select[name="project"]').inputValue(), 'demo');
  await form.locator('select[name="agent"]').selectOption('opencode');
  await form.locator('input[name="name"]').fill('Chi');
  await form.locator('button[type="submit"]').click();
  await page.locator('#action-dialog').waitFor({ state: 'hidden', timeout: 30000 });
  const made = await eventually(async () => (await daemon.call('GET', '/sessions')).body.find((x) => x.name === 'Chi'), 15000, 'the new session');
  await eventually(() => new URL(page.url()).searchParams.get('sid') === made.id, 15000, 'the new session chosen');
  await page.locator(`.roster-entry[data-sid="${made.id}"]`).waitFor({ timeout: 15000 });
});

test('the settings action renames through the Workspace dialog and keeps the selection', async () => {
  // A session of this test's own, chosen in the roster.
  const dung = await spawnIdle(daemon, 'Dũng');
  await page.locator(`.roster-entry[data-sid="${dung.id}"]`).click();
  await eventually(() => new URL(page.url()).searchParams.get('sid') === dung.id, 15000, 'the session chosen');
  await page.locator('#detail-settings').click();
  await page.locator('#action-dialog[data-action="settings"]:not([hidden])').waitFor({ timeout: 15000 });
  const form = page.frameLocator('#action-frame-host iframe').locator('dialog.tv-modal[open] form');
  await form.locator('input[name="name"]').fill('Dũng mới');
  await form.locator('button[type="submit"]').click();
  await page.locator('#action-dialog').waitFor({ state: 'hidden', timeout: 30000 });
  await eventually(async () => (await page.locator(`.roster-entry[data-sid="${dung.id}"] .roster-name`).innerText()) === 'Dũng mới', 30000, 'the new name');
  const stored = await daemon.session(dung.id);
  assert.equal(stored.name, 'Dũng mới');
  assert.equal(stored.prompt_prefix ?? '', dung.prompt_prefix ?? '', 'the rest of the settings kept');
  assert.equal(new URL(page.url()).searchParams.get('sid'), dung.id);
});
