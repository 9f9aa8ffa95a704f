// Several terminals side by side: each pane holds one session's terminal
// (xterm.js over its own attach WebSocket), fitted and resized on its own.
// The focused pane carries the ids other scripts look for (#terminal,
// #view-title, #view-status, #view-stop), and the prompt bar speaks to it.
import { Terminal } from '/assets/vendor/xterm.js';
import { FitAddon } from '/assets/vendor/addon-fit.js';
import { el } from '/assets/portal-api.js';
import { pathLinkProvider } from '/assets/viewer.js';
import { providerIcon } from '/assets/provider-icons.js';

export const MAX_PANES = 4;
const LIVE = new Set(['starting', 'running', 'idle', 'waiting-input']);
export const isLive = (s) => !!s && LIVE.has(s.status);

// Links in the terminal open only web addresses, in a new tab without a
// handle back to this page.
function openLink(_event, uri) {
  let url;
  try {
    url = new URL(uri);
  } catch {
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
  window.open(url.href, '_blank', 'noopener,noreferrer');
}

// What changes when a session is launched again.
const launchKey = (s) => (s ? `${s.pid}|${s.updated_at}|${s.status}` : '');

const FOCUS_IDS = { title: 'view-title', status: 'view-status', stop: 'view-stop', host: 'terminal' };

// `hooks`: sessionOf(sid), onStop(sid), onStory(sid), onInbox(sid),
// onChange() after panes open, close, move or take the focus, onShown(pane)
// after its head is drawn (pane.note is the pane's notice line), onEnded(sid)
// when a pane's connection drops, viewFile(path) and showError(text).
export function createPanes(grid, hooks) {
  const panes = [];
  let focused = null;

  function attach(pane) {
    const { sid, host } = pane;
    const term = new Terminal({
      cursorBlink: true,
      scrollback: 5000,
      fontFamily: 'ui-monospace, "Cascadia Mono", "DejaVu Sans Mono", monospace',
      fontSize: 13,
      theme: { background: '#000000' },
      linkHandler: { activate: openLink },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    term.registerLinkProvider(pathLinkProvider(term, hooks.viewFile, hooks.showError));
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${proto}//${location.host}/sessions/${encodeURIComponent(sid)}/attach`);
    socket.binaryType = 'arraybuffer';
    Object.assign(pane, { term, fit, socket, size: '', opened: false });
    const encoder = new TextEncoder();
    const sendSize = () => {
      if (pane.closed) return;
      try {
        fit.fit();
      } catch {
        return;
      }
      const size = `${term.cols}x${term.rows}`;
      if (socket.readyState === WebSocket.OPEN && size !== pane.size) {
        pane.size = size;
        socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
        // The size the session was last told, for whoever inspects the page.
        host.dataset.cols = String(term.cols);
        host.dataset.rows = String(term.rows);
      }
    };
    pane.sendSize = sendSize;
    socket.addEventListener('open', () => {
      pane.opened = true;
      host.dataset.attached = '1';
      sendSize();
    });
    socket.addEventListener('message', (ev) => {
      term.write(typeof ev.data === 'string' ? ev.data : new Uint8Array(ev.data));
    });
    socket.addEventListener('close', (ev) => {
      delete host.dataset.attached;
      if (pane.closed) return;
      pane.ended = true;
      pane.endedAt = launchKey(hooks.sessionOf(sid));
      // A refused attach never opens: the daemon does not run the session.
      const why = !pane.opened ? 'daemon không mở được terminal của phiên này — phiên không còn chạy' : ev.reason || `mã ${ev.code}`;
      term.write(`\r\n\x1b[2m[đã ngắt kết nối: ${why}]\x1b[0m\r\n`);
      hooks.onEnded(sid);
    });
    term.onData((d) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(d));
    });
    term.onBinary((d) => {
      if (socket.readyState !== WebSocket.OPEN) return;
      const bytes = new Uint8Array(d.length);
      for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff;
      socket.send(bytes);
    });
    term.textarea?.addEventListener('focus', () => focus(pane, false));
    pane.observer = new ResizeObserver(() => sendSize());
    pane.observer.observe(host);
    sendSize();
  }

  function build(sid) {
    const title = el('strong', { class: 'pane-title' });
    const status = el('span', { class: 'badge pane-status' });
    const icon = el('span', { class: 'pane-icon' });
    const btn = (cls, text, label, onclick) => el('button', { type: 'button', class: cls, title: label, 'aria-label': label, text, onclick });
    const stop = btn('pane-stop danger', 'Dừng', 'Dừng phiên', () => hooks.onStop(sid));
    const head = el('div', { class: 'pane-head session-head' }, icon, title, status, el('span', { class: 'spacer' }),
      btn('pane-story', 'Phiên ▾', 'Câu chuyện của phiên: đổi tên, cài đặt, transcript, tiếp tục, xoá', () => hooks.onStory(sid)),
      btn('pane-inbox', 'Inbox', 'Inbox Zalo của phiên', () => hooks.onInbox(sid)),
      btn('pane-swap', '⇄', 'Đổi chỗ với khung bên cạnh', () => swap(sid)),
      stop,
      btn('pane-close', '×', 'Đóng khung', () => close(sid)));
    const note = el('div', { class: 'pane-note', role: 'status', hidden: '' });
    const host = el('div', { class: 'terminal pane-terminal' });
    const root = el('section', { class: 'pane', dataset: { sid }, 'aria-label': `Phiên ${sid}` }, head, note, host);
    root.addEventListener('pointerdown', () => focus(find(sid), false));
    return { sid, root, title, status, icon, stop, note, host, closed: false, ended: false };
  }

  function find(sid) {
    return panes.find((p) => p.sid === sid) || null;
  }

  function layout() {
    grid.dataset.count = String(panes.length);
    grid.replaceChildren(...panes.map((p) => p.root));
    for (const p of panes) p.sendSize?.();
  }

  // Moves the ids of the focused view onto `pane`.
  function focus(pane, focusTerminal = true) {
    if (!pane || pane.closed) return;
    if (focused !== pane) {
      for (const [part, id] of Object.entries(FOCUS_IDS)) {
        document.getElementById(id)?.removeAttribute('id');
        pane[part].id = id;
      }
      for (const p of panes) p.root.classList.toggle('focused', p === pane);
      focused = pane;
      // Scripts that follow the viewed session hear of each session that
      // takes the focus, newly opened or moved to, as of a session opened.
      window.dispatchEvent(new CustomEvent('tellvane:session-opened', { detail: { sid: pane.sid } }));
      hooks.onChange();
    }
    if (focusTerminal) pane.term?.focus();
  }

  function show(pane) {
    const s = hooks.sessionOf(pane.sid);
    pane.title.textContent = s ? `${s.name || s.id} · ${s.project} · ${s.agent}` : pane.sid;
    pane.title.title = pane.title.textContent;
    pane.status.textContent = s ? s.status : '';
    pane.status.dataset.status = s ? s.status : '';
    pane.stop.disabled = !isLive(s);
    if (s && pane.icon.dataset.agent !== s.agent) {
      pane.icon.dataset.agent = s.agent;
      pane.icon.replaceChildren(providerIcon(s.agent));
    }
  }

  // Opens `sid` in a pane of its own (`beside`) or in place of the focused
  // one; a session already open only takes the focus.
  function open(sid, { beside = false, focusTerminal = true } = {}) {
    let pane = find(sid);
    if (!pane) {
      pane = build(sid);
      if (!beside && focused) {
        const at = panes.indexOf(focused);
        dispose(focused);
        panes.splice(at, 1, pane);
      } else {
        if (panes.length >= MAX_PANES) {
          const gone = panes.find((p) => p !== focused) || panes[0];
          dispose(gone);
          panes.splice(panes.indexOf(gone), 1);
        }
        panes.push(pane);
      }
      layout();
      show(pane);
      hooks.onShown(pane);
      // An ended session has no screen to attach to: its pane tells why it
      // ended instead (see portal-continuity.js).
      const s = hooks.sessionOf(sid);
      if (!s || isLive(s)) attach(pane);
      else {
        pane.ended = true;
        pane.endedAt = launchKey(s);
      }
    }
    focus(pane, focusTerminal);
    hooks.onChange();
    return pane;
  }

  function dispose(pane) {
    pane.closed = true;
    pane.observer?.disconnect();
    if (pane.socket && pane.socket.readyState <= WebSocket.OPEN) pane.socket.close(1000);
    pane.term?.dispose();
    if (focused === pane) focused = null;
    window.dispatchEvent(new CustomEvent('tellvane:session-closed', { detail: { sid: pane.sid } }));
  }

  function close(sid) {
    const pane = find(sid);
    if (!pane) return;
    const at = panes.indexOf(pane);
    dispose(pane);
    panes.splice(at, 1);
    layout();
    const next = panes[Math.min(at, panes.length - 1)];
    if (next) focus(next, false);
    hooks.onChange();
  }

  // Swaps the pane with its right neighbour (the last one with the first).
  function swap(sid) {
    const pane = find(sid);
    if (!pane || panes.length < 2) return;
    const at = panes.indexOf(pane);
    const other = (at + 1) % panes.length;
    [panes[at], panes[other]] = [panes[other], panes[at]];
    layout();
    hooks.onChange();
  }

  return {
    open,
    close,
    swap,
    focus: (sid) => focus(find(sid)),
    pane: find,
    sids: () => panes.map((p) => p.sid),
    focusedSid: () => (focused ? focused.sid : ''),
    // After a new session list: every pane's head, and a reconnect for a
    // pane whose session came back to life (continued, relaunched).
    update() {
      // A session gone from the list (removed elsewhere) takes its pane along.
      for (const p of panes.filter((x) => !hooks.sessionOf(x.sid))) close(p.sid);
      for (const p of panes) {
        show(p);
        hooks.onShown(p);
        const s = hooks.sessionOf(p.sid);
        // Only a launch the pane has not tried yet: a row that still reads
        // live after its attach was refused is retried once it changes.
        if (p.ended && isLive(s) && launchKey(s) !== p.endedAt) reattach(p);
      }
    },
    closeAll() {
      for (const p of [...panes]) dispose(p);
      panes.length = 0;
      layout();
    },
  };

  function reattach(pane) {
    pane.observer?.disconnect();
    pane.term?.dispose();
    pane.host.replaceChildren();
    pane.ended = false;
    attach(pane);
  }
}
