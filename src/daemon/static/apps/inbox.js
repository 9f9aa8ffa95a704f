// The Zalo Inbox: the conversation list, the open conversation's transcript
// with its media, the takeover switch, the answering session and the reply
// box. It also runs inside the Zalo page, which carries the same element ids.
// Chat text, names and errors only ever go in as text.
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const embedded = params.get('embed') === '1';
const scope = (params.get('session_id') || '').trim();
const framed = (() => {
  try {
    return window.parent !== window;
  } catch {
    return true;
  }
})();
const NO_CHANGE = '0001-01-01T00:00:00Z';
const REFRESH_MS = 90;

if (embedded) document.body.classList.add('inbox-embed');
if (embedded && framed) window.parent.postMessage({ type: 'tellvane:inbox-ready' }, location.origin);

// ---- calls ------------------------------------------------------------------

function scoped(path) {
  if (!scope) return path;
  return path + (path.includes('?') ? '&' : '?') + 'session_id=' + encodeURIComponent(scope);
}

async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { 'X-Tellvane-Portal': '1' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) throw new Error((data && data.error) || `HTTP ${res.status}`);
  return data;
}

// ---- small builders ---------------------------------------------------------

function el(tag, props = {}, ...kids) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null) continue;
    if (k === 'class') n.className = v;
    else if (k === 'text') n.textContent = v;
    else if (k === 'dataset') Object.assign(n.dataset, v);
    else n.setAttribute(k, v);
  }
  for (const kid of kids) if (kid !== null && kid !== undefined) n.append(kid);
  return n;
}

const httpURL = (u) => /^https?:\/\//i.test(u || '') || (u || '').startsWith('/');

function initials(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((w) => [...w][0]).join('').toLocaleUpperCase('vi-VN') || 'Z';
}

