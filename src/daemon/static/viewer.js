// The viewer panel of the main page: files put up with `tellvane view` or a
// Ctrl-click on a path in the terminal, shown over the terminal area (never
// resizing it). Text files are shown as text, never markup.

const TEXT_LIMIT = 400000;
const MIN_W = 320;
const MIN_H = 200;
const HINT = 'Mở tệp cho tôi xem trong portal: chạy lệnh  tellvane view "<đường dẫn tệp>"';

const v = {
  open: false,
  entries: [],
  selected: '', // id on display
  picked: '', // id the operator just chose
  lastNewest: '',
  shownId: null,
  geom: null, // {x, y, w, h} as last chosen, never clamped back
  panel: null,
};

function node(tag, className, text) {
  const n = document.createElement(tag);
  if (className) n.className = className;
  if (text !== undefined) n.textContent = text;
  return n;
}

function setURL() {
  const url = new URL(location.href);
  if (v.open) url.searchParams.set('view', 'on');
  else url.searchParams.delete('view');
  history.replaceState(null, '', url);
}

function clamp() {
  const p = v.panel;
  const main = document.querySelector('.workspace').getBoundingClientRect();
  if (!v.geom) v.geom = { x: main.left, y: main.top, w: 640, h: 640 };
  const w = Math.max(MIN_W, Math.min(v.geom.w, window.innerWidth));
  const h = Math.max(MIN_H, Math.min(v.geom.h, window.innerHeight));
  const x = Math.max(0, Math.min(v.geom.x, window.innerWidth - w));
  const y = Math.max(0, Math.min(v.geom.y, window.innerHeight - h));
  Object.assign(p.style, { left: `${x}px`, top: `${y}px`, width: `${w}px`, height: `${h}px` });
}

function drag(ev, mode) {
  if (ev.button !== 0) return;
  if (mode === 'move' && ev.target.closest('button')) return;
  ev.preventDefault();
  const start = { x: ev.clientX, y: ev.clientY, g: { ...v.geom } };
  const move = (e) => {
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    const g = { ...start.g };
    if (mode === 'move') {
      g.x += dx;
      g.y += dy;
    } else if (mode === 'left') {
      const w = Math.max(MIN_W, g.w - dx);
      g.x = g.x + g.w - w;
      g.w = w;
      g.h = Math.max(MIN_H, g.h + dy);
    } else {
      g.w = Math.max(MIN_W, g.w + dx);
      g.h = Math.max(MIN_H, g.h + dy);
    }
    v.geom = g;
    clamp();
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function build() {
  const p = node('section', 'viewer-panel');
  p.id = 'viewer-panel';
  p.hidden = true;
  const head = node('div', 'viewer-head');
  const close = node('button', 'viewer-close', '×');
  close.type = 'button';
  close.title = 'Đóng';
  close.addEventListener('click', () => setOpen(false));
  head.append(node('strong', '', 'Trình xem'), node('span', 'viewer-path muted'), close);
  head.addEventListener('pointerdown', (e) => drag(e, 'move'));
  const body = node('div', 'viewer-body');
  const strip = node('div', 'viewer-strip');
  const gl = node('div', 'viewer-grip viewer-grip-left');
  const gr = node('div', 'viewer-grip viewer-grip-right');
  gl.addEventListener('pointerdown', (e) => drag(e, 'left'));
  gr.addEventListener('pointerdown', (e) => drag(e, 'right'));
  p.append(head, body, strip, gl, gr);
  document.body.append(p);
  v.panel = p;
  window.addEventListener('resize', () => v.open && clamp());
}

function insertHint() {
  const box = document.getElementById('prompt-text');
  if (!box) return;
  box.value = box.value ? `${box.value}\n\n${HINT}` : HINT;
  box.focus();
}

async function showText(body, id) {
  const pre = node('pre', 'viewer-text', 'Đang tải…');
  body.replaceChildren(pre);
  try {
    const res = await fetch(`/view/file/${encodeURIComponent(id)}`, { credentials: 'same-origin' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    let text = await res.text();
    if (text.length > TEXT_LIMIT) text = `${text.slice(0, TEXT_LIMIT)}\n\n… (đã cắt ở 400 KB — mở tệp gốc để xem đủ)`;
    if (v.shownId === id) pre.textContent = text;
  } catch (err) {
    if (v.shownId === id) pre.textContent = `Không đọc được tệp: ${err.message}`;
  }
}

function render() {
  const p = v.panel;
  const body = p.querySelector('.viewer-body');
  const strip = p.querySelector('.viewer-strip');
  const entry = v.entries.find((e) => e.id === v.selected) || null;
  p.querySelector('.viewer-path').textContent = entry ? entry.path : '';
  strip.replaceChildren(...v.entries.map((e) => {
    const b = node('button', 'viewer-entry', e.name);
    b.type = 'button';
    b.title = e.path;
    b.dataset.id = e.id;
    if (e.id === v.selected) b.setAttribute('aria-current', 'true');
    b.addEventListener('click', () => {
      v.picked = e.id;
      v.selected = e.id;
      render();
    });
    return b;
  }));
  const shown = entry ? entry.id : '';
  if (shown === v.shownId) return;
  v.shownId = shown;
  if (!entry) {
    const hint = node('button', 'linkish', 'bấm vào đây');
    hint.type = 'button';
    hint.addEventListener('click', insertHint);
    const msg = node('p', 'viewer-empty');
    msg.append('Chưa có tệp nào. Ctrl + bấm vào một đường dẫn trong TUI để xem trước, hoặc ', hint,
      ' để nhờ agent tự đẩy tệp lên.');
    body.replaceChildren(msg);
    return;
  }
  const src = `/view/file/${encodeURIComponent(entry.id)}`;
  let media;
  switch (entry.kind) {
    case 'image':
      media = node('img');
      media.alt = entry.name;
      media.src = src;
      break;
    case 'audio':
    case 'video':
      media = node(entry.kind);
      media.controls = true;
      media.src = src;
      break;
    case 'pdf':
      media = node('object');
      media.type = 'application/pdf';
      media.data = src;
      break;
    default:
      showText(body, entry.id);
      return;
  }
  media.className = 'viewer-media';
  body.replaceChildren(media);
}

async function load(tick) {
  let list;
  try {
    const res = await fetch('/view', { credentials: 'same-origin' });
    if (!res.ok) return;
    list = await res.json();
  } catch {
    return;
  }
  if (!Array.isArray(list)) list = [];
  v.entries = list;
  const newest = list.length ? list[0].id : '';
  const has = (id) => id && list.some((e) => e.id === id);
  if (has(v.picked)) {
    v.selected = v.picked;
  } else if (!tick || newest !== v.lastNewest || !has(v.selected)) {
    v.selected = newest;
  }
  v.picked = '';
  v.lastNewest = newest;
  if (v.open) render();
}

export function setOpen(open) {
  if (!v.panel) build();
  v.open = open;
  v.panel.hidden = !open;
  setURL();
  if (open) {
    clamp();
    load(false);
  }
}

export function toggleViewer() {
  setOpen(!v.open);
}

// Shows a just-registered entry, opening the panel when it is closed.
export function showEntry(entry) {
  v.picked = entry.id;
  if (!v.open) setOpen(true);
  else load(false);
}

// The page's refresh tick.
export function viewerTick() {
  if (v.open) load(true);
}

// ---- path links in the terminal --------------------------------------------

const TRAIL = /[.,;:!?)\]}>'"]+$/;
const LINE_COL = /(:\d+){1,2}$/;
// Quoted absolute paths, then bare ones at a word start (not after a letter,
// digit, ':' or '/', so the path part of a URL never starts one).
const PATHS = /"(\/[^"\r\n]{1,300})"|'(\/[^'\r\n]{1,300})'|(?<![\w:/.~-])(\/[^\s"'<>|?*]{1,300})/g;

