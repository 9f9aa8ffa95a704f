// A session's story: why it ended (shown in its pane, with the restore panel
// to continue it), and the story dialog: rename and settings, its
// transcript, the bubble view of its turns, Claude Code's conversation
// picker, continue, and removal with purge after a confirmation.
import { apiJSON, api, el, sayState } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { isLive } from '/assets/multi-pane.js';
import { saveSessionSettings } from '/assets/workspace-dialogs.js';

const enc = encodeURIComponent;
// The transcript is the agent's raw screen output; the dialog shows its end.
const TRANSCRIPT_TAIL = 200000;

// The lines that tell why a session is not running, from what the API
// holds for it; empty for a live session.
export function endedReason(s) {
  if (!s || isLive(s)) return [];
  const lines = [];
  if (s.status === 'orphaned') lines.push('Phiên bị bỏ lại: daemon đã khởi động lại trong khi agent còn chạy.');
  else if (s.status === 'failed') lines.push('Phiên không chạy được.');
  else lines.push('Phiên đã kết thúc.');
  if (s.credential_failure) lines.push(`Agent chưa đăng nhập: ${s.credential_note || 'hãy đăng nhập agent rồi tiếp tục.'}`);
  if (s.exit_code !== undefined && s.exit_code !== null) lines.push(`Mã thoát: ${s.exit_code}`);
  if (s.exit_note) lines.push(`Dòng cuối của agent: ${s.exit_note}`);
  if (s.status_note) lines.push(s.status_note);
  // The words of a first prompt that was not typed, to give again.
  if (s.first_prompt === 'lost' && s.first_prompt_note) {
    lines.push(s.first_prompt_text ? `${s.first_prompt_note} Lời nhắc: «${s.first_prompt_text}»` : s.first_prompt_note);
  }
  return lines;
}

// Terminal output as plain text: escape sequences and lone control bytes out.
export function plainTranscript(text) {
  return text
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, '')
    .replace(/\x1b[@-_]/g, '')
    .replace(/\r\n/g, '\n')
    .replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
}

function freshNote(reply) {
  if (!reply || !reply.fresh) return 'Đã tiếp tục hội thoại cũ.';
  return reply.fresh_reason === 'empty'
    ? 'Hội thoại cũ trống: agent bắt đầu hội thoại mới.'
    : 'Không nối lại được hội thoại cũ: agent bắt đầu hội thoại mới.';
}

