// Several terminals on the main page: two sessions typed into at once, each
// answering in its own pane, swapped and closed; the layout comes back after
// a reload; at phone width the panes stack within the screen; a fifth pane
// takes the place of one the focus is not on.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage, unexpected } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
const sids = [];

const pane = (sid) => page.locator(`.pane[data-sid="${sid}"]`);
const paneText = (sid) => pane(sid).locator('.xterm-rows').innerText();
const paneOrder = () => page.locator('#panes .pane').evaluateAll((ps) => ps.map((p) => p.dataset.sid));
const attached = (sid) => pane(sid).locator('.pane-terminal[data-attached="1"]').waitFor({ timeout: 15000 });

before(async () => {
  daemon = await Daemon.start();
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  for (const name of ['trái', 'phải']) {
    const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    sids.push(r.body.id);
  }
  for (const sid of sids) await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, `${sid} idle`);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
});

after(() => closeAll(browser, daemon));

test('two sessions open side by side and each answers what was typed into its own pane', async () => {
  const [a, b] = sids;
  await page.evaluate(() => {
    window.heard = [];
    for (const kind of ['opened', 'closed']) window.addEventListener(`tellvane:session-${kind}`, (ev) => window.heard.push(`${kind} ${ev.detail.sid}`));
  });
  await page.locator(`.session-row[data-sid="${a}"]`).click();
  await page.locator(`li[data-sid="${b}"] .session-beside`).click();
  await attached(a);
  await attached(b);
  assert.deepEqual(await paneOrder(), [a, b]);
  // Side by side at this width: the second pane starts right of the first.
  const [ra, rb] = [await pane(a).boundingBox(), await pane(b).boundingBox()];
  assert.ok(rb.x >= ra.x + ra.width - 1 && Math.abs(rb.y - ra.y) < 2, JSON.stringify({ ra, rb }));
  // Each terminal is fitted to its own pane and told the session so.
  const cols = await pane(a).locator('.pane-terminal').getAttribute('data-cols');
  assert.ok(Number(cols) >= 40 && Number(cols) < 140, cols);

  // Typed into both before either answers.
  await pane(a).locator('.xterm').click();
  await page.keyboard.type('left words');
  await pane(b).locator('.xterm').click();
  await page.keyboard.type('right words');
  await page.keyboard.press('Enter');
  await pane(a).locator('.xterm').click();
  await page.keyboard.press('Enter');
  await eventually(async () => (await paneText(b)).includes('fake reply: right words'), 30000, 'the right pane\'s reply');
  await eventually(async () => (await paneText(a)).includes('fake reply: left words'), 30000, 'the left pane\'s reply');
  assert.ok(!(await paneText(a)).includes('right words'), 'the left pane shows the other session\'s reply');
  assert.ok(!(await paneText(b)).includes('left words'), 'the right pane shows the other session\'s reply');
  // The prompt bar speaks to the pane last clicked.
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), a);
  assert.equal(await pane(a).locator('#terminal').count(), 1);
  // Other scripts hear of each session taking the focus, and of none closed.
  const heard = await page.evaluate(() => window.heard);
  assert.deepEqual(heard.filter((h, i) => h !== heard[i - 1]), [`opened ${a}`, `opened ${b}`, `opened ${a}`, `opened ${b}`, `opened ${a}`]);
  assert.deepEqual(problems, []);
});

test('the layout survives a reload, swapping and closing included', async () => {
  const [a, b] = sids;
  await pane(a).locator('.pane-swap').click();
  assert.deepEqual(await paneOrder(), [b, a]);
  await page.reload();
  await attached(a);
  await attached(b);
  assert.deepEqual(await paneOrder(), [b, a]);
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), a, 'the focus comes back too');
  // The restored terminals show the sessions' screens again.
  await eventually(async () => (await paneText(b)).includes('fake reply: right words'), 15000, 'the replayed screen');

  await pane(b).locator('.pane-close').click();
  assert.deepEqual(await paneOrder(), [a]);
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), a);
  await page.reload();
  await attached(a);
  assert.deepEqual(await paneOrder(), [a]);
});

// The size a pane's agent reports after "::size", and the size the pane says
// it told the session, each as "COLSxROWS".
async function agentSize(sid) {
  const sizes = async () => [...(await paneText(sid)).matchAll(/terminal size (\d+x\d+)/g)].map((m) => m[1]);
  const seen = (await sizes()).length;
  await pane(sid).locator('.xterm').click();
  await page.keyboard.type('::size');
  await page.keyboard.press('Enter');
  await eventually(async () => (await sizes()).length > seen, 30000, `${sid}'s agent to print its size`);
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, `${sid} idle`);
  return (await sizes()).at(-1);
}
const toldSize = async (sid) => {
  const host = pane(sid).locator('.pane-terminal');
  return `${await host.getAttribute('data-cols')}x${await host.getAttribute('data-rows')}`;
};
const colsOf = (size) => Number(size.split('x')[0]);

