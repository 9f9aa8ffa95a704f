// The office page: every session as a person at a desk. It reads one route,
// GET /office/state, every 5 seconds (a test daemon may say a shorter period
// in the X-Tellvane-Poll-Ms header of the reply) and draws the roster, the 3-D room,
// the board of coordinator work, the narrated activity and, for the chosen
// session, its terminal. Every change goes through the Workspace's own
// dialogs framed here. Text from the daemon goes into the page as text.
import {
  agentName, deskSessions, detailTask, FLOW_STEPS, flowStep, kanbanLanes, MAX_DESKS, needsAttention, officeTasks,
  participants, rosterSessions, sessionLook, sessionName, shortName, statusName, taskLongName, taskLook, taskPasses,
  workMetrics, workZone,
} from './office-work.mjs';
import { ActivityFeed, MAX_LINES, RESYNC_LINE } from './office-events.js';
import { createTerminal, terminalAddress } from './office-terminal.js';
import { createWorkspace } from './office-workspace.js';
import { icon } from './office-icons.js';
import { createWorld } from './office-world.js';

const POLL_MS = 5000;
const POLL_LIMIT_MS = 10000;
const UNSENT_QUESTION = 'Terminal đang có nội dung chưa gửi. Đóng hoặc chuyển session và bỏ nội dung này?';
const START_FAILED = 'Trình duyệt chưa hỗ trợ 3D hoặc tài nguyên chưa tải được. Danh sách session và terminal vẫn dùng được.';
const CONTEXT_LOST = 'Không gian 3D bị ngắt. Danh sách session vẫn hoạt động; chọn Thử lại 3D để mở lại.';
const VIEW_LINES = {
  overview: 'Việc đang theo dõi và kết quả hoàn tất hôm nay.',
  people: 'Chọn một người để xem công việc và mở terminal.',
  work: 'Tiến độ cập nhật từ sổ Điều phối · Chọn thẻ để xem chi tiết.',
};

const $ = (id) => document.getElementById(id);
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}
const hm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
const hms = (d) => `${hm(d)}:${String(d.getSeconds()).padStart(2, '0')}`;

const state = {
  snapshot: { projects: [], sessions: [], notes: [] },
  selected: new URLSearchParams(location.search).get('sid') || '',
  selectedTask: '',
  attentionOnly: false,
  search: '',
  workFilter: 'all',
  view: 'overview',
  stale: true,
  loaded: false,
  disposed: false,
  serial: 0,
  inflight: null,
  timer: 0,
  pollMs: 0, // the period a test daemon asks for; 0: POLL_MS
  hiddenAt: 0,
  lines: [],
  flash: '',
  signatures: {},
};

let feed = null;
try {
  feed = new ActivityFeed({ storage: window.sessionStorage });
} catch {
  feed = new ActivityFeed({ storage: null });
}
const reducedMotion = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const sessions = () => state.snapshot.sessions || [];
const byId = () => new Map(sessions().map((s) => [s.id, s]));
const tasks = () => officeTasks(state.snapshot);
const selectedSession = () => sessions().find((s) => s.id === state.selected) || null;
const selectedTaskRow = () => tasks().find((t) => t.id === state.selectedTask) || null;

// Rebuilds a list only when the signature of what it shows changed.
function changed(name, value) {
  const sig = JSON.stringify(value);
  if (state.signatures[name] === sig) return false;
  state.signatures[name] = sig;
  return true;
}

// ---- polling ---------------------------------------------------------------

function schedule() {
  clearTimeout(state.timer);
  if (state.disposed || document.hidden) return;
  state.timer = setTimeout(poll, state.pollMs || POLL_MS);
}

function abandonPoll() {
  if (state.inflight) state.inflight.ctrl.abort();
  state.inflight = null;
  state.serial += 1;
  $('refresh').disabled = false;
}

