// The operations console: the health cards, the alert panel
// (operations-reliability.js), the filtered list of work and
// the dossier of one operation (facts, input, decision panels, knowledge
// evidence, timeline, replies and the transcript trace). Everything shown
// comes from chats, transcripts and the operator: it goes in as text only.
import { isFramed, mountAppShell } from '/assets/app-shell.js';
import { agentIcon } from '/assets/apps/agenticons.js';
import { openLLMSettings } from '/assets/llm-settings.js';
import { pollWhileVisible } from '/assets/portal-poll.js';

const $ = (id) => document.getElementById(id);
const REFRESH_MS = 15000;
const embedded = new URLSearchParams(location.search).get('embed') === '1';

const { request, el } = window.TellVaneProjectTools;

const SOURCE = { zalo_batch: 'Zalo', schedule_run: 'Hẹn giờ' };
const STATE = {
  queued: 'Đang chờ xử lý',
  running: 'Đang xử lý',
  completed: 'Hoàn tất',
  failed: 'Dừng vì lỗi',
  skipped: 'Bỏ qua',
  interrupted: 'Bị gián đoạn',
  recovered: 'Đã khôi phục',
};
const TRACE_NOTE = {
  exact: 'Các lượt đọc từ transcript của chính agent trong mốc byte của việc này; session có thể xen lượt khác.',
  session_context: 'Ngữ cảnh tham khảo của session, không chứng minh mọi lượt đều thuộc việc này.',
};

function timeText(t) {
  if (!t) return '';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleString('vi-VN');
}

function durationText(op) {
  if (!op.started_at) return '';
  const start = new Date(op.started_at).getTime();
  const end = op.settled_at ? new Date(op.settled_at).getTime() : Date.now();
  if (!Number.isFinite(start) || !Number.isFinite(end) || end < start) return '';
  const s = (end - start) / 1000;
  const one = new Intl.NumberFormat('vi-VN', { maximumFractionDigits: 1 });
  if (s < 60) return `${one.format(s)} giây`;
  if (s < 3600) return `${one.format(s / 60)} phút`;
  return `${one.format(s / 3600)} giờ`;
}

function sessionLabel(op) {
  return (op.session_name || '').trim() || (op.sid || '').trim() || '—';
}

// ---- health ----------------------------------------------------------------

async function loadHealth() {
  if (embedded) return;
  let h;
  try {
    h = await request('GET', '/operations/health');
  } catch (err) {
    $('health').replaceChildren(el('div', { class: 'ops-status', dataset: { kind: 'error' }, text: err.message }));
    return;
  }
  $('health').replaceChildren(...(h.components || []).map((c) => {
    const card = el('a', { class: 'ops-card', href: c.link || '#', dataset: { code: c.code, state: c.state } },
      el('strong', { text: c.name }), el('span', { text: c.summary }));
    // The LLM card opens the shared LLM settings dialog in place.
    if (c.code === 'llm') {
      card.addEventListener('click', (ev) => {
        ev.preventDefault();
        openLLMSettings();
      });
    }
    return card;
  }));
}

// ---- list ------------------------------------------------------------------

const state = { chosen: new URLSearchParams(location.search).get('operation') || '', loadingList: false };

function listQuery() {
  const p = new URLSearchParams({ limit: '50' });
  if ($('f-source').value) p.set('source_kind', $('f-source').value);
  if ($('f-state').value) p.set('state', $('f-state').value);
  if ($('f-kb').value) p.set('kb_outcome', $('f-kb').value);
  const after = new URLSearchParams(location.search).get('created_after');
  if (after) p.set('created_after', after);
  return p.toString();
}

async function loadList() {
  if (state.loadingList) return;
  state.loadingList = true;
  let page;
  try {
    page = await request('GET', `/operations?${listQuery()}`);
  } catch (err) {
    $('list-status').textContent = err.message;
    $('list-status').dataset.kind = 'error';
    state.loadingList = false;
    return;
  }
  state.loadingList = false;
  delete $('list-status').dataset.kind;
  const ops = page.operations || [];
  $('list-status').textContent = ops.length
    ? `${ops.length} / ${page.total} việc`
    : 'Chưa có việc vận hành khớp bộ lọc.';
  $('list').replaceChildren(...ops.map((op) => {
    const row = el('button', { type: 'button', class: 'ops-row', dataset: { id: op.id, state: op.state }, onclick: () => choose(op.id) },
      agentIcon(op.agent),
      el('span', { class: 'ops-row-main' },
        el('span', { class: 'ops-title', text: op.title || op.id }),
        el('span', { class: 'ops-meta muted', text: `${sessionLabel(op)} · ${SOURCE[op.source_kind] || op.source_kind}` })),
      el('span', { class: 'ops-side' },
        el('span', { class: 'ops-state', dataset: { state: op.state }, text: STATE[op.state] || op.state }),
        el('span', { class: 'muted ops-time', text: timeText(op.created_at) })));
    if (op.id === state.chosen) row.setAttribute('aria-current', 'true');
    return row;
  }));
  $('ops-updated').textContent = `Cập nhật ${new Date().toLocaleTimeString('vi-VN')}`;
}

