// The Zalo Inbox framed for one session (embed=1, its session_id), and the
// two messages the frame sends: "tellvane:inbox-ready" marks it loaded,
// "tellvane:inbox-session" asks to switch to a session. Only messages from
// this frame and of this page's own origin count.
import { el } from '/assets/portal-api.js';

export const GONE = 'Session từ Inbox không còn tồn tại.';

// `ws`: sessionOf(sid), refresh(), openSession(sid), notify(text).
export function createInboxFrame(panel, ws) {
  let frame = null;
  const state = el('span', { class: 'muted inbox-frame-state', role: 'status' });
  const title = el('strong', { class: 'inbox-frame-title' });
  const close = el('button', { type: 'button', class: 'inbox-frame-close', title: 'Đóng Inbox', 'aria-label': 'Đóng Inbox', text: '×' });
  close.addEventListener('click', hide);
  const body = el('div', { class: 'inbox-frame-body' });
  panel.replaceChildren(el('div', { class: 'inbox-frame-head' }, title, state, el('span', { class: 'spacer' }), close), body);

  function hide() {
    panel.hidden = true;
    body.replaceChildren();
    frame = null;
  }

  function show(sid) {
    const url = new URL('/app/inbox', location.origin);
    url.searchParams.set('embed', '1');
    url.searchParams.set('session_id', sid);
    const s = ws.sessionOf(sid);
    title.textContent = `Inbox · ${(s && s.name) || sid}`;
    state.textContent = 'Đang tải…';
    frame = el('iframe', { class: 'inbox-frame', title: 'Inbox Zalo', src: url.pathname + url.search, dataset: { sid } });
    body.replaceChildren(frame);
    panel.hidden = false;
  }

  window.addEventListener('message', (ev) => {
    if (!frame || ev.source !== frame.contentWindow || ev.origin !== location.origin) return;
    const msg = ev.data;
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'tellvane:inbox-ready') {
      frame.dataset.ready = '1';
      state.textContent = '';
    } else if (msg.type === 'tellvane:inbox-session') {
      openFromInbox(String(msg.sid || ''));
    }
  });

  // The list may be older than the Inbox's word: read it again before
  // telling the operator the session is gone.
  async function openFromInbox(sid) {
    if (sid && !ws.sessionOf(sid)) await ws.refresh();
    if (sid && ws.sessionOf(sid)) ws.openSession(sid);
    else ws.notify(GONE);
  }

  return { show, hide, sid: () => (frame ? frame.dataset.sid : '') };
}
