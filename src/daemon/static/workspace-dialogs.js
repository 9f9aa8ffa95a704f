// The dialogs of the Workspace that the office frames: a new session in a
// project and one session's settings. Each change is reported to the office
// around the page (TellVaneOfficeAction) when there is one.
import { apiJSON, el } from '/assets/portal-api.js';

const officeAction = () => window.TellVaneOfficeAction || null;
export const urlParam = (k) => new URLSearchParams(location.search).get(k) || '';

// One change of the Workspace, reported to the office around it.
export async function mutation(fn) {
  const end = officeAction() ? officeAction().beginMutation() : () => {};
  try {
    return await fn();
  } finally {
    end();
  }
}

export function formDialog(title, fields, submitLabel, onSubmit) {
  const dlg = el('dialog', { class: 'tv-modal' });
  const form = el('form', { method: 'dialog', class: 'tv-form' });
  const error = el('p', { class: 'form-error', role: 'alert' });
  const cancel = el('button', { type: 'button', text: 'Huỷ' });
  const submit = el('button', { type: 'submit', class: 'primary', text: submitLabel });
  form.append(el('h2', { text: title }), ...fields, error, el('div', { class: 'actions' }, cancel, submit));
  dlg.append(form);
  let busy = false;
  cancel.addEventListener('click', () => {
    if (busy) return;
    dlg.close('cancel');
  });
  dlg.addEventListener('cancel', (ev) => {
    if (busy) ev.preventDefault();
  });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (busy) return;
    busy = true;
    submit.disabled = true;
    error.textContent = '';
    try {
      await mutation(onSubmit);
      dlg.close('ok');
    } catch (err) {
      error.textContent = err.message;
    } finally {
      busy = false;
      submit.disabled = false;
    }
  });
  document.body.append(dlg);
  dlg.addEventListener('close', () => {
    dlg.remove();
    if (dlg.returnValue !== 'ok' && officeAction() && urlParam('office_action') === 'create') officeAction().cancel();
  }, { once: true });
  dlg.showModal();
  return dlg;
}

// Saves a session's name and safe mode. The route takes the whole record:
// what is not sent is cleared, so the rest goes back as it was.
// Only the record's own keys go back: the list adds notes of its own that
// the route does not take.
const PATCH_KEYS = ['id', 'project', 'name', 'agent', 'cwd', 'branch', 'git_root', 'worktree', 'claude_session_id', 'status', 'pid',
  'exit_code', 'log_path', 'created_at', 'updated_at', 'safe', 'rss', 'credential_failure', 'credential_note', 'prompt_prefix',
  'prompt_prefix_on', 'prompt_suffix', 'prompt_suffix_on', 'remind_every', 'smart_remind'];

// `extra` carries further fields of the record (the prompt-tuning block's).
export async function saveSessionSettings(ws, sid, name, safe, extra = {}) {
  const cur = ws.sessionOf(sid) || {};
  const body = Object.fromEntries(PATCH_KEYS.filter((k) => k in cur).map((k) => [k, cur[k]]));
  await apiJSON('PATCH', `/sessions/${encodeURIComponent(sid)}`, { ...body, ...extra, name: name.trim(), safe });
  await ws.refresh();
}

// `ws`: projects(), sessionOf(sid), refresh(), openSession(sid).
export function createWorkspaceDialogs(ws) {
  // The new-session dialog with `projectName` preselected.
  function newSessionIn(projectName) {
    const projects = ws.projects();
    const project = el('select', { name: 'project', required: 'required' },
      ...projects.map((p) => el('option', { value: p.name, text: p.name })));
    if (projectName && projects.some((p) => p.name === projectName)) project.value = projectName;
    const spawnAgent = document.getElementById('spawn-agent');
    const agent = el('select', { name: 'agent' }, ...[...spawnAgent.options].map((o) => el('option', { value: o.value, text: o.textContent })));
    agent.value = spawnAgent.value;
    const name = el('input', { name: 'name', placeholder: '(tự đặt)', maxlength: '64' });
    formDialog('Tạo phiên', [el('label', {}, 'Dự án ', project), el('label', {}, 'Tác tử ', agent), el('label', {}, 'Tên ', name)], 'Tạo phiên', async () => {
      const body = { project: project.value, agent: agent.value };
      if (name.value.trim()) body.name = name.value.trim();
      const created = await apiJSON('POST', '/sessions', body);
      await ws.refresh();
      if (officeAction()) officeAction().created(created);
      else if (created && created.id) ws.openSession(created.id);
    });
  }

  // The settings dialog of one session: its name and safe mode.
  function sessionSettings(sid) {
    const s = ws.sessionOf(sid);
    if (!s) return;
    const name = el('input', { name: 'name', maxlength: '64', value: s.name || '' });
    const safe = el('input', { type: 'checkbox', name: 'safe' });
    safe.checked = !!s.safe;
    // The session's prompt-tuning block (project-settings.js): its six fields
    // go into the body; an out-of-bounds period refuses the save.
    const tuningBox = el('div');
    const tuning = window.TellVaneTuning?.mount(tuningBox, s, { session: true });
    formDialog(`Cài đặt ${s.name || s.id}`, [el('label', {}, 'Tên ', name), el('label', {}, safe, ' Chế độ an toàn'), tuningBox], 'Lưu',
      () => saveSessionSettings(ws, sid, name.value, safe.checked, tuning ? tuning.values() : {}));
  }

  return { newSessionIn, sessionSettings };
}
