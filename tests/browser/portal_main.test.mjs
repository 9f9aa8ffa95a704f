// The portal's main page in Chromium against the real daemon: the key login,
// a clean load, spawning, the live terminal (output, typing, resizing), the
// page at phone width, the prompt bar and stopping; and every portal page the
// README names: served, its hidden parts hidden, no wider than a phone with
// data in it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, handoffLedger, handoffTask, insertRow, launchBrowser, operationRow, portalPage, sessionRow, storeTime,
  watchPage, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let sid;

const terminalText = () => page.locator('#terminal .xterm-rows').innerText();
const waitTerminal = (text, what) =>
  eventually(async () => (await terminalText()).includes(text), 30000, what || `"${text}" in the terminal`);
const waitStatus = (status) =>
  eventually(async () => (await daemon.session(sid))?.status === status, 30000, `session ${sid} ${status}`);

// A name with no place to break, as customers and agents write them: what
// pushes a narrow page wide when a box cannot shrink below its text.
const LONG = 'Khách-hỏi-giá-sỉ-combo-gia-đình-cuối-tuần-giao-nội-thành-trong-ngày-https://zalo.example/thread/0123456789abcdef';

// What the portal's pages show in use: two ended sessions (one with a Claude
// Code transcript), a file and a knowledge page in the project, operations,
// hand-offs, and a Zalo group routed to a session with its messages.
async function seedPages() {
  const conv = '5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6';
  fs.mkdirSync(path.join(daemon.work, 'guides'), { recursive: true });
  fs.writeFileSync(path.join(daemon.work, 'guides', 'giao-hang.md'),
    `---\nname: Giao hàng\nshort: ${LONG}\nstatus: active\n---\nĐơn nội thành giao trong ngày. ${LONG}\n`);
  fs.writeFileSync(path.join(daemon.work, `${LONG.slice(0, 60)}.txt`), 'x');
  daemon.writeClaudeTranscript(daemon.work, conv, `${JSON.stringify({ type: 'user', message: { role: 'user', content: LONG } })}\n${
    JSON.stringify({ type: 'assistant', message: { id: 'msg_1', content: 'ok', usage: { input_tokens: 1200, output_tokens: 300 } } })}\n`);
  const at = (msAgo) => storeTime(Date.now() - msAgo);
  const operation = (id, o) => operationRow({ id, source_kind: id.split(':')[0], source_id: id.split(':')[1], project: 'demo', ...o });
  daemon.seed([
    sessionRow({ id: '1001', project: 'demo', agent: 'claude-code', cwd: daemon.work, conv, name: LONG, at: Date.now() - 60000 }),
    sessionRow({ id: '1002', project: 'demo', agent: 'codex', cwd: daemon.work, name: 'Kho', at: Date.now() - 120000 }),
    operation('zalo_batch:b1', { sid: '1001', agent: 'claude-code', title: LONG, input: LONG, state: 'completed', outcome: 'sent',
      created_at: at(60000), started_at: at(59000), settled_at: at(50000) }),
    insertRow('operation_event', { operation_id: 'zalo_batch:b1', kind: 'reply_sent', detail: LONG, created_at: at(55000) }),
    operation('zalo_batch:b2', { sid: '1002', title: 'Lô hai', input: LONG, state: 'failed', last_error: LONG,
      created_at: at(30000), started_at: at(29000), settled_at: at(28000) }),
    // Running for an hour, and a hand-off still for 20 minutes: both alerts.
    operation('schedule_run:r1', { title: 'Lịch: báo cáo sáng', state: 'running', created_at: at(3600000), started_at: at(3600000) }),
    handoffLedger([handoffTask({ id: 'H-1', project: 'demo', title: LONG, request: LONG, versions: ['v1'], accepted: 'v1',
      created: Date.now() - 3600000, updated: Date.now() - 1200000 }), handoffTask({ id: 'H-2', project: 'demo', title: 'Báo giá' })]),
    insertRow('settings', { key: 'zalo.zca.accounts.v1', updated_at: at(0), value: JSON.stringify({ version: 1, accounts: [
      { id: 'default', label: 'A', last_account_id: '100', created_at: at(0), updated_at: at(0) }] }) }, { replace: true }),
    insertRow('zalo_contact_group', { account_id: '100', group_id: 'g1', name: LONG, avatar: '', member_avatars: '[]', member_count: 5,
      group_type: 0, updated_at: at(0) }),
    insertRow('zalo_inbox_message', { account_id: '100', thread_id: 'g1', msg_id: 'm1', from_uid: 'u1', is_group: 1, d_name: 'Lan',
      group_name: LONG, text: LONG, state: 'done', created_at: at(50000), updated_at: at(50000) }),
    ...['user', 'bot'].map((role, i) => insertRow('zalo_history', { account_id: '100', thread_id: 'g1', source_msg_id: i ? '' : 'm1', role,
      who: i ? '' : 'Lan', text: LONG, created_at: at(50000 - i * 10000) })),
    insertRow('zalo_batch', { id: 'b1', sid: '1001', slot_id: 'default', account_id: '100', thread_id: 'g1', msg_ids: 'm1', state: 'done',
      sent: 1, created_at: at(60000), done_at: at(59000) }),
  ]);
  const rules = await daemon.call('PUT', '/zalo/zca/accounts/default/rules',
    [{ id: 'r1', account_slot: 'default', groups: ['g1'], session: '1001', debounce_sec: 0, template: '' }]);
  assert.equal(rules.status, 200, JSON.stringify(rules.body));
}

