// The coordinator page: which session coordinates, which sessions work for
// it, the Zalo chat it takes orders from, where its reports go, and its task
// book. Everything shown that comes from sessions, chats or agents goes in as
// text only.
import { agentIcon } from '/assets/apps/agenticons.js';
import { pollWhileVisible } from '/assets/portal-poll.js';
import { createDirectoryPicker } from '/assets/apps/coordinator-directory.js';
import { createReports } from '/assets/apps/coordinator-reports.js';

const $ = (id) => document.getElementById(id);
// The quick refresh's period; a test may set a shorter one before the page loads.
const QUICK_MS = Number(window.TellVaneRefreshMs) > 0 ? Number(window.TellVaneRefreshMs) : 15000;
const MAX_WORKERS = 30;
const ZALO_ID = /^[0-9]{1,64}$/;

const TASK_STATE = {
  queued: 'Chờ session rảnh',
  dispatching: 'Đang giao',
  working: 'Đang xử lý',
  awaiting_result: 'Chưa nộp kết quả',
  waiting: 'Cần hỗ trợ',
  needs_review: 'Cần đối soát',
  review_queued: 'Chờ nghiệm thu',
  review_dispatching: 'Đang giao nghiệm thu',
  reviewing: 'Đang nghiệm thu',
  review_waiting: 'Chờ quyết định nghiệm thu',
  done: 'Hoàn tất',
  failed: 'Lỗi',
  cancelled: 'Đã hủy',
};
const SESSION_STATUS = {
  idle: 'Rảnh',
  running: 'Đang chạy',
  starting: 'Đang mở',
  'waiting-input': 'Cần trả lời',
  exited: 'Đã dừng',
  failed: 'Lỗi',
  orphaned: 'Mất kết nối',
};
const DECISION = { submitted: 'Nộp kết quả', accept: 'Đạt', reject: 'Cần sửa' };
const REPLY_STATE = {
  sending: 'Đang gửi / cần kiểm tra nếu app vừa khởi động lại',
  sent: 'Đã gửi về Zalo nguồn',
  needs_review: 'Chưa rõ kết quả gửi — cần kiểm tra Zalo',
};
const FILTERS = {
  all: null,
  active: ['queued', 'dispatching', 'working', 'review_queued', 'review_dispatching', 'reviewing'],
  attention: ['waiting', 'awaiting_result', 'needs_review', 'failed', 'review_waiting'],
  ended: ['done', 'cancelled'],
};
const CANCELLABLE = new Set(['queued', 'waiting', 'awaiting_result', 'needs_review', 'review_queued', 'review_waiting']);
const REVIEW_RUNNING = new Set(['review_queued', 'review_dispatching', 'reviewing', 'review_waiting']);
const label = (table, v) => table[v] || v || '';

// The portal's call (cookie, header, no caching; a failure raises the reply's
// `error` or "HTTP <status>") and element helpers.
const { request, el } = window.TellVaneProjectTools;

function setStatus(text, kind = '') {
  const node = $('co-status');
  node.textContent = text || '';
  if (kind) node.dataset.kind = kind;
  else delete node.dataset.kind;
}

function timeText(t) {
  if (!t) return '';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) || d.getTime() <= 0 ? String(t) : d.toLocaleString('vi-VN');
}

// ---- state -------------------------------------------------------------------

const S = {
  sessions: [],
  book: { configs: [], tasks: [] },
  accounts: [],
  accountsFailed: false,
  sid: '',
  dirty: false,
  busy: false,
  revision: 0,
  form: null,
  tasksKey: '',
  gen: 0, // raised by every full refresh and call
};

const configFor = (sid) => (S.book.configs || []).find((c) => c.session && c.session.id === sid) || null;
const sessionById = (id) => S.sessions.find((s) => s.id === id) || null;
// The account id the slot is logged in as now, else the last one it had.
export function slotAccountId(account) {
  return account ? account.account_id || account.last_account_id || '' : '';
}
const accountBySlot = (slot) => S.accounts.find((a) => a.id === slot) || null;