async function poll() {
  if (state.inflight || state.disposed || document.hidden) return;
  clearTimeout(state.timer);
  const serial = ++state.serial;
  const ctrl = new AbortController();
  const limit = setTimeout(() => ctrl.abort(), POLL_LIMIT_MS);
  state.inflight = { ctrl, serial };
  $('refresh').disabled = true;
  let failure = '';
  let body = null;
  try {
    const res = await fetch(`/office/state${feed.query()}`, {
      credentials: 'same-origin', cache: 'no-store', headers: { 'X-Tellvane-Portal': '1' }, signal: ctrl.signal,
    });
    const period = Number(res.headers.get('X-Tellvane-Poll-Ms'));
    if (Number.isInteger(period) && period > 0 && period < POLL_MS) state.pollMs = period;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    if (!res.ok) {
      failure = body && typeof body.error === 'string' && body.error ? body.error
        : res.status === 401 ? 'Mở Workspace để đăng nhập lại.' : 'Không đọc được trạng thái văn phòng.';
    } else if (!body || !Array.isArray(body.projects) || !Array.isArray(body.sessions)) {
      failure = 'Dữ liệu văn phòng chưa hợp lệ.';
    }
  } catch {
    failure = ctrl.signal.aborted ? 'Kết nối chậm. Trạng thái đang hiển thị chưa được xác nhận.' : 'Không đọc được trạng thái văn phòng.';
  } finally {
    clearTimeout(limit);
  }
  if (serial !== state.serial || state.disposed) return;
  state.inflight = null;
  $('refresh').disabled = false;
  if (failure) pollFailed(failure);
  else pollSucceeded(body);
  schedule();
}

function pollFailed(message) {
  state.stale = true;
  scene.clear();
  $('sync-line').textContent = 'Chưa đồng bộ · đọc lại sau ít giây';
  showNotice([message]);
  render();
}

function pollSucceeded(body) {
  state.snapshot = body;
  state.stale = false;
  state.loaded = true;
  const notes = Array.isArray(body.notes) ? body.notes.filter((n) => typeof n === 'string') : [];
  if (body.sessions.length > MAX_DESKS) {
    notes.push(`Đang vẽ ${MAX_DESKS} bàn trong văn phòng chung; ưu tiên session đang mở. Chọn người trong danh sách để đưa bàn của họ vào cảnh.`);
  }
  const at = new Date(body.at);
  $('sync-line').textContent = state.flash || `Đã đồng bộ · ${Number.isNaN(at.getTime()) ? '' : hm(at)}`;
  state.flash = '';
  showNotice(notes);
  render();
  const result = feed.accept(body, byId());
  if (result.resync) {
    scene.clear();
    addLines([RESYNC_LINE]);
    return;
  }
  if (!result.items.length) return;
  addLines(result.items.map((i) => i.line));
  if (state.stale || document.hidden || reducedMotion()) return;
  for (const item of result.items) scene.enqueue(item.event, item.ageMs);
}

function showNotice(notes) {
  const bar = $('notice');
  bar.textContent = notes.join(' ');
  bar.hidden = notes.length === 0;
}

// ---- activity --------------------------------------------------------------

function addLines(texts) {
  const now = new Date();
  for (const text of texts) state.lines.unshift({ text, at: now });
  state.lines = state.lines.slice(0, MAX_LINES);
  renderActivity();
  $('activity-live').textContent = state.lines.length ? state.lines[0].text : '';
}

function renderActivity() {
  if (!changed('activity', state.lines.map((l) => [l.text, l.at.getTime()]))) return;
  $('activity-count').textContent = String(state.lines.length);
  $('activity-list').replaceChildren(...state.lines.map((l) =>
    el('li', {}, el('time', { text: hms(l.at) }), el('span', { text: l.text }))));
}

function renderActivityTitle(st) {
  const running = st ? st.running.length : 0;
  const waiting = st ? st.waiting : 0;
  $('activity-toggle').title = running
    ? `${running} tương tác đang diễn ra${waiting ? ` · ${waiting} đang chờ` : ''}`
    : 'Hoạt động gần đây';
}

// ---- selection -------------------------------------------------------------

async function terminalMayBeLeft() {
  if (!terminal.sid()) return true;
  const n = await terminal.unsent();
  return n === 0 || window.confirm(UNSENT_QUESTION);
}

async function selectSession(sid, { focus = true, ask = true } = {}) {
  if (sid === state.selected) {
    if (focus) scene.focus(sid);
    return true;
  }
  if (ask && terminal.sid() && terminal.sid() !== sid && !(await terminalMayBeLeft())) return false;
  state.selected = sid || '';
  const url = new URL(location.href);
  if (state.selected) url.searchParams.set('sid', state.selected);
  else url.searchParams.delete('sid');
  history.replaceState(history.state, '', url);
  render();
  if (focus && sid) scene.focus(sid);
  return true;
}

async function closeDetail() {
  if (!(await terminalMayBeLeft())) return;
  await selectSession('', { ask: false, focus: false });
}

// ---- rendering -------------------------------------------------------------

