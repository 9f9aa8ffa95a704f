// What the memory page tests share: a daemon with one project and a page
// of its own at desktop width, opening the memory page on a view, and the
// problems a page met beyond the refusals a test asked for.
import assert from 'node:assert/strict';
import { Daemon, launchBrowser, portalPage, unexpected } from './harness.mjs';

export { unexpected };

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
