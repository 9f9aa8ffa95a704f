// The web tools end to end: the real daemon, the extension it wrote loaded
// in Chromium and paired, and outside-agent calls through the skill hook.
// Stand-in Gemini, META.ai and VnExpress pages are served over HTTPS on
// 127.0.0.1 under the sites' own names (Chromium's resolver rules map them
// there and a throwaway certificate is accepted): a Gemini app page with its
// editor, send button, answers, "I prefer" choice and an answer stream it
// fetches by XMLHttpRequest, a META.ai page whose answer grows before it
// settles, and a VnExpress home page and article. The Lumora tool, which
// needs no browser, answers through the same hook.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, Daemon, eventually, insertRow, launchWithExtension, selfSignedCertificate, storeTime } from './harness.mjs';
import { ARTICLE, HOME } from './vnexpress_pages.mjs';

const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';

// One "wrb.fr" frame line carrying `text` where the answer's text sits.
const streamFrame = (text) => JSON.stringify([['wrb.fr', null, JSON.stringify([null, null, null, null, [['rc_1', [text]]]])]]);

// The Gemini app: the question goes out as an answer-stream request; its
// answer is rendered once the request completes. A question holding "chọn"
// first offers two drafts to choose from; one holding "dom" gets a stream
// without text at the answer's place.
const GEMINI_APP = `<!doctype html><html><head><meta charset="utf-8"><title>Gemini</title>
<style>body{font:16px sans-serif} .ql-editor{min-height:40px;border:1px solid #888;width:400px}</style></head><body>
<div id="chat"></div>
<div class="ql-editor" role="textbox" contenteditable="true"></div>
<button aria-label="Send message" onclick="sendQuestion()">Gửi</button>
<button aria-label="Download full size image" onclick="window.__downloaded = (window.__downloaded || 0) + 1">Tải ảnh</button>
<script>
window.__asked = [];
function answerBox(text, finished) {
  const m = document.createElement('model-response');
  m.innerHTML = '<div class="response-container"><p class="text"></p>' +
    (finished ? '<button aria-label="Good response" style="width:24px;height:24px"></button>' : '') + '</div>';
  m.querySelector('.text').textContent = text;
  document.getElementById('chat').appendChild(m);
  return m;
}
function sendQuestion() {
  const editor = document.querySelector('.ql-editor');
  const q = editor.innerText.trim();
  editor.textContent = '';
  window.__asked.push(q);
  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/_/BardChatUi/data/assistant.lamda.BardFrontendService/StreamGenerate?rt=c');
  xhr.onload = () => {
    const text = 'Trả lời trang cho: ' + q;
    if (!q.includes('chọn')) { answerBox(text, true); return; }
    const draft = answerBox('Bản nháp', false);
    const choice = document.createElement('button');
    choice.textContent = 'I prefer this response';
    choice.onclick = () => {
      window.__preferred = true;
      choice.remove();
      draft.remove();
      answerBox(text, true);
    };
    document.body.appendChild(choice);
  };
  xhr.send('f.req=' + encodeURIComponent(q));
}
</script></body></html>`;

// META.ai: a prompt box, a send control and an earlier answer; a prompt
// gets an answer that grows a step a second (with its images at the end)
// and then stays, each step well within the tool's two quiet readings; "lặp lại" gets the last answer once more, images and all.
const META_HOME = `<!doctype html><html><head><meta charset="utf-8"><title>Meta AI</title></head><body>
<div id="chat"><div class="answer"><markdown-content>Câu trả lời cũ</markdown-content></div></div>
<input type="search" aria-label="Search" disabled>
<textarea placeholder="Ask Meta AI anything..."></textarea>
<div role="button" aria-label="Send message" onclick="sendPrompt()">➤</div>
<script>
window.__prompts = [];
function sendPrompt() {
  const box = document.querySelector('textarea');
  const p = box.value;
  box.value = '';
  window.__prompts.push(p);
  const answer = document.createElement('div');
  answer.innerHTML = '<markdown-content></markdown-content>';
  document.getElementById('chat').appendChild(answer);
  const md = answer.querySelector('markdown-content');
  if (p.includes('lặp lại')) {
    const all = document.querySelectorAll('markdown-content');
    md.innerHTML = all[all.length - 2].innerHTML;
    return;
  }
  const steps = ['Meta', 'Meta trả lời', 'Meta trả lời: ' + p];
  let i = 0;
  const grow = () => {
    md.textContent = steps[i];
    if (i === steps.length - 1) {
      md.insertAdjacentHTML('beforeend', '<img src="https://www.meta.ai/img/a.png" width="4" height="4">' +
        '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw="><img src="/img/b.png"><img src="https://www.meta.ai/img/a.png">');
      return;
    }
    i += 1;
    setTimeout(grow, 1000);
  };
  grow();
}
</script></body></html>`;

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