function sceneRows() {
  const list = deskSessions(sessions(), state.selected, selectedTaskRow());
  return list.map((s) => ({ ...s, zone: workZone(s), live: !!s.live && !state.stale }));
}

function render() {
  renderSummary();
  renderRoster();
  renderBoard();
  renderDetail();
  scene.setSessions(sceneRows());
  renderActivity();
}

function renderSummary() {
  const all = sessions();
  const live = all.filter((s) => s.live).length;
  $('room-summary').textContent = all.length
    ? `${all.length} session · ${state.stale ? 'Trạng thái chưa được xác nhận' : `${live} đang mở`} · Chọn một bàn để biết người đó đang làm gì.`
    : 'Mỗi bàn là một session. Một không gian dành cho đội Agent của anh.';
  $('count-all').textContent = state.stale ? '—' : String(all.length);
  $('count-attention').textContent = state.stale ? '—' : String(all.filter(needsAttention).length);
  $('count-running').textContent = state.stale ? '—'
    : String(all.filter((s) => s.live && (s.status === 'running' || s.status === 'starting')).length);
}

function agentMark(agent) {
  const icons = window.TellVaneAgentIcons;
  if (icons && icons.icon) return icons.icon(agent);
  return el('span', { class: 'agent-letter', text: String(agent || '?').slice(0, 1).toUpperCase() });
}

const canToggle = (s) => s.live || s.can_continue;
const toggleWord = (s) => (s.live ? 'Tạm dừng' : s.resume_fresh ? 'Mở cuộc chat mới' : 'Chat tiếp');

function renderRoster() {
  const list = rosterSessions(sessions(), { attentionOnly: state.attentionOnly, search: state.search, workFilter: state.workFilter, tasks: tasks() });
  const shown = list.map((s) => [s.id, s.name, s.agent, s.status, s.live, s.coordinator, s.zalo, s.can_continue, s.resume_fresh,
    s.task && [s.task.state, s.task.title]]);
  if (!changed('roster', [shown, state.selected, state.stale, state.loaded, sessions().length])) return;
  const ul = $('roster');
  const scroll = ul.scrollTop;
  const focused = document.activeElement && ul.contains(document.activeElement) ? document.activeElement.dataset.focusKey : '';
  if (!list.length) {
    const text = !state.loaded ? 'Đang đọc session…' : sessions().length ? 'Không có session phù hợp bộ lọc.' : 'Chưa có session trong phòng này.';
    ul.replaceChildren(el('li', { class: 'roster-empty muted', text }));
    return;
  }
  ul.replaceChildren(...list.map((s) => {
    const name = sessionName(s);
    const look = sessionLook(s, state.stale);
    const head = s.coordinator ? icon('crown', 'Trưởng phòng') : s.zalo ? icon('zalo', 'Zalo') : null;
    const tl = s.task ? taskLook(s.task.state) : null;
    const entry = el('button', { type: 'button', class: 'roster-entry', dataset: { sid: s.id, look, focusKey: `e${s.id}` },
      'aria-current': s.id === state.selected ? 'true' : null, onclick: () => selectSession(s.id) },
    el('span', { class: 'roster-icon' }, agentMark(s.agent)),
    el('span', { class: 'roster-text' },
      el('span', { class: 'roster-name', text: name }),
      el('span', { class: 'roster-meta muted', text: `#${s.id} · ${statusName(s.status, state.stale)}` }),
      s.task ? el('span', { class: 'roster-task', dataset: { tone: tl.tone } }, el('b', { text: tl.label }), ' ', el('span', { text: s.task.title })) : null),
    head);
    const controls = el('span', { class: 'roster-controls' });
    if (canToggle(s)) {
      controls.append(el('button', { type: 'button', class: 'roster-toggle', title: `${s.live ? 'Tạm dừng ' : s.resume_fresh ? 'Mở cuộc chat mới với ' : 'Chat tiếp '}${name}`,
        disabled: state.stale, dataset: { focusKey: `t${s.id}` }, onclick: () => openAction('toggle', s) }, icon(s.live ? 'pause' : s.resume_fresh ? 'fresh' : 'play')));
    }
    controls.append(el('button', { type: 'button', class: 'roster-settings', title: `Cài đặt ${name}`, disabled: state.stale,
      dataset: { focusKey: `s${s.id}` }, onclick: () => openAction('settings', s) }, icon('settings')));
    return el('li', { dataset: { sid: s.id } }, entry, controls);
  }));
  ul.scrollTop = scroll;
  if (focused) ul.querySelector(`[data-focus-key="${focused}"]`)?.focus();
}

