// The operator tools' poll loop in Chromium, with the page's timers and
// visibility in the test's hands: one call at a time, nothing while the
// page is hidden, a call at once when it shows again, and an end when the
// step says so or the loop is stopped.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, launchBrowser, portalPage } from './harness.mjs';

let daemon;
let browser;
let page;

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
  ({ page } = await portalPage(browser, daemon));
  // A plain document of the portal's origin: no page script of its own polls
  // there, so every timer the test counts is the loop's.
  await page.goto(`${daemon.base}/assets/LICENSES/xterm.txt`);
  await page.evaluate(async () => {
    // Timers run only when the test fires them; visibility is the test's.
    const timers = new Map();
    let next = 1;
    window.setTimeout = (fn) => { timers.set(next, fn); return next++; };
    window.clearTimeout = (id) => { timers.delete(id); };
    window.__fire = async () => {
      const due = [...timers.values()];
      timers.clear();
      for (const fn of due) await fn();
    };
    window.__timers = () => timers.size;
    window.__visible = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.__visible });
    window.__show = (v) => {
      window.__visible = v;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    // Every pending promise settled: a message round-trip is a task of its own.
    window.__drain = () => new Promise((r) => {
      const c = new MessageChannel();
      c.port1.onmessage = () => r();
      c.port2.postMessage(0);
    });
    window.__poll = (await import('/assets/portal-poll.js')).pollWhileVisible;
  });
});

after(() => closeAll(browser, daemon));

test('the next call waits for the last to finish, and none runs while the page is hidden', async () => {
  const r = await page.evaluate(async () => {
    const seen = [];
    let release;
    window.__calls = 0;
    const stop = window.__poll(() => {
      window.__calls += 1;
      return new Promise((res) => { release = res; });
    }, 1000);
    seen.push(['first call at once', window.__calls, window.__timers()]);
    await window.__fire();
    seen.push(['nothing queued while a call runs', window.__calls, window.__timers()]);
    release(true);
    await window.__drain();
    seen.push(['the next call planned after it ended', window.__calls, window.__timers()]);
    window.__show('hidden');
    await window.__fire();
    seen.push(['a hidden page skips its turn', window.__calls, window.__timers()]);
    window.__show('visible');
    seen.push(['shown again: a call at once', window.__calls, window.__timers()]);
    release(true);
    await window.__drain();
    stop();
    await window.__fire();
    seen.push(['stopped: no more calls', window.__calls, window.__timers()]);
    return seen;
  });
  assert.deepEqual(r, [
    ['first call at once', 1, 0],
    ['nothing queued while a call runs', 1, 0],
    ['the next call planned after it ended', 1, 1],
    ['a hidden page skips its turn', 1, 0],
    ['shown again: a call at once', 2, 0],
    ['stopped: no more calls', 2, 0],
  ]);
});

test('a step that answers false ends the loop; a failing step keeps it going', async () => {
  const r = await page.evaluate(async () => {
    const answers = [Promise.reject(new Error('lost reply')), true, false];
    let calls = 0;
    window.__poll(() => answers[calls++], 1000);
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await window.__drain();
      seen.push([calls, window.__timers()]);
      await window.__fire();
    }
    return seen;
  });
  assert.deepEqual(r, [[1, 1], [2, 1], [3, 0]]);
});

test('a loop told to wait makes its first call one period from now, and a page hidden by then waits to be shown', async () => {
  const r = await page.evaluate(async () => {
    const seen = [];
    let calls = 0;
    const stop = window.__poll(() => { calls += 1; }, 1000, { now: false });
    seen.push(['no call at the start', calls, window.__timers()]);
    await window.__fire();
    await window.__drain();
    seen.push(['the first call when its period is up', calls, window.__timers()]);
    stop();
    const later = window.__poll(() => { calls += 1; }, 1000, { now: false });
    window.__show('hidden');
    await window.__fire();
    seen.push(['hidden when its period is up: no call', calls, window.__timers()]);
    window.__show('visible');
    await window.__drain();
    seen.push(['shown again: the call at once', calls, window.__timers()]);
    later();
    return seen;
  });
  assert.deepEqual(r, [
    ['no call at the start', 0, 1],
    ['the first call when its period is up', 1, 1],
    ['hidden when its period is up: no call', 1, 0],
    ['shown again: the call at once', 2, 1],
  ]);
});

test('a call asked for while one runs comes right after it, once, and never beside it', async () => {
  const r = await page.evaluate(async () => {
    const seen = [];
    let release;
    let calls = 0;
    let open = 0;
    let most = 0;
    const stop = window.__poll(() => {
      calls += 1;
      most = Math.max(most, ++open);
      return new Promise((res) => { release = () => { open -= 1; res(true); }; });
    }, 1000);
    stop.now();
    stop.now();
    seen.push(['asked twice while the first runs', calls, window.__timers()]);
    release();
    await window.__drain();
    seen.push(['the asked call right after, no period waited', calls, window.__timers()]);
    release();
    await window.__drain();
    seen.push(['then the period again', calls, window.__timers()]);
    stop();
    seen.push(['never two at once', most]);
    return seen;
  });
  assert.deepEqual(r, [
    ['asked twice while the first runs', 1, 0],
    ['the asked call right after, no period waited', 2, 0],
    ['then the period again', 2, 1],
    ['never two at once', 1],
  ]);
});
