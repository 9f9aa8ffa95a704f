// The hand-off desk: the task list with its filters, the detail of one task
// with the buttons of its state, the creation form, the draft previews that
// link to the portal's draft box, and the audit of failed or interrupted
// batches. The desk sends no prompt and no Zalo message. Titles, requests,
// results, notes and names go in as text only.
import { agentIcon } from '/assets/apps/agenticons.js';
import { renderComparison, renderVersions, actorText } from '/assets/apps/handoff-outputs.js';

const { request, el, formatTime } = window.TellVaneProjectTools;
const $ = (id) => document.getElementById(id);

const STATE = {
  queued: 'Chờ xử lý',
  working: 'Đang xử lý',
  resolved: 'Đã xử lý · chờ báo khách',
  reported: 'Đã báo khách',
  cancelled: 'Đã hủy',
};
const STATUS_WORDS = {
  running: 'Đang chạy, không chèn việc mới',
  starting: 'Đang mở',
  idle: 'Đang rảnh',
  'waiting-input': 'Đang chờ thao tác',
  exited: 'Đã dừng',
  failed: 'Phiên lỗi',
  orphaned: 'Mất kết nối',
};
const CLOSED = new Set(['reported', 'cancelled']);
const NOTE_MAX = 2048;
const RESULT_MAX = 12288;
const EVIDENCE_MAX = 4096;
const AUDIT_PAGE = 20;

const S = { sessions: [], tasks: [], activity: new Map(), selected: '', loaded: false, audit: { sid: '', offset: 0 } };

function setStatus(text, kind = '') {
  const n = $('ho-status');
  n.textContent = text || '';
  if (kind) n.dataset.kind = kind;
  else delete n.dataset.kind;
}

const sessionOf = (id) => S.sessions.find((s) => s.id === id) || null;
const taskOf = (id) => S.tasks.find((t) => t.id === id) || null;
const current = (t) => ((t.versions || []).length ? t.versions[t.versions.length - 1] : null);

// The target's situation in words; a session waiting for input under a
// stated usage limit says so.
export function statusWords(sid) {
  const s = sessionOf(sid);
  if (!s) return 'Không có session';
  const act = S.activity.get(sid);
  if (s.status === 'waiting-input' && act && act.usage_limited) return `Agent báo giới hạn: ${act.usage_note || ''}`;
  return STATUS_WORDS[s.status] || s.status || '';
}

export function warningsOf(t) {
  const out = [];
  if (!CLOSED.has(t.state)) {
    for (const role of [t.source, t.target, t.reporter])
      if (role && !sessionOf(role.id)) out.push(`Session #${role.id} không còn trong danh sách session.`);
  }
  if (t.state === 'working') out.push('Việc đang xử lý, chưa có kết quả mới.');
  if (t.state === 'resolved') {
    const cur = current(t);
    if (!cur) out.push('Việc đã xử lý nhưng chưa có phiên bản kết quả.');
    else if (t.requires_review && t.approved_version !== cur.id) out.push('Phiên bản hiện tại chưa được duyệt ngoại lệ.');
    if (!t.report) out.push('Chưa liên kết lần trả lời khách.');
    else if (t.report.attempted_at && !t.report.event_id)
      out.push('Đã thử gửi cho khách nhưng chưa có bằng chứng; đối soát trước khi thử lại.');
  }
  return [...new Set(out)];
}

const FILTER = {
  open: (t) => !CLOSED.has(t.state),
  all: () => true,
  resolved: (t) => t.state === 'resolved',
  reconcile: (t) => warningsOf(t).length > 0,
};

// ---- loading ---------------------------------------------------------------------

