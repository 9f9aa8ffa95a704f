// The Messenger inbox and the owner's profile of the stand-in Facebook site,
// as routes for startFacebookSite. The inbox (/messages/ and
// /messages/t/<id>/) shows the chat links in a left bar and, in its `main`
// region, the open chat's accessibility rows ("Enter, Message sent <time>
// by <name>: <text>") and, once they are shown, a composer that sends on
// Enter; it polls the server so that a message that arrives shows up. The
// profile (/me) has the "What's on your mind?" button whose "Create post"
// dialog holds the text box, a picture input and the "Post" button. What
// the pages send and post is reported to the server, which the tests read.

const INBOX_JS = `
const state = { chats: [] };
const thread = () => (location.pathname.match(/^\\/messages\\/t\\/([^/]+)\\/?$/u) || [])[1] || '';
function render() {
  const bar = document.getElementById('bar');
  bar.textContent = '';
  for (const c of state.chats) {
    const a = document.createElement('a');
    a.setAttribute('href', c.href);
    const last = c.rows[c.rows.length - 1];
    const preview = last ? (last.from === 'me' ? 'You: ' + last.text : last.text) : '';
    for (const line of [c.name, preview, '·', last ? last.at : '']) {
      const d = document.createElement('div');
      d.textContent = line;
      a.appendChild(d);
    }
    bar.appendChild(a);
  }
  const rows = document.getElementById('rows');
  rows.textContent = '';
  const open = state.chats.find((c) => c.id === thread());
  for (const r of open ? open.rows : []) {
    const d = document.createElement('div');
    d.textContent = 'Enter, Message sent ' + r.at + ' by ' + (r.from === 'me' ? 'You' : r.from) + (r.text ? ': ' + r.text : '');
    rows.appendChild(d);
  }
}
async function refresh() {
  const res = await fetch('/__messenger/state');
  state.chats = await res.json();
  render();
}
// Like Messenger's own, the composer comes with the chat's first rows, so a
// chat whose composer is there shows its messages too.
function addComposer() {
  const box = document.createElement('div');
  box.id = 'composer';
  box.setAttribute('contenteditable', 'true');
  box.setAttribute('role', 'textbox');
  box.setAttribute('aria-label', 'Message');
  box.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const text = box.innerText;
    box.textContent = '';
    await fetch('/__messenger/send', { method: 'POST', body: JSON.stringify({ thread: thread(), text }) });
    await refresh();
  });
  document.querySelector('[role=main]').appendChild(box);
}
refresh().then(addComposer);
setInterval(refresh, 400);
`;

const inboxPage = () => `<!doctype html><html><head><meta charset="utf-8"><title>Messenger</title>
<style>body{margin:0;font:14px sans-serif;display:flex} #bar{width:260px;height:300px;overflow-y:hidden}
#bar a{display:block;padding:4px} [role=main]{flex:1} #composer{min-height:30px;border:1px solid #888}</style></head><body>
<nav id="bar" aria-label="Chats"></nav>
<div role="main"><div id="rows"></div></div>
<script src="/__messenger/inbox.js"></script></body></html>`;

const PROFILE = `<!doctype html><html><head><meta charset="utf-8"><title>Hồ sơ</title>
<style>body{font:14px sans-serif} [role=button]{display:inline-block;padding:6px;border:1px solid #888;cursor:pointer}
#dialog{position:fixed;left:40px;top:40px;width:420px;padding:10px;background:#fff;border:1px solid #000}
#editor{min-height:40px;border:1px solid #888}</style></head><body>
<a aria-label="Chủ Tài Khoản's Timeline" href="/me">Chủ Tài Khoản</a>
<div role="button" id="mind">What's on your mind?</div>
<script>
window.__files = [];
document.getElementById('mind').addEventListener('click', () => {
  if (document.getElementById('dialog')) return;
  const d = document.createElement('div');
  d.id = 'dialog';
  d.setAttribute('role', 'dialog');
  d.setAttribute('aria-label', 'Create post');
  d.innerHTML = '<h2>Create post</h2><div id="editor" contenteditable="true" role="textbox" aria-placeholder="What\\'s on your mind?"></div>' +
    '<input type="file" id="pics" accept="image/*,image/heif,video/*" multiple style="display:none">' +
    '<div role="button" id="post" aria-label="Post" aria-disabled="true">Post</div>';
  document.body.appendChild(d);
  const post = d.querySelector('#post');
  d.querySelector('#editor').addEventListener('input', (e) => {
    post.setAttribute('aria-disabled', e.target.innerText.trim() ? 'false' : 'true');
  });
  post.addEventListener('click', async () => {
    if (post.getAttribute('aria-disabled') === 'true') return;
    const files = [...d.querySelector('#pics').files].map((f) => f.name);
    await fetch('/__facebook/post', { method: 'POST', body: JSON.stringify({ text: d.querySelector('#editor').innerText, files }) });
    d.remove();
  });
});
</script></body></html>`;

// The routes and the state the tests read and change: `chats` (each with
// id, name and rows of {at, from, text}), `sent` (what the composer sent:
// {thread, text}) and `posts` ({text, files}).
export function messengerRoutes(chats) {
  const state = { chats, sent: [], posts: [], loads: [] };
  const body = (req) => new Promise((resolve) => {
    let text = '';
    req.on('data', (c) => { text += c; });
    req.on('end', () => resolve(text));
  });
  state.routes = (req, res, url) => {
    const send = (status, type, text) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(text);
    };
    if (url.pathname === '/__messenger/inbox.js') {
      send(200, 'text/javascript', INBOX_JS);
      return true;
    }
    if (url.pathname === '/__messenger/state') {
      send(200, 'application/json', JSON.stringify(state.chats.map((c) => ({ ...c, href: c.href || `/messages/t/${c.id}/` }))));
      return true;
    }
    if (url.pathname === '/__messenger/send' && req.method === 'POST') {
      body(req).then((text) => {
        const m = JSON.parse(text);
        state.sent.push(m);
        const chat = state.chats.find((c) => c.id === m.thread);
        if (chat) chat.rows.push({ at: 'now', from: 'me', text: m.text });
        send(200, 'application/json', '{}');
      });
      return true;
    }
    if (url.pathname === '/__facebook/post' && req.method === 'POST') {
      body(req).then((text) => {
        state.posts.push(JSON.parse(text));
        send(200, 'application/json', '{}');
      });
      return true;
    }
    if (url.pathname === '/messages/' || url.pathname.startsWith('/messages/t/')) {
      state.loads.push(url.pathname);
      send(200, 'text/html; charset=utf-8', inboxPage());
      return true;
    }
    if (url.pathname === '/me') {
      send(200, 'text/html; charset=utf-8', PROFILE);
      return true;
    }
    return false;
  };
  return state;
}
