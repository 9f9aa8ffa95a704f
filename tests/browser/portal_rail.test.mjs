// The portal's rail on every feature page: opened on its own a page shows
// the rail with a link to every page and to the main page; framed by the
// portal (embed=1, in a frame of the portal's own origin, as the main page
// frames the office and the Inbox) it shows none, the portal around it
// navigating.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, launchBrowser, portalPage } from './harness.mjs';

let daemon;
let browser;
let page;
let pages;

// The rail's links, as paths, and whether the rail is on the screen.
const railOf = (p) => p.evaluate(() => {
  const rail = document.querySelector('.tv-rail');
  if (!rail) return null;
  const box = rail.getBoundingClientRect();
  return {
    links: [...rail.querySelectorAll('a')].map((a) => new URL(a.href).pathname),
    current: [...rail.querySelectorAll('a[aria-current="page"]')].map((a) => new URL(a.href).pathname),
    inSight: box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 && box.left < innerWidth,
  };
});

before(async () => {
  daemon = await Daemon.start();
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  browser = await launchBrowser();
  ({ page } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
  // The pages the rail lists, as the portal itself knows them.
  pages = await page.evaluate(async () => (await import('/assets/app-shell.js')).PORTAL_PAGES.map((p) => p.href));
  for (const href of ['/app/office', '/app/coordinator', '/app/handoffs', '/app/inbox', '/app/zalo', '/app/kb', '/app/browser-bridge',
    '/app/facebook-collector', '/app/media', '/app/usage']) assert.ok(pages.includes(href), `the portal lists ${href}: ${pages}`);
});

after(async () => {
  await closeAll(browser, daemon);
});

test('every feature page opened on its own shows the rail, linking the main page and every page', async () => {
  const missing = [];
  for (const href of pages) {
    const res = await page.goto(daemon.base + href);
    assert.equal(res.status(), 200, href);
    const rail = await railOf(page);
    if (!rail) {
      missing.push(`${href}: no rail`);
      continue;
    }
    const lacks = ['/', ...pages].filter((h) => !rail.links.includes(h));
    if (lacks.length) missing.push(`${href}: the rail lacks ${lacks.join(' ')}`);
    if (!rail.inSight) missing.push(`${href}: the rail is out of sight`);
    if (rail.current.join() !== href) missing.push(`${href}: the rail marks ${rail.current.join() || 'nothing'} as this page`);
  }
  assert.deepEqual(missing, []);
  // A link of the rail takes the operator there.
  await page.goto(`${daemon.base}/app/office`);
  await page.locator('.tv-rail a[href="/app/kb"]').click();
  await page.waitForURL((u) => u.pathname === '/app/kb', { timeout: 15000 });
  await page.locator('.tv-rail a[href="/"]').click();
  await page.waitForURL((u) => u.pathname === '/', { timeout: 15000 });
});

test('a feature page framed by the portal shows no rail', async () => {
  const railed = [];
  // Asked with embed=1, even on its own in the tab, the page is the
  // portal's frame content. Its scripts have all run once it has loaded.
  for (const href of pages) {
    await page.goto(`${daemon.base}${href}?embed=1`);
    if (await railOf(page)) railed.push(`${href}?embed=1`);
  }
  // In a frame of the main page, for every page the daemon lets be framed.
  await page.goto(`${daemon.base}/`);
  const framable = [];
  for (const href of pages) {
    const res = await page.request.get(`${daemon.base}${href}?embed=1`);
    if (!/frame-ancestors 'self'/u.test(res.headers()['content-security-policy'] || '')) continue;
    framable.push(href);
    const seen = await page.evaluate(async (src) => {
      const frame = document.createElement('iframe');
      frame.src = src;
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      document.body.append(frame);
      await loaded;
      const doc = frame.contentDocument;
      const out = { path: doc?.location.pathname, ready: doc?.readyState, rail: !!doc?.querySelector('.tv-rail') };
      frame.remove();
      return out;
    }, `${href}?embed=1`);
    assert.equal(seen.path, href, `${href} loads in the frame`);
    assert.equal(seen.ready, 'complete', href);
    if (seen.rail) railed.push(`${href} in a frame`);
  }
  // The main page frames these two; the others may be framed too.
  for (const href of ['/app/office', '/app/inbox']) assert.ok(framable.includes(href), `${href} can be framed: ${framable}`);
  assert.deepEqual(railed, []);
});