function choose(id) {
  state.chosen = id;
  const url = new URL(location.href);
  url.searchParams.set('operation', id);
  history.replaceState(history.state, '', url);
  for (const r of $('list').querySelectorAll('.ops-row')) {
    if (r.dataset.id === id) r.setAttribute('aria-current', 'true');
    else r.removeAttribute('aria-current');
  }
  loadDossier(id);
}

// ---- dossier ---------------------------------------------------------------

function section(title, ...body) {
  return el('section', { class: 'ops-section' }, el('h3', { text: title }), ...body);
}

function facts(op) {
  const rows = [
    ['Nguồn', SOURCE[op.source_kind] || op.source_kind],
    ['Mã nguồn', op.source_id],
    ['Session', op.sid ? `${op.sid}${op.session_name ? ` · ${op.session_name}` : ''}` : ''],
    ['Dự án', op.project],
    ['Bắt đầu', timeText(op.started_at)],
    ['Kết thúc', timeText(op.settled_at)],
  ];
  return el('dl', { class: 'ops-facts' }, ...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v || '—' })]));
}

// What an event without a detail says, from the operation's own fields.
function eventSentence(ev, op) {
  if (ev.detail) return ev.detail;
  switch (ev.kind) {
    case 'created': return `Tạo việc từ ${SOURCE[op.source_kind] || op.source_kind} ${op.source_id}.`;
    case 'started': return `Bắt đầu xử lý${op.sid ? ` trong session ${sessionLabel(op)}` : ''}.`;
    case 'completed': return `Hoàn tất${op.outcome ? ` (${op.outcome})` : ''}.`;
    case 'failed': return `Dừng vì lỗi${op.last_error ? `: ${op.last_error}` : ''}.`;
    case 'interrupted': return `Bị gián đoạn${op.last_error ? `: ${op.last_error}` : ''}.`;
    case 'skipped': return `Bỏ qua${op.outcome ? ` (${op.outcome})` : ''}.`;
    case 'recovered': return 'Đã khôi phục sau khi daemon khởi động lại.';
    case 'reply_sent': return 'Đã gửi một trả lời.';
    default: return ev.kind;
  }
}

function decisionPanels(sum) {
  if (!sum) return [];
  const a = sum.analysis || {};
  const d = sum.decision || {};
  const analysis = el('div', { class: 'ops-panel', dataset: { state: a.state } },
    el('h4', { text: 'Đã tiếp nhận' }), el('p', { text: a.summary || '' }),
    el('ul', {}, ...(a.evidence || []).map((e) => el('li', { text: e }))));
  const decision = el('div', { class: 'ops-panel', dataset: { state: d.state } },
    el('h4', { text: 'Quyết định' }), el('p', { class: 'ops-action', text: d.action || '' }),
    d.reason ? el('p', { class: 'muted', text: d.reason }) : null,
    el('p', { class: 'muted', text: `Số trả lời: ${d.reply_count || 0}` }),
    d.last_reply ? el('p', { text: `Trả lời cuối: ${d.last_reply}` }) : null);
  return [el('div', { class: 'ops-panels' }, analysis, decision), el('p', { class: 'muted ops-disclaimer', text: sum.disclaimer || '' })];
}

// The batch's knowledge read evidence (kb-reads.js) and the way to learn a
// page from it on the knowledge page, in a tab of its own.
function kbEvidence(detail, op) {
  const q = new URLSearchParams({ sid: op.sid || '', project: op.project || '', learn_from: op.id || '' });
  const learn = el('a', { class: 'kbtn ops-kb-learn', href: `/app/kb?${q}`, target: '_blank', rel: 'noopener', text: 'Rút kiến thức từ lô này' });
  return [window.renderKBReadEvidence(detail.kb_reads || [], detail.kb_reads_error || ''), el('div', { class: 'ops-links' }, learn)];
}

