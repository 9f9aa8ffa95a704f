// A small web site on 127.0.0.1 for the extension's actions to act on: a
// page of targets (hidden, covered, repeated, a text field, a file input)
// whose script records the events it receives in `window.__events`, the same
// page under a CSP without 'unsafe-eval', a tall page, a slow one and one
// that plays a tone.
import http from 'node:http';

const APP_JS = `
window.__events = [];
const note = (e) => window.__events.push({
  type: e.type, id: e.target && e.target.id, cls: e.target && e.target.className, detail: e.detail,
  button: e.button, key: e.key, code: e.code, keyCode: e.keyCode, ctrl: e.ctrlKey, shift: e.shiftKey,
  alt: e.altKey, meta: e.metaKey, x: e.clientX, y: e.clientY, deltaY: e.deltaY, data: e.data,
  trusted: e.isTrusted });
for (const t of ['mousedown', 'mouseup', 'click', 'keydown', 'keyup', 'input', 'wheel']) document.addEventListener(t, note, true);
document.addEventListener('mousemove', (e) => { window.__lastMove = { x: e.clientX, y: e.clientY }; }, true);
`;

const TARGETS = `<!doctype html><html><head><title>targets</title><script src="/app.js"></script>
<style>body{margin:0;font:16px sans-serif} #over{position:absolute;left:0;top:200px;width:300px;height:60px;background:#eee}
#under{position:absolute;left:10px;top:210px} #hidden{display:none} #faded{opacity:0}</style></head>
<body><h1>Trang thử</h1>
<button class="item" id="i0">một</button><button class="item" id="i1">hai</button><button class="item" id="i2">ba</button>
<input id="t" aria-label="ô chữ"><a href="#x" id="lnk">liên kết</a>
<button id="hidden">ẩn</button><button id="faded">mờ</button>
<button id="under">dưới</button><div id="over"></div>
<input type="file" id="f" multiple>
<div style="height:3000px"></div><p id="end">cuối trang</p></body></html>`;

export async function startSite() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const html = (body, headers = {}) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', ...headers });
      res.end(body);
    };
    if (url.pathname === '/app.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(APP_JS);
    } else if (url.pathname === '/targets') {
      html(TARGETS);
    } else if (url.pathname === '/csp') {
      html(TARGETS, { 'Content-Security-Policy': "script-src 'self'" });
    } else if (url.pathname === '/tall') {
      const h = Number(url.searchParams.get('h') || 3000);
      html(`<!doctype html><title>tall</title><body style="margin:0"><div style="height:${h}px;background:linear-gradient(#f00,#00f)"></div></body>`);
    } else if (url.pathname === '/tone.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(`const ac = new AudioContext(); const o = ac.createOscillator(); o.frequency.value = 440;
o.connect(ac.destination); o.start(); window.__tone = ac;`);
    } else if (url.pathname === '/tone') {
      html('<!doctype html><title>tone</title><body><p>âm thanh</p><script src="/tone.js"></script></body>');
    } else if (url.pathname === '/slow') {
      setTimeout(() => html(`<!doctype html><title>slow</title><body>${url.searchParams.get('text') || 'chậm'}</body>`), 1500);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}