function taskCard(t, names) {
  const look = taskLook(t.state);
  const preview = t.state === 'done' ? t.result : t.note;
  return el('button', { type: 'button', class: 'task-card', dataset: { task: t.id, tone: look.tone },
    'aria-current': t.id === state.selectedTask ? 'true' : null, onclick: () => chooseTask(t) },
  el('span', { class: 'task-label', text: look.label }),
  el('span', { class: 'task-title', text: t.title }),
  preview ? el('span', { class: 'task-preview muted', text: preview }) : null,
  el('span', { class: 'task-target muted', text: shortName(names.get(t.target_sid), t.target_sid) }));
}

function chooseTask(t) {
  state.selectedTask = t.id;
  render();
  if (t.target_sid) scene.focus(t.target_sid);
}

function setView(view) {
  if (state.view === 'work' && view !== 'work') {
    state.workFilter = 'all';
    state.selectedTask = '';
  }
  state.view = view;
  render();
}

function renderBoard() {
  const all = tasks();
  const m = workMetrics(all);
  $('m-total').textContent = String(m.total);
  $('m-total-text').textContent = `${m.total} việc`;
  $('m-active').textContent = String(m.active);
  $('m-attention').textContent = String(m.attention);
  $('m-done').textContent = String(m.done);
  $('board-line').textContent = state.stale && state.loaded ? 'Số liệu đang hiển thị chưa được xác nhận.' : VIEW_LINES[state.view];
  for (const b of document.querySelectorAll('.board-tabs [data-view]')) b.setAttribute('aria-selected', String(b.dataset.view === state.view));
  const names = byId();
  const content = $('board-content');
  const sig = [state.view, state.workFilter, state.selectedTask, all, state.view === 'people' ? sessions().map((s) => [s.id, s.name, s.task]) : 0];
  if (changed('board', sig)) {
    const scroll = content.scrollTop;
    if (state.view === 'work') {
      content.replaceChildren(el('div', { class: 'kanban' }, ...kanbanLanes(all).map((lane) => {
        const dim = state.workFilter !== 'all' && lane.tone !== state.workFilter;
        return el('section', { class: 'lane', dataset: { tone: lane.tone, dim: dim ? '1' : '' } },
          el('h3', { text: lane.title }),
          ...(lane.tasks.length ? lane.tasks.map((t) => taskCard(t, names)) : [el('p', { class: 'muted', text: 'Chưa có công việc' })]));
      })));
    } else if (state.view === 'people') {
      content.replaceChildren(el('ul', { class: 'people' }, ...rosterSessions(sessions()).map((s) => {
        const mine = all.filter((t) => participants(t).includes(s.id));
        return el('li', {}, el('button', { type: 'button', class: 'person', dataset: { sid: s.id }, onclick: () => selectSession(s.id) },
          el('b', { text: sessionName(s) }), el('span', { class: 'muted', text: ` · ${mine.length} việc` })));
      })));
    } else {
      const open = all.filter((t) => t.state !== 'cancelled');
      content.replaceChildren(open.length ? el('div', { class: 'overview' }, ...open.map((t) => taskCard(t, names)))
        : el('p', { class: 'muted', text: 'Chưa có công việc' }));
    }
    content.scrollTop = scroll;
  }
  renderFlow(names);
}

function renderFlow(names) {
  const t = selectedTaskRow();
  const flow = $('flow');
  if (!changed('flow', [t, names.size, [...names.values()].map((s) => s.name)])) return;
  flow.hidden = !t;
  if (!t) return flow.replaceChildren();
  const who = (label, sid) => (sid ? el('button', { type: 'button', class: 'flow-person', dataset: { sid }, onclick: () => selectSession(sid) },
    el('span', { class: 'muted', text: `${label}: ` }), el('span', { text: shortName(names.get(sid), sid) })) : null);
  const step = flowStep(t.state);
  flow.replaceChildren(
    el('h3', { text: t.title }),
    el('div', { class: 'flow-people' }, who('Người giao', t.manager_sid), who('Người xử lý', t.target_sid), who('Nghiệm thu', t.reviewer_sid)),
    el('p', { class: 'flow-state', text: taskLook(t.state).label }),
    t.note ? el('p', { class: 'flow-note', text: t.note }) : null,
    t.result ? el('p', { class: 'flow-result', text: t.result }) : null,
    el('ol', { class: 'flow-steps' }, ...FLOW_STEPS.map((label, i) => el('li', { text: label, 'aria-current': i === step ? 'step' : null }))));
}