let daemon;
let browser;
let site;
let sitePort;
let sid;
let cap;

async function startSites(dir) {
  const server = https.createServer(selfSignedCertificate(dir, ['gemini.google.com', 'www.meta.ai', 'vnexpress.net']), (req, res) => {
    const host = (req.headers.host || '').split(':')[0];
    const url = new URL(req.url, `https://${host}`);
    const html = (body) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body);
    };
    if (host === 'gemini.google.com' && url.pathname.startsWith('/app')) return html(GEMINI_APP);
    if (host === 'gemini.google.com' && url.pathname.endsWith('/StreamGenerate')) {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const q = new URLSearchParams(body).get('f.req') || '';
        const empty = JSON.stringify([['wrb.fr', null, JSON.stringify([null, null, null, null, []])]]);
        res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
        const frames = q.includes('dom') ? [empty, empty] : [streamFrame('Nháp luồng'), streamFrame(`  **Luồng** cho: ${q}\n`)];
        res.end(`)]}'\n\n120\n${frames[0]}\n90\n${frames[1]}\n25\n[["di",59],["af.httprm",59]]\n`);
      });
      return undefined;
    }
    if (host === 'www.meta.ai' && url.pathname === '/') return html(META_HOME);
    if (host === 'vnexpress.net') return html(url.pathname === '/' ? HOME : ARTICLE);
    if (host === 'www.meta.ai' && url.pathname.startsWith('/img/')) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(PNG);
    }
    res.writeHead(404);
    return res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// The session's hook capability, from the fake agent's start record.
function hookCapability(id) {
  const records = fs.readFileSync(daemon.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return records.filter((r) => r.env && r.env.TELLVANE_SESSION_ID === id).pop().env.TELLVANE_STOP_HOOK_TOKEN;
}

// One call through the skill hook: its status and its answer (decoded JSON,
// or the error text).
async function hook(tool, args) {
  const res = await fetch(`${daemon.base}/hooks/browser/tool/${sid}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${cap}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ tool, args }),
  });
  const text = await res.text();
  const body = JSON.parse(text);
  return { status: res.status, body: res.status === 200 ? body : body.error };
}

// The extension's view of the tabs.
const tabs = () => browser.worker.evaluate(async () => (await chrome.tabs.query({})).map((t) => ({ id: t.id, url: t.url, active: t.active })));
const pageAt = (prefix) => browser.context.pages().find((p) => p.url().startsWith(prefix));

before(async () => {
  daemon = await Daemon.start();
  site = await startSites(daemon.root);
  sitePort = site.port;
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status < 300, true, JSON.stringify(added.body));
  fs.writeFileSync(path.join(daemon.work, 'pic.png'), PNG);
  daemon.seed(['gemini.question.installed', 'meta.prompt.installed', 'vnexpress.comments.installed', 'video.lumora.installed'].map((key) =>
    insertRow('settings', { key, value: 'true', updated_at: storeTime() }, { replace: true })));
  const s = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode' });
  assert.ok(s.body && s.body.id, JSON.stringify(s.body));
  sid = s.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 60000, 'the session to be idle');
  cap = hookCapability(sid);

  const state = (await daemon.call('GET', '/browser-bridge')).body;
  browser = await launchWithExtension(state.directory, [`--allowlisted-extension-id=${SHIPPED_ID}`,
    `--host-resolver-rules=${['gemini.google.com', 'www.meta.ai', 'vnexpress.net'].map((h) => `MAP ${h} 127.0.0.1:${sitePort}`).join(', ')}`,
    '--ignore-certificate-errors']);
  await browser.worker.evaluate((endpoint) => chrome.storage.local.set({ endpoint }), daemon.base);
  assert.equal((await daemon.call('POST', '/browser-bridge/enroll')).status, 200);
  await eventually(async () => (await daemon.call('GET', '/browser-bridge')).body.connected, 60000, 'the extension to pair');
});

after(async () => {
  await closeAll(browser, daemon);
  await site?.close();
});

test('prepare_split gives a fresh link each time and only its token opens the wait page', async () => {
  const first = await hook('gemini_question', { action: 'prepare_split' });
  const second = await hook('gemini_question', { action: ' PREPARE_SPLIT ' });
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.equal(second.status, 200, JSON.stringify(second.body));
  assert.deepEqual(Object.keys(first.body), ['token', 'url', 'instruction']);
  assert.match(first.body.token, /^[0-9a-f]{32}$/u);
  assert.notEqual(first.body.token, second.body.token);
  for (const p of [first.body, second.body]) {
    assert.equal(p.url, `http://127.0.0.1:${daemon.port}/browser-automation/gemini/wait/${p.token}`);
    const res = await fetch(p.url);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(res.headers.get('cache-control'), 'no-store');
    const page = await res.text();
    assert.ok(page.includes('<title>Chờ Gemini…</title>') && page.includes('Chút nữa Gemini sẽ được mở ở đây'), page);
    assert.ok(!/<script|<a /iu.test(page), page);
  }
  for (const token of ['0'.repeat(32), '%20']) {
    const res = await fetch(`${daemon.base}/browser-automation/gemini/wait/${token}`);
    assert.equal(res.status, 404);
    assert.equal((await res.text()).trim(), '404 page not found');
  }
});