async function load() {
  let sessions;
  let tasks;
  try {
    [sessions, tasks] = await Promise.all([request('GET', '/sessions'), request('GET', '/handoffs')]);
  } catch (err) {
    setStatus(err.message, 'error');
    return false;
  }
  S.sessions = Array.isArray(sessions) ? sessions : [];
  S.tasks = Array.isArray(tasks) ? tasks : [];
  const ids = [...new Set(S.tasks.filter((t) => !CLOSED.has(t.state)).flatMap((t) => [t.target && t.target.id, t.reporter && t.reporter.id]).filter(Boolean))].slice(0, 12);
  S.activity = new Map();
  if (ids.length) {
    const q = new URLSearchParams();
    for (const id of ids) q.append('sid', id);
    try {
      const rows = await request('GET', `/sessions/activity?${q}`);
      for (const r of rows || []) S.activity.set(r.id, r);
    } catch (err) {
      setStatus(err.message, 'error');
    }
  }
  S.loaded = true;
  render();
  renderAuditSessions();
  setStatus(`Đã đọc ${S.tasks.length} việc. Trạng thái quota lấy từ lời Agent gần nhất, không phải số dư tài khoản.`);
  document.body.dataset.ready = '1';
  return true;
}

// ---- list and detail ---------------------------------------------------------------

function render() {
  const show = FILTER[$('ho-filter').value] || FILTER.open;
  const rows = S.tasks.filter(show);
  $('ho-list').replaceChildren(...(rows.length ? rows.map((t) => el('button', {
    type: 'button', class: 'ho-row', dataset: { id: t.id, state: t.state }, 'aria-current': t.id === S.selected ? 'true' : undefined,
    onclick: () => select(t.id),
  },
  el('span', { class: 'ho-row-title', text: t.title }),
  el('span', { class: 'ho-state', dataset: { state: t.state }, text: STATE[t.state] || t.state }),
  el('span', { class: 'ho-row-roles', text: `#${t.source.id} → #${t.target.id} → #${t.reporter.id} (báo khách)` }))) : [el('p', { class: 'ho-muted', text: 'Không có việc khớp bộ lọc.' })]));
  renderDetail();
}

function select(id) {
  S.selected = id;
  const url = new URL(location.href);
  url.searchParams.set('task', id);
  url.searchParams.delete('operation');
  url.searchParams.delete('sid');
  history.replaceState(null, '', url);
  render();
}

function role(title, who) {
  const s = who ? sessionOf(who.id) : null;
  return el('div', { class: 'ho-role' },
    el('span', { class: 'ho-role-title', text: title }),
    agentIcon(who ? who.agent : '', 'ho-agent'),
    el('span', { class: 'ho-role-name', text: s ? s.name || s.id : (who && who.name) || '' }),
    el('span', { class: 'ho-muted', text: who ? `#${who.id}` : '' }),
    s ? null : el('span', { class: 'ho-warn', text: 'Session này không còn tồn tại.' }));
}

function section(title, text, cls = '') {
  if (!text) return null;
  return el('div', { class: `ho-section ${cls}` }, el('h3', { text: title }), el('pre', { class: 'ho-text', text }));
}

function reportSituation(t) {
  const r = t.report;
  if (!r) return t.evidence_kind === 'operator' ? 'Người vận hành đã xác nhận đã báo khách bằng tay.' : '';
  if (r.event_id) return `Bridge đã chứng minh lần gửi${r.message_id ? ` (tin ${r.message_id})` : ''}.`;
  if (t.state === 'cancelled') return 'Việc đã hủy; liên kết báo khách vẫn được giữ.';
  if (t.evidence_kind === 'operator') return 'Người vận hành đã đối soát bằng tay.';
  if (r.attempted_at) return 'Đã thử gửi nhưng chưa có bằng chứng; đối soát trong Zalo trước, không gửi lại.';
  return 'Đã liên kết, đang chờ bằng chứng gửi; không gửi lại.';
}