function renderDetail() {
  const s = selectedSession();
  const panel = $('detail');
  panel.hidden = !s;
  document.body.classList.toggle('has-detail', !!s);
  if (!s) {
    terminal.close();
    return;
  }
  $('detail-role').textContent = s.coordinator ? 'TRƯỞNG PHÒNG' : 'AGENT';
  $('detail-agent').replaceChildren(agentMark(s.agent), ' ', agentName(s.agent));
  $('detail-name').textContent = sessionName(s);
  $('detail-meta').textContent = `#${s.id} · ${s.project || 'Ngoài dự án'}`;
  const st = $('detail-status');
  st.textContent = statusName(s.status, state.stale);
  st.dataset.look = sessionLook(s, state.stale);
  $('detail-zalo').hidden = !s.zalo;
  const t = detailTask(s, tasks(), state.selectedTask);
  $('detail-task').replaceChildren(...(t ? [el('b', { text: t.title }),
    el('span', { class: 'muted', text: ` ${taskLongName(t.state)}${t.result || t.note ? ` · ${t.result || t.note}` : ''}` })] : []));
  const toggle = $('detail-toggle');
  toggle.hidden = !canToggle(s);
  toggle.textContent = toggleWord(s);
  toggle.disabled = state.stale;
  $('detail-settings').disabled = state.stale;
  $('detail-tab').href = terminalAddress(s);
  terminal.open(s);
}

// ---- Workspace actions -----------------------------------------------------

async function openAction(action, s) {
  if (state.stale && action !== 'create') return;
  if (workspace.isOpen()) return;
  if ((action === 'create' || action === 'toggle') && !(await terminalMayBeLeft())) return;
  const project = selectedSession() ? selectedSession().project : '';
  workspace.open(action, s, project);
}

function actionDone(kind, sid, acted) {
  abandonPoll();
  const target = sid || acted.sid;
  if (kind === 'created') state.flash = 'Đã mở Agent trong văn phòng.';
  const keep = acted.action === 'settings' && kind === 'complete';
  if (target && !keep) {
    state.selected = target;
    const url = new URL(location.href);
    url.searchParams.set('sid', target);
    history.replaceState(history.state, '', url);
  }
  poll();
  if (kind === 'transcript' && sid) setTimeout(() => terminal.viewTranscript(sid), 0);
}

// ---- the 3-D scene ---------------------------------------------------------