function formFromConfig(cfg) {
  const z = cfg && cfg.zalo && cfg.zalo.enabled ? cfg.zalo : null;
  return {
    enabled: cfg ? !!cfg.enabled : true,
    observe_all: cfg ? !!cfg.observe_all : true,
    assign: cfg ? !!cfg.assign : true,
    notify: cfg ? !!cfg.notify : true,
    overdue: cfg ? cfg.overdue_minutes : 30,
    managed: cfg ? (cfg.managed || []).map((m) => m.id) : [],
    zalo: {
      enabled: !!z,
      slot: z ? z.slot : '',
      account_id: z ? z.account_id : '',
      thread_id: z ? z.thread_id : '',
      is_group: z ? !!z.is_group : false,
      senders: z ? [...(z.senders || [])] : [],
    },
    alerts: reports.fromConfig(cfg, z),
    reviewed: false,
  };
}

function markDirty() {
  S.dirty = true;
  renderDirtyState();
}

// ---- the page's parts ----------------------------------------------------------

function statusBadge(s) {
  return el('span', { class: 'co-sstatus', dataset: { status: s.status || '' }, text: label(SESSION_STATUS, s.status) });
}

function sessionCard(s, { type, name, checked, onchange }) {
  return el('label', { class: 'co-scard', dataset: { sid: s.id } },
    el('input', { type, name, value: s.id, checked, onchange }),
    agentIcon(s.agent, 'co-agent'),
    el('span', { class: 'co-sname', text: s.name || s.id }),
    el('span', { class: 'co-sid', text: `#${s.id} · ${s.project || ''}` }),
    statusBadge(s));
}

function enabledCoordinatorIds() {
  return new Set((S.book.configs || []).filter((c) => c.enabled).map((c) => c.session.id));
}

function renderSessions() {
  const selected = sessionById(S.sid);
  if (!S.sessions.length) {
    $('co-selected').replaceChildren(el('p', { class: 'co-empty', text: 'Chưa có session. Tạo một session từ workspace trước.' }));
    $('co-others').replaceChildren();
    $('co-workers').replaceChildren();
    $('co-gone').replaceChildren();
    $('co-worker-count').textContent = '';
    return;
  }
  $('co-selected').replaceChildren(sessionCard(selected, { type: 'radio', name: 'co-sid', checked: true }));
  $('co-others').replaceChildren(...S.sessions.filter((s) => s.id !== S.sid).map((s) =>
    sessionCard(s, { type: 'radio', name: 'co-sid', checked: false, onchange: () => choose(s.id) })));
  renderWorkers();
}

function renderWorkers() {
  const f = S.form;
  const others = enabledCoordinatorIds();
  const pool = S.sessions.filter((s) => s.id !== S.sid && !others.has(s.id));
  $('co-workers').replaceChildren(...pool.map((s) => sessionCard(s, {
    type: 'checkbox',
    name: 'co-worker',
    checked: f.managed.includes(s.id),
    onchange: (ev) => {
      if (ev.target.checked) f.managed.push(s.id);
      else f.managed = f.managed.filter((id) => id !== s.id);
      markDirty();
      renderWorkerCount();
    },
  })));
  const cfg = configFor(S.sid);
  $('co-gone').replaceChildren(...(cfg ? cfg.managed || [] : []).filter((m) => !sessionById(m.id)).map((m) =>
    el('p', { class: 'co-gone-line', text: `#${m.id} đã bị xóa; lưu lại để bỏ khỏi phạm vi.` })));
  renderWorkerCount();
}

function checkedWorkers() {
  const present = new Set(S.sessions.map((s) => s.id));
  return S.form.managed.filter((id) => present.has(id) && id !== S.sid);
}

function renderWorkerCount() {
  $('co-worker-count').textContent = `${checkedWorkers().length}/${MAX_WORKERS}`;
}