function renderDetail() {
  const t = taskOf(S.selected);
  const host = $('ho-detail');
  if (!t) {
    host.replaceChildren(el('p', { class: 'ho-muted', text: 'Chọn một việc để xem chi tiết.' }));
    return;
  }
  const cur = current(t);
  const warnings = warningsOf(t);
  const parts = [
    el('div', { class: 'ho-detail-head' },
      el('span', { class: 'ho-state', dataset: { state: t.state }, text: STATE[t.state] || t.state }),
      el('h2', { class: 'ho-title', text: t.title }),
      el('span', { class: 'ho-muted ho-meta', text: `${t.id} · ${t.project} · revision ${t.revision}` })),
    el('div', { class: 'ho-roles' }, role('Nhận yêu cầu', t.source), role('Xử lý', t.target), role('Báo khách', t.reporter)),
    el('p', { class: 'ho-target-status', text: `Session xử lý: ${statusWords(t.target.id)}` }),
  ];
  if (t.operation) parts.push(el('p', {}, el('a', { href: `/app/operations?operation=${encodeURIComponent(t.operation)}`, text: `Lô nguồn ${t.operation}` })));
  if (warnings.length) parts.push(el('ul', { class: 'ho-warnings' }, ...warnings.map((w) => el('li', { text: w }))));
  parts.push(el('div', { class: 'ho-actions', id: 'ho-actions' }, ...actionButtons(t)));
  parts.push(section('Yêu cầu', t.request), section('Tiến độ', t.progress), section('Kết quả', t.result),
    section(t.evidence_kind === 'zalo_bridge' ? 'Bằng chứng từ Zalo bridge' : 'Người vận hành xác nhận đã báo khách', t.evidence));
  const situation = reportSituation(t);
  if (situation) {
    parts.push(el('div', { class: 'ho-section ho-report' }, el('h3', { text: 'Báo khách' }), el('p', { text: situation }),
      t.report && t.report.operation ? el('a', { href: `/app/operations?operation=${encodeURIComponent(t.report.operation)}`, text: `Lô báo khách ${t.report.operation}` }) : null));
  }
  if (t.requires_review) {
    const approved = cur && t.approved_version === cur.id;
    parts.push(el('div', { class: 'ho-section ho-review' }, el('h3', { text: 'Duyệt ngoại lệ' }),
      el('p', { text: t.review_reason || '' }),
      el('p', { class: approved ? '' : 'ho-warn', text: approved ? `Đã duyệt v${cur.number}.` : 'Phiên bản hiện tại chưa được duyệt.' })));
  }
  parts.push(el('div', { class: 'ho-section' }, el('h3', { text: 'Phiên bản kết quả' }), renderVersions(t)));
  parts.push(el('div', { class: 'ho-section' }, el('h3', { text: 'Lịch sử' }),
    el('ol', { class: 'ho-history' }, ...(t.history || []).map((h) => el('li', {
      text: `${formatTime(h.at)} · ${STATE[h.state] || h.state} · → #${h.target || ''} · ${actorText(h.actor) || '—'}${h.note ? ` · ${h.note}` : ''}`,
    })))));
  host.replaceChildren(...parts.filter(Boolean));
}

function button(text, onclick, action) {
  return el('button', { type: 'button', dataset: action ? { action } : undefined, onclick, text });
}

