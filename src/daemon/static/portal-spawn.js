// The spawn form with its options: the agents the daemon offers (switched-on
// ones first, a switched-off one said so), working folder, safe mode, a
// first prompt and a conversation id to resume, typed or picked among the
// project's conversations (spawn-resume.js). What was typed stays in the
// form when the daemon refuses it.
import { apiJSON, el } from '/assets/portal-api.js';
import { noticeDialog } from '/assets/modal.js';
import { providerIcon } from '/assets/provider-icons.js';
import { initSpawnResume } from '/assets/spawn-resume.js';
import { followFirstPrompt } from '/assets/spawn-first-prompt.js';

const $ = (id) => document.getElementById(id);

const usable = (a) => a.enabled || a.system;
// An agent a new session can start: switched on and its program found.
const ready = (a) => usable(a) && a.installed !== false;

// Agents ready to start first, then switched-on ones whose program is
// missing, then the switched-off ones, each group in the daemon's order.
export function agentOptions(agents) {
  const rank = (a) => (ready(a) ? 0 : usable(a) ? 1 : 2);
  const ordered = [0, 1, 2].flatMap((r) => agents.filter((a) => rank(a) === r));
  return ordered.map((a) => {
    let text = a.name || a.id;
    if (!usable(a)) text += ' (đang tắt)';
    else if (a.installed === false) text += ' (chưa cài)';
    return el('option', { value: a.id, text,
      dataset: { enabled: usable(a) ? '1' : '0', installed: a.installed === false ? '0' : '1' } });
  });
}

let noneReady = false;

async function loadAgents() {
  const sel = $('spawn-agent');
  try {
    const agents = await apiJSON('GET', '/agents');
    if (!Array.isArray(agents) || !agents.length) return;
    // The operator's own choice stays; otherwise the first agent ready to start.
    const keep = sel.dataset.chosen ? sel.value : '';
    sel.replaceChildren(...agentOptions(agents));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
    else sel.selectedIndex = 0;
    noneReady = !agents.some(ready);
    showAgent();
  } catch {
    // the fixed list of the markup stays
  }
}

function showAgent() {
  const sel = $('spawn-agent');
  const opt = sel.selectedOptions[0];
  $('spawn-agent-icon').replaceChildren(providerIcon(sel.value, 18));
  const note = $('spawn-agent-note');
  let text = '';
  if (noneReady) {
    text = 'Chưa có agent nào đã cài và đang bật: cài hoặc bật một agent trong Quản lý Agents trước khi tạo phiên.';
  } else if (opt && opt.dataset.enabled === '0') {
    text = 'Agent này đang tắt: bật nó trong Quản lý Agents, hoặc điền mã hội thoại để mở lại một hội thoại cũ.';
  } else if (opt && opt.dataset.installed === '0') {
    text = 'Máy này chưa có chương trình của agent này: cài nó trong Quản lý Agents.';
  }
  note.replaceChildren();
  if (!text) return;
  note.append(text, ' ', el('button', { type: 'button', class: 'spawn-agents-open', text: 'Mở Quản lý Agents',
    onclick: () => document.getElementById('agents-open')?.click() }));
}

// The request body from the form: only what the operator filled in.
function body() {
  const req = { project: $('spawn-project').value, agent: $('spawn-agent').value };
  const text = (id) => $(id).value.trim();
  if (text('spawn-name')) req.name = text('spawn-name');
  if (text('spawn-cwd')) req.cwd = text('spawn-cwd');
  if ($('spawn-safe').checked) req.safe = true;
  if (text('spawn-prompt')) req.initial_prompt = $('spawn-prompt').value;
  if (text('spawn-resume')) req.resume_id = text('spawn-resume');
  return req;
}

// `created(session)` runs after a successful spawn.
export function initSpawn(created) {
  const form = $('spawn-form');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = ev.submitter || form.querySelector('button[type=submit]');
    btn.disabled = true;
    $('spawn-state').textContent = 'Đang tạo phiên…';
    try {
      const req = body();
      const s = await apiJSON('POST', '/sessions', req);
      for (const id of ['spawn-name', 'spawn-prompt', 'spawn-resume']) $(id).value = '';
      // The first prompt stays in view until it has been typed.
      followFirstPrompt(s, req.initial_prompt ? req.initial_prompt.trim() : '');
      window.TellVaneDrafts?.changed?.();
      $('spawn-state').textContent = '';
      form.dispatchEvent(new Event('spawned'));
      await created(s);
    } catch (err) {
      $('spawn-state').textContent = '';
      await noticeDialog('Không tạo được phiên', err.message);
    } finally {
      btn.disabled = false;
    }
  });
  $('spawn-agent').addEventListener('change', () => {
    $('spawn-agent').dataset.chosen = '1';
    showAgent();
  });
  $('spawn-cwd-pick').addEventListener('click', async () => {
    const picked = await window.TellVaneFolderPicker?.pickFolder($('spawn-cwd').value.trim());
    if (picked) $('spawn-cwd').value = picked;
  });
  window.TellVaneDrafts?.register('spawn-prompt', () => $('spawn-prompt').value.trim() !== '');
  showAgent();
  initSpawnResume();
  loadAgents();
  window.addEventListener('tellvane:agents-changed', loadAgents);
}