function loadFormFields() {
  const f = S.form;
  $('co-enabled').checked = f.enabled;
  $('co-observe').checked = f.observe_all;
  $('co-assign').checked = f.assign;
  $('co-notify').checked = f.notify;
  $('co-overdue').value = String(f.overdue);
  renderZalo();
  reports.render();
}

function renderDirtyState() {
  $('co-save').textContent = S.dirty ? 'Lưu thay đổi' : 'Lưu cấu hình';
  $('co-revision').textContent = S.revision ? `Revision ${S.revision}` : 'Chưa lưu vai trò';
  renderOverview();
}

function renderOverview() {
  const cfg = configFor(S.sid);
  let ready = 'Đã lưu';
  if (S.dirty) ready = 'Chưa lưu';
  else if (!cfg) ready = 'Chưa tạo';
  else if (!cfg.enabled) ready = 'Vai trò đang tắt';
  else if (!(cfg.managed || []).length) ready = 'Cần cấu hình';
  $('co-ready').textContent = ready;
  const s = sessionById(S.sid);
  const f = S.form;
  const z = f ? f.zalo : null;
  const workers = f ? checkedWorkers().map((id) => `#${id}`).join(', ') : '';
  const rows = [
    ['Điều phối', s ? `${s.name || s.id} · #${s.id}` : '—'],
    ['Worker', workers || '—'],
    ['Nguồn Zalo', z && z.enabled ? `${z.is_group ? 'Nhóm' : 'Chat riêng'} ${z.thread_id} · UID ${z.senders.join(', ')}` : 'Tắt'],
    ['Báo cáo', f ? reports.summary() : '—'],
  ];
  $('co-scope').replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
}

// ---- Zalo command source --------------------------------------------------------

function zaloContext() {
  const z = S.form.zalo;
  return { slot: z.slot, accountId: z.account_id, isGroup: z.is_group, threadId: z.thread_id, senders: z.senders };
}

function clearChat() {
  const z = S.form.zalo;
  z.thread_id = '';
  z.senders = [];
}

function accountCards(host, chosen, onChoose, name) {
  const cards = S.accounts.map((a) => {
    const id = slotAccountId(a);
    const who = a.account || a.last_account_name || '';
    return el('label', { class: 'co-acard', dataset: { slot: a.id } },
      el('input', { type: 'radio', name, value: a.id, checked: chosen === a.id, disabled: !id, onchange: () => onChoose(a) }),
      el('span', { class: 'co-sname', text: a.label || a.id }),
      el('span', { class: 'co-sid', text: id ? `${who ? `${who} · ` : ''}${id}` : 'Chưa có danh tính nick' }),
      el('span', { class: 'co-sstatus', dataset: { status: a.connected ? 'idle' : 'exited' }, text: a.connected ? 'Đã kết nối' : 'Chưa kết nối' }));
  });
  if (chosen && !accountBySlot(chosen)) {
    cards.unshift(el('label', { class: 'co-acard', dataset: { slot: chosen } },
      el('input', { type: 'radio', name, value: chosen, checked: true }),
      el('span', { class: 'co-sname', text: chosen }),
      el('span', { class: 'co-sid', text: 'Nick đã lưu — chưa đọc được trạng thái' })));
  }
  host.replaceChildren(...cards);
}