function actionButtons(t) {
  const cur = current(t);
  const n = (t.versions || []).length;
  const out = [];
  const open = t.state === 'queued' || t.state === 'working';
  if (open) out.push(button('Xem trước yêu cầu bàn giao', () => preview(t, 'request'), 'preview-request'));
  if (t.state === 'queued') out.push(button('Xác nhận đã nhận xử lý', () => actionForm(t, 'working'), 'working'));
  if (t.state === 'working') out.push(button('Ghi kết quả xử lý', () => actionForm(t, 'resolved'), 'resolved'));
  if (t.state === 'resolved' && (!t.requires_review || (cur && t.approved_version === cur.id))) {
    out.push(button('Xem trước kết quả gửi người báo khách', () => preview(t, 'result'), 'preview-result'));
    out.push(button('Xác nhận đã báo khách', () => actionForm(t, 'reported'), 'reported'));
  }
  if (open) out.push(button('Bàn giao sang phiên khác', () => actionForm(t, 'retarget'), 'retarget'));
  if (!CLOSED.has(t.state)) out.push(button('Hủy việc', () => actionForm(t, 'cancelled'), 'cancelled'));
  if ((t.state === 'resolved' || t.state === 'reported') && cur) {
    if (t.accepted_version !== cur.id) out.push(button(`Xác nhận kết quả đúng · v${cur.number}`, () => actionForm(t, 'accept-result'), 'accept-result'));
    else out.push(button('Đề xuất kiến thức vào KB', () => learn(t, cur), 'learn'));
  }
  if (t.state === 'resolved' && !t.report) {
    if (t.requires_review && cur && t.approved_version !== cur.id) out.push(button(`Duyệt phiên bản v${cur.number}`, () => actionForm(t, 'approve'), 'approve'));
    if (n < 10) out.push(button('Yêu cầu sửa / nộp bản mới', () => actionForm(t, 'revise'), 'revise'));
    else out.push(el('span', { class: 'ho-warn', text: 'Đã đủ 10 phiên bản; tạo việc tiếp nối để giữ lịch sử.' }));
  }
  if (n > 1) out.push(button('So sánh hai phiên bản', () => compare(t), 'compare'));
  return out;
}

// ---- dialogs ------------------------------------------------------------------------

function openDialog(...children) {
  const dlg = $('ho-dialog');
  dlg.replaceChildren(...children);
  if (!dlg.open) dlg.showModal();
  return dlg;
}

function closeDialog() {
  const dlg = $('ho-dialog');
  if (dlg.open) dlg.close();
  dlg.replaceChildren();
}

const ACTION_TITLE = {
  working: 'Xác nhận đã nhận xử lý',
  resolved: 'Ghi kết quả xử lý',
  reported: 'Xác nhận đã báo khách',
  retarget: 'Bàn giao sang phiên khác',
  cancelled: 'Hủy việc',
  'accept-result': 'Xác nhận kết quả đúng',
  approve: 'Duyệt phiên bản hiện tại',
  revise: 'Yêu cầu sửa / nộp bản mới',
};
const NOTE_REQUIRED = new Set(['retarget', 'cancelled', 'accept-result', 'revise']);

function actionForm(t, action) {
  const err = el('p', { class: 'ho-form-error', role: 'alert' });
  const note = el('textarea', { name: 'note', rows: '3', maxlength: String(NOTE_MAX), required: NOTE_REQUIRED.has(action) });
  const fields = [el('label', {}, NOTE_REQUIRED.has(action) ? 'Lý do / căn cứ (bắt buộc)' : 'Ghi chú', note)];
  let result = null;
  let files = null;
  let evidence = null;
  let target = null;
  if (action === 'resolved') {
    result = el('textarea', { name: 'result', rows: '6', maxlength: String(RESULT_MAX), required: true });
    files = el('textarea', { name: 'files', rows: '3', placeholder: 'mỗi dòng một đường dẫn trong dự án' });
    fields.unshift(el('label', {}, 'Kết quả (bắt buộc)', result), el('label', {}, 'File kết quả (mỗi dòng một đường dẫn trong dự án)', files));
  }
  if (action === 'reported') {
    evidence = el('textarea', { name: 'evidence', rows: '3', maxlength: String(EVIDENCE_MAX), required: true });
    fields.unshift(el('label', {}, 'Bằng chứng đã báo khách (mã tin hoặc liên kết lô, bắt buộc)', evidence));
    fields.push(el('p', { class: 'ho-muted', text: 'Xác nhận bằng tay, không dựa vào liên kết báo khách; dùng khi đã trả lời khách ngoài lần gửi được liên kết hoặc cần đối soát.' }));
  }
  if (action === 'retarget') {
    target = el('select', { name: 'target', required: true },
      ...S.sessions.filter((s) => s.project === t.project && s.id !== t.target.id).map((s) => el('option', { value: s.id, text: `${s.name || s.id} · #${s.id}` })));
    fields.unshift(el('label', {}, 'Session nhận mới', target));
  }
  if (action === 'cancelled') {
    fields.push(el('p', { class: 'ho-warn', text: 'Hủy việc chỉ đổi sổ: không thu hồi gì đã gửi cho khách.' }));
    if (t.report && t.report.attempted_at) fields.push(el('p', { class: 'ho-warn', text: 'Việc này đã có một lần gửi được thử; tin đã gửi (nếu có) vẫn ở lại trong Zalo.' }));
  }
  const submit = el('button', { type: 'submit', class: 'primary', text: ACTION_TITLE[action] });
  const form = el('form', { class: 'ho-form', dataset: { action }, method: 'dialog' },
    el('h2', { text: ACTION_TITLE[action] }),
    el('p', { class: 'ho-muted', text: t.title }),
    ...fields, err,
    el('div', { class: 'ho-form-actions' }, submit, el('button', { type: 'button', onclick: closeDialog, text: 'Đóng' })));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {
      revision: t.revision,
      action,
      note: note.value,
      result: result ? result.value : '',
      evidence: evidence ? evidence.value : '',
      target: target ? target.value : '',
      files: files ? files.value.split('\n').map((l) => l.trim()).filter(Boolean) : [],
    };
    submit.disabled = true;
    err.textContent = '';
    try {
      await request('POST', `/handoffs/${encodeURIComponent(t.id)}/action`, body);
    } catch (e) {
      err.textContent = e.message;
      submit.disabled = false;
      return;
    }
    closeDialog();
    await load();
    setStatus(`${ACTION_TITLE[action]}: đã lưu.`, 'ok');
  });
  openDialog(form);
  (result || evidence || note).focus();
}

