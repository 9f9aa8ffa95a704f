// The agent settings dialog: every agent the daemon knows, in the order of
// GET /agents, with its installed and enabled state, a switch for those that
// can be switched (system agents are always on), and for a missing agent its
// install prompt to paste into an agent that is ready. Text from the API goes
// into the page as text, never markup.
import { apiJSON, el } from '/assets/portal-api.js';
import { openPanelDialog } from '/assets/modal.js';

const agentPath = (id, tail = '') => `/agents/${encodeURIComponent(id)}${tail}`;

// The switch shows what the daemon last answered: a refusal puts it back and
// shows the reply's error text under the row.
async function setEnabled(agent, toggle, note) {
  const want = toggle.checked;
  toggle.disabled = true;
  note.textContent = '';
  try {
    const reply = await apiJSON('POST', agentPath(agent.id, want ? '/enable' : '/disable'));
    agent.enabled = Boolean(reply && reply.enabled);
  } catch (err) {
    note.textContent = err.message;
  } finally {
    toggle.checked = agent.enabled;
    toggle.disabled = agent.locked;
  }
}

// A refused clipboard (no permission, no secure page) leaves the prompt
// selected so that the user copies it by hand.
async function copyPrompt(box, state) {
  state.textContent = '';
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(box.value);
    state.textContent = 'Đã chép';
  } catch {
    box.focus();
    box.select();
    state.textContent = 'Chép tay đi';
  }
}

function readyLine(executors) {
  const ready = (Array.isArray(executors) ? executors : []).filter((x) => x.ready).map((x) => x.name);
  return ready.length
    ? `Dán lời nhắc này vào một agent đã sẵn sàng: ${ready.join(', ')}`
    : 'Chưa có agent nào sẵn sàng để chạy lời nhắc này.';
}

// Fetched anew on every click: the prompt and the ready agents follow the
// machine as it is now.
async function showInstallPrompt(agent, button, panel, note) {
  button.disabled = true;
  note.textContent = '';
  try {
    const plan = await apiJSON('GET', agentPath(agent.id, '/install/prompt'));
    const box = el('textarea', { class: 'agent-prompt-text', readonly: '', rows: '12', spellcheck: 'false' });
    box.value = plan.prompt;
    const state = el('span', { class: 'muted agent-copy-state', role: 'status' });
    const copy = el('button', { type: 'button', class: 'primary agent-copy', text: 'Chép',
      onclick: () => copyPrompt(box, state) });
    panel.replaceChildren(
      el('h3', { text: plan.title }),
      el('p', { class: 'muted agent-executors', text: readyLine(plan.executors) }),
      box,
      el('div', { class: 'actions' }, state, copy));
    panel.hidden = false;
  } catch (err) {
    note.textContent = err.message;
  } finally {
    button.disabled = false;
  }
}

function agentRow(agent) {
  const note = el('div', { class: 'agent-error', role: 'alert' });
  const toggle = el('input', { type: 'checkbox', role: 'switch', class: 'agent-switch', 'aria-label': `Bật ${agent.name}` });
  toggle.checked = agent.enabled;
  toggle.disabled = agent.locked;
  toggle.addEventListener('change', () => setEnabled(agent, toggle, note));

  const badges = [el('span', { class: 'badge', dataset: { state: agent.installed ? 'installed' : 'missing' },
    text: agent.installed ? 'Đã cài' : 'Chưa cài' })];
  if (agent.system) badges.push(el('span', { class: 'badge', dataset: { state: 'system' }, text: 'Hệ thống' }));
  if (!agent.supported) badges.push(el('span', { class: 'badge', dataset: { state: 'unsupported' }, text: 'Chưa hỗ trợ' }));

  const head = el('div', { class: 'agent-head' },
    el('div', { class: 'agent-info' },
      el('div', { class: 'agent-title' }, el('strong', { text: agent.name }), el('span', { class: 'agent-id', text: agent.id }), ...badges),
      el('div', { class: agent.path ? 'agent-path' : 'agent-path muted',
        text: agent.path || `Không tìm thấy lệnh ${agent.binary}` })),
    el('label', { class: 'agent-toggle' }, toggle, el('span', { text: agent.locked ? 'Luôn bật' : 'Bật' })));

  const row = el('li', { class: 'agent-row', dataset: { agent: agent.id } }, head);
  if (!agent.installed) {
    const panel = el('div', { class: 'agent-prompt' });
    panel.hidden = true;
    const button = el('button', { type: 'button', class: 'agent-install', text: 'Lời nhắc cài đặt' });
    button.addEventListener('click', () => showInstallPrompt(agent, button, panel, note));
    head.append(button);
    row.append(note, panel);
  } else {
    row.append(note);
  }
  return row;
}

export async function openAgentSettings() {
  const status = el('p', { class: 'muted agents-status', role: 'status', text: 'Đang đọc…' });
  const list = el('ul', { class: 'agent-list' });
  if (!openPanelDialog('agents', 'Quản lý Agents', status, list)) return;
  try {
    const agents = await apiJSON('GET', '/agents');
    const rows = Array.isArray(agents) ? agents : [];
    list.replaceChildren(...rows.map(agentRow));
    status.textContent = rows.length ? '' : 'Chưa có agent nào.';
    status.hidden = rows.length > 0;
  } catch (err) {
    status.textContent = `Không đọc được danh sách agent: ${err.message}`;
  }
}

document.getElementById('agents-open')?.addEventListener('click', openAgentSettings);
