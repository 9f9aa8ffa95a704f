// What the memory page tests share: a daemon with one project and a page
// of its own at desktop width, opening the memory page on a view, and the
// problems a page met beyond the refusals a test asked for.
import assert from 'node:assert/strict';
import { Daemon, launchBrowser, portalPage } from './harness.mjs';

export async function startMemoryPage(project) {
  const daemon = await Daemon.start();
  assert.equal((await daemon.call('POST', '/projects', { name: project, path: daemon.work })).status, 201);
  const browser = await launchBrowser();
  const { page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 });
  return { daemon, browser, page, problems };
}

export async function openMemoryView(page, daemon, project, view) {
  await page.goto(`${daemon.base}/app/memory?project=${encodeURIComponent(project)}&view=${view}`);
  await page.locator('body[data-ready="1"]').waitFor();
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