test('a split question waits for the opened link, then drives that tab alone', { timeout: 180000 }, async () => {
  const { body: grant } = await hook('gemini_question', { action: 'prepare_split' });
  const ask = (question) => hook('gemini_question', { action: 'ask', mode: 'split', split_token: ` ${grant.token} `, question });
  const early = await ask('Câu một');
  assert.equal(early.status, 400);
  assert.equal(early.body, 'LỖI khi chạy gemini_question: không thấy tab mở từ split_token; người dùng phải mở đúng link prepare_split trong split-screen');

  // The user opens the link in the split frame.
  const frame = await browser.context.newPage();
  await frame.goto(grant.url);
  await frame.bringToFront();
  const first = await ask('Câu một');
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.deepEqual(Object.keys(first.body), ['image_download_requested', 'source', 'tab_id', 'text']);
  assert.deepEqual(first.body, { image_download_requested: false, source: 'luồng-mạng', tab_id: first.body.tab_id, text: '**Luồng** cho: Câu một' });
  assert.equal(frame.url(), 'https://gemini.google.com/app');
  const tab = (await tabs()).find((t) => t.id === first.body.tab_id);
  assert.equal(tab.url, 'https://gemini.google.com/app');

  // The second question goes to the bound tab as it is: no new load.
  await frame.evaluate(() => { window.__stay = 'còn'; });
  const second = await ask('Câu hai dom');
  assert.equal(second.status, 200, JSON.stringify(second.body));
  assert.deepEqual(second.body, { image_download_requested: false, source: 'DOM', tab_id: first.body.tab_id, text: 'Trả lời trang cho: Câu hai dom' });
  assert.deepEqual(await frame.evaluate(() => [window.__stay, window.__asked]), ['còn', ['Câu một', 'Câu hai dom']]);
  await frame.close();
});

