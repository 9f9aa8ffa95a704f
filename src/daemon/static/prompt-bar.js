// The prompt bar under the terminals: sends its text to the focused session
// as a prompt (POST /sessions/{sid}/prompt) and tells how the turn ended; the
// terminal shows the output itself. The text stays in the box until a turn
// has answered it, so after a refusal, a failed turn or a broken stream the
// operator sends it again as it was typed.
import { api, sayState } from '/assets/portal-api.js';

const $ = (id) => document.getElementById(id);

// The reply to a prompt, read as `tellvane send` reads it: a refusal (any
// status but 200), the `error` line or the `done` line that ends the stream;
// a 200 with an empty body is the daemon's word that it typed the prompt into
// the turn already running, whose own stream carries the output; a body that
// ends before its last line is a stream cut short.
export async function readPromptReply(res) {
  if (!res.ok) {
    const data = await res.json().catch(() => null);
    return { outcome: 'refused', error: data && data.error ? data.error : `${res.status}` };
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let seen = 0;
  let pending = '';
  const lineEnds = (line) => {
    if (!line.trim()) return null;
    const event = JSON.parse(line);
    if (event.type === 'done') return { outcome: 'done', reason: event.reason || '' };
    if (event.type === 'error') return { outcome: 'error', error: event.data || 'lỗi' };
    return null;
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    seen += value.byteLength;
    pending += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const end = lineEnds(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      if (end) {
        reader.cancel().catch(() => {});
        return end;
      }
    }
  }
  const last = lineEnds(pending + decoder.decode());
  if (last) return last;
  return { outcome: seen === 0 ? 'joined' : 'cut' };
}

// What the bar says of a reply, and whether the turn answered the prompt.
export function replyVerdict(reply, sid) {
  switch (reply.outcome) {
    case 'joined':
      return { text: `Lời nhắc đã gõ vào lượt đang chạy của phiên ${sid} — theo dõi lượt ấy trong terminal `
        + `(hoặc: tellvane logs -f ${sid})`, delivered: true };
    case 'cut':
      return { text: 'Lỗi: luồng đóng trước khi lượt kết thúc (daemon dừng giữa lượt?) — xem terminal', error: true };
    case 'done':
      // "failed": the agent went quiet after marking that it could not answer.
      if (reply.reason === 'failed')
        return { text: 'Lỗi: agent không trả lời được lượt này — xem lý do trong terminal (failed)', error: true };
      return { text: `Xong (${reply.reason || 'done'})`, answered: reply.reason === 'idle' };
    default:
      return { text: `Lỗi: ${reply.error}`, error: true };
  }
}

// Wires the bar: `focusedSid()` is the session it addresses, `after()` runs
// once each send has ended (the list read again).
export function initPromptBar({ focusedSid, after }) {
  const box = $('prompt-text');
  const state = $('prompt-state');
  const btn = $('prompt-send');
  async function send(ev) {
    ev.preventDefault();
    const sid = focusedSid();
    const text = box.value;
    if (!sid || !text.trim()) return;
    btn.disabled = true;
    sayState(state, 'Đang gửi…');
    let verdict;
    try {
      const res = await api('POST', `/sessions/${encodeURIComponent(sid)}/prompt`, { text });
      verdict = replyVerdict(await readPromptReply(res), sid);
    } catch (err) {
      verdict = { text: `Lỗi: ${err.message}`, error: true };
    }
    // Answered, or typed into the turn already running (sending it again
    // would type it twice): the box may be cleared, unless the operator
    // typed on meanwhile.
    if ((verdict.answered || verdict.delivered) && box.value === text) {
      box.value = '';
      window.TellVaneDrafts?.changed();
    }
    // The line names the session when the bar has moved on to another one.
    const said = focusedSid() === sid ? verdict.text : `Phiên ${sid}: ${verdict.text}`;
    sayState(state, said, Boolean(verdict.error));
    btn.disabled = false;
    after();
  }
  $('prompt-bar').addEventListener('submit', send);
  box.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) $('prompt-bar').requestSubmit();
  });
  return {
    // An error from a pane (a file that would not open) on the bar's line.
    showError: (text) => sayState(state, text, true),
    clear: () => sayState(state, ''),
  };
}
