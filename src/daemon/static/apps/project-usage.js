// The token-usage page: a snapshot of what a project's Claude Code and Codex
// sessions recorded in their own transcripts, read once when opened and on
// demand, never in the background. Names, sources and notes go in as text.
import { mountAppShell } from '/assets/app-shell.js';

const T = window.TellVaneProjectTools;
const { el } = T;
const $ = (id) => document.getElementById(id);
const AGENT_ICON = { 'claude-code': 'C', codex: 'X', opencode: 'O', hermes: 'H', yarrowgate: 'Y' };
const COUNTS = [['input', 'Input mới'], ['output', 'Output'], ['cache_read', 'Cache đọc'], ['cache_write', 'Cache ghi'], ['total', 'Tổng']];

let project = null;
const status = el('span', { id: 'status', class: 'pt-status', role: 'status' });
const refresh = el('button', { type: 'button', id: 'refresh', text: 'Đọc lại', onclick: () => load() });

function card(label, value, covered) {
  return el('div', { class: 'pt-card' }, el('span', { class: 'muted', text: label }), el('strong', { text: covered ? T.formatNumber(value) : '—' }));
}

async function load() {
  if (!project) return;
  refresh.disabled = true;
  T.setStatus(status, 'Đang đọc transcript…', 'busy');
  let u;
  try {
    u = await T.request('GET', `/project-usage?${new URLSearchParams({ project: project.id })}`);
  } catch (err) {
    T.setStatus(status, err.message, 'error');
    refresh.disabled = false;
    return;
  }
  refresh.disabled = false;
  const covered = u.covered_conversations > 0;
  const total = u.total || {};
  const rows = u.sessions || [];
  const partial = rows.filter((r) => r.partial).length;
  const parts = [`Snapshot lúc ${T.formatTime(u.at)}`];
  if (!covered) parts.push('chưa đọc được số token nào');
  if (partial) parts.push(`${T.formatNumber(partial)} dòng chỉ có dữ liệu một phần`);
  if (u.omitted_sessions) parts.push(`bỏ qua ${T.formatNumber(u.omitted_sessions)} session ngoài 128 session mới nhất`);
  T.setStatus(status, parts.join(' · '));
  const table = rows.length
    ? el('table', { class: 'pt-table' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Session' }), el('th', { text: 'Agent' }), ...COUNTS.map(([, l]) => el('th', { text: l })),
        el('th', { text: 'Nguồn' }), el('th', { text: 'Ghi chú' }))),
      el('tbody', {}, ...rows.map((r) => el('tr', { dataset: { id: r.id } },
        el('td', {}, el('a', { href: `/?${new URLSearchParams({ project: u.project_id, conv: r.id })}`, text: r.name || r.id })),
        el('td', {}, el('span', { class: 'ops-agent pt-agent', text: AGENT_ICON[r.agent] || '·' }), ` ${r.agent}`),
        ...COUNTS.map(([k]) => el('td', { class: 'pt-num', text: r.tokens ? T.formatNumber(r.tokens[k]) : '—' })),
        el('td', { text: r.source || 'Chưa có dữ liệu' }),
        el('td', {}, r.partial ? el('span', { class: 'pt-partial', text: 'DỮ LIỆU MỘT PHẦN' }) : null, el('span', { text: r.note || '' }))))))
    : el('p', { class: 'muted', text: 'Dự án chưa có session.' });
  $('main').replaceChildren(
    el('div', { class: 'pt-cards' }, card('Tổng', total.total, covered), card('Input mới', total.input, covered),
      card('Output', total.output, covered), card('Cache đọc', total.cache_read, covered)),
    el('p', { class: 'pt-coverage', text: `${T.formatNumber(u.covered_conversations)} hội thoại có số / ${T.formatNumber(u.session_count)} session` }),
    table,
    el('p', { class: 'muted pt-note', text: u.note || '' }));
}

$('head').append(refresh, status);
refresh.disabled = true;
T.startProjectPage({ mountShell: mountAppShell, statusNode: status, onProject: (p) => {
  project = p;
  return load();
} });