test('a takeover question types into Gemini, takes the preferred answer and gives the front back', { timeout: 180000 }, async () => {
  const earlier = await browser.context.newPage();
  await earlier.goto(`${daemon.base}/status`);
  await earlier.bringToFront();
  const before = (await tabs()).find((t) => t.active);
  assert.ok(before.url.startsWith(daemon.base), JSON.stringify(before));

  const r = await hook('gemini_question', { action: 'Ask', mode: ' Takeover ', question: 'Hãy chọn', download_image: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body, { image_download_requested: true, source: 'luồng-mạng', tab_id: r.body.tab_id, text: '**Luồng** cho: Hãy chọn' });
  const gemini = pageAt('https://gemini.google.com/');
  // Typed by real keys, sent by a real click, the draft choice clicked.
  assert.deepEqual(await gemini.evaluate(() => [window.__asked, window.__preferred, window.__downloaded]), [['Hãy chọn'], true, 1]);
  const after = await tabs();
  assert.equal(after.find((t) => t.active).id, before.id);

  // The Gemini tab now open is the one taken next time.
  const again = await hook('gemini_question', { action: 'ask', mode: 'takeover', question: 'Nữa' });
  assert.equal(again.status, 200, JSON.stringify(again.body));
  assert.equal(again.body.tab_id, r.body.tab_id);
  assert.equal(again.body.text, '**Luồng** cho: Nữa');
  assert.equal((await tabs()).find((t) => t.active).id, before.id);
  await earlier.close();
});

test('META.ai answers once its answer has stopped changing, with its https images', { timeout: 180000 }, async () => {
  const r = await hook('meta_ai', { prompt: 'Xin chào', timeout_seconds: 90 });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(Object.keys(r.body), ['images', 'source', 'tab_id', 'text']);
  assert.deepEqual(r.body, {
    images: ['https://www.meta.ai/img/a.png', 'https://www.meta.ai/img/b.png'],
    source: 'META.ai response',
    tab_id: r.body.tab_id,
    text: 'Meta trả lời: Xin chào',
  });
  const meta = browser.context.pages().filter((p) => p.url() === 'https://www.meta.ai/');
  assert.equal(meta.length, 1);
  assert.deepEqual(await meta[0].evaluate(() => window.__prompts), ['Xin chào']);
  assert.equal((await tabs()).find((t) => t.active).id, r.body.tab_id);
});

test('META.ai\'s earlier answer is never taken for the new one', { timeout: 180000 }, async () => {
  const started = Date.now();
  const r = await hook('meta_ai', { prompt: 'lặp lại', chat_moi: false, han_giay: 10 });
  assert.equal(r.status, 400);
  assert.equal(r.body, 'LỖI khi chạy meta_ai: META.ai chưa hoàn tất sau 10 giây');
  assert.ok(Date.now() - started >= 10000);
  // The open META.ai tab was used: it took the prompt.
  const meta = browser.context.pages().filter((p) => p.url() === 'https://www.meta.ai/');
  assert.equal(meta.length, 1);
  assert.deepEqual(await meta[0].evaluate(() => window.__prompts), ['Xin chào', 'lặp lại']);
  const refused = await hook('meta_ai', { prompt: 'x', chat_new: true, chat_moi: false });
  assert.equal(refused.body, 'LỖI khi chạy meta_ai: chat_new và chat_moi không được mâu thuẫn');
});

test('vnexpress_top lists the most-commented articles up to its limit and closes its tab', { timeout: 120000 }, async () => {
  const r = await hook('vnexpress_top', { limit: 2 });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body, {
    articles: [
      { comments: 1020, url: 'https://vnexpress.net/b.html', title: 'Bài B' },
      { comments: 5, url: 'https://vnexpress.net/a.html', title: 'Bài A' },
    ],
    url: 'https://vnexpress.net/',
  });
  for (const [args, want] of [
    [{ limit: 51 }, 'limit phải từ 1 đến 50'],
    [{ url: 'http://vnexpress.net/' }, 'vnexpress_top cần trang https://vnexpress.net/'],
  ]) {
    const refused = await hook('vnexpress_top', args);
    assert.equal(refused.status, 400);
    assert.equal(refused.body, `LỖI khi chạy vnexpress_top: ${want}`);
  }
  await eventually(async () => !(await tabs()).some((t) => t.url.startsWith('https://vnexpress.net/')), 30000, 'the tab to close');
});

test('vnexpress_article reads the article after expanding its comments', { timeout: 120000 }, async () => {
  const r = await hook('vnexpress_article', { url: 'https://vnexpress.net/bai.html' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.title, 'Tiêu đề');
  assert.equal(r.body.reported_comments, 1234);
  assert.deepEqual(r.body.comments.map((c) => c.text), ['Hay quá', 'Mới']);
  await eventually(async () => !(await tabs()).some((t) => t.url.startsWith('https://vnexpress.net/')), 30000, 'the tab to close');
});

test('lumora refuses paths outside the project and names the preparation the environment needs', async () => {
  const refused = await hook('lumora', { image_path: '../pic.png', output_path: 'fx.js' });
  assert.equal(refused.status, 400);
  assert.equal(refused.body, 'LỖI khi chạy lumora: image_path: đường dẫn vượt ngoài Project');
  const ext = await hook('lumora', { image_path: 'pic.png', output_path: 'fx.ts' });
  assert.equal(ext.body, 'LỖI khi chạy lumora: output_path phải kết thúc bằng .js');
  const script = path.join(daemon.home, 'lumora', 'scripts', 'prepare_env.py');
  const hint = await hook('lumora', { image_path: 'pic.png', output_path: 'fx/Out.JS' });
  assert.equal(hint.status, 400);
  assert.equal(hint.body, `LỖI khi chạy lumora: chưa cài môi trường Lumora. Người dùng cần chạy: python3 "${script}"`);
  assert.ok(fs.statSync(script).isFile());
});
