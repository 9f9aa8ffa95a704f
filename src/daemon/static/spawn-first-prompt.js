// The spawn form's first prompt once the session is made: the daemon types it
// when the agent shows its prompt, and holds it while the agent asks a
// start-up dialog that a person answers in the session's terminal. The form
// says where it stands (the session's row tells: waiting, held, sent, lost)
// until it has been typed; one that was not typed is put back in the field,
// so nothing typed is lost.
import { apiJSON } from '/assets/portal-api.js';
import { pollWhileVisible } from '/assets/portal-poll.js';

const $ = (id) => document.getElementById(id);
const EVERY_MS = 1500;

let stopFollowing = () => {};

function show(sid, text, state, note) {
  const line = $('spawn-first');
  line.hidden = false;
  line.dataset.state = state;
  line.dataset.sid = sid;
  line.replaceChildren(`Lời nhắc đầu tiên của phiên ${sid} («${text}»): ${note}`);
}

// Follows the first prompt `text` given to the new session `made` (the
// spawn's answer, which carries first_prompt and first_prompt_note).
export function followFirstPrompt(made, text) {
  stopFollowing();
  const line = $('spawn-first');
  if (!made || !made.first_prompt) {
    line.hidden = true;
    line.replaceChildren();
    return;
  }
  const sid = made.id;
  show(sid, text, made.first_prompt, made.first_prompt_note || '');
  stopFollowing = pollWhileVisible(async () => {
    const rows = await apiJSON('GET', '/sessions');
    const s = Array.isArray(rows) ? rows.find((r) => r.id === sid) : null;
    if (!s) return true;
    const state = s.first_prompt || 'sent';
    if (state === 'sent') {
      show(sid, text, state, 'đã gõ vào phiên.');
      return false;
    }
    show(sid, text, state, s.first_prompt_note || '');
    if (state === 'lost') {
      const field = $('spawn-prompt');
      if (!field.value.trim()) field.value = text;
      window.TellVaneDrafts?.changed?.();
      return false;
    }
    return true;
  }, EVERY_MS, { now: false });
}