// The scene host: renderer, camera, controls, overlays and picking. Every
// method is safe to call when the scene did not start.
function createScene() {
  let THREE = null;
  let world = null;
  let renderer = null;
  let camera = null;
  let controls = null;
  let raf = 0;
  let last = 0;
  let lastFrame = 0;
  let resizeObs = null;
  let labels = new Map();
  let bubbles = new Map();
  let rows = [];
  let failed = false;
  let disposers = [];
  const stage = $('stage');
  const canvasHost = $('stage-canvas');
  const overlay = $('stage-overlay');

  const setCameraButtons = (on) => ['cam-in', 'cam-out', 'cam-reset'].forEach((id) => ($(id).disabled = !on));
  function fallback(text) {
    failed = true;
    $('stage-fallback-text').textContent = text;
    $('stage-fallback').hidden = false;
    stage.dataset.scene = 'fallback';
    setCameraButtons(false);
    $('meeting-board').hidden = true;
    $('vacancy').hidden = true;
    overlay.replaceChildren();
    labels = new Map();
    bubbles = new Map();
  }

  function fit() {
    if (!renderer || !camera) return;
    const w = Math.max(1, canvasHost.clientWidth);
    const h = Math.max(1, canvasHost.clientHeight);
    renderer.setSize(w, h, false);
    const aspect = w / h;
    const size = world.getSize();
    const half = Math.max(10.5, 0.73 * size.depth, (0.65 * size.width) / aspect);
    camera.left = -half * aspect;
    camera.right = half * aspect;
    camera.top = half;
    camera.bottom = -half;
    camera.updateProjectionMatrix();
    terminal.relayout();
  }

  function dispose() {
    cancelAnimationFrame(raf);
    raf = 0;
    for (const d of disposers) d();
    disposers = [];
    resizeObs?.disconnect();
    resizeObs = null;
    controls?.dispose();
    world?.dispose();
    renderer?.dispose();
    renderer?.domElement.remove();
    controls = null;
    world = null;
    renderer = null;
    camera = null;
    overlay.replaceChildren();
    labels = new Map();
    bubbles = new Map();
  }

  function place(node, v, w, h) {
    const p = v.clone().project(camera);
    const off = p.z > 1 || p.z < -1 || Math.abs(p.x) > 1.05 || Math.abs(p.y) > 1.05;
    node.hidden = off;
    if (!off) node.style.transform = `translate(${((p.x + 1) / 2) * w}px, ${((1 - p.y) / 2) * h}px) translate(-50%, -100%)`;
  }

  const MEETING_PHASES = { invite: 'Mời trao đổi', 'meeting-sit': 'Đang vào chỗ', exchange: 'Đang họp', 'meeting-stand': 'Đang rời phòng',
    return: 'Đang rời phòng', sit: 'Đang rời phòng' };

  function overlays() {
    const w = canvasHost.clientWidth;
    const h = canvasHost.clientHeight;
    const names = byId();
    for (const a of world.getAnchors()) {
      let label = labels.get(a.sid);
      const s = rows.find((r) => r.id === a.sid);
      if (!label) {
        label = el('button', { type: 'button', class: 'desk-label', dataset: { sid: a.sid }, onclick: () => selectSession(a.sid) });
        labels.set(a.sid, label);
        overlay.append(label);
      }
      const text = s ? sessionName(s) : a.sid;
      if (label.textContent !== text) label.textContent = text;
      label.dataset.look = s ? sessionLook(s, state.stale) : 'offline';
      label.dataset.selected = a.sid === state.selected ? '1' : '';
      label.dataset.desk = String(a.index);
      place(label, a.point, w, h);
    }
    const st = world.getInteractionState();
    renderActivityTitle(st);
    const speaking = new Map();
    for (const r of st.running) {
      const hide = ['return', 'sit', 'meeting-stand'].includes(r.phase) || (r.meeting && !['invite', 'exchange'].includes(r.phase));
      const speech = String(r.speech || '').trim();
      if (!hide && speech && r.actor_sid) speaking.set(r.actor_sid, speech);
    }
    for (const [sid, b] of bubbles) if (!speaking.has(sid)) {
      b.remove();
      bubbles.delete(sid);
    }
    const anchors = new Map(world.getAnchors().map((a) => [a.sid, a.point]));
    for (const [sid, speech] of speaking) {
      let b = bubbles.get(sid);
      if (!b) {
        b = el('div', { class: 'bubble', dataset: { sid } });
        bubbles.set(sid, b);
        overlay.append(b);
      }
      if (b.textContent !== speech) b.textContent = speech;
      const p = anchors.get(sid);
      if (p) place(b, p.clone().setY(p.y + 0.8), w, h);
    }
    const vac = world.getVacancyAnchor();
    if (vac) place($('vacancy'), vac, w, h);
    const board = $('meeting-board');
    const ma = world.getMeetingAnchor();
    if (ma) place(board, ma, w, h);
    const meetingRun = st.running.find((r) => r.meeting);
    const task = meetingRun && meetingRun.task_id ? tasks().find((t) => t.id === meetingRun.task_id) : null;
    $('meeting-state').textContent = state.stale ? 'Chưa đồng bộ' : !meetingRun ? 'Sẵn sàng' : MEETING_PHASES[meetingRun.phase] || 'Đang vào phòng';
    $('meeting-topic').textContent = meetingRun ? (task ? task.title : String(meetingRun.speech || '').trim() || 'Trao đổi & nghiệm thu') : 'Trao đổi & nghiệm thu';
    $('meeting-people').textContent = meetingRun
      ? [meetingRun.actor_sid, meetingRun.partner_sid].map((sid) => shortName(names.get(sid), sid)).join(' · ')
      : 'Xem công việc của đội';
    board.dataset.task = meetingRun && meetingRun.task_id ? meetingRun.task_id : '';
    board.dataset.actor = meetingRun ? meetingRun.actor_sid : '';
  }

  function frame(now) {
    raf = requestAnimationFrame(frame);
    if (document.hidden || !renderer) return;
    if (now - lastFrame < 1000 / 30 - 2) return;
    const dt = last ? Math.min(0.1, (now - last) / 1000) : 0;
    last = now;
    lastFrame = now;
    world.tick(dt, reducedMotion());
    controls.update();
    renderer.render(world.scene, camera);
    overlays();
  }

  async function start() {
    dispose();
    failed = false;
    $('stage-fallback').hidden = true;
    stage.dataset.scene = 'starting';
    try {
      THREE = await import('three');
      const { OrbitControls } = await import('three/addons/OrbitControls.js');
      const small = window.innerWidth < 700;
      renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true, powerPreference: 'low-power' });
      renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, small ? 1.25 : 1.5));
      renderer.shadowMap.enabled = true;
      renderer.shadowMap.type = THREE.PCFShadowMap;
      renderer.toneMapping = THREE.ACESFilmicToneMapping;
      renderer.setClearColor(0x000000, 0);
      canvasHost.append(renderer.domElement);
      const root = new THREE.Scene();
      root.add(new THREE.HemisphereLight('#fdf8ee', '#8a8f7c', 1.1));
      const sun = new THREE.DirectionalLight('#fff1dc', 1.6);
      sun.position.set(12, 22, 10);
      sun.castShadow = true;
      sun.shadow.mapSize.set(1024, 1024);
      sun.shadow.radius = 3;
      Object.assign(sun.shadow.camera, { left: -24, right: 24, top: 24, bottom: -24, near: 1, far: 70 });
      const fill = new THREE.DirectionalLight('#cfe0ff', 0.45);
      fill.position.set(-14, 10, -6);
      root.add(sun, fill);
      world = createWorld(THREE, root);
      world.scene = root;
      camera = new THREE.OrthographicCamera(-10, 10, 10, -10, 0.1, 200);
      camera.position.set(22, 23, 27);
      camera.lookAt(0, 0.7, 0);
      controls = new OrbitControls(camera, renderer.domElement);
      controls.target.set(0, 0.7, 0);
      controls.enableDamping = true;
      controls.dampingFactor = 0.08;
      controls.mouseButtons = { LEFT: THREE.MOUSE.PAN, MIDDLE: THREE.MOUSE.DOLLY, RIGHT: THREE.MOUSE.ROTATE };
      controls.touches = { ONE: THREE.TOUCH.PAN, TWO: THREE.TOUCH.DOLLY_ROTATE };
      controls.minZoom = 0.5;
      controls.maxZoom = 2.5;
      controls.minPolarAngle = 0.32;
      controls.maxPolarAngle = 1.15;
      controls.screenSpacePanning = true;
      controls.addEventListener('change', () => {
        const t = controls.target;
        const d = Math.hypot(t.x, t.z);
        if (d > 22) {
          const k = 22 / d;
          const dx = t.x * k - t.x;
          const dz = t.z * k - t.z;
          t.x += dx;
          t.z += dz;
          camera.position.x += dx;
          camera.position.z += dz;
        }
      });
      controls.update();
      controls.saveState();
      const canvas = renderer.domElement;
      const lost = (ev) => {
        ev.preventDefault();
        cancelAnimationFrame(raf);
        raf = 0;
        fallback(CONTEXT_LOST);
      };
      canvas.addEventListener('webglcontextlost', lost);
      const ray = new THREE.Raycaster();
      const hit = (ev) => {
        const r = canvas.getBoundingClientRect();
        ray.setFromCamera(new THREE.Vector2(((ev.clientX - r.left) / r.width) * 2 - 1, -((ev.clientY - r.top) / r.height) * 2 + 1), camera);
        const found = ray.intersectObjects(world.pickables(), false)[0];
        return found ? found.object.userData : null;
      };
      let down = null;
      canvas.addEventListener('pointerdown', (ev) => {
        down = ev.button === 0 ? { x: ev.clientX, y: ev.clientY } : null;
      });
      canvas.addEventListener('pointerup', (ev) => {
        if (!down || ev.button !== 0 || Math.hypot(ev.clientX - down.x, ev.clientY - down.y) > 5) return;
        down = null;
        const d = hit(ev);
        if (d && d.sid) selectSession(d.sid, { focus: false });
        else if (d && d.create) openAction('create');
      });
      canvas.addEventListener('pointermove', (ev) => {
        canvas.style.cursor = hit(ev) ? 'pointer' : '';
      });
      resizeObs = new ResizeObserver(fit);
      resizeObs.observe(canvasHost);
      stage.dataset.scene = 'ready';
      setCameraButtons(true);
      $('meeting-board').hidden = false;
      $('vacancy').hidden = false;
      applyRows();
      fit();
      raf = requestAnimationFrame(frame);
    } catch (err) {
      dispose();
      fallback(START_FAILED);
    }
  }

  let pendingFocus = null;
  function applyRows() {
    if (!world) return;
    if (world.setSessions(rows)) fit();
    world.setSelected(state.selected);
    const t = selectedTaskRow();
    world.setFocusGroup(t ? participants(t) : [], state.selected);
    for (const [sid, label] of labels) if (!rows.some((r) => r.id === sid)) {
      label.remove();
      labels.delete(sid);
    }
    if (pendingFocus) {
      const sid = pendingFocus;
      pendingFocus = null;
      api.focus(sid);
    }
  }

  const api = {
    start,
    dispose,
    setSessions(next) {
      rows = next;
      applyRows();
    },
    enqueue(ev, ageMs) {
      return world ? world.enqueueInteraction(ev, ageMs) : false;
    },
    clear() {
      world?.clearInteractions();
    },
    state: () => (world ? world.getInteractionState() : { running: [], waiting: 0 }),
    focus(sid) {
      if (!world || !camera) return;
      const p = world.deskPoint(sid);
      if (!p) {
        pendingFocus = sid;
        return;
      }
      const off = p.clone().sub(controls.target);
      controls.target.add(off);
      camera.position.add(off);
      controls.update();
    },
    zoom(k) {
      if (!camera) return;
      camera.zoom = Math.min(2.5, Math.max(0.5, camera.zoom * k));
      camera.updateProjectionMatrix();
    },
    reset() {
      controls?.reset();
    },
    failed: () => failed,
  };
  window.addEventListener('resize', fit);
  return api;
}

