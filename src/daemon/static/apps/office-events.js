// The office's activity feed: the event cursor kept across a reload, the
// query of each poll, the narration of each event kind, and what of a reply
// becomes a line and an animation. No page here: the controller draws the
// lines this hands it.
import { shortName } from './office-work.mjs';

export const CURSOR_KEY = 'tellvane:office-event-cursor:v1';
export const CURSOR_LIFE_MS = 15000;
export const MAX_LINES = 8;
export const MAX_EVENTS = 64;
export const RESYNC_LINE = 'Có thay đổi trong lúc mất đồng bộ. Tiếp tục từ hoạt động mới, không tua lại các chuyển động cũ.';

// The verb that joins sender and receiver, per kind.
export const KIND_VERBS = {
  queued: 'đã xếp việc cho',
  dispatching: 'đang giao việc cho',
  accepted: 'đã xác nhận nhận việc với',
  help_requested: 'cần hỗ trợ từ',
  awaiting_result: 'chưa nộp kết quả cho',
  attention: 'cần đối soát với',
  submitted: 'đã nộp kết quả cho',
  review_dispatching: 'đã giao nghiệm thu cho',
  review_started: 'đang nghiệm thu cùng',
  review_waiting: 'đang chờ quyết định từ',
  completed: 'đã hoàn tất và báo',
  review_accepted: 'đã duyệt kết quả cùng',
  changes_requested: 'đã yêu cầu chỉnh sửa với',
  failed: 'đã báo trở ngại với',
  cancelled: 'đã hủy việc với',
  session_message: 'đang trao đổi với',
  session_response: 'đã phản hồi cho',
  session_exchange_failed: 'có trao đổi cần chú ý với',
};

const safeCursor = (v) => Number.isSafeInteger(v) && v >= 0;

// The stored cursor when it is fresh and well formed, else null.
export function restoreCursor(raw, nowMs) {
  if (typeof raw !== 'string' || raw.length >= 512) return null;
  let entry;
  try {
    entry = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!entry || typeof entry !== 'object') return null;
  const { cursor, epoch, at } = entry;
  if (!safeCursor(cursor) || typeof epoch !== 'string' || epoch.length < 1 || epoch.length > 99) return null;
  if (typeof at !== 'number' || !Number.isFinite(at) || nowMs - at >= CURSOR_LIFE_MS || at > nowMs + CURSOR_LIFE_MS) return null;
  return { cursor, epoch };
}

export function feedQuery(cursor, epoch) {
  if (cursor === null || cursor === undefined) return '';
  let q = `?after=${encodeURIComponent(String(cursor))}`;
  if (epoch) q += `&epoch=${encodeURIComponent(epoch)}`;
  return q;
}

const cutSpeech = (speech) => {
  const t = String(speech || '').trim();
  const chars = Array.from(t);
  return chars.length > 320 ? chars.slice(0, 320).join('') : t;
};

// One event as a sentence, or '' when its kind or a party is missing.
export function narrate(ev, sessionsById) {
  const name = (sid) => shortName(sessionsById.get(sid), sid);
  const speech = cutSpeech(ev.speech);
  const tail = speech ? ` ${speech}` : '';
  if (ev.kind === 'zalo_received') return ev.to_sid ? `${name(ev.to_sid)} vừa nhận tin Zalo.${tail}` : '';
  const verb = KIND_VERBS[ev.kind];
  if (!verb || !ev.from_sid || !ev.to_sid) return '';
  return `${name(ev.from_sid)} ${verb} ${name(ev.to_sid)}.${tail}`;
}

// The feed's state between polls. `storage` is the session storage (or a
// stand-in with getItem, setItem, removeItem).
export class ActivityFeed {
  constructor({ storage = null, now = () => Date.now() } = {}) {
    this.storage = storage;
    this.now = now;
    this.cursor = null;
    this.epoch = '';
    let raw = null;
    try {
      raw = storage ? storage.getItem(CURSOR_KEY) : null;
    } catch {
      raw = null;
    }
    const kept = restoreCursor(raw, now());
    if (kept) {
      this.cursor = kept.cursor;
      this.epoch = kept.epoch;
    }
  }

  query() {
    return feedQuery(this.cursor, this.epoch);
  }

  save() {
    if (!this.storage) return;
    try {
      this.storage.setItem(CURSOR_KEY, JSON.stringify({ cursor: this.cursor, epoch: this.epoch, at: this.now() }));
    } catch {
      // A full or refused storage only costs the resume after a reload.
    }
  }

  // Forgets cursor and epoch: the next reply starts from the present.
  reset() {
    this.cursor = null;
    this.epoch = '';
    try {
      if (this.storage) this.storage.removeItem(CURSOR_KEY);
    } catch {
      // nothing kept
    }
  }

  // Reads one successful reply. Returns {resync, items}: resync when the
  // page lost events, else the new events, each {event, line, ageMs}.
  accept(reply, sessionsById) {
    const out = { resync: false, items: [] };
    const next = reply.event_cursor;
    if (!safeCursor(next)) return out;
    const epoch = typeof reply.event_epoch === 'string' ? reply.event_epoch : '';
    if (this.cursor === null) {
      this.cursor = next;
      this.epoch = epoch;
      this.save();
      return out;
    }
    const old = this.cursor;
    const oldEpoch = this.epoch;
    this.cursor = next;
    this.epoch = epoch;
    this.save();
    if (reply.event_gap || next < old || (oldEpoch && epoch !== oldEpoch)) {
      out.resync = true;
      return out;
    }
    let nowMs = Date.parse(reply.at);
    if (Number.isNaN(nowMs)) nowMs = this.now();
    const events = (Array.isArray(reply.events) ? reply.events : [])
      .filter((e) => e && Number.isSafeInteger(e.seq))
      .sort((a, b) => a.seq - b.seq)
      .slice(0, MAX_EVENTS);
    let last = old;
    for (const ev of events) {
      if (ev.seq <= last || ev.seq > next) continue;
      const at = Date.parse(ev.at);
      if (Number.isNaN(at)) continue;
      const age = nowMs - at;
      if (age > 60000 || age < -15000) continue;
      last = ev.seq;
      if (![ev.from_sid, ev.to_sid, ev.subject_sid].some((sid) => sid && sessionsById.has(sid))) continue;
      const line = narrate(ev, sessionsById);
      if (!line) continue;
      out.items.push({ event: ev, line, ageMs: Math.max(0, age) });
    }
    return out;
  }
}
