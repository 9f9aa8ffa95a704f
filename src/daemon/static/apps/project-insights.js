// The project figures page: a window of 7 or 30 days over the project's
// operations, read from GET /project-metrics: eight cards, a bar per UTC day
// (0 for a day without operations) and the recent operations linking to the
// operations console. Titles and states go in as text.
import { mountAppShell } from '/assets/app-shell.js';

const T = window.TellVaneProjectTools;
const { el } = T;
const $ = (id) => document.getElementById(id);
const DAY_MS = 86400000;

let project = null;
const status = el('span', { id: 'status', class: 'pt-status', role: 'status' });
const windowPick = el('select', { id: 'days', 'aria-label': 'Khoảng thời gian' },
  el('option', { value: '7', text: '7 ngày' }), el('option', { value: '30', text: '30 ngày' }));

function seconds(s) {
  if (typeof s !== 'number' || !Number.isFinite(s)) return '—';
  const one = new Intl.NumberFormat('vi-VN', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  if (s < 60) return `${one.format(s)} giây`;
  if (s < 3600) return `${one.format(s / 60)} phút`;
  return `${one.format(s / 3600)} giờ`;
}

function card(code, label, value) {
  return el('div', { class: 'pt-card', dataset: { code } }, el('span', { class: 'muted', text: label }), el('strong', { text: value }));
}

// Every UTC day from the window's start to today, oldest first.
function days(since, until) {
  const out = [];
  const first = new Date(since);
  let t = Date.UTC(first.getUTCFullYear(), first.getUTCMonth(), first.getUTCDate());
  const last = new Date(until).getTime();
  for (; t <= last; t += DAY_MS) out.push(new Date(t).toISOString().slice(0, 10));
  return out;
}

async function load() {
  if (!project) return;
  T.setStatus(status, 'Đang đọc số liệu…', 'busy');
  let m;
  try {
    m = await T.request('GET', `/project-metrics?${new URLSearchParams({ project: project.id, days: windowPick.value })}`);
  } catch (err) {
    T.setStatus(status, err.message, 'error');
    return;
  }
  T.setStatus(status, `Cập nhật ${T.formatTime(m.until)}`);
  const n = (v) => T.formatNumber(v || 0);
  const states = m.states || {};
  const reply = m.reply_seconds || {};
  const queue = m.queue_seconds || {};
  const cards = [
    card('sampled', 'Lô đã đọc / tổng', `${n(m.sampled)} / ${n(m.total)}`),
    card('replied', 'Lô có trả lời', n(reply.samples)),
    card('reply', 'Phản hồi p50 / p95', reply.samples ? `${seconds(reply.p50)} / ${seconds(reply.p95)}` : '—'),
    card('queue', 'Chờ bắt đầu p50', queue.samples ? seconds(queue.p50) : '—'),
    card('failed', 'Lỗi + gián đoạn', n((states.failed || 0) + (states.interrupted || 0))),
    card('takeovers', 'Tiếp quản', n(m.takeovers)),
    card('accepted', 'Kết quả chấp nhận / bàn giao', `${n(m.accepted_results)} / ${n(m.handoffs)}`),
    card('open', 'Đang chờ + đang chạy', n((states.queued || 0) + (states.running || 0))),
  ];
  const daily = m.daily_utc || {};
  const span = days(m.since, m.until);
  const peak = Math.max(1, ...span.map((d) => daily[d] || 0));
  const bars = el('div', { class: 'pt-bars' }, ...span.map((d) => {
    const v = daily[d] || 0;
    const bar = el('div', { class: 'pt-bar', title: `${d}: ${v}`, dataset: { day: d, count: String(v) } });
    bar.style.height = `${Math.round((v / peak) * 100)}%`;
    return el('div', { class: 'pt-bar-cell' }, bar, el('span', { class: 'muted', text: d.slice(5) }));
  }));
  const recent = m.recent || [];
  const table = recent.length
    ? el('table', { class: 'pt-table' },
      el('thead', {}, el('tr', {}, ...['Việc', 'Trạng thái', 'Kết quả', 'Tạo lúc', 'Phản hồi', 'Chờ'].map((h) => el('th', { text: h })))),
      el('tbody', {}, ...recent.map((r) => el('tr', { dataset: { id: r.id } },
        el('td', {}, el('a', { href: `/app/operations?${new URLSearchParams({ operation: r.id })}`, text: r.title || r.id })),
        el('td', { text: r.state }), el('td', { text: r.outcome || '' }), el('td', { text: T.formatTime(r.created) }),
        el('td', { text: seconds(r.reply_seconds) }), el('td', { text: seconds(r.queue_seconds) })))))
    : el('p', { class: 'muted', text: 'Chưa có lô nào trong khoảng này.' });
  $('main').replaceChildren(el('div', { class: 'pt-cards' }, ...cards), bars, table, el('p', { class: 'muted pt-note', text: m.note || '' }));
}

$('head').append(windowPick, status);
windowPick.addEventListener('change', load);
T.startProjectPage({ mountShell: mountAppShell, statusNode: status, onProject: (p) => {
  project = p;
  return load();
} });