test('each pane\'s agent is told its own pane\'s size, and the pane left alone grows back', async () => {
  const [a, b] = sids;
  assert.deepEqual(await paneOrder(), [a]);
  const alone = await toldSize(a);
  assert.equal(await agentSize(a), alone);

  await page.locator(`li[data-sid="${b}"] .session-beside`).click();
  await attached(b);
  await eventually(async () => colsOf(await toldSize(a)) < colsOf(alone), 15000, 'the first pane narrowed');
  for (const sid of [a, b]) {
    const told = await toldSize(sid);
    assert.ok(colsOf(told) < colsOf(alone), `${sid}: ${told} beside ${alone}`);
    assert.equal(await agentSize(sid), told, `${sid}'s agent`);
  }

  await pane(b).locator('.pane-close').click();
  await eventually(async () => (await toldSize(a)) === alone, 15000, 'the pane left alone back to its width');
  assert.equal(await agentSize(a), alone);
  assert.deepEqual(problems, []);
});

test('at phone width the panes stack and nothing is wider than the screen', async () => {
  const [a, b] = sids;
  const { page: phone } = await portalPage(browser, daemon, { width: 390, height: 844 });
  try {
    await phone.locator(`.session-row[data-sid="${a}"]`).click();
    await phone.locator(`li[data-sid="${b}"] .session-beside`).click();
    for (const sid of sids) await phone.locator(`.pane[data-sid="${sid}"] .pane-terminal[data-attached="1"]`).waitFor({ timeout: 15000 });
    const box = await phone.evaluate(([x, y]) => {
      const r = (sid) => document.querySelector(`.pane[data-sid="${sid}"]`).getBoundingClientRect();
      // Past the screen's edge, unless inside a box that scrolls sideways
      // within the screen (the top bar's links).
      const scrolled = (e) => {
        for (let p = e.parentElement; p; p = p.parentElement) {
          if (['auto', 'scroll', 'hidden'].includes(getComputedStyle(p).overflowX)) return p.getBoundingClientRect().right <= window.innerWidth + 1;
        }
        return false;
      };
      const wide = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1
        && getComputedStyle(e).position !== 'fixed' && !e.closest('dialog:not([open])') && !scrolled(e)).map((e) => `${e.tagName}.${e.className}`);
      return { a: r(x).toJSON(), b: r(y).toJSON(), scroll: document.documentElement.scrollWidth, inner: window.innerWidth, wide: wide.slice(0, 5) };
    }, sids);
    assert.ok(box.b.top >= box.a.bottom - 1, `stacked: ${JSON.stringify(box)}`);
    assert.ok(box.a.width <= 390 && box.b.width <= 390, JSON.stringify(box));
    assert.ok(box.scroll <= box.inner, JSON.stringify(box));
    assert.deepEqual(box.wide, []);
    // Each stacked terminal is fitted to the phone, not to the wide layout.
    for (const sid of sids) {
      const cols = Number(await phone.locator(`.pane[data-sid="${sid}"] .pane-terminal`).getAttribute('data-cols'));
      assert.ok(cols > 0 && cols < 60, `${sid}: ${cols} columns`);
    }
  } finally {
    await phone.context().close();
  }
});

test('a session removed elsewhere takes its pane along', async () => {
  const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name: 'tạm' });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  const c = r.body.id;
  await page.locator(`li[data-sid="${c}"] .session-beside`).click();
  await attached(c);
  const gone = await daemon.call('DELETE', `/sessions/${c}?purge=1`);
  assert.equal(gone.status, 204);
  await eventually(async () => (await pane(c).count()) === 0, 15000, 'the pane of the removed session closed');
  assert.deepEqual(await paneOrder(), [sids[0]]);
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), sids[0]);
  // What the page asked of the session before it learned of the removal (its
  // Zalo queue, polled each second) is answered 404, the daemon's due answer;
  // nothing else went wrong.
  const removed = new RegExp(`^404 for .*/sessions/${c}(/|\\?|$)`);
  assert.deepEqual(unexpected(problems, [removed]), []);
});

test('at most four panes: a fifth opened beside closes the first one the focus is not on', async () => {
  const [a, b] = sids;
  const more = [];
  for (const name of ['ba', 'bốn', 'năm']) {
    const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    more.push(r.body.id);
  }
  const [c, d, e] = more;
  for (const sid of more) await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, `${sid} idle`);
  assert.deepEqual(await paneOrder(), [a]);
  const beside = async (sid) => {
    await page.locator(`li[data-sid="${sid}"] .session-beside`).click();
    await attached(sid);
  };
  for (const sid of [b, c, d]) await beside(sid);
  assert.deepEqual(await paneOrder(), [a, b, c, d], 'four fit');
  await beside(e);
  assert.deepEqual(await paneOrder(), [b, c, d, e], 'the fifth took the place of the first, unfocused pane');
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), e);

  // With the focus on the first pane, the one after it makes way.
  await pane(b).locator('.xterm').click();
  assert.equal(await page.evaluate(() => window.TellVaneWorkspace.currentSid()), b);
  await beside(a);
  assert.deepEqual(await paneOrder(), [b, d, e, a]);
  // Closing a pane leaves its session running.
  for (const sid of [a, c]) assert.equal((await daemon.session(sid))?.status, 'idle', sid);
  assert.deepEqual(problems, []);
});
