// A project's records: by branch with the unread counts, search, pages
// through `before`, the trash, delete and restore, a record added by hand,
// and the raw source a record was distilled from.
import {
  apiJSON, attempt, button, el, field, formatTime, input, lazyView, project, qs, registerDraft, select, setStatus,
  statusLine,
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

  const addTopic = select([], '', { id: 'mem-rec-add-topic', multiple: '', size: '4' });
  const addTitle = input('text', '', { id: 'mem-rec-add-title', maxlength: '120' });
  const addPrompt = input('textarea', '', { id: 'mem-rec-add-prompt', rows: '2' });
  const addAnswer = input('textarea', '', { id: 'mem-rec-add-answer', rows: '3' });
  const addTags = input('text', '', { id: 'mem-rec-add-tags' });
  const addStatus = statusLine('mem-rec-add-status');
  registerDraft('memory-record', () => [addTitle, addPrompt, addAnswer, addTags].some((n) => n.value.trim() !== ''));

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
    if (!append) rows.replaceChildren();
    rows.append(...recs.map(recordRow));
    if (!rows.children.length) rows.append(el('li', { class: 'muted' }, trash ? 'Thùng rác trống.' : 'Không có bản ghi nào.'));
    oldest = recs.length ? recs[recs.length - 1].id : oldest;
    more.hidden = recs.length < PAGE;
    heading.textContent = trash ? 'Thùng rác' : topic ? `Nhánh ${topic} · ${reply.total} bản ghi` : `Tất cả · ${reply.total} bản ghi`;
    renderBranches(reply);
    const chosen = [...addTopic.selectedOptions].map((o) => o.value);
    addTopic.replaceChildren(...tree.map((t) => el('option', { value: t.name }, `${'  '.repeat(t.depth || 0)}${t.name}`)));
    for (const o of addTopic.options) o.selected = chosen.includes(o.value) || (!chosen.length && o.value === topic);
  }

  let searchTimer = 0;
  find.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => load(), 300);
  });

  const add = button('Thêm bản ghi', async () => {
    const body = {
      project: project(),
      topic: [...addTopic.selectedOptions].map((o) => o.value).join('\n'),
      title: addTitle.value, prompt: addPrompt.value, answer: addAnswer.value, tags: addTags.value,
    };
    const reply = await attempt(addStatus, 'Đang lưu…', () => apiJSON('POST', '/memory-records', body), add);
    if (!reply) return;
    for (const n of [addTitle, addPrompt, addAnswer, addTags]) n.value = '';
    setStatus(addStatus, reply.duplicate ? 'Bản ghi này đã có.' : `Đã lưu bản ghi #${reply.ids.join(', #')}.`, 'ok');
    load();
  }, 'primary');
  add.id = 'mem-rec-add';

  section.append(
    el('div', { class: 'mem-records-layout' },
      el('aside', { class: 'mem-card' }, el('h2', {}, 'Nhánh'), branches),
      el('div', { class: 'mem-card' }, heading, find, status, rows, more)),
    el('details', { class: 'mem-card', id: 'mem-rec-add-box' },
      el('summary', {}, 'Thêm bản ghi bằng tay'),
      field('Nhánh (chọn 1 đến 5)', addTopic), field('Tiêu đề', addTitle), field('Hỏi', addPrompt),
      field('Đáp', addAnswer), field('Thẻ', addTags), el('div', { class: 'mem-actions' }, add), addStatus));

  const lazy = lazyView(section, () => {
    topic = '';
    trash = false;
    oldest = 0;
    load();
  });
  return { show: lazy.show };
}