async function preview(t, mode) {
  const err = el('p', { class: 'ho-form-error', role: 'alert' });
  const body = el('div', { class: 'ho-preview' }, el('p', { class: 'ho-muted', text: 'Đang soạn…' }));
  openDialog(el('h2', { text: mode === 'result' ? 'Xem trước kết quả gửi người báo khách' : 'Xem trước yêu cầu bàn giao' }), body, err,
    el('div', { class: 'ho-form-actions' }, el('button', { type: 'button', onclick: closeDialog, text: 'Đóng' })));
  let draft;
  try {
    draft = await request('GET', `/handoffs/${encodeURIComponent(t.id)}/draft?mode=${mode}`);
  } catch (e) {
    body.replaceChildren();
    err.textContent = e.message;
    return;
  }
  if (draft.revision !== t.revision || draft.task !== t.id) {
    body.replaceChildren();
    err.textContent = 'Việc đã thay đổi; đọc lại.';
    return;
  }
  const s = sessionOf(draft.sid);
  const q = new URLSearchParams({ conv: draft.sid, handoff: t.id, handoff_mode: mode, handoff_rev: String(draft.revision) });
  body.replaceChildren(
    el('p', { class: 'ho-preview-dest', text: `Gửi vào: ${s ? s.name || s.id : ''} · #${draft.sid} · ${statusWords(draft.sid)}` }),
    el('pre', { class: 'ho-text ho-draft', text: draft.text }),
    el('a', { class: 'ho-open-session', href: `/?${q}`, target: '_blank', rel: 'noopener', text: 'Mở session để chèn bằng tay' }));
}

function compare(t) {
  const versions = [...(t.versions || [])].sort((a, b) => b.number - a.number);
  const pick = (name, chosen) => el('select', { name, 'aria-label': name },
    ...versions.map((v) => el('option', { value: v.id, selected: v.id === chosen, text: `v${v.number}` })));
  const a = pick('Bản mới', versions[0].id);
  const b = pick('Bản cũ', versions[1].id);
  const out = el('div', { id: 'ho-compare-out' });
  const draw = () => out.replaceChildren(renderComparison(t, b.value, a.value));
  a.addEventListener('change', draw);
  b.addEventListener('change', draw);
  openDialog(el('h2', { text: 'So sánh hai phiên bản' }), el('div', { class: 'ho-compare-pick' }, b, a), out,
    el('div', { class: 'ho-form-actions' }, el('button', { type: 'button', onclick: closeDialog, text: 'Đóng' })));
  draw();
}