before(async () => {
  daemon = await Daemon.start();
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  // Seeded before any session is spawned: a new session's id is drawn among
  // the ids not in use, so it never takes a seeded one.
  await seedPages();
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  problems = watchPage(page);
});

after(() => closeAll(browser, daemon));

test('the key link logs in, keeps the cookie and lands on the main page', async () => {
  const minted = await daemon.call('POST', '/portal/key');
  assert.equal(minted.status, 200);
  await page.goto(minted.body.url);
  assert.equal(page.url(), `${daemon.base}/`);
  const cookies = await page.context().cookies(daemon.base);
  const session = cookies.find((c) => c.name === 'tellvane_session');
  assert.ok(session, 'the session cookie is kept on plain http to 127.0.0.1');
  assert.equal(session.httpOnly, true);
  assert.equal(session.secure, true);
  await page.reload();
  assert.equal(await page.title(), 'tellvane');
});

test('the page loads its project list with no script error and no failed asset', async () => {
  await eventually(async () => (await page.locator('#spawn-project option').allInnerTexts()).includes('demo'),
    15000, 'the project list');
  await eventually(async () => (await page.locator('#session-groups [data-project="demo"]').count()) === 1,
    15000, 'the demo group');
  assert.deepEqual(problems, []);
});

test('a spawned session shows under its project and its terminal shows the agent', async () => {
  await page.selectOption('#spawn-project', 'demo');
  await page.selectOption('#spawn-agent', 'opencode');
  await page.fill('#spawn-name', 'from the browser');
  await page.click('#spawn-form button[type=submit]');
  const row = page.locator('#session-groups [data-project="demo"] .session-row', { hasText: 'from the browser' });
  await row.waitFor({ timeout: 15000 });
  sid = await row.getAttribute('data-sid');
  assert.match(sid, /^\d{4}$/);
  const stored = await daemon.session(sid);
  assert.equal(stored.agent, 'opencode');
  assert.equal(stored.project, 'demo');
  await waitStatus('idle');
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await waitTerminal('Ask anything', 'the agent\'s prompt line');
  assert.equal(await page.locator('#terminal .xterm').count(), 1);
});

test('a session opened after its start shows its whole screen, the first line included', async () => {
  // A fresh page attaches once the agent has printed its banner: only the
  // replay can show that line.
  await page.reload();
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await waitTerminal('Ask anything', 'the agent\'s prompt line');
  const text = await terminalText();
  assert.ok(text.includes('opencode (fake)'), `the banner line is missing:\n${text}`);
  assert.ok(text.indexOf('opencode (fake)') < text.indexOf('Ask anything'), text);
});

