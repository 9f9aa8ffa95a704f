// The Facebook group reads of the extension and the collector's page in
// Chromium, against the stand-in site under the real host names: the feed
// and search queries as the site's own page sends them, the rendered-feed
// snapshot and its blocked pages, then a job started from the page on the
// paired browser that completes and downloads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchWithExtension, openExtensionTab, runExtensionAction, watchPage } from './harness.mjs';
import { FORM_TOKEN, USER_ID, startFacebookSite } from './facebook_site.mjs';

const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';
const GROUP = 'https://www.facebook.com/groups/4242/';

let daemon;
let site;
let browser;
let ext;

const run = (action, args) => runExtensionAction(ext, action, args);

const openTab = (url) => openExtensionTab(browser.context, ext, url);

before(async () => {
  site = await startFacebookSite();
  daemon = await Daemon.start();
  const state = (await daemon.call('GET', '/browser-bridge')).body;
  browser = await launchWithExtension(state.directory, [`--allowlisted-extension-id=${SHIPPED_ID}`, ...site.chromiumArgs]);
  ext = await browser.context.newPage();
  await ext.goto(`chrome-extension://${SHIPPED_ID}/manifest.json`);
});

after(async () => {
  await browser?.close();
  await site?.close();
  if (daemon) {
    if (process.exitCode) console.error(daemon.output());
    await daemon.stop();
  }
});

test('the feed query is the site\'s own, read page by page', async () => {
  const tab = await openTab(GROUP);
  const first = await run('facebook_group_page', { tab_id: tab.id });
  assert.deepEqual(first, {
    tab_id: tab.id,
    source: 'keb-fb-group-posts',
    status: 200,
    group_url: GROUP,
    blocked: false,
    reason: '',
    next: 'c1',
    has_next: true,
    posts: [
      { dedupe_key: 'facebook:4242:111', author: 'An', displayed_at: '1709236800', text: 'Xin chào, "nhóm"',
        permalink: 'https://www.facebook.com/groups/4242/posts/111/' },
      { dedupe_key: 'facebook:4242:222', author: 'Bình', displayed_at: '1709150400', text: '<b>&</b>',
        permalink: 'https://www.facebook.com/groups/4242/posts/222/' },
    ],
  });
  const q = site.queries.at(-1);
  assert.equal(q.friendly, 'GroupsCometFeedRegularStoriesPaginationQuery');
  assert.equal(q.form.fb_api_req_friendly_name, 'GroupsCometFeedRegularStoriesPaginationQuery');
  assert.equal(q.form.doc_id, '9001');
  assert.equal(q.form.fb_dtsg, FORM_TOKEN);
  assert.equal(q.form.jazoest, '2131');
  assert.equal(q.form.av, USER_ID);
  assert.equal(q.form.__user, USER_ID);
  assert.equal(q.form.lsd, 'lsd-token');
  assert.equal(q.form.__comet_req, '15');
  assert.equal(q.variables.id, '4242');
  assert.equal(q.variables.count, 3);
  assert.equal(q.variables.cursor, null);
  assert.equal(q.variables.sortingSetting, 'CHRONOLOGICAL');
  assert.equal(q.variables.__relay_internal__pv__FeedFlag, true);

  const second = await run('facebook_group_page', { tab_id: tab.id, cursor: ' c1 ' });
  assert.equal(site.queries.at(-1).variables.cursor, 'c1');
  assert.equal(second.next, 'c2');
  assert.equal(second.has_next, false);
  assert.deepEqual(second.posts.map((p) => p.dedupe_key), ['facebook:4242:333']);

  const limited = await run('facebook_group_page', { tab_id: tab.id, cursor: 'boom' });
  assert.equal(limited.status, 500);
  assert.equal(limited.blocked, true);
  assert.equal(limited.reason, 'Rate limit exceeded, slow down');
  assert.deepEqual(limited.posts, []);

  const bare = await openTab('https://www.facebook.com/groups/nomarkup/');
  const unknown = await run('facebook_group_page', { tab_id: bare.id });
  assert.equal(unknown.status, 0);
  assert.equal(unknown.blocked, true);
  assert.equal(unknown.reason, 'groupID unavailable');
  await tab.page.close();
  await bare.page.close();
});

