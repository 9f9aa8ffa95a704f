// A project's records: by branch with the unread counts, search, pages
// through `before`, the trash, delete and restore, and the raw source a
// record was distilled from. The operator adds a record by hand through a
// hot note (the record route itself takes the daemon token only).
import {
  apiJSON, attempt, button, el, formatTime, input, lazyView, project, qs, statusLine,
} from '/assets/apps/memory-common.js';

const PAGE = 50;

export function mountRecords(section) {
  let topic = '';
  let trash = false;
  let oldest = 0;
  let tree = [];
  const branches = el('ul', { id: 'mem-rec-branches', class: 'mem-branches' });
  const find = input('search', '', { id: 'mem-rec-find', placeholder: 'Tìm trong bản ghi…' });
  const rows = el('ul', { id: 'mem-rec-list', class: 'mem-records' });
  const more = button('Xem thêm', () => load({ append: true }), 'mem-more');
  more.id = 'mem-rec-more';
  more.hidden = true;
  const status = statusLine('mem-rec-status');
  const heading = el('h2', { id: 'mem-rec-heading' }, 'Bản ghi');

  function branchItem(label, count, unread, active, onclick, data) {
    return el('li', {},
      el('button', { type: 'button', class: 'mem-branch-pick', 'aria-pressed': String(active), dataset: data, onclick },
        el('span', {}, label),
        el('span', { class: 'muted' }, ` ${count}`),
        ...(unread ? [el('span', { class: 'badge mem-unread', title: 'chưa xem' }, `mới ${unread}`)] : [])));
  }

  function renderBranches(reply) {
    const counts = reply.counts || {};
    const unread = reply.unread || {};
    const total = Object.values(counts).reduce((a, b) => a + b, 0);
    const names = tree.map((t) => t.name);
    for (const n of Object.keys(counts)) if (!names.includes(n)) names.push(n);
    branches.replaceChildren(
      branchItem('Tất cả', total, 0, !trash && !topic, () => pick('', false), { topic: '' }),
      ...names.map((n) => branchItem(n, counts[n] || 0, unread[n] || 0, !trash && topic === n, () => pick(n, false), { topic: n })),
      branchItem('Thùng rác', reply.trash || 0, 0, trash, () => pick('', true), { trash: '1' }));
  }

  function recordRow(r) {
    const source = el('pre', { class: 'mem-pre mem-raw', hidden: '' });
    const actions = trash
      ? [button('Khôi phục', () => act('POST', `/memory-records/${r.id}/restore`, 'Đang khôi phục…'), 'mem-rec-restore')]
      : [button('Nguồn', () => showSource(r, source), 'mem-rec-source'),
        button('Xoá', () => act('DELETE', `/memory-records/${r.id}`, 'Đang xoá…'), 'danger mem-rec-delete')];
    return el('li', { class: 'mem-record', dataset: { id: String(r.id) } },
      el('div', { class: 'mem-record-head' },
        el('strong', {}, `#${r.id}`), ` · ${r.topic} · ${formatTime(r.created_at)}`,
        r.project && !project() ? ` · ${r.project}` : '',
        el('span', { class: 'mem-actions' }, ...actions)),
      r.title ? el('div', { class: 'mem-record-title' }, r.title) : '',
      el('div', { class: 'mem-record-prompt' }, el('span', { class: 'muted' }, 'HỎI: '), r.prompt || ''),
      el('div', { class: 'mem-record-answer' }, el('span', { class: 'muted' }, 'ĐÁP: '), r.answer || ''),
      r.tags ? el('div', { class: 'muted' }, r.tags) : '',
      source);
  }

  async function showSource(r, node) {
    const got = await attempt(status, 'Đang lần về nguyên văn…', () => apiJSON('GET', `/memory-records/${r.id}/raw`));
    if (!got) return;
    node.hidden = false;
    node.textContent = got.ok ? got.text : got.reason;
    node.dataset.ok = String(!!got.ok);
  }

  async function act(method, path, busy) {
    const done = await attempt(status, busy, () => apiJSON(method, path));
    if (done !== undefined) await load();
  }

  function pick(name, bin) {
    topic = name;
    trash = bin;
    load();
  }

  async function load({ append = false } = {}) {
    const name = project();
    const params = { project: name, topic, find: find.value.trim(), limit: PAGE, deleted: trash ? '1' : '' };
    if (append && oldest) params.before = oldest;
    const reply = await attempt(status, 'Đang đọc bản ghi…', () => apiJSON('GET', `/memory-records${qs(params)}`));
    if (!reply || name !== project()) return;
    tree = (reply.topics || []);
    const recs = reply.records || [];
    if (!append) {
      rows.replaceChildren();
      oldest = 0;
    }
    rows.append(...recs.map(recordRow));
    if (!rows.children.length) rows.append(el('li', { class: 'muted' }, trash ? 'Thùng rác trống.' : 'Không có bản ghi nào.'));
    oldest = recs.length ? recs[recs.length - 1].id : oldest;
    more.hidden = recs.length < PAGE;
    heading.textContent = trash ? 'Thùng rác' : topic ? `Nhánh ${topic} · ${reply.total} bản ghi` : `Tất cả · ${reply.total} bản ghi`;
    renderBranches(reply);
  }

  let searchTimer = 0;
  find.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => load(), 300);
  });

  section.append(
    el('div', { class: 'mem-records-layout' },
      el('aside', { class: 'mem-card' }, el('h2', {}, 'Nhánh'), branches),
      el('div', { class: 'mem-card' }, heading, find, status, rows, more)),
    el('p', { class: 'muted', id: 'mem-rec-add-hint' },
      'Thêm bản ghi bằng tay: viết một ghi nhớ nóng ở tab "Ghi nhớ nóng" rồi bấm "Lưu thành bản ghi".'));

  const lazy = lazyView(section, () => {
    topic = '';
    trash = false;
    oldest = 0;
    load();
  });
  return { show: lazy.show };
}