function renderZalo() {
  const z = S.form.zalo;
  const host = $('co-zalo');
  const parts = [el('label', { class: 'co-switch' },
    el('input', { type: 'checkbox', id: 'co-zalo-on', checked: z.enabled, onchange: (ev) => { z.enabled = ev.target.checked; markDirty(); renderZalo(); reports.render(); } }),
    ' Nhận lệnh qua Zalo')];
  if (S.accountsFailed) parts.push(el('p', { class: 'co-warn', id: 'co-zalo-unread', text: 'Không đọc được nick Zalo. Đọc lại hoặc mở ứng dụng Zalo để kiểm tra.' }));
  if (z.enabled) {
    const accounts = el('div', { class: 'co-cards', id: 'co-zalo-accounts' });
    accountCards(accounts, z.slot, (a) => {
      z.slot = a.id;
      z.account_id = slotAccountId(a);
      clearChat();
      markDirty();
      renderZalo();
    }, 'co-zalo-slot');
    parts.push(accounts);
    const now = slotAccountId(accountBySlot(z.slot));
    if (z.slot && now && z.account_id && now !== z.account_id) {
      parts.push(el('p', { class: 'co-warn', id: 'co-identity', text: `Nick ${z.slot} đã đổi danh tính: trước là ${z.account_id}, nay là ${now}.` }),
        el('button', { type: 'button', id: 'co-identity-accept', onclick: () => { z.account_id = now; clearChat(); markDirty(); renderZalo(); }, text: 'Xác nhận dùng danh tính nick mới' }));
    }
    const typeRadio = (group, text) => el('label', { class: 'co-switch' },
      el('input', { type: 'radio', name: 'co-zalo-type', value: group ? 'group' : 'dm', checked: z.is_group === group,
        onchange: () => { z.is_group = group; clearChat(); markDirty(); renderZalo(); } }), ` ${text}`);
    parts.push(el('div', { class: 'co-type' }, typeRadio(false, 'Chat riêng với bạn bè'), typeRadio(true, 'Nhóm được chọn')));
    parts.push(directory.host);
    directory.setContext(zaloContext());
    const received = el('div', { id: 'co-received', class: 'co-list' });
    const threadInput = el('input', { id: 'co-thread', inputmode: 'numeric', value: z.thread_id, 'aria-label': 'ID cuộc chat',
      oninput: (ev) => { z.thread_id = ev.target.value.trim(); z.senders = []; $('co-senders').value = ''; markDirty(); directory.setContext(zaloContext()); } });
    const sendersInput = el('textarea', { id: 'co-senders', rows: '4', 'aria-label': 'UID người giao lệnh',
      oninput: (ev) => { z.senders = ev.target.value.split('\n').map((x) => x.trim()).filter(Boolean); markDirty(); } });
    sendersInput.value = z.senders.join('\n');
    parts.push(el('details', { id: 'co-zalo-advanced' },
      el('summary', { text: 'Nâng cao' }),
      el('button', { type: 'button', id: 'co-received-open', onclick: loadReceived, text: 'Chọn từ cuộc chat đã nhận' }),
      received,
      el('label', {}, 'ID cuộc chat ', threadInput),
      el('label', {}, 'UID người giao lệnh (mỗi dòng một UID, tối đa 20) ', sendersInput)));
  }
  host.replaceChildren(...parts);
  renderOverview();
}

// The directory or the received chats changed the chosen chat: the fields
// below follow without redrawing the pickers.
function syncChatFields() {
  const z = S.form.zalo;
  if ($('co-thread')) $('co-thread').value = z.thread_id;
  if ($('co-senders')) $('co-senders').value = z.senders.join('\n');
  document.querySelectorAll('input[name="co-zalo-type"]').forEach((r) => { r.checked = (r.value === 'group') === z.is_group; });
  markDirty();
  directory.setContext(zaloContext());
  reports.render();
}

