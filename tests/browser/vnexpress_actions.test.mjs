// The extension's VnExpress actions in Chromium against stand-in article and
// home pages on 127.0.0.1: the article with its byline, comments, replies
// and counter, the expansion controls of the comment box, and the list of
// commented articles.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchWithExtension, openExtensionTab, runExtensionAction } from './harness.mjs';
import { ARTICLE, HOME } from './vnexpress_pages.mjs';

const EXTENSION = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../src/browser/extension');

let server;
let base;
let browser;
let ext;

const run = (action, args) => runExtensionAction(ext, action, args);

const openTab = (url) => openExtensionTab(browser.context, ext, url);

before(async () => {
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url.startsWith('/home') ? HOME : ARTICLE);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchWithExtension(EXTENSION);
  const id = new URL(browser.worker.url()).host;
  ext = await browser.context.newPage();
  await ext.goto(`chrome-extension://${id}/manifest.json`);
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
});

test('an article with its byline, comments and replies, then its expansion', async () => {
  const tab = await openTab(`${base}/bai.html#box_comment_vne`);
  const got = await run('vnexpress_article', { tab_id: tab.id });
  assert.deepEqual(got, {
    tab_id: tab.id,
    source: 'keb-vne-binh-luan',
    url: `${base}/bai.html`,
    title: 'Tiêu đề',
    description: 'Mô tả',
    date: 'Thứ năm',
    author: 'Tác Giả',
    body: ['Đoạn một', 'Đoạn hai'],
    reported_comments: 1234,
    comments: [{
      name: 'An', text: 'Hay quá', time: '2h', likes: 12,
      replies: [{ name: 'Bình', text: 'Đồng ý', time: '1h', likes: 0, replies: [] }],
    }],
  });
  // The reply link and the "Xem thêm" button are clicked; the hidden link
  // and the like link are not.
  assert.deepEqual(await run('vnexpress_expand_comments', { tab_id: tab.id }),
    { tab_id: tab.id, source: 'keb-vne-binh-luan', clicked: 2 });
  assert.equal(await tab.page.evaluate(() => window.clicks), 2);
  assert.equal((await run('vnexpress_expand_comments', { tab_id: tab.id })).clicked, 0);
  assert.equal((await run('vnexpress_article', { tab_id: tab.id })).comments.length, 2);
});

test('the home page lists each commented article once, most commented first', async () => {
  const tab = await openTab(`${base}/home`);
  const got = await run('vnexpress_top', { tab_id: tab.id });
  assert.deepEqual(got, {
    tab_id: tab.id,
    source: 'keb-vne-binh-luan',
    articles: [
      { comments: 1020, url: `${base}/b.html`, title: 'Bài B' },
      { comments: 5, url: `${base}/a.html`, title: 'Bài A' },
      { comments: 0, url: `${base}/c.html`, title: 'Bài C' },
    ],
  });
});