test('a line typed in the terminal reaches the agent and its answer appears', async () => {
  await page.locator('#terminal .xterm').click();
  await page.keyboard.type('hello from xterm');
  await page.keyboard.press('Enter');
  await waitTerminal('fake reply: hello from xterm');
  assert.ok(daemon.prompts().includes('hello from xterm'), JSON.stringify(daemon.prompts()));
  await waitStatus('idle');
});

// The size the agent's terminal reports after "::size", as "COLSxROWS".
async function agentSize() {
  const sizes = async () => [...(await terminalText()).matchAll(/terminal size (\d+x\d+)/g)].map((m) => m[1]);
  const seen = (await sizes()).length;
  await page.locator('#terminal .xterm').click();
  await page.keyboard.type('::size');
  await page.keyboard.press('Enter');
  await eventually(async () => (await sizes()).length > seen, 30000, 'the agent to print its size');
  await waitStatus('idle');
  return (await sizes()).at(-1);
}

test('a window resize changes the terminal size the agent sees', async () => {
  const host = page.locator('#terminal');
  const told = async () => `${await host.getAttribute('data-cols')}x${await host.getAttribute('data-rows')}`;
  const before = await told();
  assert.equal(await agentSize(), before);

  await page.setViewportSize({ width: 1000, height: 620 });
  await eventually(async () => (await told()) !== before, 15000, 'a new fitted size');
  const after = await told();
  const [cols, rows] = after.split('x').map(Number);
  assert.ok(cols >= 40 && rows >= 10, after);
  assert.equal(await agentSize(), after);
});

const PHONE = { width: 390, height: 844 };

// How wide the page runs, and the elements whose right edge passes the screen's.
const overflow = (p) => p.evaluate(() => ({
  scroll: document.documentElement.scrollWidth,
  inner: window.innerWidth,
  wide: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1
    && getComputedStyle(e).position !== 'fixed' && !e.closest('dialog:not([open])'))
    .slice(0, 5).map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`),
}));

test('at phone width the list, the fitted terminal and the prompt bar are each within reach', async () => {
  await page.setViewportSize(PHONE);
  const host = page.locator('#terminal');
  // The terminal is fitted to the screen, not grown past it.
  await eventually(async () => Number(await host.getAttribute('data-cols')) < 60, 15000, 'a phone-sized terminal');
  const box = await page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    const list = document.querySelector('.sidebar');
    return { terminal: r('#terminal').height, workspace: r('.workspace').height, prompt: r('#prompt-bar').bottom - r('.workspace').top,
      listScrolls: list.scrollHeight > list.clientHeight + 1, header: document.querySelector('.topbar').scrollWidth - window.innerWidth };
  });
  assert.ok(box.terminal <= PHONE.height && box.terminal >= 150, JSON.stringify(box));
  assert.ok(box.workspace <= PHONE.height + 1, JSON.stringify(box));
  assert.ok(box.prompt <= PHONE.height, `the prompt bar is a screen away from the terminal's top: ${JSON.stringify(box)}`);
  assert.equal(box.listScrolls, false, 'the session list is not a short scroll box');
  assert.ok(box.header <= 0, `the header overflows by ${box.header}px`);
  const o = await overflow(page);
  assert.ok(o.scroll <= o.inner, JSON.stringify(o));
  // Opening a session brings its screen into view.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.reload();
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
  await eventually(() => page.evaluate(() => {
    const r = document.querySelector('#prompt-bar').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  }), 15000, 'the prompt bar on screen after opening the session');
});

const README = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../README.md'), 'utf8');