function picture(url, name) {
  const box = el('span', { class: 'inbox-pic' });
  if (url && httpURL(url)) {
    const img = el('img', { src: url, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => box.replaceChildren(initials(name)));
    box.append(img);
  } else box.textContent = initials(name);
  return box;
}

const keyOf = (c) => `${c.account_id}\u0000${c.thread_id}`;

function fold(s) {
  return String(s || '').replace(/\s+/g, ' ').trim().toLocaleLowerCase('vi-VN');
}

function shortTime(t) {
  const d = new Date(t);
  if (!t || Number.isNaN(d.getTime()) || d.getFullYear() < 2) return '';
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit' });
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString('vi-VN', { day: '2-digit', month: '2-digit' });
  return d.toLocaleDateString('vi-VN', { day: '2-digit', month: '2-digit', year: '2-digit' });
}

function fullTime(t) {
  const d = new Date(t);
  return !t || Number.isNaN(d.getTime()) ? '' : d.toLocaleString('vi-VN');
}

// ---- state ------------------------------------------------------------------

const state = {
  rows: [],
  filter: 'all',
  search: '',
  open: '', // key of the open conversation
  detail: null,
  listSeq: 0,
  detailSeq: 0,
  firstLoad: true,
  avatars: new Map(), // account id → picture
  changing: new Set(), // keys whose takeover change is under way
  drafts: new Map(), // key → {text, focus, pending, status, postponed}
};

function draft(key) {
  if (!state.drafts.has(key)) state.drafts.set(key, { text: '', focus: false, pending: false, status: '', postponed: false });
  return state.drafts.get(key);
}

// ---- account mark -----------------------------------------------------------

async function loadMark() {
  const mark = $('inbox-mark');
  let accounts;
  try {
    accounts = (await api('GET', '/zalo/zca/accounts')) || [];
  } catch {
    return;
  }
  for (const a of accounts) if (a.account_id && a.avatar) state.avatars.set(a.account_id, a.avatar);
  let chosen = null;
  for (const a of accounts) {
    if (!a.connected) continue;
    if (!scope) {
      chosen = a;
      break;
    }
    try {
      const rules = (await api('GET', `/zalo/zca/accounts/${encodeURIComponent(a.id)}/rules`)) || [];
      if (rules.some((r) => r.session === scope)) {
        chosen = a;
        break;
      }
    } catch {
      // an account whose rules cannot be read serves nobody here
    }
  }
  if (!mark) return;
  mark.dataset.account = chosen ? chosen.id : '';
  if (!chosen) {
    mark.replaceChildren('Z');
    mark.title = 'Tài khoản Zalo';
  } else {
    const name = chosen.account || chosen.last_account_name || chosen.label || '';
    // The slot's own name first, then the Zalo account it reads.
    mark.title = [chosen.label, chosen.account || chosen.last_account_name].filter(Boolean).join(' · ');
    if (chosen.avatar && httpURL(chosen.avatar)) {
      const img = el('img', { src: chosen.avatar, alt: '', referrerpolicy: 'no-referrer' });
      img.addEventListener('error', () => mark.replaceChildren(initials(name)));
      mark.replaceChildren(img);
    } else mark.replaceChildren(initials(name));
  }
  if (!scope) renderList();
}

// ---- list -------------------------------------------------------------------

function visibleRows() {
  const q = fold(state.search);
  return state.rows.filter((c) => (state.filter !== 'pending' || c.state === 'pending') &&
    (!q || fold(`${c.title || ''} ${c.last_text || ''}`).includes(q)));
}

function rowPicture(c) {
  let box;
  const members = (c.member_avatars || []).filter(httpURL);
  if (c.is_group && !c.avatar && members.length) {
    box = el('span', { class: 'inbox-pic members' });
    const shown = [...new Set(members)].slice(0, 3);
    for (const m of shown) box.append(el('img', { src: m, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' }));
    const more = (c.member_count || 0) - shown.length;
    if (more > 0) box.append(el('span', { class: 'inbox-more', text: more > 99 ? '99+' : `+${more}` }));
  } else box = picture(c.avatar, c.title);
  const badge = !scope && state.avatars.get(c.account_id);
  if (badge && httpURL(badge)) box.append(el('img', { class: 'inbox-badge', src: badge, alt: '', referrerpolicy: 'no-referrer' }));
  return box;
}

function renderList() {
  const list = $('inbox-list');
  if (!list) return;
  const rows = visibleRows();
  if (!rows.length) {
    let text;
    if (state.rows.length) text = 'Không có hội thoại khớp bộ lọc.';
    else if (scope) text = 'Session này chưa được nối với tài khoản Zalo nào, hoặc chưa có tin đi qua TellVane.';
    else text = 'Chưa có tin nào đi qua TellVane.';
    list.replaceChildren(el('div', { class: 'inbox-note', text }));
    return;
  }
  list.replaceChildren(...rows.map((c) => {
    const key = keyOf(c);
    const row = el('button', { type: 'button', class: 'inbox-row', role: 'listitem', dataset: { account: c.account_id, thread: c.thread_id } },
      rowPicture(c),
      el('span', { class: 'inbox-row-main' },
        el('div', { class: 'inbox-title', text: c.title || 'Hội thoại Zalo' }),
        el('div', { class: 'inbox-preview', text: c.last_text || 'Tin nhắn mới' })),
      el('span', { class: 'inbox-row-side' },
        el('span', { class: 'inbox-when', text: shortTime(c.created_at) }),
        c.state === 'pending' ? el('span', { class: 'inbox-dot', title: 'Đang chờ xử lý' }) : null));
    if (key === state.open) row.setAttribute('aria-current', 'true');
    row.addEventListener('click', () => openConversation(key));
    return row;
  }));
}

async function loadList() {
  const seq = ++state.listSeq;
  if (!state.rows.length && $('inbox-list')) $('inbox-list').replaceChildren(el('div', { class: 'inbox-note', text: 'Đang nạp Inbox Zalo…' }));
  let rows;
  try {
    rows = (await api('GET', scoped('/zalo/inbox/conversations?limit=50'))) || [];
  } catch (err) {
    if (seq !== state.listSeq) return false;
    if (!state.rows.length && $('inbox-list')) $('inbox-list').replaceChildren(el('div', { class: 'inbox-note', text: `Không nạp được Inbox: ${err.message}` }));
    return false;
  }
  if (seq !== state.listSeq) return true;
  state.rows = rows;
  const first = state.firstLoad;
  state.firstLoad = false;
  renderList();
  if (first) {
    const account = params.get('account_id');
    const thread = params.get('thread_id');
    if (account && thread) {
      const key = `${account}\u0000${thread}`;
      if (rows.some((c) => keyOf(c) === key)) openConversation(key);
      else openConversation(key, { direct: true });
    }
  } else if (state.open && !state.rows.some((c) => keyOf(c) === state.open) && !state.detailDirect) {
    state.detail = null;
    $('inbox-detail').replaceChildren(el('div', { class: 'inbox-empty', text: 'Hội thoại đã không còn trong danh sách gần đây.' }));
  }
  return true;
}

// ---- detail -----------------------------------------------------------------

function splitKey(key) {
  const i = key.indexOf('\u0000');
  return { account: key.slice(0, i), thread: key.slice(i + 1) };
}

async function openConversation(key, { direct = false } = {}) {
  state.open = key;
  state.detailDirect = direct;
  $('inbox-frame')?.classList.add('has-open');
  renderList();
  $('inbox-detail').replaceChildren(el('div', { class: 'inbox-empty', text: 'Đang đọc lịch sử hội thoại…' }));
  try {
    const d = await readDetail(key);
    if (state.open !== key) return;
    if (direct && d.conversation && !state.rows.some((c) => keyOf(c) === key)) {
      state.rows.unshift(d.conversation);
      renderList();
    }
    renderDetail(d, { keepScroll: false });
  } catch (err) {
    // A newer read of the same conversation draws it instead.
    if (state.open !== key || err.superseded) return;
    $('inbox-detail').replaceChildren(el('div', { class: 'inbox-empty', text: `Không đọc được hội thoại: ${err.message}` }));
  }
}

async function readDetail(key) {
  const { account, thread } = splitKey(key);
  const seq = ++state.detailSeq;
  const d = await api('GET', scoped(`/zalo/inbox/conversation?account_id=${encodeURIComponent(account)}&thread_id=${encodeURIComponent(thread)}`));
  if (seq !== state.detailSeq) throw Object.assign(new Error('superseded'), { superseded: true });
  return d;
}

// Re-reads the open conversation keeping the scroll position; false when
// the read failed (what is shown stays).
async function refreshDetail(key = state.open) {
  if (!key || key !== state.open) return true;
  try {
    const d = await readDetail(key);
    if (state.open !== key) return true;
    renderDetail(d, { keepScroll: true });
    return true;
  } catch (err) {
    return !!err.superseded;
  }
}

const TRANSPORT = /^\[(khách đã gửi|media zalo đã lưu:)/iu;

function visibleLines(m) {
  const hidden = new Set((m.transport_markers || []).map((x) => (typeof x === 'number' ? x : x.line)));
  return String(m.text || '').split('\n').filter((line, i) => {
    if (hidden.has(i)) return false;
    const t = line.trim();
    return !(t.startsWith('[') && t.endsWith(']') && TRANSPORT.test(t));
  });
}

// One line of chat text: **bold**, `code`, web links and @mentions, all as text.
function inline(text) {
  const out = [];
  const re = /\*\*([^*]+)\*\*|`([^`]+)`|(https?:\/\/[^\s<>"']+)|(@[\p{L}\p{N}_.-]+)/gu;
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    if (m[1] !== undefined) out.push(el('strong', { text: m[1] }));
    else if (m[2] !== undefined) out.push(el('code', { text: m[2] }));
    else if (m[3] !== undefined) out.push(el('a', { href: m[3], target: '_blank', rel: 'noopener noreferrer', referrerpolicy: 'no-referrer', text: m[3] }));
    else out.push(el('span', { class: 'inbox-mention', text: m[4] }));
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
}

function sizeText(n) {
  if (!n) return '';
  return n >= 1024 * 1024 ? `${(n / 1024 / 1024).toFixed(1)} MB` : `${Math.max(1, Math.round(n / 1024))} KB`;
}

function fileLink(media) {
  const info = [media.type, sizeText(media.size)].filter(Boolean).join(' · ') || 'Mở tệp';
  return el('a', { class: 'inbox-file', href: media.url, target: '_blank', rel: 'noopener noreferrer', referrerpolicy: 'no-referrer' },
    el('strong', { text: media.title || 'Tệp Zalo' }), ' ', el('span', { class: 'inbox-time', text: info }));
}

function mediaNode(media) {
  if (!media || !media.url || !httpURL(media.url)) return null;
  if (media.kind === 'image') {
    const img = el('img', { class: 'inbox-media', src: media.url, alt: media.title || '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', () => img.replaceWith(fileLink(media)));
    return img;
  }
  if (media.kind === 'video' || media.kind === 'audio') return el(media.kind, { class: 'inbox-player', src: media.url, controls: '', preload: 'metadata' });
  return fileLink(media);
}

function messageNode(m, head) {
  const lines = visibleLines(m).filter((l) => l.trim() !== '');
  const media = mediaNode(m.media);
  if (!lines.length && !media) return null;
  const bubble = el('div', { class: 'inbox-bubble' });
  const bot = m.role === 'bot';
  if (!bot) bubble.append(el('div', { class: 'inbox-who', text: m.who || head.title || 'Hội thoại Zalo' }));
  for (const line of lines) {
    const item = line.startsWith('- ') || line.startsWith('• ');
    const p = el('p', { class: item ? 'li' : null });
    p.append(...inline(item ? line.slice(2) : line));
    bubble.append(p);
  }
  if (media) bubble.append(media);
  bubble.append(el('div', { class: 'inbox-time', text: fullTime(m.created_at) }));
  const row = el('div', { class: `inbox-msg${bot ? ' bot' : ''}` });
  if (!bot) row.append(picture(m.avatar, m.who || head.title));
  row.append(bubble);
  return row;
}

function statusLine(d) {
  const c = d.conversation || {};
  const kind = c.is_group ? 'Nhóm Zalo · lịch sử hội thoại' : 'Đoạn chat riêng · lịch sử hội thoại';
  return kind + (d.control && d.control.human ? ' · Anh đang tiếp quản · Bot tạm dừng' : ' · Bot tự động');
}

function openSession(c) {
  if (!c.session_id) return;
  if (embedded && framed) {
    window.parent.postMessage({ type: 'tellvane:inbox-session', sid: c.session_id }, location.origin);
    return;
  }
  const running = c.session_status && !['exited', 'failed', 'orphaned'].includes(c.session_status);
  location.href = `/?conv=${encodeURIComponent(c.session_id)}&agent_state=${running ? 'start' : 'stop'}`;
}

function agentIcon(agent) {
  const icons = window.TellVaneAgentIcons;
  if (icons) return icons.icon(agent);
  return el('span', { class: 'tv-agent-icon', text: agent ? String(agent)[0].toUpperCase() : '·' });
}

function renderDetail(d, { keepScroll }) {
  const key = state.open;
  const c = d.conversation || {};
  state.detail = d;
  const pane = $('inbox-detail');
  const old = pane.querySelector('.inbox-transcript');
  const kept = old && keepScroll ? { top: old.scrollTop, fromEnd: old.scrollHeight - old.scrollTop - old.clientHeight } : null;
  const s = draft(key);
  const oldBox = pane.querySelector('.inbox-reply textarea');
  if (oldBox && oldBox.dataset.key === key) {
    s.text = oldBox.value;
    s.focus = document.activeElement === oldBox;
  }

  const status = el('div', { class: 'inbox-status', id: 'inbox-status', text: statusLine(d) });
  const human = !!(d.control && d.control.human);
  const take = el('button', { type: 'button', id: 'inbox-takeover', title: 'Áp dụng cho cả hội thoại trên tài khoản này. Tin cũ không tự phát lại.',
    text: human ? 'Giao lại Bot' : 'Tiếp quản' });
  take.addEventListener('click', () => toggleTakeover(key, d, take, status));
  const actions = [take];
  if (c.session_id) {
    const open = el('button', { type: 'button', id: 'inbox-open-session', text: 'Mở session' });
    open.addEventListener('click', () => openSession(c));
    actions.push(open);
  }
  const head = el('div', { class: 'inbox-head' }, picture(c.avatar, c.title),
    el('div', { class: 'inbox-head-main' }, el('div', { class: 'inbox-title', text: c.title || 'Hội thoại Zalo' }), status), ...actions);
  const card = c.session_id ? el('div', { class: 'inbox-session' }, agentIcon(c.session_agent),
    el('span', { text: c.session_name || 'Session TellVane' })) : null;

  const transcript = el('div', { class: 'inbox-transcript', id: 'inbox-transcript' });
  const nodes = (d.messages || []).map((m) => messageNode(m, c)).filter(Boolean);
  if (nodes.length) transcript.append(...nodes);
  else transcript.append(el('div', { class: 'inbox-empty', text: 'TellVane chưa lưu đoạn chat nào cho hội thoại này.' }));

  const box = el('textarea', { placeholder: 'Nhập tin nhắn', rows: '2', id: 'inbox-message' });
  box.dataset.key = key;
  box.value = s.text;
  const send = el('button', { type: 'button', id: 'inbox-send', text: 'Gửi' });
  const sendStatus = el('div', { class: 'inbox-reply-status', id: 'inbox-send-status', role: 'status', text: s.status });
  box.addEventListener('input', () => { s.text = box.value; });
  box.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing && ev.keyCode !== 229) {
      ev.preventDefault();
      sendReply(key, c);
    }
  });
  send.addEventListener('click', () => sendReply(key, c));
  const reply = el('div', { class: 'inbox-reply' }, el('div', { class: 'inbox-reply-row' }, box, send), sendStatus);

  pane.replaceChildren(...[head, card, transcript, reply].filter(Boolean));
  if (kept && kept.fromEnd >= 48) transcript.scrollTop = kept.top;
  else transcript.scrollTop = transcript.scrollHeight;
  if (s.focus) box.focus();
}

async function toggleTakeover(key, d, button, status) {
  if (state.changing.has(key)) return;
  state.changing.add(key);
  const { account, thread } = splitKey(key);
  button.textContent = 'Đang đổi · chờ lượt gửi hiện tại…';
  try {
    await api('POST', scoped('/zalo/inbox/control'), {
      account_id: account, thread_id: thread, human: !(d.control && d.control.human),
      expected: (d.control && d.control.changed_at) || NO_CHANGE,
    });
    state.changing.delete(key);
    await refreshDetail(key);
  } catch (err) {
    state.changing.delete(key);
    status.textContent = err.message;
    button.textContent = 'Đọc lại trạng thái';
  }
}

function setSendStatus(key, text) {
  const s = draft(key);
  s.status = text;
  const node = $('inbox-send-status');
  const box = $('inbox-message');
  if (node && box && box.dataset.key === key) node.textContent = text;
}

async function sendReply(key, c) {
  const s = draft(key);
  const box = $('inbox-message');
  if (box && box.dataset.key === key) s.text = box.value;
  const text = s.text;
  if (!text.trim() || s.pending) return;
  s.pending = true;
  s.text = '';
  if (box && box.dataset.key === key) box.value = '';
  setSendStatus(key, 'Đang gửi tin nhắn…');
  const { account, thread } = splitKey(key);
  try {
    await api('POST', scoped('/zalo/inbox/send'), { account_id: account, thread_id: thread, is_group: !!c.is_group, message: text });
  } catch (err) {
    s.pending = false;
    // The unsent text comes back unless the operator typed anew meanwhile.
    const now = $('inbox-message');
    const current = now && now.dataset.key === key ? now.value : s.text;
    s.text = current ? current : text;
    if (now && now.dataset.key === key) now.value = s.text;
    const why = String(err.message || '').replace(/\s+/g, ' ').trim().slice(0, 180);
    setSendStatus(key, why ? `Không gửi được: ${why}` : 'Không thể gửi tin nhắn lúc này.');
    if (s.postponed) {
      s.postponed = false;
      await refreshDetail(key);
    }
    return;
  }
  s.pending = false;
  s.postponed = false;
  const readBack = await Promise.all([refreshDetail(key), loadList()]);
  setSendStatus(key, readBack.every(Boolean) ? 'Đã gửi tin nhắn.' : 'Đã gửi tin nhắn. Màn hình sẽ tự cập nhật khi kết nối lại.');
}

// ---- live updates -----------------------------------------------------------

let timer = 0;

async function liveRefresh() {
  timer = 0;
  await loadList();
  const key = state.open;
  if (!key) return;
  const s = draft(key);
  if (s.pending) {
    s.postponed = true;
    return;
  }
  await refreshDetail(key);
}

function connect() {
  if (typeof EventSource !== 'function') return;
  const stream = new EventSource(scoped('/zalo/inbox/events'), { withCredentials: true });
  stream.addEventListener('inbox', () => {
    clearTimeout(timer);
    timer = setTimeout(liveRefresh, REFRESH_MS);
  });
  stream.addEventListener('ready', () => {});
  window.addEventListener('pagehide', () => stream.close());
}

// ---- start ------------------------------------------------------------------

function setFilter(f) {
  state.filter = f;
  for (const b of document.querySelectorAll('[data-filter]')) b.setAttribute('aria-selected', String(b.dataset.filter === f));
  renderList();
}

export function startInbox() {
  $('inbox-search')?.addEventListener('input', (ev) => {
    state.search = ev.target.value;
    renderList();
  });
  for (const b of document.querySelectorAll('[data-filter]')) b.addEventListener('click', () => setFilter(b.dataset.filter));
  $('inbox-reload')?.addEventListener('click', () => {
    loadList();
    loadMark();
  });
  loadMark();
  loadList();
  connect();
}

if ($('inbox-list')) startInbox();
