// A project's records: by branch with the unread counts, search, pages
// through `before`, the trash, delete and restore, and the raw source a
// record was distilled from. The operator adds a record by hand through a
// hot note (the record route itself takes the daemon token only).
import {
  apiJSON, attempt, button, el, formatTime, input, lazyView, loadConfig, project, qs, saveConfig, setStatus, statusLine,
} from '/assets/apps/memory-common.js';
import { confirmDialog } from '/assets/modal.js';

const PAGE = 50;

// A stored time (RFC 3339) inside a record's text.
const STAMP = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})/g;

// What a record asked: a record saved from a hot note names the note's time
// as stored, which reads better in the page's own time format.
function promptText(r) {
  const text = r.prompt || '';
  return (r.batch || '').startsWith('hot-memory:') ? text.replace(STAMP, (t) => formatTime(t) || t) : text;
}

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
  // Shown on a branch the tree no longer has.
  const outside = el('div', { id: 'mem-rec-outside', class: 'mem-outside', hidden: '' });

  function branchItem(label, count, unread, active, onclick, data, outsideTree = false) {
    return el('li', {},
      el('button', { type: 'button', class: 'mem-branch-pick', 'aria-pressed': String(active), dataset: data, onclick },
        el('span', {}, label),
        el('span', { class: 'muted' }, ` ${count}`),
        ...(outsideTree ? [el('span', { class: 'badge mem-outside-badge', title: 'nhánh này không còn trong cây' }, 'ngoài cây')] : []),
        ...(unread ? [el('span', { class: 'badge mem-unread', title: 'chưa xem' }, `mới ${unread}`)] : [])));
  }

  const inTree = (name) => tree.some((t) => t.name === name);

  // `live`: a reply over the live records, whose counts the branches show
  // whichever view is open; the bin shows its own count.
  function renderBranches(live) {
    const counts = live.counts || {};
    const unread = live.unread || {};
    const total = Object.values(counts).reduce((a, b) => a + b, 0);
    const names = tree.map((t) => t.name);
    for (const n of Object.keys(counts)) if (!names.includes(n)) names.push(n);
    branches.replaceChildren(
      branchItem('Tất cả', total, 0, !trash && !topic, () => pick('', false), { topic: '' }),
      ...names.map((n) => branchItem(n, counts[n] || 0, unread[n] || 0, !trash && topic === n, () => pick(n, false),
        { topic: n }, !inTree(n))),
      branchItem('Thùng rác', live.trash || 0, 0, trash, () => pick('', true), { trash: '1' }));
  }

  // Records left on a name the tree dropped: say so, and offer the branch
  // back into the tree so they are in it again.
  function renderOutside(count) {
    outside.hidden = trash || !topic || inTree(topic);
    if (outside.hidden) {
      outside.replaceChildren();
      return;
    }
    const name = topic;
    outside.replaceChildren(
      el('p', {}, `Nhánh "${name}" không còn trong cây: ${count} bản ghi của nó vẫn giữ dưới tên cũ và chỉ hiện ở đây. Xoá từng bản ghi, hoặc đưa nhánh trở lại cây.`),
      button('Đưa nhánh này lại vào cây', () => putBack(name), 'mem-outside-restore'));
  }

  async function putBack(name) {
    if (!(await confirmDialog('Đưa nhánh lại vào cây', `Thêm nhánh "${name}" vào cuối cây của dự án? Bản ghi của nó sẽ lại nằm trong cây.`, 'Thêm'))) return;
    const saved = await attempt(status, 'Đang lưu cây…', async () => {
      const cfg = await loadConfig();
      const topics = (cfg.topics || []).filter((t) => t.id !== 'quicknote');
      return saveConfig({ topics: [...topics, { name, mode: 'distill', depth: 0 }] });
    });
    if (!saved) return;
    await load();
    setStatus(status, `Đã đưa nhánh "${name}" lại vào cây.`, 'ok');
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
      el('div', { class: 'mem-record-prompt' }, el('span', { class: 'muted' }, 'HỎI: '), promptText(r)),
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
    // The bin's list counts only the bin; the branches beside it count the
    // live records (a list of no branch moves no seen mark).
    const got = await attempt(status, 'Đang đọc bản ghi…', () => Promise.all([
      apiJSON('GET', `/memory-records${qs(params)}`),
      trash ? apiJSON('GET', `/memory-records${qs({ project: name, find: params.find, limit: 1 })}`) : null,
    ]));
    if (!got || name !== project()) return;
    const [reply, live] = got;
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
    heading.textContent = trash ? `Thùng rác · ${reply.total} bản ghi` : topic ? `Nhánh ${topic} · ${reply.total} bản ghi` : `Tất cả · ${reply.total} bản ghi`;
    renderBranches(live || reply);
    renderOutside(reply.total);
  }

  let searchTimer = 0;
  find.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => load(), 300);
  });

  section.append(
    el('div', { class: 'mem-records-layout' },
      el('aside', { class: 'mem-card' }, el('h2', {}, 'Nhánh'), branches),
      el('div', { class: 'mem-card' }, heading, outside, find, status, rows, more)),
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