async function learn(t, cur) {
  setStatus('Đang đề xuất kiến thức…', 'busy');
  let reply;
  try {
    reply = await request('POST', '/kb/learn', { task_id: t.id, version_id: cur.id });
  } catch (e) {
    setStatus(e.message, 'error');
    return;
  }
  await load();
  setStatus(reply && reply.note ? reply.note : 'Đã gửi đề xuất kiến thức.', 'ok');
}

// ---- creation -------------------------------------------------------------------------

// `fixed`: {operation, sid, title, request} from an operation.
function createForm(fixed = null, sourceId = '') {
  const err = el('p', { class: 'ho-form-error', role: 'alert' });
  const first = fixed ? fixed.sid : sourceOrFirst(sourceId);
  const title = el('input', { name: 'title', maxlength: '160', required: true, value: fixed ? fixed.title : '' });
  const source = el('select', { name: 'source', disabled: !!fixed },
    ...(fixed && !sessionOf(fixed.sid) ? [el('option', { value: fixed.sid, text: `#${fixed.sid}` })] : []),
    ...S.sessions.map((s) => el('option', { value: s.id, selected: s.id === first, text: `${s.name || s.id} · #${s.id} · ${s.project}` })));
  source.value = first;
  const target = el('select', { name: 'target', required: true });
  const reporter = el('select', { name: 'reporter' });
  const req = el('textarea', { name: 'request', rows: '6', maxlength: String(RESULT_MAX), required: true });
  req.value = fixed ? fixed.request : '';
  const review = el('input', { type: 'checkbox', name: 'requires_review' });
  const reason = el('textarea', { name: 'review_reason', rows: '2', maxlength: String(NOTE_MAX), disabled: true });
  review.addEventListener('change', () => {
    reason.disabled = !review.checked;
    reason.required = review.checked;
  });
  const fill = () => {
    const src = sessionOf(source.value);
    const project = src ? src.project : '';
    const peers = S.sessions.filter((s) => s.project === project);
    target.replaceChildren(...peers.filter((s) => s.id !== source.value).map((s) => el('option', { value: s.id, text: `${s.name || s.id} · #${s.id}` })));
    reporter.replaceChildren(...peers.map((s) => el('option', { value: s.id, selected: s.id === source.value, text: `${s.name || s.id} · #${s.id}` })));
    reporter.value = source.value;
  };
  source.addEventListener('change', fill);
  fill();
  const submit = el('button', { type: 'submit', class: 'primary', text: 'Tạo việc · chưa gửi' });
  const form = el('form', { class: 'ho-form', id: 'ho-create-form', method: 'dialog' },
    el('h2', { text: 'Tạo việc bàn giao' }),
    fixed ? el('p', {}, el('a', { href: `/app/operations?operation=${encodeURIComponent(fixed.operation)}`, text: `Từ lô ${fixed.operation}` })) : null,
    el('label', {}, 'Tiêu đề', title),
    el('label', {}, 'Session nguồn', source),
    el('label', {}, 'Session xử lý', target),
    el('label', {}, 'Session báo khách', reporter),
    el('label', {}, 'Yêu cầu đã duyệt', req),
    el('label', { class: 'ho-check' }, review, ' Cần duyệt ngoại lệ trước khi báo khách'),
    el('label', {}, 'Lý do duyệt ngoại lệ', reason),
    err,
    el('div', { class: 'ho-form-actions' }, submit, el('button', { type: 'button', onclick: closeDialog, text: 'Đóng' })));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {
      title: title.value,
      request: req.value,
      source: source.value,
      target: target.value,
      reporter: reporter.value,
      operation: fixed ? fixed.operation : '',
      requires_review: review.checked,
      review_reason: review.checked ? reason.value : '',
    };
    submit.disabled = true;
    err.textContent = '';
    let task;
    try {
      task = await request('POST', '/handoffs', body);
    } catch (e) {
      err.textContent = e.message;
      submit.disabled = false;
      return;
    }
    closeDialog();
    S.selected = task.id;
    await load();
    select(task.id);
    setStatus(`Đã tạo việc ${task.id}; chưa gửi gì cho session.`, 'ok');
  });
  openDialog(form);
  title.focus();
}

