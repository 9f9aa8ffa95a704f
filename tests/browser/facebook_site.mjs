// A stand-in of the Facebook web site for the extension's group reads: an
// HTTPS server on 127.0.0.1 with a certificate made for the run, which
// Chromium reaches under the site's real host names through its host
// resolver rules. Its group pages carry the site's module loader (form token,
// user id, LSD token, the queries' operation and provided-variable modules),
// the group id in the markup and rendered article cards; /api/graphql/
// answers lines of JSON by cursor (group 6666's feed is rate limited); and
// there are a checkpoint page and a page asking for a captcha.
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { selfSignedCertificate } from './harness.mjs';
import { POST_PATH, commentsPostPage, commentsReply } from './facebook_comments_site.mjs';

export const FORM_TOKEN = 'AB';  // jazoest: "2" and 65 + 66
export const USER_ID = '1000';

const LOADER = `<script>
(() => {
  const modules = {
    DTSGInitialData: { token: '${FORM_TOKEN}' },
    CurrentUserInitialData: { USER_ID: '${USER_ID}' },
    LSD: { token: 'lsd-token' },
    GroupsCometFeedRegularStoriesPaginationQuery_facebookRelayOperation: '9001',
    'GroupsCometFeedRegularStoriesPaginationQuery$Parameters': {
      params: { providedVariables: { __relay_internal__pv__FeedFlag: 'FeedFlagProvider' } },
    },
    FeedFlagProvider: { get: () => true },
    SearchCometResultsInitialResultsQuery_facebookRelayOperation: '9100',
  };
  window.require = (name) => {
    if (!Object.prototype.hasOwnProperty.call(modules, name)) throw new Error('Requiring unknown module "' + name + '"');
    return modules[name];
  };
})();
</script>`;

const CARDS = `
<div role="article"><a href="/profile.php?id=5">Chi</a>
  <a href="https://www.facebook.com/groups/4242/posts/333/">2 giờ</a><p>Nội dung ba</p></div>
<div role="article"><a href="https://www.facebook.com/groups/4242/posts/333/?comment_id=9">Trả lời</a> một bình luận</div>
<div role="article"><strong>Dũng</strong><a href="/groups/4242/permalink/444/">Hôm qua</a><p>Nội dung bốn</p></div>
<div role="article"><a href="/profile.php?id=5">Chi</a><a href="/groups/4242/posts/333/">2 giờ</a></div>
<div role="article" style="display:none"><a href="/groups/4242/posts/555/">ẩn</a></div>`;

const groupPage = (id, { markup = true, cards = CARDS, text = '' } = {}) => `<!doctype html><html><head>
<meta charset="utf-8"><title>Nhóm ${id}</title>${LOADER}</head><body>
${markup ? `<script type="application/json">{"props":{"groupID":"${id}"}}</script>` : ''}
<h1>Nhóm ${id}</h1><p>${text}</p>${cards}</body></html>`;

function story(id, name, text, time) {
  return {
    post_id: id,
    comet_sections: {
      content: { story: { actors: [{ name }], message: { text } } },
      context_layout: { story: { comet_sections: { metadata: [{ story: { creation_time: time } }] } } },
    },
  };
}

// The feed's pages by cursor: each is the reply's lines.
function feedReply(cursor) {
  if (cursor === 'boom') return { status: 500, lines: [JSON.stringify({ errors: [{ message: 'Rate limit exceeded, slow down' }] })] };
  if (!cursor) {
    return {
      status: 200,
      lines: [
        JSON.stringify({ data: { node: { group_feed: { edges: [
          { node: story('111', 'An', ' Xin chào, "nhóm" ', 1709236800) },
          { node: story('abc', 'Lạ', 'không phải bài', 1709236800) },
          { node: story('222', 'Bình', '<b>&</b>', 1709150400) },
        ] } } } }),
        '',
        JSON.stringify({ label: 'feed$stream', data: { page_info: { end_cursor: 'c1', has_next_page: true } } }),
      ],
    };
  }
  return {
    status: 200,
    lines: [
      JSON.stringify({ data: { node: { group_feed: { edges: [{ node: story('333', 'Chi', 'cuối', 1709064000) }],
        page_info: { end_cursor: 'c2', has_next_page: false } } } } }),
    ],
  };
}

// `routes` (optional) answers what the group pages do not: it returns true
// when it has taken the request.
export async function startFacebookSite({ routes } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-fbsite-'));
  const queries = [];
  const server = https.createServer(selfSignedCertificate(dir, ['www.facebook.com', 'facebook.com']), (req, res) => {
    const url = new URL(req.url, 'https://www.facebook.com');
    const html = (body) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body);
    };
    if (url.pathname === '/api/graphql/' && req.method === 'POST') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const form = Object.fromEntries(new URLSearchParams(body));
        const variables = JSON.parse(form.variables || '{}');
        queries.push({ form, variables, friendly: req.headers['x-fb-friendly-name'], cookie: req.headers.cookie || '' });
        const reply = commentsReply(form, variables) || (form.fb_api_req_friendly_name.startsWith('Search')
          ? { status: 200, lines: [JSON.stringify({ data: { serpResponse: { results: { edges: [
            { node: story('901', 'Gia', `tìm ${variables.args.text}`, 1704067200) }],
            page_info: { end_cursor: null, has_next_page: false } } } } })] }
          : feedReply(variables.id === '6666' ? 'boom' : variables.cursor));
        res.writeHead(reply.status, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(reply.lines.join('\n'));
      });
      return;
    }
    if (url.pathname === POST_PATH) return html(commentsPostPage());
    if (url.pathname.startsWith('/checkpoint/')) return html('<!doctype html><title>checkpoint</title><p>Xác minh</p>');
    if (url.pathname === '/groups/5555/') return html(groupPage('5555', { text: 'Please solve the CAPTCHA to go on' }));
    if (url.pathname === '/groups/nomarkup/') return html(groupPage('x', { markup: false }));
    if (url.pathname === '/groups/7777/') return html(groupPage('7777', { markup: false }));
    const group = /^\/groups\/(\d+)\/$/.exec(url.pathname);
    if (group) return html(groupPage(group[1]));
    if (url.pathname === '/zuck') return html('<!doctype html><title>Hồ sơ</title><div role="article"><a href="/groups/4242/posts/1/">x</a></div>');
    if (routes && routes(req, res, url)) return undefined;
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    port,
    queries,
    // The switches that send the site's host names here and nothing else anywhere.
    chromiumArgs: [
      `--host-resolver-rules=MAP www.facebook.com 127.0.0.1:${port}, MAP facebook.com 127.0.0.1:${port}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
      '--ignore-certificate-errors',
    ],
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(() => {
        fs.rmSync(dir, { recursive: true, force: true });
        r();
      });
    }),
  };
}
