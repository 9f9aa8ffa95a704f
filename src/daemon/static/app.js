// The portal's main page: sessions grouped by project, spawn and stop, one
// live terminal per opened session (xterm.js over the attach WebSocket) and
// a prompt bar. Text from the API goes into the page as text, never markup.
import { Terminal } from '/assets/vendor/xterm.js';
import { FitAddon } from '/assets/vendor/addon-fit.js';
import { confirmDialog, noticeDialog } from '/assets/modal.js';
import { initViewer, pathLinkProvider, toggleViewer, viewerTick } from '/assets/viewer.js';
import { initPresets } from '/assets/presets.js';
import { initZaloQueue } from '/assets/zaloqueue.js';
import { initHandoffComposer } from '/assets/handoff-composer.js';
import { api, apiJSON, el } from '/assets/portal-api.js';

const REFRESH_MS = 3000;
const $ = (id) => document.getElementById(id);

export { api, apiJSON, el };

const state = {
  projects: [],
  sessions: [],
  current: null, // the opened session's view
};

function setConn(text) {
  $('conn-state').textContent = text;
}

// ---- session list ----------------------------------------------------------

function isLive(s) {
  return s.status === 'running' || s.status === 'idle' || s.status === 'waiting-input' || s.status === 'starting';
}

function renderProjects() {
  const sel = $('spawn-project');
  const keep = sel.value;
  sel.replaceChildren(...state.projects.map((p) => el('option', { value: p.name, text: p.name })));
  if (keep && state.projects.some((p) => p.name === keep)) sel.value = keep;
}

function renderSessions() {
  const groups = new Map();
  for (const p of state.projects) groups.set(p.name, []);
  for (const s of state.sessions) {
    if (!groups.has(s.project)) groups.set(s.project, []);
    groups.get(s.project).push(s);
  }
  const nodes = [];
  for (const [project, sessions] of groups) {
    const list = el('ul');
    for (const s of sessions) {
      const row = el('button', {
        type: 'button',
        class: 'session-row',
        dataset: { sid: s.id, status: s.status },
        title: `${s.agent} · ${s.status}`,
        onclick: () => openSession(s.id),
      },
      el('span', { class: 'name', text: s.name || s.id }),
      el('span', { class: 'sid', text: s.id }),
      el('span', { class: 'badge', dataset: { status: s.status }, text: s.status }),
      el('img', { class: 'zq-session-zalo', src: '/assets/icons/Logo-Zalo-Arc.webp', alt: 'Zalo', title: 'Nối Zalo', hidden: '' }));
      if (state.current && state.current.sid === s.id) row.setAttribute('aria-current', 'true');
      list.append(el('li', {}, row));
    }
    if (!sessions.length) list.append(el('li', { class: 'muted', text: 'Chưa có phiên' }));
    nodes.push(el('section', { class: 'group', dataset: { project } }, el('h3', { text: project }), list));
  }
  $('session-groups').replaceChildren(...nodes);
  if (state.current) {
    const s = state.sessions.find((x) => x.id === state.current.sid);
    if (s) showStatus(s);
  }
}

async function refresh() {
  try {
    const [projects, sessions] = await Promise.all([apiJSON('GET', '/projects'), apiJSON('GET', '/sessions')]);
    state.projects = Array.isArray(projects) ? projects : [];
    state.sessions = Array.isArray(sessions) ? sessions : [];
    renderProjects();
    renderSessions();
    setConn('');
  } catch (err) {
    setConn(`Không tải được danh sách: ${err.message}`);
  }
}

// ---- spawn and stop --------------------------------------------------------

async function spawn(ev) {
  ev.preventDefault();
  const btn = ev.submitter || ev.target.querySelector('button[type=submit]');
  btn.disabled = true;
  try {
    const body = { project: $('spawn-project').value, agent: $('spawn-agent').value };
    const name = $('spawn-name').value.trim();
    if (name) body.name = name;
    const created = await apiJSON('POST', '/sessions', body);
    $('spawn-name').value = '';
    await refresh();
    if (created && created.id) openSession(created.id);
  } catch (err) {
    await noticeDialog('Không tạo được phiên', err.message);
  } finally {
    btn.disabled = false;
  }
}

