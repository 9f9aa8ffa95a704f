// The agent settings dialog: every agent the daemon knows, in the order of
// GET /agents, with its installed and enabled state, a switch for those that
// can be switched (system agents are always on), install and uninstall
// (native first, the assisted repair when a native run failed in a way that
// allows it) with the setup's progress, sign-out naming the live sessions
// first, the usage-limit meter, the start-up install of the system agent,
// and for a missing agent its install prompt to paste into an agent that is
// ready. One search field filters the rows, blind to letter case and
// diacritics. Text from the API goes into the page as text, never markup.
import { apiJSON, el } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { pollWhileVisible, POLL_MS } from '/assets/portal-poll.js';
import { settingsSearch } from '/assets/settings-tools.js';

const agentPath = (id, tail = '') => `/agents/${encodeURIComponent(id)}${tail}`;

// The switch shows what the daemon last answered: a refusal puts it back and
// shows the reply's error text under the row.
// The words beside an agent's switch say the state it is in.
function switchText(agent) {
  if (agent.locked) return 'Luôn bật';
  return agent.enabled ? 'Bật' : 'Tắt';
}

async function setEnabled(agent, toggle, label, note) {
  const want = toggle.checked;
  toggle.disabled = true;
  note.textContent = '';
  try {
    const reply = await apiJSON('POST', agentPath(agent.id, want ? '/enable' : '/disable'));
    agent.enabled = Boolean(reply && reply.enabled);
    // The spawn form offers the agents by their state: it reads them again.
    window.dispatchEvent(new CustomEvent('tellvane:agents-changed'));
  } catch (err) {
    note.textContent = err.message;
  } finally {
    toggle.checked = agent.enabled;
    toggle.disabled = agent.locked;
    label.textContent = switchText(agent);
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

const LIVE = new Set(['starting', 'running', 'idle', 'waiting-input']);
// The polls of the open dialog, stopped when it closes.
const polls = new Set();

function track(stop) {
  polls.add(stop);
  return () => {
    polls.delete(stop);
    stop();
  };
}

// The progress of one setup job (or of the system agent's own install) as
// the operator reads it: the step, the plan's share done, the path of a
// finished job, the error of a failed one.
function progressLine(ack, busyText) {
  const plan = Array.isArray(ack.plan) ? ack.plan : [];
  const done = Number(ack.done) || 0;
  if (ack.state === 'running') {
    if (ack.step) return ack.step;
    if (plan.length) return `Bước ${Math.min(done + 1, plan.length)}/${plan.length}: ${plan[Math.min(done, plan.length - 1)].name}`;
    return busyText;
  }
  return '';
}

function renderProgress(box, ack, { label, onAssisted }) {
  const verb = (label || 'Cài').toLowerCase();
  box.dataset.state = ack.state || 'idle';
  box.hidden = !ack.state || ack.state === 'idle';
  const parts = [];
  if (ack.state === 'running') {
    parts.push(el('span', { class: 'agent-setup-step', text: progressLine(ack, `Đang ${verb}…`) }));
    const bar = el('progress', { class: 'agent-setup-bar', max: '100', 'aria-label': `Tiến độ ${verb}` });
    if (ack.percent) bar.value = ack.percent;
    parts.push(bar);
  } else if (ack.state === 'done') {
    parts.push(el('span', { class: 'agent-setup-step', text: ack.path ? `${label || 'Cài'} xong: ${ack.path}` : `${label || 'Cài'} xong` }));
  } else if (ack.state === 'failed') {
    parts.push(el('span', { class: 'agent-setup-error', role: 'alert', text: ack.error || `${label || 'Cài'} thất bại` }));
    if (ack.assisted_available && onAssisted) {
      const name = ack.fallback_executor_name || ack.fallback_executor;
      parts.push(el('button', { type: 'button', class: 'agent-assisted', text: `${label || 'Cài'} với ${name} hỗ trợ`,
        onclick: (ev) => onAssisted(ack, ev.currentTarget) }));
    }
  }
  box.replaceChildren(...parts);
}

// Runs one setup request and follows the job's status until it ends.
function setupControl(agent, box, note, onSettled) {
  let stopPoll = null;
  const follow = () => {
    if (stopPoll) stopPoll();
    stopPoll = track(pollWhileVisible(async () => {
      const ack = await apiJSON('GET', agentPath(agent.id, '/setup/status'));
      show(ack);
      if (ack.state === 'running') return true;
      onSettled(ack);
      return false;
    }, POLL_MS));
  };
  const start = async (path, button) => {
    note.textContent = '';
    if (button) button.disabled = true;
    try {
      const ack = await apiJSON('POST', path);
      show(ack);
      if (ack.state === 'running') follow();
      else onSettled(ack);
    } catch (err) {
      note.textContent = err.message;
    } finally {
      if (button) button.disabled = false;
    }
  };
  const assisted = (ack, button) => {
    const tail = ack.operation === 'uninstall' ? '/uninstall/assisted' : '/install/assisted';
    const q = ack.fallback_executor ? `?executor=${encodeURIComponent(ack.fallback_executor)}` : '';
    return start(agentPath(agent.id, tail + q), button);
  };
  function show(ack) {
    renderProgress(box, ack, { label: ack.label, onAssisted: assisted });
  }
  return { start, show, follow };
}

async function liveSessionsOf(agentID) {
  const sessions = await apiJSON('GET', '/sessions');
  return (Array.isArray(sessions) ? sessions : []).filter((s) => s.agent === agentID && LIVE.has(s.status));
}

// Sign-out names the agent's live sessions before anything runs: they keep
// running, but may lose their login.
async function logout(agent, button, note, info) {
  note.textContent = '';
  info.textContent = '';
  button.disabled = true;
  try {
    const live = await liveSessionsOf(agent.id);
    const text = live.length
      ? `Các cuộc chat đang chạy của ${agent.name} vẫn chạy tiếp nhưng có thể mất đăng nhập:\n${live.map((s) => `• ${s.id}${s.name ? ` ${s.name}` : ''}${s.project ? ` (${s.project})` : ''}`).join('\n')}`
      : `Không có cuộc chat nào của ${agent.name} đang chạy.`;
    if (!(await confirmDialog(`Đăng xuất ${agent.name}?`, text, 'Đăng xuất'))) return;
    const r = await apiJSON('POST', agentPath(agent.id, '/logout'));
    info.textContent = `Đã đăng xuất ${r.name}${r.output ? ` — ${r.output}` : ''}. Còn ${r.live_sessions} cuộc chat đang chạy.`;
  } catch (err) {
    note.textContent = err.message;
  } finally {
    button.disabled = false;
  }
}

const LIMIT_KINDS = { session: 'Phiên 5 giờ', weekly_all: 'Tuần (mọi model)' };

function resetText(at) {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString('vi-VN');
}

function renderUsage(box, u) {
  const nodes = [];
  for (const l of Array.isArray(u.limits) ? u.limits : []) {
    const name = `${LIMIT_KINDS[l.kind] || l.kind}${l.scope ? ` · ${l.scope}` : ''}`;
    const meter = el('meter', { class: 'agent-usage-meter', min: '0', max: '100', low: '70', high: '90', optimum: '0',
      'aria-label': name });
    meter.value = l.percent;
    nodes.push(el('div', { class: 'agent-usage-limit', dataset: { kind: l.kind, severity: l.severity || '' } },
      el('span', { class: 'agent-usage-kind', text: name }), meter,
      el('span', { class: 'agent-usage-percent', text: `${l.percent}%` }),
      l.resets_at ? el('span', { class: 'muted agent-usage-reset', text: `làm mới ${resetText(l.resets_at)}` }) : ''));
  }
  const facts = [];
  if (u.tokens) facts.push(`Token: ${u.tokens.total} (vào ${u.tokens.input}, ra ${u.tokens.output})`);
  if (u.context_window) facts.push(`Cửa sổ ngữ cảnh ${u.context_window}`);
  if (u.plan_type) facts.push(`Gói ${u.plan_type}`);
  if (u.credits) facts.push(`Số dư ${u.credits}`);
  if (facts.length) nodes.push(el('p', { class: 'muted agent-usage-facts', text: facts.join(' · ') }));
  if (u.note) nodes.push(el('p', { class: 'muted agent-usage-note', text: u.note }));
  if (!nodes.length) nodes.push(el('p', { class: 'muted agent-usage-note', text: 'Chưa có số hạn mức nào.' }));
  box.replaceChildren(...nodes);
  box.hidden = false;
}

// Codex counts per conversation: the viewed session when it is a Codex one,
// else the newest Codex session the daemon lists.
async function usageSid(agentID) {
  if (agentID !== 'codex') return '';
  const current = window.TellVaneWorkspace?.currentSid?.() || '';
  const sessions = await apiJSON('GET', '/sessions').catch(() => []);
  const mine = (Array.isArray(sessions) ? sessions : []).filter((s) => s.agent === agentID);
  const viewed = mine.find((s) => s.id === current);
  return viewed ? viewed.id : (mine[mine.length - 1]?.id || '');
}

async function showUsage(agent, button, box, note) {
  note.textContent = '';
  button.disabled = true;
  try {
    const sid = await usageSid(agent.id);
    const q = sid ? `?sid=${encodeURIComponent(sid)}` : '';
    renderUsage(box, await apiJSON('GET', agentPath(agent.id, `/usage${q}`)));
  } catch (err) {
    note.textContent = err.message;
  } finally {
    button.disabled = false;
  }
}

function agentRow(agent, reload) {
  const note = el('div', { class: 'agent-error', role: 'alert' });
  const info = el('div', { class: 'muted agent-info-line', role: 'status' });
  const toggle = el('input', { type: 'checkbox', role: 'switch', class: 'agent-switch', 'aria-label': `Bật ${agent.name}` });
  toggle.checked = agent.enabled;
  toggle.disabled = agent.locked;
  const toggleText = el('span', { class: 'agent-switch-text', text: switchText(agent) });
  toggle.addEventListener('change', () => setEnabled(agent, toggle, toggleText, note));

  const badges = [el('span', { class: 'badge', dataset: { state: agent.installed ? 'installed' : 'missing' },
    text: agent.installed ? 'Đã cài' : 'Chưa cài' })];
  if (agent.system) badges.push(el('span', { class: 'badge', dataset: { state: 'system' }, text: 'Hệ thống' }));
  if (!agent.supported) badges.push(el('span', { class: 'badge', dataset: { state: 'unsupported' }, text: 'Chưa hỗ trợ' }));

  const head = el('div', { class: 'agent-head' },
    el('div', { class: 'agent-info' },
      el('div', { class: 'agent-title' }, el('strong', { text: agent.name }), el('span', { class: 'agent-id', text: agent.id }), ...badges),
      el('div', { class: agent.path ? 'agent-path' : 'agent-path muted',
        text: agent.path || `Không tìm thấy lệnh ${agent.binary}` })),
    el('label', { class: 'agent-toggle' }, toggle, toggleText));

  const progress = el('div', { class: 'agent-setup', role: 'status' });
  progress.hidden = true;
  const usage = el('div', { class: 'agent-usage' });
  usage.hidden = true;
  // A finished job changes what the machine has: the row is read again, with
  // the job's outcome kept in view.
  const setup = setupControl(agent, progress, note, (ack) => {
    if (ack.state === 'done') reload(agent.id, ack);
  });
  const actions = el('div', { class: 'agent-actions' });
  if (!agent.installed) {
    actions.append(el('button', { type: 'button', class: 'primary agent-setup-install', text: 'Cài',
      onclick: (ev) => setup.start(agentPath(agent.id, '/install'), ev.currentTarget) }));
  } else {
    if (!agent.locked) {
      actions.append(el('button', { type: 'button', class: 'danger agent-setup-uninstall', text: 'Gỡ',
        onclick: async (ev) => {
          const button = ev.currentTarget;
          if (!(await confirmDialog(`Gỡ ${agent.name}?`, `Gỡ ${agent.name} khỏi máy (${agent.path}).`, 'Gỡ'))) return;
          await setup.start(agentPath(agent.id, '/uninstall'), button);
        } }));
    }
    actions.append(el('button', { type: 'button', class: 'agent-logout', text: 'Đăng xuất',
      onclick: (ev) => logout(agent, ev.currentTarget, note, info) }));
    actions.append(el('button', { type: 'button', class: 'agent-usage-open', text: 'Hạn mức',
      onclick: (ev) => showUsage(agent, ev.currentTarget, usage, note) }));
  }

  const row = el('li', { class: 'agent-row tv-setting-row', dataset: { agent: agent.id, search: `${agent.id} ${agent.binary || ''}` } },
    head, actions, progress, usage, info);
  if (!agent.installed) {
    const panel = el('div', { class: 'agent-prompt' });
    panel.hidden = true;
    const button = el('button', { type: 'button', class: 'agent-install', text: 'Lời nhắc cài đặt' });
    button.addEventListener('click', () => showInstallPrompt(agent, button, panel, note));
    actions.append(button);
    row.append(note, panel);
  } else {
    row.append(note);
  }
  row.setupControl = setup;
  return row;
}

// The system agent's install at daemon start, followed while it runs; its
// row is read again once an install seen running has ended.
function bootstrapStatus(box, reload) {
  let seenRunning = false;
  track(pollWhileVisible(async () => {
    const snap = await apiJSON('GET', '/agents/install/status');
    box.dataset.state = snap.state || 'idle';
    box.hidden = !snap.state || snap.state === 'idle';
    if (snap.state === 'running') {
      const bar = el('progress', { class: 'agent-setup-bar', max: '100', 'aria-label': 'Tiến độ tự cài OpenCode' });
      if (snap.percent) bar.value = snap.percent;
      box.replaceChildren(el('span', { text: `Đang tự cài OpenCode: ${progressLine(snap, 'đang tải…')}` }), bar);
      seenRunning = true;
      return true;
    }
    if (seenRunning) reload('opencode');
    if (snap.state === 'done') box.replaceChildren(el('span', { text: `Đã tự cài OpenCode${snap.path ? `: ${snap.path}` : ''}` }));
    if (snap.state === 'failed') box.replaceChildren(el('span', { class: 'agent-setup-error', role: 'alert', text: `Tự cài OpenCode thất bại: ${snap.error || ''}` }));
    return false;
  }, POLL_MS));
}

export async function openAgentSettings() {
  const status = el('p', { class: 'muted agents-status', role: 'status', text: 'Đang đọc…' });
  const bootstrap = el('div', { class: 'agents-bootstrap', role: 'status' });
  bootstrap.hidden = true;
  const list = el('ul', { class: 'agent-list' });
  const search = settingsSearch(list, 'Tìm agent…');
  const dlg = openPanelDialog('agents', 'Quản lý Agents', search.field, status, bootstrap, list);
  if (!dlg) return;
  dlg.addEventListener('close', () => {
    for (const stop of [...polls]) stop();
    polls.clear();
  }, { once: true });
  // One row read again after its job ended, showing the job's outcome.
  const reload = async (id, ack) => {
    try {
      const agents = await apiJSON('GET', '/agents');
      const fresh = (Array.isArray(agents) ? agents : []).find((a) => a.id === id);
      const old = list.querySelector(`.agent-row[data-agent="${CSS.escape(id)}"]`);
      if (!fresh || !old) return;
      const row = agentRow(fresh, reload);
      if (ack) row.setupControl.show(ack);
      old.replaceWith(row);
      window.dispatchEvent(new CustomEvent('tellvane:agents-changed'));
    } catch (err) {
      status.hidden = false;
      status.textContent = `Không đọc được danh sách agent: ${err.message}`;
    }
  };
  bootstrapStatus(bootstrap, reload);
  try {
    const agents = await apiJSON('GET', '/agents');
    const rows = (Array.isArray(agents) ? agents : []).map((a) => agentRow(a, reload));
    list.replaceChildren(...rows);
    status.textContent = rows.length ? '' : 'Chưa có agent nào.';
    status.hidden = rows.length > 0;
    // A job started earlier (in this tab or another) shows where it stands.
    await Promise.all(rows.map(async (row) => {
      const ack = await apiJSON('GET', agentPath(row.dataset.agent, '/setup/status')).catch(() => null);
      if (!ack) return;
      row.setupControl.show(ack);
      if (ack.state === 'running') row.setupControl.follow();
    }));
  } catch (err) {
    status.textContent = `Không đọc được danh sách agent: ${err.message}`;
  }
}

document.getElementById('agents-open')?.addEventListener('click', openAgentSettings);
