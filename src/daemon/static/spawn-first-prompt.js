// The spawn form's first prompts once their sessions are made: the daemon
// types each when its agent shows its prompt, and holds it while the agent
// asks a start-up dialog that a person answers in the session's terminal,
// also across a restart of the daemon. The form lists every session whose
// first prompt is still to be typed (the session rows carry its state, note
// and words, so a reload or a later spawn shows them all) and says where each
// stands until it has been typed. One that was not typed is put back in the
// field when the field is empty, so nothing typed is lost; a row that says
// nothing of its first prompt is never read as typed. The sessions this
// browser follows are kept over a reload, so one lost meanwhile is given back.
// It reads the rows the page's session list reads (app.js), at its pace:
// no call of its own, none while the page is hidden.
import { el } from '/assets/portal-api.js';

const $ = (id) => document.getElementById(id);
const KEPT = 'tellvane.spawnFirstPrompts';
const SHOWN_CHARS = 300;
const pending = (state) => state === 'waiting' || state === 'held';

// key (session id and creation time) -> { sid, created, text, state, note }
const followed = new Map();
let problem = '';

const keyOf = (sid, created) => `${sid}@${created || ''}`;

function readKept() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEPT) || '{}');
    return kept && typeof kept === 'object' ? kept : {};
  } catch {
    return {};
  }
}

function writeKept() {
  const kept = {};
  for (const [key, f] of followed) if (pending(f.state)) kept[key] = { sid: f.sid, created: f.created, text: f.text };
  try {
    if (Object.keys(kept).length) localStorage.setItem(KEPT, JSON.stringify(kept));
    else localStorage.removeItem(KEPT);
  } catch {
    // a browser without storage follows this page's spawns only
  }
}

function render() {
  const box = $('spawn-first');
  const items = [...followed.values()].map((f) => {
    const words = f.text.length > SHOWN_CHARS ? `${f.text.slice(0, SHOWN_CHARS)}…` : f.text;
    return el('span', { class: 'spawn-first-item', title: f.text, dataset: { sid: f.sid, state: f.state } },
      `Lời nhắc đầu tiên của phiên ${f.sid} («${words}»): ${f.note}`);
  });
  if (problem) items.push(el('span', { class: 'spawn-first-item spawn-first-error', text: problem }));
  box.replaceChildren(...items);
  box.hidden = items.length === 0;
  // The newest session's state, for a glance (and the tests).
  const last = [...followed.values()].pop();
  if (last) {
    box.dataset.state = last.state;
    box.dataset.sid = last.sid;
  } else {
    delete box.dataset.state;
    delete box.dataset.sid;
  }
}

// The words back in the field, unless the operator has typed there since.
function giveBack(text) {
  const field = $('spawn-prompt');
  if (field.value.trim()) return;
  field.value = text;
  field.closest('details')?.setAttribute('open', '');
  window.TellVaneDrafts?.changed?.();
}

function settle(f, state, note) {
  f.state = state;
  f.note = note;
  if (state !== 'sent') giveBack(f.text);
}

// What the session list read (its rows, or why it could not), asked for at
// `asked` (ms): each followed first prompt moves on, and first prompts still
// to be typed that this page does not follow yet join. A read asked for
// before a spawn's answer came may predate the state of its first prompt:
// it says nothing of that one.
export function firstPromptsRead(rows, err, asked = Date.now()) {
  if (err) {
    problem = `Không đọc được trạng thái lời nhắc đầu tiên: ${err.message}`;
    render();
    return;
  }
  problem = '';
  if (!Array.isArray(rows)) rows = [];
  const kept = readKept();
  for (const s of rows) {
    const key = keyOf(s.id, s.created_at);
    if (followed.has(key)) continue;
    if (pending(s.first_prompt) && s.first_prompt_text) {
      followed.set(key, { sid: s.id, created: s.created_at, text: s.first_prompt_text, state: s.first_prompt, note: '' });
    } else if (kept[key]) {
      // Followed before the reload and settled meanwhile.
      followed.set(key, { sid: s.id, created: s.created_at, text: s.first_prompt_text || kept[key].text, state: 'waiting', note: '' });
    }
  }
  // Followed before the reload, its session gone since.
  for (const [key, k] of Object.entries(kept)) {
    if (!followed.has(key)) followed.set(key, { sid: k.sid, created: k.created, text: k.text || '', state: 'waiting', note: '' });
  }
  for (const [key, f] of followed) {
    if (!pending(f.state) || asked < (f.since || 0)) continue;
    const s = rows.find((r) => keyOf(r.id, r.created_at) === key);
    if (!s) {
      settle(f, 'lost', 'phiên không còn nữa; lời nhắc không được gõ.');
    } else if (s.first_prompt === 'sent') {
      settle(f, 'sent', 'đã gõ vào phiên.');
    } else if (s.first_prompt === 'lost') {
      settle(f, 'lost', s.first_prompt_note || 'không được gõ.');
    } else if (pending(s.first_prompt)) {
      f.state = s.first_prompt;
      f.note = s.first_prompt_note || '';
    } else {
      settle(f, 'unknown', 'TellVane không cho biết lời nhắc đã được gõ chưa — xem terminal của phiên trước khi gửi lại.');
    }
  }
  writeKept();
  render();
}

// Follows the first prompt `text` given to the new session `made` (the
// spawn's answer, which carries first_prompt, its note and its words); the
// first prompts that have settled leave the list.
export function followFirstPrompt(made, text) {
  for (const [key, f] of followed) if (!pending(f.state)) followed.delete(key);
  if (made && made.first_prompt) {
    followed.set(keyOf(made.id, made.created_at), {
      sid: made.id, created: made.created_at, text: made.first_prompt_text || text,
      state: made.first_prompt, note: made.first_prompt_note || '', since: Date.now(),
    });
    writeKept();
  }
  render();
}
