// A project's hot notes: the list, a note added by the operator (project
// scope), consolidation into a record, and removal.
import {
  apiJSON, attempt, button, el, field, formatTime, input, lazyView, project, qs, registerDraft, select, setStatus,
  statusLine,
} from '/assets/apps/memory-common.js';
import { confirmDialog } from '/assets/modal.js';

export function mountHot(section) {
  const rows = el('ul', { id: 'mem-hot-list', class: 'mem-records' });
  const status = statusLine('mem-hot-status');
  const topic = select([], '', { id: 'mem-hot-topic' });
  const body = input('textarea', '', { id: 'mem-hot-body', rows: '3', maxlength: '500' });
  const addStatus = statusLine('mem-hot-add-status');
  registerDraft('memory-hot', () => body.value.trim() !== '');

  const ref = () => qs({ project: project() });

  function noteRow(n) {
    const linked = (n.record_ids || []).length > 0;
    const actions = [];
    if (!linked && n.scope !== 'session') {
      actions.push(button('Lưu thành bản ghi', async () => {
        const done = await attempt(status, 'Đang lưu thành bản ghi…', () => apiJSON('POST', `/memory-hot/${n.id}/consolidate${ref()}`));
        if (done) load();
      }, 'mem-hot-consolidate'));
    }
    actions.push(button('Bỏ', async () => {
      if (!(await confirmDialog('Bỏ ghi nhớ nóng', 'Bỏ ghi nhớ này? Bản ghi đã lưu từ nó vẫn giữ.', 'Bỏ'))) return;
      const done = await attempt(status, 'Đang bỏ…', () => apiJSON('DELETE', `/memory-hot/${n.id}${ref()}`));
      if (done) load();
    }, 'danger mem-hot-delete'));
    return el('li', { class: 'mem-record', dataset: { id: String(n.id) } },
      el('div', { class: 'mem-record-head' },
        el('strong', {}, `hot#${n.id}`), ` · ${n.topic} · ${n.author} · ${formatTime(n.created_at)}`,
        n.scope === 'session' ? ' · riêng phiên' : '',
        linked ? el('span', { class: 'badge' }, `đã lưu: #${n.record_ids.join(', #')}`) : '',
        el('span', { class: 'mem-actions' }, ...actions)),
      el('div', {}, n.body));
  }

  async function load() {
    const name = project();
    const reply = await attempt(status, 'Đang đọc ghi nhớ nóng…', () => apiJSON('GET', `/memory-hot${ref()}`));
    if (name !== project()) return;
    if (!reply) {
      rows.replaceChildren();
      return;
    }
    const chosen = topic.value;
    topic.replaceChildren(...(reply.topics || []).map((t) => el('option', { value: t.name }, t.name)));
    if (chosen) topic.value = chosen;
    const notes = reply.notes || [];
    rows.replaceChildren(...notes.map(noteRow));
    if (!notes.length) rows.append(el('li', { class: 'muted' }, 'Chưa có ghi nhớ nóng nào.'));
  }

  const add = button('Thêm ghi nhớ', async () => {
    const note = await attempt(addStatus, 'Đang lưu…', () => apiJSON('POST', '/memory-hot',
      { project: project(), topic: topic.value, body: body.value, scope: 'project' }), add);
    if (!note) return;
    body.value = '';
    setStatus(addStatus, `Đã thêm hot#${note.id}.`, 'ok');
    load();
  }, 'primary');
  add.id = 'mem-hot-add';

  section.append(el('div', { class: 'mem-card' },
    el('h2', {}, 'Ghi nhớ nóng'),
    el('p', { class: 'muted' }, 'Ghi chú ngắn cho cả dự án, chưa chắt lọc; agent đọc kèm nguồn. Lưu thành bản ghi khi đã chắc.'),
    field('Nhánh', topic), field('Ghi nhớ (tối đa 500 ký tự)', body), el('div', { class: 'mem-actions' }, add), addStatus,
    status, rows));

  const lazy = lazyView(section, load);
  return { show: lazy.show };
}