function traceView(trace) {
  if (!trace) return [];
  const out = [el('p', { class: 'ops-trace-label', dataset: { mode: trace.mode }, text: trace.label || trace.mode })];
  if (TRACE_NOTE[trace.mode]) out.push(el('p', { class: 'muted', text: TRACE_NOTE[trace.mode] }));
  if (trace.reason) out.push(el('p', { class: 'muted', text: trace.reason }));
  const turns = trace.turns || [];
  out.push(el('div', { class: 'ops-turns' }, ...turns.map((t) => el('div', { class: 'ops-turn', dataset: { role: t.role } },
    el('strong', { text: t.role === 'agent' ? 'Agent' : 'Người dùng' }), el('pre', { text: t.text || '' })))));
  return out;
}

async function loadDossier(id) {
  const pane = $('dossier');
  pane.replaceChildren(el('div', { class: 'muted ops-empty', text: 'Đang tải hồ sơ…' }));
  let d;
  try {
    d = await request('GET', `/operations/${encodeURIComponent(id)}`);
  } catch (err) {
    pane.replaceChildren(el('div', { class: 'ops-status', dataset: { kind: 'error' }, text: err.message }));
    return;
  }
  if (state.chosen !== id) return;
  const op = d.operation || {};
  const events = d.events || [];
  const replies = events.filter((e) => e.kind === 'reply_sent' && (e.detail || '').trim());
  const kb = new URLSearchParams({ learn_from: op.id });
  if (op.sid) kb.set('sid', op.sid);
  if (op.project) kb.set('project', op.project);
  const duration = durationText(op);
  pane.replaceChildren(
    el('header', { class: 'ops-dossier-head', dataset: { id: op.id } },
      el('div', { class: 'muted', text: `${SOURCE[op.source_kind] || op.source_kind} · ${timeText(op.created_at)}${duration ? ` · ${duration}` : ''}` }),
      el('h2', { class: 'ops-dossier-title', text: op.title || op.id }),
      el('div', {}, el('span', { class: 'ops-state', dataset: { state: op.state }, text: STATE[op.state] || op.state }),
        op.outcome ? el('span', { class: 'muted', text: ` · ${op.outcome}` }) : null)),
    section('Thông tin', facts(op)),
    section('Đầu vào', el('pre', { class: 'ops-input', text: op.input || '' })),
    el('div', { class: 'ops-links' },
      el('a', { href: `/app/kb?${kb}`, text: 'Học tri thức từ việc này' }),
      el('a', { href: `/app/handoffs?${new URLSearchParams({ operation: op.id })}`, text: 'Đối chiếu bàn giao' })),
    section('Tóm tắt quyết định', ...decisionPanels(d.decision_summary)),
    section('Bằng chứng kho tri thức', ...kbEvidence(d, op)),
    section('Dòng thời gian', el('ol', { class: 'ops-timeline' }, ...events.map((e) => el('li', { dataset: { kind: e.kind } },
      el('span', { class: 'muted', text: timeText(e.created_at) }), ' ', el('span', { text: eventSentence(e, op) }))))),
    section('Trả lời đã gửi', ...(replies.length ? replies.map((r) => el('pre', { class: 'ops-reply', text: r.detail })) : [el('p', { class: 'muted', text: 'Chưa gửi trả lời nào.' })])),
    section('Transcript', ...traceView(d.trace)),
  );
}

// ---- start -----------------------------------------------------------------

// The list and the health cards are read again REFRESH_MS after the last
// read ended, while the page is shown (portal-poll.js).
const refresh = () => Promise.all([loadList(), loadHealth()]);

if (embedded || isFramed()) document.body.classList.add('ops-embedded');
else mountAppShell([{ href: '/app/files', label: 'Files', title: 'File dự án' }, { href: '/app/operations', label: 'Vận hành', title: 'Vận hành' },
  { href: '/app/factory', label: 'Xưởng', title: 'Xưởng nội dung' }, { href: '/app/media', label: 'Media', title: 'Media Studio' }]);
for (const id of ['f-source', 'f-state', 'f-kb']) $(id).addEventListener('change', loadList);
pollWhileVisible(refresh, REFRESH_MS, { now: false });
loadHealth();
const alertsShown = window.TellVaneOperationsReliability.mount($('alerts'), { chosenOperation: () => state.chosen });
await loadList();
await alertsShown;
if (state.chosen) loadDossier(state.chosen);
if (embedded && window.parent !== window) window.parent.postMessage({ type: 'tellvane:operations-ready' }, location.origin);
document.body.dataset.ready = '1';