async function loadReceived() {
  const z = S.form.zalo;
  const host = $('co-received');
  if (!z.slot || !ZALO_ID.test(z.account_id)) {
    setStatus('Chọn nick Zalo đã đăng nhập trước.', 'error');
    return;
  }
  const asked = { slot: z.slot, account: z.account_id };
  host.replaceChildren(el('p', { class: 'co-muted', text: 'Đang đọc…' }));
  let reply;
  try {
    reply = await request('GET', `/coordinators?zalo_slot=${encodeURIComponent(asked.slot)}`);
  } catch (err) {
    host.replaceChildren();
    setStatus(err.message, 'error');
    return;
  }
  if (z.slot !== asked.slot || z.account_id !== asked.account) return;
  if (!reply || reply.account_id !== asked.account) {
    host.replaceChildren();
    setStatus('Danh tính nick đã đổi. Đọc lại và xác nhận nick trước.', 'error');
    return;
  }
  const convs = reply.conversations || [];
  if (!convs.length) {
    host.replaceChildren(el('p', { class: 'co-muted', text: 'Nick này chưa nhận cuộc chat nào.' }));
    return;
  }
  host.replaceChildren(...convs.map((c) => el('div', { class: 'co-conv', dataset: { thread: c.thread_id } },
    el('button', { type: 'button', class: 'co-conv-pick', onclick: () => pickReceived(c, host) },
      el('span', { class: 'co-sname', text: c.title || c.thread_id }),
      el('span', { class: 'co-sid', text: `${c.is_group ? 'Nhóm' : 'Chat riêng'} · ${c.thread_id}` })))));
}

function pickReceived(c, host) {
  const z = S.form.zalo;
  z.thread_id = c.thread_id;
  z.is_group = !!c.is_group;
  z.senders = [];
  const box = el('div', { class: 'co-senders-pick', id: 'co-received-senders' },
    el('p', { class: 'co-muted', text: `Người gửi trong ${c.title || c.thread_id}:` }),
    ...(c.senders || []).map((s) => el('label', { class: 'co-switch', dataset: { uid: s.uid } },
      el('input', { type: 'checkbox', value: s.uid, onchange: (ev) => {
        if (ev.target.checked && !z.senders.includes(s.uid)) z.senders.push(s.uid);
        if (!ev.target.checked) z.senders = z.senders.filter((u) => u !== s.uid);
        syncChatFields();
      } }),
      el('span', { text: ` ${s.name || s.uid} · ${s.uid}` }))));
  host.querySelector('#co-received-senders')?.remove();
  host.append(box);
  syncChatFields();
}

// ---- task book ---------------------------------------------------------------------

function taskTime(t) {
  const d = new Date(t.created || t.updated || 0).getTime();
  return Number.isFinite(d) ? d : 0;
}

function renderTasks() {
  const filter = FILTERS[$('co-filter').value] || null;
  const q = $('co-search').value.trim().toLocaleLowerCase('vi');
  const tasks = (S.book.tasks || []).filter((t) => t.manager && t.manager.id === S.sid)
    .filter((t) => !filter || filter.includes(t.state))
    .filter((t) => !q || [t.title, t.id, t.target && t.target.id].some((v) => String(v || '').toLocaleLowerCase('vi').includes(q)))
    .sort((a, b) => taskTime(b) - taskTime(a));
  S.tasksKey = JSON.stringify((S.book.tasks || []).filter((t) => t.manager && t.manager.id === S.sid));
  const open = new Set([...document.querySelectorAll('#co-tasks details[open]')].map((d) => d.dataset.id));
  if (!tasks.length) {
    $('co-tasks').replaceChildren(el('p', { class: 'co-muted', text: 'Không có việc khớp bộ lọc.' }));
    return;
  }
  $('co-tasks').replaceChildren(...tasks.map((t) => taskCard(t, open.has(t.id))));
}

function block(title, text) {
  if (!text) return null;
  return el('div', { class: 'co-block' }, el('strong', { text: title }), el('pre', { text }));
}