function sourceOrFirst(sid) {
  if (sid && sessionOf(sid)) return sid;
  return S.sessions.length ? S.sessions[0].id : '';
}

async function createFromOperation(id) {
  let detail;
  try {
    detail = await request('GET', `/operations/${encodeURIComponent(id)}`);
  } catch (e) {
    setStatus(e.message, 'error');
    return;
  }
  const op = detail.operation || {};
  createForm({ operation: op.id, sid: op.sid || '', title: `Đối soát lô ${op.source_id || ''}`, request: String(op.input || '').slice(0, RESULT_MAX) });
}

// ---- audit ---------------------------------------------------------------------------

function renderAuditSessions() {
  const select = $('ho-audit-sid');
  const chosen = select.value || S.audit.sid;
  select.replaceChildren(...S.sessions.map((s) => el('option', { value: s.id, selected: s.id === chosen, text: `${s.name || s.id} · #${s.id}` })));
}

async function loadAudit(offset) {
  const sid = $('ho-audit-sid').value;
  if (!sid) return;
  S.audit = { sid, offset };
  const q = new URLSearchParams({ sid, limit: String(AUDIT_PAGE), offset: String(offset) });
  let page;
  try {
    page = await request('GET', `/operations?${q}`);
  } catch (e) {
    setStatus(e.message, 'error');
    return;
  }
  const ops = (page && page.operations) || [];
  const wanted = ops.filter((op) => op.state === 'failed' || op.state === 'interrupted');
  $('ho-audit-list').replaceChildren(...(wanted.length ? wanted.map((op) => {
    const has = S.tasks.find((t) => t.operation === op.id);
    return el('div', { class: 'ho-audit-row', dataset: { id: op.id, state: op.state } },
      el('a', { href: `/app/operations?operation=${encodeURIComponent(op.id)}`, text: op.title || op.id }),
      el('span', { class: 'ho-muted', text: ` · ${op.state === 'failed' ? 'Lỗi' : 'Gián đoạn'} · ${formatTime(op.created_at)}` }),
      has ? button('Mở việc đã có', () => { $('ho-filter').value = 'all'; select(has.id); })
        : button('Tạo việc sau đối chiếu', () => createFromOperation(op.id)));
  }) : [el('p', { class: 'ho-muted', text: 'Trang này không có lô lỗi hoặc gián đoạn.' })]));
  $('ho-audit-next').hidden = ops.length < AUDIT_PAGE;
}

// ---- start ---------------------------------------------------------------------------

$('ho-filter').addEventListener('change', render);
$('ho-reload').addEventListener('click', load);
$('ho-create').addEventListener('click', () => createForm(null, new URLSearchParams(location.search).get('sid') || ''));
$('ho-audit-load').addEventListener('click', () => loadAudit(0));
$('ho-audit-next').addEventListener('click', () => loadAudit(S.audit.offset + AUDIT_PAGE));
window.addEventListener('focus', () => {
  if (S.loaded && !$('ho-dialog').open) load();
});

load().then(async (ok) => {
  if (!ok) return;
  const q = new URLSearchParams(location.search);
  const task = q.get('task');
  const operation = q.get('operation');
  const sid = q.get('sid');
  if (task) {
    $('ho-filter').value = 'all';
    select(task);
  } else if (operation) {
    const has = S.tasks.find((t) => t.operation === operation);
    if (has) {
      $('ho-filter').value = 'all';
      select(has.id);
    } else {
      await createFromOperation(operation);
    }
  } else if (sid) {
    createForm(null, sid);
  }
});