// ---- start -----------------------------------------------------------------

const terminal = createTerminal({
  panel: $('detail'), host: $('terminal-host'), grip: $('detail-grip'), expand: $('detail-expand'),
  stageWidth: () => $('office').clientWidth,
});
const workspace = createWorkspace({
  dialog: $('action-dialog'), title: $('action-title'), state: $('action-state'), host: $('action-frame-host'),
  fail: $('action-fail'), error: $('action-error'), retry: $('action-retry'), close: $('action-close'), onDone: actionDone,
});
const scene = createScene();

$('refresh').addEventListener('click', () => poll());
$('add-agent').addEventListener('click', () => openAction('create'));
$('vacancy').addEventListener('click', () => openAction('create'));
$('roster-search').addEventListener('input', (ev) => {
  state.search = ev.target.value;
  renderRoster();
});
$('roster-attention').addEventListener('change', (ev) => {
  state.attentionOnly = ev.target.checked;
  renderRoster();
});
for (const b of document.querySelectorAll('.board-tabs [data-view]')) b.addEventListener('click', () => setView(b.dataset.view));
for (const b of document.querySelectorAll('#board-metrics [data-filter]')) {
  b.addEventListener('click', () => {
    state.view = 'work';
    state.workFilter = b.dataset.filter;
    render();
    const first = tasks().find((t) => taskPasses(t, state.workFilter));
    if (first && first.target_sid) scene.focus(first.target_sid);
  });
}
$('detail-close').addEventListener('click', closeDetail);
$('detail-toggle').addEventListener('click', () => selectedSession() && openAction('toggle', selectedSession()));
$('detail-settings').addEventListener('click', () => selectedSession() && openAction('settings', selectedSession()));
$('stage-retry').addEventListener('click', () => scene.start());
$('cam-in').addEventListener('click', () => scene.zoom(1.15));
$('cam-out').addEventListener('click', () => scene.zoom(1 / 1.15));
$('cam-reset').addEventListener('click', () => scene.reset());
$('activity-toggle').addEventListener('click', () => {
  const list = $('activity-list');
  list.hidden = !list.hidden;
  $('activity-toggle').setAttribute('aria-expanded', String(!list.hidden));
});
$('meeting-board').addEventListener('click', () => {
  const board = $('meeting-board');
  if (board.dataset.task) {
    state.view = 'work';
    state.selectedTask = board.dataset.task;
    render();
  } else if (board.dataset.actor) selectSession(board.dataset.actor);
});
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && !workspace.isOpen() && state.selected) closeDetail();
});
document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    state.hiddenAt = Date.now();
    clearTimeout(state.timer);
    abandonPoll();
    scene.clear();
    return;
  }
  if (state.hiddenAt && Date.now() - state.hiddenAt > 15000) {
    feed.reset();
    scene.clear();
  }
  poll();
});
window.addEventListener('pagehide', (ev) => {
  if (ev.persisted) return;
  state.disposed = true;
  clearTimeout(state.timer);
  abandonPoll();
  scene.dispose();
  terminal.close();
  workspace.dispose();
});

render();
scene.start();
poll();