// ---- dialogs the office frames --------------------------------------------

const officeAction = () => window.TellVaneOfficeAction || null;
const urlParam = (k) => new URLSearchParams(location.search).get(k) || '';

// One change of the Workspace, reported to the office around it.
async function mutation(fn) {
  const end = officeAction() ? officeAction().beginMutation() : () => {};
  try {
    return await fn();
  } finally {
    end();
  }
}

function formDialog(title, fields, submitLabel, onSubmit) {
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

// The new-session dialog with `projectName` preselected.
function newSessionIn(projectName) {
  const project = el('select', { name: 'project', required: 'required' },
    ...state.projects.map((p) => el('option', { value: p.name, text: p.name })));
  if (projectName && state.projects.some((p) => p.name === projectName)) project.value = projectName;
  const agent = el('select', { name: 'agent' }, ...[...$('spawn-agent').options].map((o) => el('option', { value: o.value, text: o.textContent })));
  agent.value = $('spawn-agent').value;
  const name = el('input', { name: 'name', placeholder: '(tự đặt)', maxlength: '64' });
  formDialog('Tạo phiên', [el('label', {}, 'Dự án ', project), el('label', {}, 'Tác tử ', agent), el('label', {}, 'Tên ', name)], 'Tạo phiên', async () => {
    const body = { project: project.value, agent: agent.value };
    if (name.value.trim()) body.name = name.value.trim();
    const created = await apiJSON('POST', '/sessions', body);
    await refresh();
    if (officeAction()) officeAction().created(created);
    else if (created && created.id) openSession(created.id);
  });
}

// The settings dialog of one session: its name and safe mode.
function sessionSettings(sid) {
  const s = state.sessions.find((x) => x.id === sid);
  if (!s) return;
  const name = el('input', { name: 'name', maxlength: '64', value: s.name || '' });
  const safe = el('input', { type: 'checkbox', name: 'safe' });
  safe.checked = !!s.safe;
  // The session's prompt-tuning block (project-settings.js): its six fields
  // go into the body; an out-of-bounds period refuses the save.
  const tuningBox = el('div');
  const tuning = window.TellVaneTuning?.mount(tuningBox, s, { session: true });
  formDialog(`Cài đặt ${s.name || s.id}`, [el('label', {}, 'Tên ', name), el('label', {}, safe, ' Chế độ an toàn'), tuningBox], 'Lưu', async () => {
    const body = { ...s, name: name.value.trim(), safe: safe.checked, ...(tuning ? tuning.values() : {}) };
    await apiJSON('PATCH', `/sessions/${encodeURIComponent(sid)}`, body);
    await refresh();
  });
}

async function stopSession(sid) {
  const res = await api('DELETE', `/sessions/${encodeURIComponent(sid)}`);
  if (!res.ok) {
    const data = await res.json().catch(() => null);
    throw new Error(data && data.error ? data.error : `${res.status}`);
  }
  await refresh();
}

async function continueSession(sid) {
  await apiJSON('POST', `/sessions/${encodeURIComponent(sid)}/continue`);
  await refresh();
}

// Places holding unsent input: each registered test answers whether its
// place holds some.
const drafts = new Map();
window.TellVaneDrafts = {
  register(name, holdsInput) {
    drafts.set(String(name), holdsInput);
  },
  inspect: () => [...drafts].filter(([, f]) => {
    try {
      return !!f();
    } catch {
      return false;
    }
  }).map(([n]) => n),
  count: () => window.TellVaneDrafts.inspect().length,
};
window.TellVaneDrafts.register('prompt', () => $('prompt-text').value.trim() !== '');

window.TellVaneWorkspace = {
  refresh,
  sessionById: () => new Map(state.sessions.map((s) => [s.id, s])),
  // The session whose terminal and prompt bar are in view ('' for none).
  currentSid: () => (state.current ? state.current.sid : ''),
  liveStatuses: ['starting', 'running', 'idle', 'waiting-input'],
  urlParam,
  newSessionIn,
  sessionSettings,
  stopSession,
  continueSession,
  // The daemon starts a fresh conversation itself when the agent cannot
  // resume one.
  restartFresh: continueSession,
  agentCanResume: () => true,
  viewTranscript: (sid) => window.open(`/sessions/${encodeURIComponent(sid)}/logs`, '_blank', 'noopener'),
};

async function stopCurrent() {
  const cur = state.current;
  if (!cur) return;
  if (!(await confirmDialog('Dừng phiên', `Dừng phiên ${cur.sid}?`, 'Dừng'))) return;
  try {
    const res = await api('DELETE', `/sessions/${encodeURIComponent(cur.sid)}`);
    if (!res.ok) {
      const data = await res.json().catch(() => null);
      throw new Error(data && data.error ? data.error : `${res.status}`);
    }
  } catch (err) {
    await noticeDialog('Không dừng được phiên', err.message);
  }
  await refresh();
}

// ---- terminal --------------------------------------------------------------

// Links in the terminal open only web addresses, in a new tab without a
// handle back to this page.
function openLink(_event, uri) {
  let url;
  try {
    url = new URL(uri);
  } catch {
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
  window.open(url.href, '_blank', 'noopener,noreferrer');
}

function closeView() {
  const cur = state.current;
  if (!cur) return;
  state.current = null;
  cur.closed = true;
  cur.observer.disconnect();
  if (cur.socket.readyState <= WebSocket.OPEN) cur.socket.close(1000);
  cur.term.dispose();
  window.dispatchEvent(new CustomEvent('tellvane:session-closed', { detail: { sid: cur.sid } }));
}

function showStatus(s) {
  const badge = $('view-status');
  badge.textContent = s.status;
  badge.dataset.status = s.status;
  $('view-stop').disabled = !isLive(s);
}

function openSession(sid) {
  if (state.current && state.current.sid === sid) return;
  closeView();
  const s = state.sessions.find((x) => x.id === sid);
  $('empty-state').hidden = true;
  $('session-view').hidden = false;
  $('view-title').textContent = s ? `${s.name || s.id} · ${s.project} · ${s.agent}` : sid;
  if (s) showStatus(s);
  $('prompt-state').textContent = '';
  // At phone width the list sits above the workspace: bring the opened
  // session's screen into view.
  if (matchMedia('(max-width: 720px)').matches) $('session-view').closest('.workspace')?.scrollIntoView({ block: 'start' });

  const host = $('terminal');
  host.replaceChildren();
  const term = new Terminal({
    cursorBlink: true,
    scrollback: 5000,
    fontFamily: 'ui-monospace, "Cascadia Mono", "DejaVu Sans Mono", monospace',
    fontSize: 13,
    theme: { background: '#000000' },
    linkHandler: { activate: openLink },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  term.registerLinkProvider(pathLinkProvider(term, (path) => apiJSON('POST', '/view', { path }), (msg) => {
    $('prompt-state').textContent = msg;
    $('prompt-state').dataset.error = '1';
  }));

  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(`${proto}//${location.host}/sessions/${encodeURIComponent(sid)}/attach`);
  socket.binaryType = 'arraybuffer';
  const view = { sid, term, fit, socket, closed: false, observer: null, size: '' };
  state.current = view;

  const encoder = new TextEncoder();
  const sendSize = () => {
    if (view.closed) return;
    try {
      fit.fit();
    } catch {
      return;
    }
    const size = `${term.cols}x${term.rows}`;
    if (socket.readyState === WebSocket.OPEN && size !== view.size) {
      view.size = size;
      socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
      // The size the session was last told, for whoever inspects the page.
      host.dataset.cols = String(term.cols);
      host.dataset.rows = String(term.rows);
    }
  };
  socket.addEventListener('open', () => {
    host.dataset.attached = '1';
    sendSize();
  });
  socket.addEventListener('message', (ev) => {
    if (typeof ev.data === 'string') term.write(ev.data);
    else term.write(new Uint8Array(ev.data));
  });
  socket.addEventListener('close', (ev) => {
    delete host.dataset.attached;
    if (view.closed) return;
    const why = ev.reason || `mã ${ev.code}`;
    term.write(`\r\n\x1b[2m[đã ngắt kết nối: ${why}]\x1b[0m\r\n`);
    refresh();
  });
  term.onData((d) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(d));
  });
  term.onBinary((d) => {
    if (socket.readyState !== WebSocket.OPEN) return;
    const bytes = new Uint8Array(d.length);
    for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff;
    socket.send(bytes);
  });
  view.observer = new ResizeObserver(() => sendSize());
  view.observer.observe(host);
  sendSize();
  term.focus();
  renderSessions();
  window.dispatchEvent(new CustomEvent('tellvane:session-opened', { detail: { sid } }));
}

// ---- prompt bar ------------------------------------------------------------

// Reads the prompt's event stream to its end; the terminal shows the output
// itself, the bar tells how the turn ended.
async function sendPrompt(ev) {
  ev.preventDefault();
  const cur = state.current;
  const text = $('prompt-text').value;
  if (!cur || !text.trim()) return;
  const btn = $('prompt-send');
  btn.disabled = true;
  $('prompt-state').textContent = 'Đang gửi…';
  try {
    const res = await api('POST', `/sessions/${encodeURIComponent(cur.sid)}/prompt`, { text });
    if (!res.ok) {
      const data = await res.json().catch(() => null);
      throw new Error(data && data.error ? data.error : `${res.status}`);
    }
    $('prompt-text').value = '';
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    let reason = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (!line.trim()) continue;
        const event = JSON.parse(line);
        if (event.type === 'done') reason = event.reason || 'done';
        if (event.type === 'error') throw new Error(event.data || 'lỗi');
      }
    }
    $('prompt-state').textContent = reason ? `Xong (${reason})` : 'Luồng đã đóng';
  } catch (err) {
    $('prompt-state').textContent = `Lỗi: ${err.message}`;
  } finally {
    btn.disabled = false;
    refresh();
  }
}

