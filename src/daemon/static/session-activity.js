// Observed session activity: the latest reply's excerpt beside each listed
// session, a notice when a session the operator is not looking at gets a new
// reply (its revision changes), and the usage-limit note of a session that
// waits for input. The revisions already seen are kept in local storage, so
// a reload raises no notice for replies seen before it.
import { apiJSON, el } from '/assets/portal-api.js';

const KEY = 'tellvane.activity.v1';
const BATCH = 12; // the route's limit of sessions a call
const KEEP = 500; // revisions remembered

function readSeen() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

function writeSeen(seen) {
  const entries = Object.entries(seen);
  const kept = entries.length > KEEP ? Object.fromEntries(entries.slice(-KEEP)) : seen;
  try {
    localStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    // storage refused: notices may repeat after a reload
  }
}

// `ws`: sessions() (the listed rows), watched(sid) (its terminal is in view
// of the operator), openSession(sid), notices (the element holding notices).
export function createActivity(ws) {
  const rows = new Map(); // sid -> the last activity row
  let busy = false;

  function raise(s) {
    const existing = ws.notices.querySelector(`.activity-notice[data-sid="${CSS.escape(s.id)}"]`);
    existing?.remove();
    const row = rows.get(s.id) || {};
    const open = el('button', { type: 'button', class: 'primary', text: 'Mở' });
    const dismiss = el('button', { type: 'button', class: 'activity-dismiss', title: 'Bỏ qua', 'aria-label': 'Bỏ qua', text: '×' });
    const note = el('div', { class: 'activity-notice', role: 'status', dataset: { sid: s.id } },
      el('strong', { text: `${s.name || s.id} có trả lời mới` }),
      row.excerpt ? el('span', { class: 'activity-notice-text', text: row.excerpt }) : '',
      open, dismiss);
    // Opened, the session is read: its row loses the unread mark at once,
    // not at the next poll.
    open.addEventListener('click', () => {
      note.remove();
      unread.delete(s.id);
      ws.openSession(s.id);
      decorate();
    });
    dismiss.addEventListener('click', () => note.remove());
    ws.notices.append(note);
  }

  // Marks what the operator now sees as seen.
  function seenNow(sid) {
    const row = rows.get(sid);
    if (!row || !row.revision) return;
    const seen = readSeen();
    if (seen[sid] === row.revision) return;
    seen[sid] = row.revision;
    writeSeen(seen);
    ws.notices.querySelector(`.activity-notice[data-sid="${CSS.escape(sid)}"]`)?.remove();
    decorate();
  }

  function take(list) {
    const seen = readSeen();
    let changed = false;
    for (const row of list) {
      rows.set(row.id, row);
      if (!row.revision || seen[row.id] === row.revision) continue;
      const before = seen[row.id];
      seen[row.id] = row.revision;
      changed = true;
      // The first revision ever seen of a session is no news.
      if (before === undefined || ws.watched(row.id)) continue;
      const s = ws.sessions().find((x) => x.id === row.id);
      if (s) {
        raise(s);
        unread.add(row.id);
      }
    }
    if (changed) writeSeen(seen);
  }

  const unread = new Set();

  // Puts the excerpt, the unread mark and the usage note on the list's rows.
  function decorate() {
    for (const li of document.querySelectorAll('#session-groups li[data-sid]')) {
      const sid = li.dataset.sid;
      const row = rows.get(sid);
      const s = ws.sessions().find((x) => x.id === sid);
      let box = li.querySelector('.activity');
      if (!row) {
        box?.remove();
        continue;
      }
      if (!box) {
        box = el('div', { class: 'activity' });
        li.append(box);
      }
      const parts = [];
      if (row.excerpt) parts.push(el('span', { class: 'activity-excerpt', title: row.excerpt, text: row.excerpt }));
      else if (row.reason) parts.push(el('span', { class: 'activity-reason muted', text: row.reason }));
      if (row.usage_limited && s && s.status === 'waiting-input') {
        parts.push(el('span', { class: 'activity-usage', role: 'note', title: row.usage_note, text: `Hết hạn mức: ${row.usage_note}` }));
      }
      box.replaceChildren(...parts);
      if (ws.watched(sid)) unread.delete(sid);
      li.querySelector('.session-row')?.toggleAttribute('data-unread', unread.has(sid));
    }
  }

  // One round of polls: the listed sessions, twelve a call, one call after
  // another; a round still running makes the next tick a no-op.
  async function poll() {
    if (busy || document.visibilityState === 'hidden') return;
    busy = true;
    try {
      const sids = ws.sessions().map((s) => s.id);
      for (let i = 0; i < sids.length; i += BATCH) {
        const q = sids.slice(i, i + BATCH).map((s) => `sid=${encodeURIComponent(s)}`).join('&');
        const list = await apiJSON('GET', `/sessions/activity?${q}`);
        if (Array.isArray(list)) take(list);
      }
      for (const sid of [...rows.keys()]) if (!sids.includes(sid)) rows.delete(sid);
      decorate();
    } catch {
      // the next round tries again; the list keeps what it showed
    } finally {
      busy = false;
    }
  }

  return { poll, decorate, seenNow, row: (sid) => rows.get(sid) };
}
