// The project search page: one query (kept in the address and run again when
// the page opens) over hand-offs, sessions, agent conversations, Zalo
// messages and file names; a new search cancels the one still under way.
// Hits are outside text: they go in as text, their links as attributes.
import { mountAppShell } from '/assets/app-shell.js';

const T = window.TellVaneProjectTools;
const { el } = T;
const $ = (id) => document.getElementById(id);
const KINDS = [['', 'Tất cả'], ['task', 'Việc bàn giao'], ['session', 'Session'], ['conversation', 'Hội thoại Agent'], ['zalo', 'Tin Zalo'], ['file', 'File']];
const LABEL = Object.fromEntries(KINDS);

let project = null;
let running = null; // the AbortController of the search under way
let last = null; // the last reply
let kind = '';
const status = el('span', { id: 'status', class: 'pt-status', role: 'status' });
const input = el('input', { id: 'q', type: 'search', minlength: '2', maxlength: '120', required: true, placeholder: 'Tìm trong dự án…', autocomplete: 'off' });
const form = el('form', { id: 'search', class: 'pt-search', novalidate: true }, input, el('button', { type: 'submit', class: 'primary', text: 'Tìm' }));
const filters = el('div', { class: 'pt-filters' });
const list = el('div', { id: 'hits', class: 'pt-hits' });
const notes = el('div', { class: 'pt-notes' });

function render() {
  const hits = last ? last.hits || [] : [];
  filters.replaceChildren(...KINDS.map(([k, label]) => {
    const n = k ? hits.filter((h) => h.kind === k).length : hits.length;
    return el('button', { type: 'button', dataset: { kind: k }, 'aria-pressed': k === kind ? 'true' : 'false', text: `${label} (${n})`, onclick: () => { kind = k; render(); } });
  }));
  const shown = kind ? hits.filter((h) => h.kind === kind) : hits;
  list.replaceChildren(...(last && !shown.length ? [el('p', { class: 'muted', text: 'Không có kết quả trong phạm vi đã đọc.' })] : []),
    ...shown.map((h) => el('article', { class: 'pt-hit', dataset: { kind: h.kind } },
      el('span', { class: 'pt-kind', text: LABEL[h.kind] || h.kind }),
      el('a', { class: 'pt-hit-title', href: h.url, text: h.title }),
      el('pre', { class: 'pt-hit-text', text: h.text }))));
  notes.replaceChildren(...(last ? [...(last.notes || []).map((n) => el('p', { class: 'pt-status', dataset: { kind: 'error' }, text: n })), el('p', { class: 'muted pt-note', text: last.note || '' })] : []));
}

async function search(q) {
  if (!project) return;
  const query = q.trim();
  const url = new URL(location.href);
  url.searchParams.set('q', query);
  history.replaceState(history.state, '', url);
  if ([...query].length < 2) {
    T.setStatus(status, 'Nhập từ 2 ký tự.', 'error');
    return;
  }
  if (running) running.abort();
  const mine = new AbortController();
  running = mine;
  T.setStatus(status, 'Đang tìm…', 'busy');
  try {
    last = await T.request('GET', `/project-search?${new URLSearchParams({ project: project.id, q: query })}`, undefined, { signal: mine.signal });
  } catch (err) {
    if (mine.signal.aborted) return;
    running = null;
    T.setStatus(status, err.message, 'error');
    return;
  }
  running = null;
  T.setStatus(status, `${T.formatNumber((last.hits || []).length)} kết quả · ${T.formatNumber(last.native_conversations)} hội thoại đã đọc · ${T.formatNumber(last.visited_entries)} mục thư mục đã xem`);
  render();
}

$('head').append(status);
$('main').append(form, filters, list, notes);
form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  search(input.value);
});
input.value = new URLSearchParams(location.search).get('q') || '';
T.startProjectPage({ mountShell: mountAppShell, statusNode: status, onProject: (p) => {
  project = p;
  last = null;
  render();
  return input.value.trim() ? search(input.value) : undefined;
} }).then((picked) => {
  if (!picked || !picked.project) form.hidden = true;
});