function taskCard(t, wasOpen) {
  const src = t.source;
  const head = el('div', { class: 'co-task-head' },
    el('span', { class: 'co-task-title', text: t.title || t.id }),
    el('span', { class: 'co-state', dataset: { state: t.state }, text: label(TASK_STATE, t.state) }));
  const meta = [
    el('span', { class: 'co-task-id', text: `${t.id} → #${t.target ? t.target.id : ''}` }),
    el('span', { class: 'co-muted', text: timeText(t.updated) }),
  ];
  const lines = [];
  if (src) {
    lines.push(el('p', { class: 'co-task-source', text: `Zalo ${src.is_group ? 'nhóm' : 'chat riêng'} ${src.thread_id} · UID ${(src.senders || []).join(', ')}` }));
  }
  if (t.reply) lines.push(el('p', { class: 'co-task-reply', dataset: { state: t.reply.state }, text: label(REPLY_STATE, t.reply.state) }));
  if (t.reviewer) {
    lines.push(el('p', { class: 'co-task-reviewer', text: `Nghiệm thu: #${t.reviewer.id} · lượt ${t.attempt || 0}` }));
    if (REVIEW_RUNNING.has(t.state)) lines.push(el('p', { class: 'co-warn', text: 'Kết quả chưa được duyệt, chưa trả về Zalo.' }));
  }
  if (t.note) lines.push(el('p', { class: 'co-task-note', text: t.note }));
  const reviews = (t.reviews || []).map((r) => el('li', {
    text: `${timeText(r.at)} · lượt ${r.attempt} · ${label(DECISION, r.decision)}${r.note ? ` · ${r.note}` : ''}`,
  }));
  const details = el('details', { class: 'co-task-more', dataset: { id: t.id }, open: wasOpen },
    el('summary', { text: 'Chi tiết' }),
    block('Yêu cầu', t.request), block('Tiêu chí', t.criteria), block('Kết quả', t.result), block('Bằng chứng', t.evidence),
    reviews.length ? el('div', { class: 'co-block' }, el('strong', { text: 'Lịch sử nghiệm thu' }), el('ul', {}, ...reviews)) : null,
    t.reply ? block('Tin trả lời Zalo', t.reply.message) : null);
  const actions = CANCELLABLE.has(t.state)
    ? el('div', { class: 'co-task-actions' }, el('button', { type: 'button', class: 'co-cancel', onclick: () => cancelTask(t), text: 'Hủy trong sổ' }))
    : null;
  return el('article', { class: 'co-task', dataset: { id: t.id, state: t.state } }, head, el('div', { class: 'co-task-meta' }, ...meta), ...lines, details, actions);
}

async function cancelTask(t) {
  if (S.busy) return;
  if (!window.confirm(`Hủy việc ${t.id} trong sổ? Không dừng session hoặc thu hồi thao tác đã thực hiện.`)) return;
  S.busy = true;
  S.gen += 1;
  try {
    await request('POST', `/coordinators/tasks/${encodeURIComponent(t.id)}/cancel`, {});
  } catch (err) {
    S.busy = false;
    setStatus(err.message, 'error');
    return;
  }
  S.busy = false;
  await fullRefresh();
  setStatus('Đã hủy trong sổ.', 'ok');
}

// ---- refresh --------------------------------------------------------------------------

function pickSelection() {
  const exists = (id) => !!id && !!sessionById(id);
  if (exists(S.sid)) return S.sid;
  const fromUrl = new URLSearchParams(location.search).get('sid') || '';
  if (!S.sid && exists(fromUrl)) return fromUrl;
  const first = (S.book.configs || [])[0];
  if (!S.sid && first && exists(first.session.id)) return first.session.id;
  return S.sessions.length ? S.sessions[0].id : '';
}

function writeUrl() {
  const url = new URL(location.href);
  if (S.sid) url.searchParams.set('sid', S.sid);
  else url.searchParams.delete('sid');
  history.replaceState(null, '', url);
}

function loadSelection() {
  const cfg = configFor(S.sid);
  S.revision = cfg ? cfg.revision : 0;
  S.form = formFromConfig(cfg);
  S.dirty = false;
  renderSessions();
  loadFormFields();
  renderDirtyState();
  renderTasks();
}