// `ws`: sessionOf(sid), refresh(), closePane(sid), mutation(fn) (reports a
// change to the office around the page), openSession(sid).
export function createContinuity(ws) {
  async function continueSession(sid) {
    const reply = await ws.mutation(() => apiJSON('POST', `/sessions/${enc(sid)}/continue`));
    await ws.refresh();
    return reply;
  }

  // The pane's notice: the reason and the restore panel of an ended session.
  function showPane(pane) {
    const s = ws.sessionOf(pane.sid);
    const lines = endedReason(s);
    if (!lines.length) {
      pane.note.hidden = true;
      pane.note.replaceChildren();
      delete pane.note.dataset.key;
      return;
    }
    const key = JSON.stringify(lines);
    if (pane.note.dataset.key === key) return;
    pane.note.dataset.key = key;
    const state = el('span', { class: 'restore-state muted', role: 'status' });
    const go = el('button', { type: 'button', class: 'primary restore-continue', text: 'Tiếp tục phiên' });
    go.addEventListener('click', async () => {
      go.disabled = true;
      sayState(state, 'Đang mở lại phiên…');
      try {
        const reply = await continueSession(pane.sid);
        sayState(state, freshNote(reply));
        // The panel goes once the session runs again: a conversation that
        // could not be resumed is told where it stays in view.
        if (reply && reply.fresh) ws.notify?.(freshNote(reply));
      } catch (err) {
        sayState(state, err.message, true);
      } finally {
        go.disabled = false;
      }
    });
    const logs = el('button', { type: 'button', class: 'restore-logs', text: 'Xem transcript', onclick: () => openStory(pane.sid, 'logs') });
    pane.note.replaceChildren(el('div', { class: 'ended-reason' }, ...lines.map((t) => el('p', { text: t }))),
      el('div', { class: 'restore-panel' }, go, logs, state));
    pane.note.hidden = false;
  }

  // ---- the story dialog ---------------------------------------------------

  function settingsForm(sid, done) {
    const s = ws.sessionOf(sid);
    const name = el('input', { name: 'name', maxlength: '120', value: (s && s.name) || '', 'aria-label': 'Tên phiên' });
    const safe = el('input', { type: 'checkbox', name: 'safe' });
    safe.checked = !!(s && s.safe);
    const msg = el('p', { class: 'form-error', role: 'alert' });
    const save = el('button', { type: 'submit', class: 'primary', text: 'Lưu' });
    // The session's prompt-tuning block (project-settings.js), saved with
    // the name and safe mode; an out-of-bounds period refuses the save.
    const tuningBox = el('div');
    const tuning = s ? window.TellVaneTuning?.mount(tuningBox, s, { session: true }) : null;
    const form = el('form', { class: 'tv-form story-settings', novalidate: '' },
      el('label', {}, 'Tên ', name), el('label', { class: 'check' }, safe, ' Chế độ an toàn'), tuningBox, msg,
      el('div', { class: 'actions' }, save));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      save.disabled = true;
      msg.textContent = '';
      try {
        await ws.mutation(() => saveSessionSettings(ws, sid, name.value, safe.checked, tuning ? tuning.values() : {}));
        done?.();
      } catch (err) {
        msg.textContent = err.message;
      } finally {
        save.disabled = false;
      }
    });
    return form;
  }

  async function loadTranscript(body) {
    const res = await api('GET', `/sessions/${enc(body.dataset.sid)}/logs`);
    if (!res.ok) {
      const data = await res.json().catch(() => null);
      throw new Error(data && data.error ? data.error : `HTTP ${res.status}`);
    }
    let text = plainTranscript(await res.text());
    if (text.length > TRANSCRIPT_TAIL) text = `… (chỉ hiện phần cuối)\n${text.slice(-TRANSCRIPT_TAIL)}`;
    const pre = el('pre', { class: 'story-transcript', text: text || '(transcript trống)' });
    body.replaceChildren(pre);
    pre.scrollTop = pre.scrollHeight;
  }

  async function loadBubble(body) {
    const b = await apiJSON('GET', `/sessions/${enc(body.dataset.sid)}/bubble`);
    const turns = (b && Array.isArray(b.turns)) ? b.turns : [];
    const nodes = turns.map((t) => el('div', { class: 'bubble-turn' },
      t.prompt ? el('p', { class: 'bubble bubble-prompt', text: t.prompt }) : '',
      t.response ? el('p', { class: 'bubble bubble-reply', text: t.response }) : ''));
    if (b && b.waiting) nodes.push(el('p', { class: 'muted', text: 'Agent đang làm…' }));
    if (b && b.waiting_input) nodes.push(el('p', { class: 'muted', text: 'Agent đang chờ bạn trả lời.' }));
    if (!turns.length) nodes.unshift(el('p', { class: 'muted', text: (b && b.reason) || 'Chưa có lượt nào.' }));
    body.replaceChildren(el('div', { class: 'bubble-list' }, ...nodes));
  }

  async function loadClaude(body) {
    const sid = body.dataset.sid;
    const list = await apiJSON('GET', `/sessions/${enc(sid)}/claude-sessions`);
    const state = el('p', { class: 'muted', role: 'status' });
    const again = el('button', { type: 'button', text: 'Dò lại', onclick: () => run(body, loadClaude) });
    const rows = (Array.isArray(list) ? list : []).map((c) => {
      const when = new Date(c.mod_time);
      const use = el('button', { type: 'button', class: 'claude-adopt', text: c.current ? 'Đang dùng' : 'Dùng hội thoại này' });
      use.disabled = !!c.current || !!c.claimed;
      use.addEventListener('click', async () => {
        use.disabled = true;
        state.textContent = 'Đang ghi…';
        try {
          await ws.mutation(() => apiJSON('POST', `/sessions/${enc(sid)}/claude-session`, { id: c.id }));
          await ws.refresh();
          await run(body, loadClaude);
        } catch (err) {
          state.textContent = err.message;
          use.disabled = false;
        }
      });
      return el('li', { class: 'claude-candidate', dataset: { id: c.id } },
        el('span', { class: 'claude-preview', text: c.preview || c.id }),
        el('span', { class: 'muted', text: ` ${Number.isNaN(when.getTime()) ? '' : when.toLocaleString('vi-VN')}` }),
        c.claimed ? el('span', { class: 'muted', text: ` · thuộc cuộc chat ${c.claimed}` }) : '', use);
    });
    if (!rows.length) rows.push(el('li', { class: 'muted', text: 'Chưa thấy hội thoại nào trong thư mục transcript của phiên.' }));
    body.replaceChildren(el('ul', { class: 'claude-list' }, ...rows), el('div', { class: 'actions' }, again), state);
  }

  async function run(body, load) {
    body.replaceChildren(el('p', { class: 'muted', text: 'Đang tải…' }));
    try {
      await load(body);
    } catch (err) {
      body.replaceChildren(el('p', { class: 'form-error', role: 'alert', text: err.message }));
    }
  }

  async function purge(sid, dlg, state) {
    const s = ws.sessionOf(sid);
    const ok = await confirmDialog('Xoá phiên', `Xoá hẳn phiên ${(s && s.name) || sid}? Agent sẽ bị dừng và phiên biến khỏi danh sách; transcript trên đĩa vẫn còn.`, 'Xoá phiên');
    if (!ok) return;
    state.textContent = 'Đang xoá…';
    try {
      await ws.mutation(async () => {
        const res = await api('DELETE', `/sessions/${enc(sid)}?purge=1`);
        if (!res.ok) {
          const data = await res.json().catch(() => null);
          throw new Error(data && data.error ? data.error : `HTTP ${res.status}`);
        }
      });
      ws.closePane(sid);
      dlg.close();
      await ws.refresh();
    } catch (err) {
      state.textContent = err.message;
    }
  }

  // The dialog of one session; `part` picks the view it opens with.
  function openStory(sid, part = 'settings') {
    const s = ws.sessionOf(sid);
    const body = el('div', { class: 'story-body', dataset: { sid } });
    const state = el('p', { class: 'story-state muted', role: 'status' });
    const views = {
      settings: ['Đổi tên & cài đặt', () => body.replaceChildren(settingsForm(sid, () => {
        state.textContent = 'Đã lưu.';
        retitle(ws.sessionOf(sid)?.name);
      }))],
      logs: ['Transcript', () => run(body, loadTranscript)],
      bubble: ['Các lượt', () => run(body, loadBubble)],
    };
    if (s && s.agent === 'claude-code') views.claude = ['Hội thoại Claude', () => run(body, loadClaude)];
    const tabs = el('div', { class: 'story-tabs', role: 'tablist' });
    const pick = (key) => {
      for (const b of tabs.children) b.setAttribute('aria-selected', String(b.dataset.view === key));
      views[key][1]();
    };
    for (const [key, [label]] of Object.entries(views)) {
      tabs.append(el('button', { type: 'button', role: 'tab', dataset: { view: key }, text: label, onclick: () => pick(key) }));
    }
    const actions = el('div', { class: 'story-actions' });
    if (s && !isLive(s)) {
      const go = el('button', { type: 'button', class: 'primary', text: 'Tiếp tục phiên' });
      go.addEventListener('click', async () => {
        go.disabled = true;
        try {
          state.textContent = freshNote(await continueSession(sid));
          ws.openSession(sid);
        } catch (err) {
          state.textContent = err.message;
        } finally {
          go.disabled = false;
        }
      });
      actions.append(go);
    }
    const title = (name) => `Phiên ${name || sid} · ${sid}`;
    const dlg = openPanelDialog('story', title(s && s.name), tabs, body, actions, state);
    if (!dlg) return null;
    // The heading follows a rename saved in the dialog.
    function retitle(name) {
      dlg.setAttribute('aria-label', title(name));
      const h = dlg.querySelector(':scope > h2');
      if (h) h.textContent = title(name);
    }
    actions.append(el('button', { type: 'button', class: 'danger story-purge', text: 'Xoá phiên…', onclick: () => purge(sid, dlg, state) }));
    pick(views[part] ? part : 'settings');
    return dlg;
  }

  return { showPane, openStory, continueSession, settingsForm };
}