// The paths of one logical line with their offsets.
export function findPaths(text) {
  const out = [];
  for (const m of text.matchAll(PATHS)) {
    const raw = m[1] ?? m[2] ?? m[3];
    const at = m.index + (m[3] === undefined ? 1 : 0);
    let p = raw.replace(TRAIL, '').replace(LINE_COL, '');
    if (p.length < 4) continue;
    out.push({ path: p, at });
  }
  return out;
}

function logicalLine(buffer, y) {
  let start = y;
  while (start > 0 && buffer.getLine(start)?.isWrapped) start--;
  let end = y;
  while (buffer.getLine(end + 1)?.isWrapped) end++;
  let text = '';
  for (let i = start; i <= end; i++) text += buffer.getLine(i).translateToString(i === end);
  return { text, start };
}

// A link provider of xterm.js for absolute paths; a Ctrl-click (Cmd on a Mac)
// puts the path on the viewer, `onError` shows a failure.
export function pathLinkProvider(term, post, onError) {
  return {
    provideLinks(y, callback) {
      const buffer = term.buffer.active;
      const { text, start } = logicalLine(buffer, y - 1);
      const cols = term.cols;
      const links = [];
      for (const { path, at } of findPaths(text)) {
        const first = start + Math.floor(at / cols);
        const last = start + Math.floor((at + path.length - 1) / cols);
        if (y - 1 < first || y - 1 > last) continue;
        links.push({
          text: path,
          range: {
            start: { x: (at % cols) + 1, y: first + 1 },
            end: { x: ((at + path.length - 1) % cols) + 1, y: last + 1 },
          },
          decorations: { underline: true, pointerCursor: true },
          activate(ev) {
            if (!(ev.ctrlKey || ev.metaKey)) return;
            post(path).then(showEntry, (err) => onError(`không xem được ${path}: ${err.message}`));
          },
        });
      }
      callback(links.length ? links : undefined);
    },
  };
}

export function initViewer() {
  if (new URL(location.href).searchParams.get('view') === 'on') setOpen(true);
}