// `force` drops unsaved edits (the operator agreed to).
async function fullRefresh({ force = false } = {}) {
  S.busy = true;
  S.gen += 1;
  let sessions;
  let book;
  let accounts;
  try {
    [sessions, book, accounts] = await Promise.all([
      request('GET', '/sessions'),
      request('GET', '/coordinators'),
      request('GET', '/zalo/zca/accounts').catch(() => null),
    ]);
  } catch (err) {
    S.busy = false;
    setStatus(err.message, 'error');
    return false;
  }
  S.busy = false;
  S.sessions = Array.isArray(sessions) ? sessions : [];
  S.book = book && typeof book === 'object' ? book : { configs: [], tasks: [] };
  S.accountsFailed = !Array.isArray(accounts);
  S.accounts = Array.isArray(accounts) ? accounts : [];
  const before = S.sid;
  S.sid = pickSelection();
  writeUrl();
  if (S.dirty && !force && before === S.sid && S.form) {
    renderSessions();
    renderTasks();
    renderOverview();
  } else {
    loadSelection();
  }
  return true;
}

// A quick refresh never holds up the operator's own calls; its answer is
// dropped when a full refresh or a call began meanwhile. It runs as a poll
// (portal-poll.js): one at a time, none while the page is hidden.
async function quickRefresh() {
  if (S.busy || !S.sessions.length) return;
  const gen = S.gen;
  let sessions;
  let book;
  try {
    [sessions, book] = await Promise.all([request('GET', '/sessions'), request('GET', '/coordinators')]);
  } catch {
    return;
  }
  if (gen !== S.gen || S.busy) return;
  S.sessions = Array.isArray(sessions) ? sessions : S.sessions;
  S.book = book && typeof book === 'object' ? book : S.book;
  for (const card of document.querySelectorAll('.co-scard')) {
    const s = sessionById(card.dataset.sid);
    const badge = card.querySelector('.co-sstatus');
    if (s && badge) {
      badge.dataset.status = s.status || '';
      badge.textContent = label(SESSION_STATUS, s.status);
    }
  }
  reports.renderReceipt();
  // The book is redrawn only when this coordinator's tasks changed.
  const key = JSON.stringify((S.book.tasks || []).filter((t) => t.manager && t.manager.id === S.sid));
  if (key !== S.tasksKey) renderTasks();
}

function choose(sid) {
  if (sid === S.sid) return;
  if (S.dirty && !window.confirm('Bỏ cấu hình chưa lưu của session đang chọn?')) {
    renderSessions();
    return;
  }
  S.sid = sid;
  writeUrl();
  loadSelection();
}

// ---- save -------------------------------------------------------------------------------

function zaloPolicy() {
  const z = S.form.zalo;
  if (!z.enabled) return { policy: { enabled: false } };
  const senders = z.senders.map((s) => s.trim()).filter(Boolean);
  const distinct = [...new Set(senders)];
  const ok = z.slot && ZALO_ID.test(z.account_id) && ZALO_ID.test(z.thread_id) && distinct.length >= 1 && distinct.length <= 20 &&
    distinct.length === senders.length && distinct.every((s) => ZALO_ID.test(s) && s !== z.account_id);
  if (!ok) return { error: 'Chọn đúng nick, nhập ID cuộc chat và 1–20 UID người giao lệnh (khác nick bot).' };
  return { policy: { enabled: true, slot: z.slot, account_id: z.account_id, thread_id: z.thread_id, is_group: z.is_group, senders: distinct } };
}

