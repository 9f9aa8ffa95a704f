// The office's vocabulary and grouping: task labels and tones, session
// statuses, looks and work zones, the tasks the board shows, the roster's
// filter and order, and which sessions get one of the scene's desks. Pure
// functions over the snapshot of GET /office/state; no page, no scene.

export const MAX_DESKS = 32;

const TASK_LOOKS = {
  queued: ['Chờ giao', 'queued', false],
  dispatching: ['Đang giao việc', 'queued', false],
  working: ['Đang xử lý', 'active', false],
  awaiting_result: ['Chờ nộp kết quả', 'attention', true],
  waiting: ['Cần hỗ trợ', 'attention', true],
  needs_review: ['Cần đối soát', 'attention', true],
  review_queued: ['Chờ nghiệm thu', 'queued', false],
  review_dispatching: ['Đang giao nghiệm thu', 'queued', false],
  reviewing: ['Đang nghiệm thu', 'active', false],
  review_waiting: ['Chờ quyết định', 'attention', true],
  done: ['Đã hoàn tất', 'done', false],
  failed: ['Có trở ngại', 'attention', true],
  cancelled: ['Đã hủy', 'muted', false],
};

const TASK_LONG = {
  queued: 'Đang chờ giao',
  dispatching: 'Đang giao việc',
  working: 'Đang xử lý',
  awaiting_result: 'Chưa nộp kết quả',
  waiting: 'Cần hỗ trợ',
  needs_review: 'Cần đối soát',
  review_queued: 'Chờ nghiệm thu',
  review_dispatching: 'Đang giao nghiệm thu',
  reviewing: 'Đang nghiệm thu',
  review_waiting: 'Chờ quyết định nghiệm thu',
  done: 'Đã hoàn tất',
  failed: 'Có lỗi',
  cancelled: 'Đã hủy',
};

export const ACTIVE_STATES = new Set(['working', 'reviewing']);
export const ATTENTION_STATES = new Set(['awaiting_result', 'waiting', 'needs_review', 'review_waiting', 'failed']);

// Card label, tone and whether the operator should act, for a task state.
export function taskLook(state) {
  const [label, tone, act] = TASK_LOOKS[state] || ['Đang theo dõi', 'queued', false];
  return { label, tone, act };
}

export const taskLongName = (state) => TASK_LONG[state] || String(state || '');

const STATUS_NAMES = {
  starting: 'Đang mở',
  running: 'Đang làm việc',
  idle: 'Sẵn sàng',
  'waiting-input': 'Cần anh trả lời',
  failed: 'Có lỗi',
  exited: 'Đã dừng',
  orphaned: 'Mất kết nối',
};

export const statusName = (status, stale = false) => (stale ? 'Chưa đồng bộ' : STATUS_NAMES[status] || 'Chưa rõ trạng thái');

const AGENT_NAMES = { 'claude-code': 'Claude Code', codex: 'Codex', opencode: 'OpenCode', hermes: 'Hermes', yarrowgate: 'yarrowgate' };
export const agentName = (agent) => AGENT_NAMES[agent] || String(agent || '');

export const sessionName = (s) => (s && s.name ? s.name : `Session #${s ? s.id : ''}`);
// The short name of narration and labels: the name, else "#" and the id.
export const shortName = (s, sid) => (s && s.name ? s.name : `#${s ? s.id : sid}`);

export const LIVE_STATUSES = ['starting', 'running', 'idle', 'waiting-input'];
export const isLiveStatus = (status) => LIVE_STATUSES.includes(status);

export function needsAttention(s) {
  if (['waiting-input', 'failed', 'orphaned'].includes(s.status)) return true;
  return !!(s.task && ATTENTION_STATES.has(s.task.state));
}

// The desk and roster look: "error", "offline", "waiting", "running" or "idle".
export function sessionLook(s, stale = false) {
  if (!s.live || stale) return s.status === 'failed' ? 'error' : 'offline';
  if (needsAttention(s)) return s.status === 'failed' || (s.task && s.task.state === 'failed') ? 'error' : 'waiting';
  if (s.status === 'running' || s.status === 'starting') return 'running';
  return 'idle';
}

export const ZONES = {
  coordination: { label: 'Điều phối', color: '#cba458' },
  customer: { label: 'Kênh khách hàng', color: '#6fa7bd' },
  followup: { label: 'Cần theo dõi', color: '#d3a757' },
  delivery: { label: 'Thực thi', color: '#7eaa84' },
};

export function workZone(s) {
  if (s.coordinator) return 'coordination';
  if (s.zalo) return 'customer';
  if (s.task && ATTENTION_STATES.has(s.task.state)) return 'followup';
  return 'delivery';
}

const sameLocalDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// The tasks of the board: the snapshot's list when it has one, else the
// sessions' current tasks; each id once; a finished task only when it was
// updated today in the browser's time zone; only tasks with id, title and
// state.
export function officeTasks(snapshot, now = new Date()) {
  const source = Array.isArray(snapshot.tasks)
    ? snapshot.tasks
    : (snapshot.sessions || []).filter((s) => s.task).map((s) => ({ ...s.task, target_sid: s.task.target_sid || s.id }));
  const seen = new Set();
  const out = [];
  for (const t of source) {
    if (!t || !t.id || !t.title || !t.state || seen.has(t.id)) continue;
    if (t.state === 'done' || t.state === 'cancelled') {
      const at = new Date(t.updated);
      if (Number.isNaN(at.getTime()) || !sameLocalDay(at, now)) continue;
    }
    seen.add(t.id);
    out.push(t);
  }
  return out;
}

export function participants(task) {
  const ids = [];
  for (const sid of [task.manager_sid, task.target_sid, task.reviewer_sid]) if (sid && !ids.includes(sid)) ids.push(sid);
  return ids;
}

const WORK_FILTERS = {
  active: (t) => ACTIVE_STATES.has(t.state),
  attention: (t) => ATTENTION_STATES.has(t.state),
  done: (t) => t.state === 'done',
};
export const taskPasses = (t, filter) => !WORK_FILTERS[filter] || WORK_FILTERS[filter](t);

// Search text without diacritics, "đ" as "d", lower case.
export const foldText = (text) =>
  String(text || '').normalize('NFD').replace(/\p{M}/gu, '').replace(/[đĐ]/g, 'd').toLowerCase();

const byCoordinatorThenId = (a, b) => (b.coordinator ? 1 : 0) - (a.coordinator ? 1 : 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function rosterSessions(sessions, { attentionOnly = false, search = '', workFilter = 'all', tasks = [] } = {}) {
  const needle = foldText(search.trim());
  let keep = null;
  if (workFilter !== 'all') {
    keep = new Set();
    for (const t of tasks) if (taskPasses(t, workFilter)) for (const sid of participants(t)) keep.add(sid);
  }
  return sessions
    .filter((s) => !attentionOnly || needsAttention(s))
    .filter((s) => !needle || foldText([s.name, s.id, agentName(s.agent), s.task ? s.task.title : ''].join(' ')).includes(needle))
    .filter((s) => !keep || keep.has(s.id))
    .sort(byCoordinatorThenId);
}

// The sessions that get a desk, in desk order: coordinators, live ones, then
// by id, cut to 32; the selected session takes the last desk when it has
// none; the selected task's participants take further desks from the end,
// never displacing the selected session or another participant.
export function deskSessions(sessions, selectedSid = '', selectedTask = null) {
  const order = [...sessions].sort((a, b) =>
    (b.coordinator ? 1 : 0) - (a.coordinator ? 1 : 0) || (b.live ? 1 : 0) - (a.live ? 1 : 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const desks = order.slice(0, MAX_DESKS);
  const byId = new Map(sessions.map((s) => [s.id, s]));
  const pinned = new Set();
  const want = [];
  if (selectedSid && byId.has(selectedSid)) want.push(selectedSid);
  if (selectedTask) for (const sid of participants(selectedTask)) if (byId.has(sid) && !want.includes(sid)) want.push(sid);
  let slot = desks.length - 1;
  for (const sid of want) {
    const at = desks.findIndex((s) => s.id === sid);
    if (at >= 0) {
      pinned.add(sid);
      continue;
    }
    while (slot >= 0 && pinned.has(desks[slot].id)) slot -= 1;
    if (slot < 0) break;
    desks[slot] = byId.get(sid);
    pinned.add(sid);
    slot -= 1;
  }
  return desks;
}

export const LANES = [
  { tone: 'queued', title: 'Chờ xử lý' },
  { tone: 'active', title: 'Đang làm' },
  { tone: 'attention', title: 'Cần hỗ trợ' },
  { tone: 'done', title: 'Hoàn tất' },
];

export function kanbanLanes(tasks) {
  const lanes = LANES.map((l) => ({ ...l, tasks: [] }));
  for (const t of tasks) {
    if (t.state === 'cancelled') continue;
    const lane = lanes.find((l) => l.tone === taskLook(t.state).tone);
    if (lane) lane.tasks.push(t);
  }
  return lanes;
}

export function workMetrics(tasks) {
  const counted = tasks.filter((t) => t.state !== 'cancelled');
  return {
    total: counted.length,
    active: counted.filter((t) => ACTIVE_STATES.has(t.state)).length,
    attention: counted.filter((t) => ATTENTION_STATES.has(t.state)).length,
    done: counted.filter((t) => t.state === 'done').length,
  };
}

export const FLOW_STEPS = ['Mới', 'Đang làm', 'Chờ kết quả', 'Hoàn tất'];
export function flowStep(state) {
  if (state === 'queued' || state === 'dispatching') return 0;
  if (state === 'working') return 1;
  if (state === 'done') return 3;
  return 2;
}

// The task the detail panel shows for a session.
export function detailTask(s, tasks, selectedTaskId) {
  const takesPart = (t) => t && participants(t).includes(s.id);
  const selected = tasks.find((t) => t.id === selectedTaskId);
  if (takesPart(selected)) return selected;
  const current = s.task ? tasks.find((t) => t.id === s.task.id) : null;
  if (takesPart(current)) return current;
  if (s.task) return s.task;
  return tasks.find(takesPart) || null;
}