// ---- start -----------------------------------------------------------------

$('spawn-form').addEventListener('submit', spawn);
$('view-stop').addEventListener('click', stopCurrent);
$('project-add').addEventListener('click', () => window.TellVaneProjectCreate.open({ onAdded: refresh }));
$('prompt-bar').addEventListener('submit', sendPrompt);
$('prompt-text').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) $('prompt-bar').requestSubmit();
});
window.addEventListener('beforeunload', closeView);
// The page's address may name a session to open (`conv`; opening never
// starts its agent, whatever `agent_state` says) and a project id to
// preselect. An office action opens its dialog instead.
refresh().then(() => {
  const pid = urlParam('project');
  const p = state.projects.find((x) => x.id === pid);
  if (p) $('spawn-project').value = p.name;
  const conv = urlParam('conv');
  if (conv && !urlParam('office_action')) openSession(conv);
  // A hand-off draft linked from the desk, inserted into the prompt box by hand.
  initHandoffComposer({
    sessionById: window.TellVaneWorkspace.sessionById,
    activeSession: () => (state.current ? state.current.sid : ''),
    urlParam,
    apiJSON: (method, path) => apiJSON(method, path),
    promptBox: () => $('prompt-text'),
  });
  window.dispatchEvent(new Event('tellvane:workspace-ready'));
});
$('view-toggle').addEventListener('click', toggleViewer);
initViewer();
initPresets();
// Times of the Zalo queue in Ho Chi Minh City, whatever the browser's zone.
const hcmTime = new Intl.DateTimeFormat('vi-VN', {
  timeZone: 'Asia/Ho_Chi_Minh', hour: '2-digit', minute: '2-digit', day: '2-digit', month: '2-digit',
});
initZaloQueue({
  activeSession: () => (state.current ? state.current.sid : ''),
  apiJSON: (method, path) => apiJSON(method, path),
  send: (method, path, body) => apiJSON(method, path, body),
  confirm: confirmDialog,
  formatTime: (t) => {
    const d = new Date(t);
    return Number.isNaN(d.getTime()) ? '' : hcmTime.format(d);
  },
});
setInterval(() => {
  refresh();
  viewerTick();
}, REFRESH_MS);
