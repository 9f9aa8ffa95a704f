// The Zalo queue panel of the session view: the conversations still being
// merged for the session on screen and the batches already handed to its
// agent, with a direct answer ("done") or a skip for each open batch. It
// owns neither routing nor batches: the daemon binds every action again to
// the session in the path. Chat text goes into the page as text only.
import { pollWhileVisible } from '/assets/portal-poll.js';

const POLL_MS = 1000;
const OPEN_KEY = 'tellvane.zaloQueue.v1.open';
const HEIGHT_KEY = 'tellvane.zaloQueue.v1.height';
const MIN_HEIGHT = 118;
const ZERO_TIME = '0001-01-01T00:00:00Z';
const LOGO = '/assets/icons/Logo-Zalo-Arc.webp';

function node(tag, props = {}, ...children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') n.textContent = v;
    else if (k === 'className') n.className = v;
    else if (k.startsWith('on')) n.addEventListener(k.slice(2), v);
    else n.setAttribute(k, v);
  }
  n.append(...children);
  return n;
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A page without storage keeps its state for this visit only.
  }
}

const hasTime = (t) => typeof t === 'string' && t !== '' && t !== ZERO_TIME;
const rowKey = (row) => (row.batch_id ? `b:${row.batch_id}` : `m:${row.thread_id}`);
const rowTitle = (row) => (row.title && row.title.trim()) || 'Hội thoại Zalo';
// What a card draws; the sent counter alone never rebuilds it.
const rowSignature = (row) => JSON.stringify([row.title, row.created_at, !!row.merging, row.merge_until, row.messages]);

function preview(row) {
  const first = (row.messages || [])[0];
  if (!first) return 'Tin nhắn mới';
  return first.text || first.media_kind || 'Tin nhắn mới';
}

