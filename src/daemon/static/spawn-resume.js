// The conversations a Claude Code spawn can reopen: the project folder's
// conversations as GET /projects/{name}/claude-sessions lists them (newest
// first), each named by the operator's first words and its time, one taken
// by another session said so. Picking one fills the conversation id field,
// which stays free to type in. Read while the spawn form's options are open,
// again when the project or the agent changes and after a spawn.
import { apiJSON, el } from '/assets/portal-api.js';

const $ = (id) => document.getElementById(id);
// The one agent whose conversations the daemon lists per project folder.
const LISTED_AGENT = 'claude-code';

function when(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('vi-VN');
}

// One option per conversation: its first words (else its id) and its time.
export function conversationOption(c) {
  const words = c.preview || c.id;
  const parts = [words, when(c.mod_time)];
  if (c.claimed) parts.push(`thuộc cuộc chat ${c.claimed}`);
  const opt = el('option', { value: c.id, text: parts.filter(Boolean).join(' · '), title: `${words}\n${c.id}` });
  // One held by another session cannot be reopened a second time.
  opt.disabled = !!c.claimed;
  return opt;
}

export function initSpawnResume() {
  const field = $('spawn-resume');
  const more = field?.closest('details');
  if (!field || !more) return;
  const pick = el('select', { id: 'spawn-resume-pick', class: 'spawn-resume-pick', 'aria-label': 'Hội thoại để mở lại' });
  const state = el('p', { id: 'spawn-resume-state', class: 'muted spawn-note', role: 'status' });
  const box = el('label', { class: 'spawn-resume-box' }, 'Hội thoại cũ của dự án', pick, state);
  box.hidden = true;
  field.closest('label').before(box);
  let asked = 0;

  // The option of the id typed in the field, else the first ("new").
  const follow = () => {
    const id = field.value.trim();
    const match = [...pick.options].find((o) => o.value && o.value === id);
    pick.value = match ? match.value : '';
  };

  async function refresh() {
    const project = $('spawn-project').value;
    const listed = $('spawn-agent').value === LISTED_AGENT;
    box.hidden = !listed || !more.open;
    if (box.hidden || !project) {
      asked += 1;
      return;
    }
    const mine = ++asked;
    state.textContent = 'Đang đọc các hội thoại…';
    pick.disabled = true;
    try {
      const list = await apiJSON('GET', `/projects/${encodeURIComponent(project)}/claude-sessions`);
      if (mine !== asked) return;
      const convs = Array.isArray(list) ? list : [];
      pick.replaceChildren(el('option', { value: '', text: convs.length ? '(hội thoại mới)' : '(chưa có hội thoại nào)' }),
        ...convs.map(conversationOption));
      follow();
      state.textContent = convs.length ? '' : 'Claude Code chưa ghi hội thoại nào trong thư mục của dự án này.';
    } catch (err) {
      if (mine !== asked) return;
      pick.replaceChildren(el('option', { value: '', text: '(không đọc được)' }));
      state.textContent = err.message;
    } finally {
      if (mine === asked) pick.disabled = false;
    }
  }

  pick.addEventListener('change', () => {
    field.value = pick.value;
    window.TellVaneDrafts?.changed?.();
  });
  field.addEventListener('input', follow);
  more.addEventListener('toggle', refresh);
  for (const id of ['spawn-project', 'spawn-agent']) {
    const sel = $(id);
    sel.addEventListener('change', refresh);
    // Filled or chosen by the page itself, without a change event.
    new MutationObserver(refresh).observe(sel, { childList: true });
  }
  $('spawn-form').addEventListener('spawned', refresh);
  refresh();
}