async function save(ev) {
  ev.preventDefault();
  if (S.busy || !S.sid) return;
  const f = S.form;
  const managed = checkedWorkers();
  if (managed.length > MAX_WORKERS) {
    setStatus('Tối đa 30 session được quản lý.', 'error');
    return;
  }
  const zalo = zaloPolicy();
  if (zalo.error) {
    setStatus(zalo.error, 'error');
    return;
  }
  const alerts = reports.policy();
  if (alerts.error) {
    setStatus(alerts.error, 'error');
    return;
  }
  const body = {
    revision: S.revision,
    enabled: f.enabled,
    observe_all: f.observe_all,
    assign: f.assign,
    notify: f.notify,
    overdue_minutes: Number(f.overdue),
    managed,
    zalo: zalo.policy,
    alerts: alerts.policy,
    alerts_reviewed: !!f.reviewed,
  };
  S.busy = true;
  S.gen += 1;
  setStatus('Đang lưu…', 'busy');
  try {
    await request('PUT', `/coordinators/${encodeURIComponent(S.sid)}`, body);
  } catch (err) {
    S.busy = false;
    setStatus(err.message, 'error');
    return;
  }
  S.busy = false;
  S.dirty = false;
  if (await fullRefresh({ force: true })) setStatus('Đã lưu cấu hình và phạm vi Zalo. Chỉ nguồn được phép mới chuyển tin vào Điều phối.', 'ok');
}

// ---- start ------------------------------------------------------------------------------

const directory = createDirectoryPicker({
  request,
  el,
  onError: (msg) => setStatus(msg, 'error'),
  onFriend: (entry) => {
    const z = S.form.zalo;
    z.thread_id = entry.id;
    z.is_group = false;
    z.senders = [entry.id];
    syncChatFields();
  },
  onGroup: (entry) => {
    const z = S.form.zalo;
    if (z.thread_id !== entry.id || !z.is_group) z.senders = [];
    z.thread_id = entry.id;
    z.is_group = true;
    syncChatFields();
  },
  onMembers: (senders) => {
    S.form.zalo.senders = senders;
    syncChatFields();
  },
});

const reports = createReports({
  request,
  el,
  host: $('co-reports'),
  state: S,
  accountCards,
  slotAccountId,
  accountBySlot,
  configFor,
  createDirectoryPicker,
  markDirty,
  onError: (msg) => setStatus(msg, 'error'),
  label,
});

const bind = (id, key, read) => $(id).addEventListener('input', (ev) => {
  if (!S.form) return;
  S.form[key] = read(ev.target);
  markDirty();
});
bind('co-enabled', 'enabled', (n) => n.checked);
bind('co-observe', 'observe_all', (n) => n.checked);
bind('co-assign', 'assign', (n) => n.checked);
bind('co-notify', 'notify', (n) => n.checked);
bind('co-overdue', 'overdue', (n) => n.value);
$('co-form').addEventListener('submit', save);
$('co-filter').addEventListener('change', renderTasks);
$('co-search').addEventListener('input', renderTasks);
$('co-reload').addEventListener('click', async () => {
  if (S.dirty && !window.confirm('Đọc lại sẽ bỏ thay đổi chưa lưu và nạp cấu hình mới nhất?')) return;
  S.dirty = false;
  if (await fullRefresh({ force: true })) setStatus('Đã đọc lại cấu hình.', 'ok');
});
window.addEventListener('beforeunload', (ev) => {
  if (!S.dirty) return;
  ev.preventDefault();
  ev.returnValue = '';
});
$('co-guide').textContent = [
  'tellvane coordinator status',
  'tellvane coordinator assign SID --title "mục tiêu" --request-file input.txt --key MA_ON_DINH',
  'tellvane coordinator assign SID --title "mục tiêu" --request-file input.txt --key MA_ON_DINH --source-batch MA_LO',
  'tellvane coordinator assign SID --title "mục tiêu" --request-file input.txt --key MA_ON_DINH --reviewer SID_KHAC --criteria-file criteria.txt',
  'tellvane coordinator reply ID --result-file result.txt',
  'tellvane coordinator cancel ID --note "lý do"',
  'tellvane coordinator report ID --state done --result-file result.txt',
  'tellvane coordinator review ID --decision accept --note "căn cứ"',
].join('\n');

fullRefresh().then(() => {
  document.body.dataset.ready = '1';
});
pollWhileVisible(quickRefresh, QUICK_MS, { now: false });