test('the search query takes the group from the path and the month as its filter', async () => {
  const tab = await openTab('https://www.facebook.com/groups/7777/');
  const got = await run('facebook_group_search_page', { tab_id: tab.id, text: 'bán', from: '2024-01-01', to: '2024-01-31' });
  assert.equal(got.source, 'keb-fb-group-posts-search');
  assert.equal(got.blocked, false);
  assert.equal(got.has_next, false);
  assert.deepEqual(got.posts.map((p) => [p.dedupe_key, p.text]), [['facebook:7777:901', 'tìm bán']]);
  let q = site.queries.at(-1);
  assert.equal(q.friendly, 'SearchCometResultsInitialResultsQuery');
  assert.equal(q.form.doc_id, '9100');
  assert.equal(q.variables.count, 5);
  assert.equal(q.variables.renderLocation, 'group_serp');
  assert.equal(q.variables.args.text, 'bán');
  assert.equal(q.variables.args.experience.fbid, '7777');
  const filter = JSON.parse(q.variables.args.filters[0]);
  assert.equal(filter.name, 'creation_time');
  assert.deepEqual(JSON.parse(filter.args), {
    start_year: '2024', start_month: '2024-01', end_year: '2024', end_month: '2024-01',
    start_day: '2024-01-01', end_day: '2024-01-31',
  });
  // The feed's provided variables stand in for a search query without its own.
  assert.equal(q.variables.__relay_internal__pv__FeedFlag, true);

  await run('facebook_group_search_page', { tab_id: tab.id, text: 'bán', from: '2024-01-01', to: '2024-01-31', cursor: 'x' });
  q = site.queries.at(-1);
  assert.equal(q.friendly, 'SearchCometResultsPaginatedResultsQuery');
  assert.equal(q.form.doc_id, '28201925549509692');
  assert.equal(q.variables.feedLocation, 'SEARCH');
  assert.equal(q.variables.cursor, 'x');
  await tab.page.close();
});

test('the rendered feed snapshot and the pages that stop it', async () => {
  const tab = await openTab(GROUP);
  const snap = await run('facebook_feed_snapshot', { tab_id: tab.id });
  await tab.page.close();
  // The comment card, the repeated post and the hidden card are left out.
  assert.deepEqual({ ...snap, posts: snap.posts.map(({ text, ...rest }) => rest) }, {
    tab_id: tab.id,
    group_url: GROUP,
    blocked: false,
    reason: '',
    posts: [
      { dedupe_key: 'url:https://www.facebook.com/groups/4242/posts/333/', author: 'Chi', displayed_at: '2 giờ',
        permalink: 'https://www.facebook.com/groups/4242/posts/333/' },
      { dedupe_key: 'url:https://www.facebook.com/groups/4242/permalink/444/', author: 'Dũng', displayed_at: 'Hôm qua',
        permalink: 'https://www.facebook.com/groups/4242/permalink/444/' },
    ],
  });
  assert.match(snap.posts[0].text, /^Chi\s+2 giờ\s+Nội dung ba$/u);
  assert.match(snap.posts[1].text, /^Dũng\s*Hôm qua\s+Nội dung bốn$/u);
  const cases = [
    ['https://www.facebook.com/groups/5555/', 'Facebook requires attention: captcha'],
    ['https://www.facebook.com/checkpoint/828281030927956/', 'Facebook checkpoint'],
    ['https://www.facebook.com/zuck', 'Selected tab is no longer a Facebook group'],
  ];
  for (const [url, reason] of cases) {
    const t = await openTab(url);
    const got = await run('facebook_feed_snapshot', { tab_id: t.id });
    assert.equal(got.blocked, true, url);
    assert.equal(got.reason, reason, url);
    assert.deepEqual(got.posts, [], url);
    await t.page.close();
  }
});