// `services`: activeSession() (the open session's id or ''), apiJSON(method,
// path), send(method, path, body) (a mutation with the portal header),
// confirm(title, text, confirmLabel) and formatTime(rfc3339).
export function initZaloQueue(services) {
  const toggle = document.getElementById('zaloqueue-toggle');
  const panel = document.getElementById('zaloqueue');
  if (!toggle || !panel) return null;
  const sessionsList = document.getElementById('session-groups');

  let shown = '';
  let running = false;
  let last = null;
  let expanded = storageGet(OPEN_KEY) === '1';
  const cards = new Map(); // key -> { node, sig, row, composer }
  const configured = new Map(); // sid -> true/false, for the badges
  const asking = new Set();

  const saved = storageGet(HEIGHT_KEY);
  if (saved && /^\d+(\.\d+)?px$/.test(saved)) panel.style.setProperty('--zq-height', saved);

  const usable = () => {
    if (document.body.classList.contains('readonly')) return '';
    return services.activeSession() || '';
  };
  const queuePath = (sid) => `/zalo/zca/sessions/${encodeURIComponent(sid)}/queue`;

  const list = node('div', { className: 'zq-list' });
  const grip = node('div', { className: 'zq-grip', title: 'Kéo để đổi chiều cao', role: 'separator' });
  const body = node('div', { className: 'zq-body' }, grip, list);
  const strip = node('div', { className: 'zq-strip', role: 'button', tabindex: '0' });
  panel.replaceChildren(strip, body);

  function forgetCards() {
    cards.clear();
    list.replaceChildren();
  }

  function clear() {
    last = null;
    forgetCards();
    toggle.hidden = true;
    panel.hidden = true;
  }

  function setExpanded(v) {
    expanded = v;
    storageSet(OPEN_KEY, v ? '1' : '0');
    render(last);
  }

  strip.addEventListener('click', (ev) => {
    if (ev.target.closest('button')) return;
    setExpanded(!expanded);
  });
  strip.addEventListener('keydown', (ev) => {
    if (ev.target === strip && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      setExpanded(!expanded);
    }
  });
  toggle.addEventListener('click', () => {
    expanded = !expanded;
    storageSet(OPEN_KEY, expanded ? '1' : '0');
    refresh(true);
  });

  // Dragging the grip upward grows the panel.
  grip.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    const startY = ev.clientY;
    const startH = body.getBoundingClientRect().height;
    grip.setPointerCapture(ev.pointerId);
    const move = (e) => {
      const max = window.innerHeight * 0.9;
      const h = Math.round(Math.min(max, Math.max(MIN_HEIGHT, startH + (startY - e.clientY))));
      panel.style.setProperty('--zq-height', `${h}px`);
    };
    const up = () => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', up);
      grip.removeEventListener('pointercancel', up);
      const h = panel.style.getPropertyValue('--zq-height');
      if (h) storageSet(HEIGHT_KEY, h.trim());
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up);
    grip.addEventListener('pointercancel', up);
  });

  function renderStrip(rows) {
    const first = rows[0];
    const state = !first ? 'SẴN SÀNG' : first.merging ? 'ĐANG GỘP' : 'ĐANG XỬ LÝ';
    const parts = [node('img', { className: 'zq-logo', src: LOGO, alt: 'Zalo' }),
      node('span', { className: 'zq-state', text: state })];
    if (first) {
      parts.push(node('span', { className: 'zq-time', text: services.formatTime(first.created_at) }),
        node('span', { className: 'zq-title', text: rowTitle(first) }),
        node('span', { className: 'zq-count', text: `${(first.messages || []).length} tin` }),
        node('span', { className: 'zq-preview', text: preview(first) }));
    } else {
      parts.push(node('span', { className: 'zq-preview', text: 'Chưa có lượt Zalo nào đang chờ xử lý' }));
    }
    parts.push(node('span', { className: 'zq-spacer' }),
      node('button', {
        type: 'button', className: 'zq-gear', title: 'Mở cấu hình Zalo', text: '⚙',
        onclick: () => window.open('/app/zalo', '_blank', 'noopener'),
      }),
      node('button', {
        type: 'button', className: 'zq-fold', text: expanded ? '⌃' : '⌄',
        'aria-label': expanded ? 'Thu gọn' : 'Mở rộng', title: expanded ? 'Thu gọn' : 'Mở rộng',
        onclick: () => setExpanded(!expanded),
      }));
    strip.replaceChildren(...parts);
    strip.title = expanded ? 'Thu gọn hàng đợi Zalo' : 'Mở hàng đợi Zalo';
  }

  function messageNode(m) {
    const text = m.text || (m.media_kind ? 'Đã gửi tệp đính kèm' : 'Tin nhắn trống');
    const item = node('div', { className: 'zq-msg' },
      node('span', { className: 'zq-name', text: (m.name && m.name.trim()) || 'Zalo' }),
      node('span', { className: 'zq-text', text }));
    let url = null;
    try {
      url = m.media_url ? new URL(m.media_url, location.href) : null;
    } catch {
      url = null;
    }
    if (url && (url.protocol === 'https:' || url.protocol === 'http:')) {
      const img = node('img', {
        className: 'zq-media', loading: 'lazy', src: url.href, referrerpolicy: 'no-referrer',
        alt: m.media_kind ? `Tệp ${m.media_kind}` : 'Ảnh đính kèm',
      });
      img.addEventListener('error', () => img.remove());
      item.append(img);
    } else if (m.media_kind) {
      item.append(node('span', { className: 'zq-note', text: `Đính kèm: ${m.media_kind}` }));
    }
    return item;
  }

  async function post(card, action, message) {
    if (usable() !== shown || !shown) return;
    const controls = card.node.querySelectorAll('button, textarea');
    controls.forEach((c) => { c.disabled = true; });
    card.node.querySelector('.zq-error')?.remove();
    try {
      await services.send('POST', `${queuePath(shown)}/action`, { batch_id: card.row.batch_id, action, message });
    } catch (err) {
      card.node.append(node('div', { className: 'zq-error', role: 'alert', text: err.message }));
      controls.forEach((c) => { c.disabled = false; });
      return;
    }
    refresh(true);
  }

  function openComposer(card) {
    if (card.composer) {
      card.composer.querySelector('textarea').focus();
      return card.composer;
    }
    const area = node('textarea', { rows: '2', placeholder: 'Nhập phản hồi gửi trực tiếp về Zalo…', 'aria-label': 'Phản hồi Zalo' });
    const sendIt = () => {
      const text = area.value;
      if (!text.trim()) return;
      post(card, 'done', text);
    };
    area.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        sendIt();
      }
    });
    const composer = node('div', { className: 'zq-composer' }, area,
      node('button', { type: 'button', className: 'zq-send', text: 'Gửi', onclick: sendIt }));
    card.composer = composer;
    card.node.querySelector('.zq-actions').before(composer);
    area.focus();
    return composer;
  }

  function buildCard(row) {
    const card = { node: null, sig: rowSignature(row), row, composer: null };
    const msgs = row.messages || [];
    const head = node('div', { className: 'zq-card-head' },
      node('strong', { className: 'zq-card-title', text: rowTitle(row) }),
      node('span', { className: 'zq-badge', text: row.merging ? 'ĐANG GỘP' : 'ĐANG XỬ LÝ' }),
      node('span', { className: 'zq-meta', text: `${msgs.length} tin · ${services.formatTime(row.created_at)}` }));
    const el = node('article', { className: row.merging ? 'zq-card zq-merging' : 'zq-card zq-open' }, head,
      ...msgs.map(messageNode));
    el.dataset.key = rowKey(row);
    if (row.batch_id) el.dataset.batch = row.batch_id;
    card.node = el;
    if (row.merging) {
      el.append(node('div', {
        className: 'zq-note',
        text: hasTime(row.merge_until)
          ? `Đang gộp tin — sẽ chuyển vào Agent lúc ${services.formatTime(row.merge_until)}`
          : 'Đang gộp tin — sẽ chuyển vào Agent khi hết cửa sổ gộp.',
      }));
    } else {
      el.append(node('div', { className: 'zq-actions' },
        node('button', { type: 'button', className: 'zq-reply', text: 'Trả lời', onclick: () => openComposer(card) }),
        node('button', {
          type: 'button', className: 'zq-skip', text: 'Bỏ qua',
          onclick: async () => {
            const ok = await services.confirm('Bỏ qua lô Zalo?', 'Không gửi phản hồi nào cho các tin trong lô này.', 'Bỏ qua');
            if (ok) post(card, 'skip', '');
          },
        })));
    }
    return card;
  }

  // A rebuilt card of an open batch takes over its predecessor's composer
  // with the draft, focus and selection.
  function takeOver(card, old) {
    if (!old || !old.composer) return;
    const before = old.composer.querySelector('textarea');
    const focused = document.activeElement === before;
    const { selectionStart, selectionEnd } = before;
    openComposer(card);
    const area = card.composer.querySelector('textarea');
    area.value = before.value;
    if (focused) {
      area.focus();
      area.setSelectionRange(selectionStart, selectionEnd);
    } else {
      area.blur();
    }
  }

  function renderCards(rows) {
    const keep = new Set();
    const ordered = [];
    for (const row of rows) {
      const key = rowKey(row);
      keep.add(key);
      const old = cards.get(key);
      const sig = rowSignature(row);
      if (old && old.sig === sig) {
        old.row = row;
        ordered.push(old);
        continue;
      }
      const card = buildCard(row);
      if (old) {
        old.node.replaceWith(card.node);
        if (!row.merging) takeOver(card, old);
      }
      cards.set(key, card);
      ordered.push(card);
    }
    for (const [key, card] of cards) {
      if (!keep.has(key)) {
        card.node.remove();
        cards.delete(key);
      }
    }
    list.querySelector('.zq-empty')?.remove();
    // Moved, not rebuilt: only a card out of place is moved.
    ordered.forEach((card, i) => {
      if (list.children[i] !== card.node) list.insertBefore(card.node, list.children[i] || null);
    });
    if (!rows.length) list.append(node('div', { className: 'zq-empty muted', text: 'Session này đã nối Zalo nhưng hiện không có lô nào đang chờ.' }));
  }

  function render(data) {
    if (!data || !data.configured) {
      toggle.hidden = true;
      panel.hidden = true;
      forgetCards();
      return;
    }
    const rows = Array.isArray(data.batches) ? data.batches : [];
    toggle.hidden = false;
    toggle.classList.toggle('active', expanded);
    toggle.setAttribute('aria-expanded', expanded ? 'true' : 'false');
    if (!expanded && !rows.length) {
      panel.hidden = true;
      return;
    }
    panel.hidden = false;
    panel.classList.toggle('expanded', expanded);
    renderStrip(rows);
    body.hidden = !expanded;
    renderCards(rows);
  }

  function badges() {
    if (!sessionsList) return;
    for (const row of sessionsList.querySelectorAll('.session-row[data-sid]')) {
      const sid = row.dataset.sid;
      const badge = row.querySelector('.zq-session-zalo');
      if (sid !== shown && !configured.has(sid) && !asking.has(sid)) {
        asking.add(sid);
        services.apiJSON('GET', queuePath(sid))
          .then((d) => { configured.set(sid, !!(d && d.configured)); })
          .catch(() => { configured.delete(sid); })
          .finally(() => { asking.delete(sid); applyBadges(); });
      }
      if (badge) badge.hidden = !configured.get(sid);
    }
  }
  function applyBadges() {
    if (!sessionsList) return;
    for (const row of sessionsList.querySelectorAll('.session-row[data-sid]')) {
      const badge = row.querySelector('.zq-session-zalo');
      if (badge) badge.hidden = !configured.get(row.dataset.sid);
    }
  }

  async function refresh(force = false) {
    if (running && !force) return;
    running = true;
    try {
      const sid = usable();
      if (!sid) {
        clear();
        return;
      }
      let data;
      try {
        data = await services.apiJSON('GET', queuePath(sid));
      } catch {
        if (usable() === sid) clear();
        return;
      }
      if (usable() !== sid || shown !== sid) return;
      last = data;
      configured.set(sid, !!(data && data.configured));
      render(data);
    } finally {
      running = false;
      badges();
    }
  }

  function tick() {
    const sid = usable();
    if (sid !== shown) {
      shown = sid;
      clear();
    }
    return refresh(false);
  }

  if (sessionsList) new MutationObserver(() => badges()).observe(sessionsList, { childList: true, subtree: true });
  pollWhileVisible(tick, POLL_MS);
  return { refresh: () => refresh(true) };
}
