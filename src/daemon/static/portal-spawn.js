// The spawn form with its options: the agents the daemon offers (switched-on
// ones first, a switched-off one said so), working folder, safe mode, a
// first prompt and a conversation id to resume, typed or picked among the
// project's conversations (spawn-resume.js). What was typed stays in the
// form when the daemon refuses it.
import { apiJSON, el } from '/assets/portal-api.js';
import { noticeDialog } from '/assets/modal.js';
import { providerIcon } from '/assets/provider-icons.js';
import { initSpawnResume } from '/assets/spawn-resume.js';

const $ = (id) => document.getElementById(id);

// Switched-on agents first, then the rest, each group in the daemon's order.
export function agentOptions(agents) {
  const usable = (a) => a.enabled || a.system;
  const ordered = [...agents.filter(usable), ...agents.filter((a) => !usable(a))];
  return ordered.map((a) => {
    let text = a.name || a.id;
    if (!usable(a)) text += ' (đang tắt)';
    else if (a.installed === false) text += ' (chưa cài)';
    return el('option', { value: a.id, text, dataset: { enabled: usable(a) ? '1' : '0' } });
  });
}

async function loadAgents() {
  const sel = $('spawn-agent');
  try {
    const agents = await apiJSON('GET', '/agents');
    if (!Array.isArray(agents) || !agents.length) return;
    // The operator's own choice stays; otherwise the first switched-on agent.
    const keep = sel.dataset.chosen ? sel.value : '';
    sel.replaceChildren(...agentOptions(agents));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
    else sel.selectedIndex = 0;
    showAgent();
  } catch {
    // the fixed list of the markup stays
  }
}

function showAgent() {
  const sel = $('spawn-agent');
  const opt = sel.selectedOptions[0];
  $('spawn-agent-icon').replaceChildren(providerIcon(sel.value, 18));
  $('spawn-agent-note').textContent = opt && opt.dataset.enabled === '0'
    ? 'Agent này đang tắt: bật nó trong Quản lý Agents, hoặc điền mã hội thoại để mở lại một hội thoại cũ.' : '';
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
      const s = await apiJSON('POST', '/sessions', body());
      for (const id of ['spawn-name', 'spawn-prompt', 'spawn-resume']) $(id).value = '';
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
}