test('a job started from the page completes and downloads', async () => {
  await browser.worker.evaluate((endpoint) => chrome.storage.local.set({ endpoint }), daemon.base);
  assert.equal((await daemon.call('POST', '/browser-bridge/enroll')).status, 200);
  await eventually(async () => (await daemon.call('GET', '/browser-bridge')).body.connected, 60000, 'the extension to pair');
  const group = await openTab(GROUP);

  const page = await browser.context.newPage();
  const problems = watchPage(page);
  const minted = await daemon.call('POST', '/portal/key');
  await page.goto(minted.body.url);
  await page.goto(`${daemon.base}/app/facebook-collector`);
  assert.equal(await page.title(), 'Facebook Collector · TellVane');
  await page.locator('#fc-bridge', { hasText: 'Browser Bridge đã kết nối' }).waitFor();
  const option = page.locator('#fc-tab option');
  await eventually(async () => (await option.count()) === 1 && (await option.first().textContent()) === `Nhóm 4242 · ${GROUP}`);
  assert.equal(await page.locator('#fc-summary').textContent(), 'Chưa có lượt nào.');

  // A search without a month is stopped on the page.
  await page.locator('#fc-search').check();
  await page.locator('#fc-start').click();
  assert.equal(await page.locator('#fc-error').textContent(), 'Chọn tháng cũ nhất trước khi tìm lịch sử.');
  await page.locator('#fc-search').uncheck();

  await page.locator('#fc-start').click();
  const card = page.locator('.fc-job');
  await card.locator('.fc-state', { hasText: 'completed' }).waitFor({ timeout: 60000 });
  assert.equal(await card.locator('strong').textContent(), '3/10 bài · CSV');
  assert.equal(await card.locator('.fc-progress').textContent(), 'Feed đã hết');
  assert.equal(await card.locator('.fc-reason').textContent(), 'feed_exhausted_before_limit');
  assert.equal(await page.locator('#fc-summary').textContent(), '1 lượt đã lưu cục bộ.');
  assert.equal(await card.locator('button').count(), 0, 'a completed job has no actions');
  const id = await card.getAttribute('data-id');

  const [download] = await Promise.all([page.waitForEvent('download'), card.locator('.fc-download').click()]);
  assert.equal(download.suggestedFilename(), `facebook-collector-${id}.csv`);
  const body = fs.readFileSync(await download.path(), 'utf8');
  const lines = body.split('\n');
  assert.equal(lines[0], 'job_id,dedupe_key,author,displayed_at,text,permalink,collected_at');
  assert.ok(body.includes(`${id},facebook:4242:111,An,1709236800,"Xin chào, ""nhóm""",${GROUP}posts/111/,`), body);
  assert.ok(body.includes('facebook:4242:333,Chi'), body);
  assert.equal(lines.length, 5, body);
  assert.deepEqual(problems, []);
  await group.page.close();
});

test('a job that needs attention shows why and is stopped from the page', async () => {
  const group = await openTab('https://www.facebook.com/groups/6666/');
  const page = await browser.context.newPage();
  const problems = watchPage(page);
  await page.goto(`${daemon.base}/app/facebook-collector`);
  const option = page.locator('#fc-tab option');
  await eventually(async () => (await option.count()) === 1 && (await option.first().textContent()).startsWith('Nhóm 6666 · '));
  await page.locator('#fc-format').selectOption('json');
  await page.locator('#fc-start').click();
  const card = page.locator('.fc-job').first();
  await card.locator('.fc-state', { hasText: 'needs_attention' }).waitFor({ timeout: 60000 });
  assert.equal(await card.locator('.fc-state').getAttribute('data-tone'), 'amber');
  assert.equal(await card.locator('strong').textContent(), '0/10 bài · JSON');
  assert.equal(await card.locator('.fc-reason').textContent(), 'Rate limit exceeded, slow down');
  assert.equal(await card.locator('.fc-progress').textContent(), 'Đang đọc feed từ đầu');
  assert.deepEqual(await card.locator('button').allTextContents(), ['Tiếp tục', 'Dừng']);
  assert.equal(await card.locator('.fc-download').count(), 0);

  await card.locator('button', { hasText: 'Dừng' }).click();
  await card.locator('.fc-state', { hasText: 'cancelled' }).waitFor();
  assert.equal(await card.locator('.fc-reason').textContent(), 'Cancelled by operator');
  assert.equal(await card.locator('button').count(), 0);
  assert.equal(await page.locator('#fc-summary').textContent(), '2 lượt đã lưu cục bộ.');
  assert.deepEqual(problems, []);
  await group.page.close();
});