// The addresses in the README's table of portal pages.
function readmePages() {
  const table = README.slice(README.indexOf('## Portal pages'));
  const rows = table.split('\n').filter((l) => l.startsWith('| ') && l.includes('`/'));
  return rows.flatMap((l) => [...l.matchAll(/`(\/[^`]*)`/g)].map((m) => m[1]));
}

test('every page the README names is served, hides what it hides and fits a phone', async () => {
  // The first steps a new user needs before anything runs.
  const first = README.slice(README.indexOf('## First steps'), README.indexOf('## Portal pages'));
  for (const needed of ['"Quản lý Agents"', '/agents/{id}/enable', '--dangerously-skip-permissions', 'root', 'tellvane portal',
    'tellvane app', 'tray', 'TELLVANE_UPDATE_URL', 'TELLVANE_UPDATE_KEY']) assert.ok(first.includes(needed), `First steps name ${needed}`);
  const pages = readmePages();
  for (const named of ['/', '/app/office', '/app/coordinator', '/app/handoffs', '/app/zalo', '/app/inbox', '/app/kb',
    '/app/browser-bridge', '/app/factory', '/app/media', '/app/memory']) assert.ok(pages.includes(named), `the README names ${named}`);
  // Every page keeps its hidden parts hidden and fits a phone with the seeded
  // data, and again where opening an item (a session, a task, a
  // conversation, a file) shows more: what to click, and what then shows.
  const conversation = ['.inbox-row[data-thread="g1"]', '#inbox-transcript .inbox-msg'];
  const opened = {
    '/app/office': ['.roster-entry[data-sid="1001"]', 'body.has-detail .office-detail h2'],
    '/app/handoffs': ['.ho-row', '.ho-roles'],
    '/app/zalo': conversation,
    '/app/inbox': conversation,
    '/app/files': [`.pf-row:has-text("${LONG.slice(0, 20)}")`, '#toolbar:not([hidden])'],
  };
  for (const url of Object.keys(opened)) assert.ok(pages.includes(url), `the README names ${url}`);
  const { page: p } = await portalPage(browser, daemon, PHONE);
  // Every page too wide is named at once.
  const wide = [];
  const fits = async (what) => {
    const o = await overflow(p);
    if (o.scroll > o.inner) wide.push(`${what} runs ${o.scroll}px wide at ${o.inner}px: ${o.wide.join(', ')}`);
  };
  try {
    for (const url of pages) {
      const res = await p.goto(daemon.base + url);
      assert.equal(res.status(), 200, url);
      await p.waitForLoadState('networkidle').catch(() => {});
      const shown = await p.evaluate(() => [...document.querySelectorAll('[hidden]')]
        .filter((e) => getComputedStyle(e).display !== 'none').map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`));
      assert.deepEqual(shown, [], `${url}: hidden elements shown`);
      await fits(url);
      if (opened[url]) {
        const [click, shows] = opened[url];
        await p.locator(click).first().click({ timeout: 15000 });
        await p.locator(shows).first().waitFor({ timeout: 15000 });
        await fits(`${url} with ${click} open`);
      }
    }
    assert.deepEqual(wide, []);
  } finally {
    await p.context().close();
  }
});

test('a prompt from the prompt bar is answered', async () => {
  await page.fill('#prompt-text', 'from the prompt bar');
  await page.click('#prompt-send');
  await eventually(async () => (await page.locator('#prompt-state').innerText()) === 'Xong (idle)', 30000,
    'the prompt to finish');
  await waitTerminal('fake reply: from the prompt bar');
  assert.ok(daemon.prompts().includes('from the prompt bar'));
});

test('stopping from the page ends the session', async () => {
  await page.click('#view-stop');
  const dialog = page.locator('dialog.tv-modal');
  await dialog.waitFor();
  await dialog.locator('button[data-value="ok"]').click();
  await waitStatus('exited');
  await eventually(async () => (await page.locator(`.session-row[data-sid="${sid}"]`).getAttribute('data-status'))
    === 'exited', 15000, 'the row to show the end');
  assert.equal(await page.locator('#view-stop').isDisabled(), true);
  assert.deepEqual(problems, []);
});
