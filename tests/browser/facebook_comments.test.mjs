// The extension's comment page read in Chromium against the stand-in site
// under the real host names: each depth's answer, the query built from the
// page's tokens before the page has sent one, then from the page's own last
// comment request once the hook has seen it, and a limited query.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchWithExtension, openExtensionTab, runExtensionAction } from './harness.mjs';
import { startFacebookSite } from './facebook_site.mjs';
import { OPERATIONS, PAGE_FORM_TOKEN, POST_PATH } from './facebook_comments_site.mjs';

const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';
const POST = `https://www.facebook.com${POST_PATH}`;
const FIXED = {
  __relay_internal__pv__CometUFICommentAutoTranslationTyperelayprovider: 'AUTO_TRANSLATE',
  __relay_internal__pv__CometUFICommentAvatarStickerAnimatedImagerelayprovider: false,
  __relay_internal__pv__CometUFICommentActionLinksRewriteEnabledrelayprovider: true,
  __relay_internal__pv__IsWorkUserrelayprovider: false,
};

let daemon;
let site;
let browser;
let ext;

const run = (action, args) => runExtensionAction(ext, action, args);

const node = (id, depth, parent, replies, more = {}) => ({
  id, depth, parent, author: `Người ${id}`, author_id: `u${id}`, author_url: `https://www.facebook.com/u${id}`,
  avatar: `https://cdn.example/${id}-0.jpg`, text: `Bình luận ${id}`, time: 1709236800, react: '1,2K', replies,
  fid: `fb-${id}`, tok: `tok-${id}`, ...more,
});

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

test('each depth of a post\'s comments, read with the page\'s own session', async () => {
  const tab = await openExtensionTab(browser.context, ext, POST);
  const root = await run('facebook_comments_page', {
    tab_id: tab.id, name: 'CommentListComponentsRootQuery', depth: 0,
    variables: { id: 'ZmVlZGJhY2s6MTIzNDU2Nzg5', focusCommentID: null, scale: 2 },
  });
  assert.deepEqual(root, {
    tab_id: tab.id,
    source: 'keb-fb-comments',
    status: 200,
    blocked: false,
    reason: '',
    page_info: { end_cursor: 'r1', has_next_page: true },
    total: 3,
    comments: [
      // The streamed repeat of c1 replaces the first; the preview reply is of another depth.
      node('c1', 0, null, 2, { text: 'Bình luận c1 (sửa)' }),
      node('c2', 0, null, 0, { react: 7, tok: null }),
    ],
  });
  // No request of the page's own yet: its tokens and the four fixed providers.
  let q = site.queries.at(-1);
  assert.equal(q.friendly, 'CommentListComponentsRootQuery');
  assert.equal(q.form.fb_api_req_friendly_name, 'CommentListComponentsRootQuery');
  assert.equal(q.form.doc_id, OPERATIONS.CommentListComponentsRootQuery);
  assert.equal(q.form.fb_dtsg, 'AB');
  assert.equal(q.form.jazoest, '2131');
  assert.equal(q.form.av, '1000');
  assert.deepEqual(q.variables, { ...FIXED, id: 'ZmVlZGJhY2s6MTIzNDU2Nzg5', focusCommentID: null, scale: 2 });

  // The page sends a comment query of its own; the hook keeps its body.
  const before = site.queries.length;
  await tab.page.evaluate(() => window.sendOwnCommentQuery());
  assert.ok(await eventually(() => site.queries.slice(before).some((x) => x.variables.id === 'own')));

  const replies = await run('facebook_comments_page', {
    tab_id: tab.id, name: 'Depth1CommentsListPaginationQuery', depth: 1,
    variables: { id: 'fb-c1', expansionToken: 'tok-c1', repliesAfterCursor: null },
  });
  assert.deepEqual(replies.comments, [node('c4', 1, 'c1', 1)]);
  assert.deepEqual(replies.page_info, { end_cursor: 'p1', has_next_page: true });
  assert.equal(replies.total, 2);
  q = site.queries.at(-1);
  assert.equal(q.friendly, 'Depth1CommentsListPaginationQuery');
  assert.equal(q.form.doc_id, OPERATIONS.Depth1CommentsListPaginationQuery);
  assert.equal(q.form.fb_dtsg, PAGE_FORM_TOKEN);
  assert.equal(q.form.lsd, 'page-lsd');
  assert.equal(q.form.__spin_r, '77');
  assert.deepEqual(q.variables, {
    __relay_internal__pv__SiteCommentFlagrelayprovider: 'on', id: 'fb-c1', expansionToken: 'tok-c1', repliesAfterCursor: null,
  });

  const next = await run('facebook_comments_page', {
    tab_id: tab.id, name: 'Depth1CommentsListPaginationQuery', depth: 1,
    variables: { id: 'fb-c1', expansionToken: 'tok-c1', repliesAfterCursor: 'p1' },
  });
  assert.deepEqual(next.comments.map((c) => c.id), ['c5']);
  assert.deepEqual(next.page_info, { end_cursor: null, has_next_page: false });

  const sub = await run('facebook_comments_page', {
    tab_id: tab.id, name: 'Depth2CommentsListPaginationQuery', depth: 2,
    variables: { id: 'fb-c4', expansionToken: 'tok-c4', subRepliesAfterCursor: null },
  });
  assert.deepEqual(sub, {
    tab_id: tab.id, source: 'keb-fb-comments', status: 200, blocked: false, reason: '',
    page_info: { end_cursor: null, has_next_page: false }, total: 1, comments: [node('c6', 2, 'c4', 3)],
  });

  const limited = await run('facebook_comments_page', {
    tab_id: tab.id, name: 'CommentsListComponentsPaginationQuery', depth: 0, variables: { id: 'limited' },
  });
  assert.deepEqual(limited, {
    tab_id: tab.id, source: 'keb-fb-comments', status: 500, blocked: true, reason: 'Rate limit exceeded',
    page_info: null, total: null, comments: [],
  });
  await tab.page.close();
});
