// A project's tree of branches, edited in place: add, rename, indent,
// move, remove, and each branch's rules; saved with the tree's revision.
// Also the built-in templates and the tree's saved versions.
import {
  MODE_LABELS, apiJSON, attempt, button, el, field, formatTime, input, lazyView, loadConfig, onConfig,
  project, qs, registerDraft, saveConfigFrom, select, setStatus, statusLine,
} from '/assets/apps/memory-common.js';
import { confirmDialog } from '/assets/modal.js';

const MAX_DEPTH = 3;

// The branch's own rules beside name, mode and depth: key, label, kind.
const DETAILS = [
  ['desc', 'Nhánh này gom gì', 'textarea'],
  ['read', 'Lời dặn khi đọc', 'textarea'],
  ['note', 'Lời dặn khi ghi', 'textarea'],
  ['note_max', 'Độ dài tối đa mỗi bản ghi (ký tự, 0 = không giới hạn)', 'number'],
  ['note_conflict', 'Khi bản ghi mâu thuẫn', [['', 'thêm bản mới, không so'], ['ask', 'hỏi người trực']]],
  ['snap_on', 'Giữ một SNAP (tóm tắt viết lại mỗi đợt)', 'checkbox'],
  ['snap_note', 'Lời dặn viết SNAP', 'textarea'],
  ['snap_max', 'Độ dài SNAP (ký tự, 0 = theo nhánh cha)', 'number'],
  ['snap_conflict', 'Khi SNAP mâu thuẫn', [['', 'theo nhánh cha'], ['keep', 'giữ'], ['merge', 'trộn'], ['ask', 'hỏi']]],
  ['agent_hidden', 'Ẩn nhánh này (và nhánh con) khỏi mọi agent', 'checkbox'],
];

export function mountTree(section) {
  let draft = [];
  let savedText = '[]';
  // Saved branch names whose removal the operator already agreed to.
  const asked = new Set();
  const list = el('ol', { id: 'mem-tree', class: 'mem-tree' });
  const status = statusLine('mem-tree-status');
  const versions = el('ul', { id: 'mem-tree-versions', class: 'mem-list' });
  const versionStatus = statusLine('mem-tree-version-status');
  const versionView = el('div', { id: 'mem-tree-version', class: 'mem-pre', hidden: '' });
  const templateBox = el('div', { id: 'mem-templates', class: 'mem-templates', hidden: '' });

  const dirty = () => JSON.stringify(draft) !== savedText;
  registerDraft('memory-tree', dirty);

  function subtreeEnd(i) {
    let j = i + 1;
    while (j < draft.length && draft[j].depth > draft[i].depth) j += 1;
    return j;
  }

  // Moves a branch with its subtree past the sibling before or after it.
  function moveBlock(i, dir) {
    const depth = draft[i].depth;
    const end = subtreeEnd(i);
    const block = draft.slice(i, end);
    if (dir < 0) {
      let j = i - 1;
      while (j >= 0 && draft[j].depth > depth) j -= 1;
      if (j < 0 || draft[j].depth !== depth) return;
      draft.splice(i, block.length);
      draft.splice(j, 0, ...block);
    } else {
      if (end >= draft.length || draft[end].depth !== depth) return;
      const after = subtreeEnd(end);
      draft.splice(i, block.length);
      draft.splice(after - block.length, 0, ...block);
    }
    render();
  }

  function indent(i, by) {
    const end = subtreeEnd(i);
    const limit = i === 0 ? 0 : draft[i - 1].depth + 1;
    const to = Math.max(0, Math.min(MAX_DEPTH, limit, draft[i].depth + by));
    const delta = to - draft[i].depth;
    for (let k = i; k < end; k += 1) draft[k].depth = Math.max(0, Math.min(MAX_DEPTH, draft[k].depth + delta));
    render();
  }

  function detailInput(t, [key, label, kind]) {
    let n;
    if (Array.isArray(kind)) n = select(kind, t[key] || '');
    else if (kind === 'textarea') n = input('textarea', t[key] || '', { rows: '2', maxlength: '400' });
    else if (kind === 'number') n = input('number', t[key] || 0, { min: '0', max: '20000' });
    else n = input('checkbox', !!t[key]);
    n.dataset.field = key;
    const update = () => {
      if (kind === 'checkbox') t[key] = n.checked;
      else if (kind === 'number') t[key] = Number(n.value) || 0;
      else t[key] = n.value;
    };
    n.addEventListener(kind === 'checkbox' || Array.isArray(kind) ? 'change' : 'input', update);
    return kind === 'checkbox' ? el('label', { class: 'mem-check' }, n, ` ${label}`) : field(label, n);
  }

  function row(t, i) {
    const name = input('text', t.name, { class: 'mem-branch-name', maxlength: '80', 'aria-label': 'Tên nhánh', placeholder: 'tên nhánh' });
    name.addEventListener('input', () => {
      t.name = name.value;
      name.removeAttribute('aria-invalid');
    });
    const mode = select(MODE_LABELS, t.mode || 'distill', { class: 'mem-branch-mode', 'aria-label': 'Cách ghi' });
    mode.addEventListener('change', () => { t.mode = mode.value; });
    const details = el('details', { class: 'mem-branch-details' }, el('summary', {}, 'Lời dặn và SNAP'),
      ...DETAILS.map((d) => detailInput(t, d)));
    return el('li', { class: 'mem-branch', dataset: { depth: String(t.depth), index: String(i) }, style: `--depth:${t.depth}` },
      el('div', { class: 'mem-branch-line' },
        name, mode,
        el('span', { class: 'mem-actions' },
          button('←', () => indent(i, -1), 'mem-outdent'),
          button('→', () => indent(i, 1), 'mem-indent'),
          button('↑', () => moveBlock(i, -1), 'mem-up'),
          button('↓', () => moveBlock(i, 1), 'mem-down'),
          button('+ con', () => addBranch(subtreeEnd(i), Math.min(MAX_DEPTH, t.depth + 1)), 'mem-add-child'),
          button('Xoá', () => removeBranch(i), 'danger mem-remove'))),
      details);
  }

  function render() {
    const builtIn = el('li', { class: 'mem-branch mem-builtin', style: '--depth:0' },
      el('div', { class: 'mem-branch-line' }, el('strong', {}, 'quickNOTE'),
        el('span', { class: 'muted' }, ' ghi chú nhanh của người dùng · nhánh có sẵn, không sửa được')));
    list.replaceChildren(builtIn, ...draft.map(row));
  }

  function addBranch(at, depth) {
    draft.splice(at, 0, { name: '', mode: 'distill', depth });
    render();
    list.querySelectorAll('.mem-branch-name')[at]?.focus();
  }

  // The live records on each branch name, as the daemon counts them (a list
  // of every branch moves no seen mark).
  async function recordCounts() {
    const got = await attempt(status, 'Đang đếm bản ghi của nhánh…', () => apiJSON('GET', `/memory-records${qs({ project: project(), limit: 1 })}`));
    return got ? (got.counts || {}) : undefined;
  }

  // Records hang on the saved name of a branch (a rename in the draft does
  // not move them), so a removal counts by the names as saved.
  async function removeBranch(i) {
    const end = subtreeEnd(i);
    const t = draft[i];
    const savedNames = new Map(JSON.parse(savedText).filter((s) => s.id).map((s) => [s.id, s.name]));
    const names = [...new Set(draft.slice(i, end).map((b) => savedNames.get(b.id)).filter(Boolean))];
    let held = 0;
    if (names.length) {
      const counts = await recordCounts();
      if (!counts) return;
      held = names.reduce((n, name) => n + (counts[name] || 0), 0);
    }
    for (const name of names) asked.add(name);
    const label = t.name.trim() || savedNames.get(t.id) || '(chưa đặt tên)';
    const children = end - i - 1;
    if (children || held) {
      const parts = [`Xoá nhánh "${label}"${children ? ` cùng ${children} nhánh con` : ''}?`];
      if (held) parts.push(`${children ? 'Các nhánh này đang giữ' : 'Nhánh này đang giữ'} ${held} bản ghi. Bản ghi không bị xoá: sau khi lưu cây, chúng nằm ngoài cây dưới tên cũ ở tab "Bản ghi", để bạn xoá hoặc đưa nhánh trở lại cây.`);
      if (!(await confirmDialog('Xoá nhánh', parts.join(' '), 'Xoá'))) {
        for (const name of names) asked.delete(name);
        return;
      }
    }
    draft.splice(i, end - i);
    render();
  }

  // Saved names the draft no longer has and no removal asked about (a
  // rename, a template): their records would leave the tree too, so the
  // save asks once for all of them.
  async function droppedAgreed() {
    const kept = new Set(draft.map((t) => (t.name || '').trim()));
    const dropped = JSON.parse(savedText).map((t) => t.name).filter((n) => !kept.has(n.trim()) && !asked.has(n));
    if (!dropped.length) return true;
    const counts = await recordCounts();
    if (!counts) return false;
    const held = dropped.filter((n) => counts[n]).map((n) => `${counts[n]} ở "${n}"`);
    if (!held.length) return true;
    const total = dropped.reduce((n, name) => n + (counts[name] || 0), 0);
    return confirmDialog('Lưu cây', `Cây mới không còn nhánh đang giữ ${total} bản ghi (${held.join(', ')}). Bản ghi không bị xoá: chúng nằm ngoài cây dưới tên cũ ở tab "Bản ghi", để bạn xoá hoặc đưa nhánh trở lại cây. Vẫn lưu?`, 'Lưu');
  }

  // A branch with no name would be dropped by the save: refuse it instead,
  // pointing at the first one.
  function unnamed() {
    const i = draft.findIndex((t) => !(t.name || '').trim());
    if (i < 0) return false;
    const box = list.querySelectorAll('.mem-branch-name')[i];
    box?.setAttribute('aria-invalid', 'true');
    box?.focus();
    setStatus(status, `Nhánh thứ ${i + 1} chưa có tên. Đặt tên cho nó hoặc xoá nó rồi lưu lại; cây chưa được lưu.`, 'error');
    return true;
  }

  // The daemon leaves out a depth of 0; the editor counts on a number.
  const copy = (list) => (list || []).map((t) => ({ ...t, depth: t.depth || 0 }));

  function take(cfg) {
    asked.clear();
    draft = copy((cfg.topics || []).filter((t) => t.id !== 'quicknote'));
    savedText = JSON.stringify(draft);
    render();
  }
  onConfig((cfg) => {
    if (!dirty()) take(cfg);
  });

  async function reload() {
    savedText = JSON.stringify(draft = []);
    const cfg = await attempt(status, 'Đang đọc cây…', loadConfig);
    if (cfg) take(cfg);
    await loadVersions();
  }

  const save = button('Lưu cây', async () => !unnamed() && (await droppedAgreed()) && saveConfigFrom(status, save, {
    busy: 'Đang lưu cây…', done: 'Đã lưu cây.', patch: () => ({ topics: draft }), reload,
    after: (cfg) => {
      take(cfg);
      loadVersions();
    },
  }), 'primary');
  save.id = 'mem-tree-save';

  const fromTemplate = button('Bắt đầu từ mẫu', async () => {
    const list = await attempt(status, 'Đang đọc các mẫu…', () => apiJSON('GET', '/memory-templates'), fromTemplate);
    if (!list) return;
    templateBox.hidden = false;
    templateBox.replaceChildren(...list.map((tpl) => el('div', { class: 'mem-template' },
      el('strong', {}, tpl.name), el('p', { class: 'muted' }, tpl.note || ''),
      el('p', {}, `${(tpl.topics || []).length} nhánh: ${(tpl.topics || []).map((t) => t.name).join(', ')}`),
      button('Dùng mẫu này', async () => {
        if (draft.length && !(await confirmDialog('Dùng mẫu', 'Thay cây đang sửa bằng cây của mẫu? Cây chỉ đổi khi bạn bấm Lưu cây.', 'Thay'))) return;
        draft = copy(tpl.topics);
        templateBox.hidden = true;
        render();
      }, 'mem-use-template'))));
  });
  fromTemplate.id = 'mem-template-open';

  async function loadVersions() {
    const name = project();
    const got = await attempt(versionStatus, 'Đang đọc các bản lưu của cây…', () => apiJSON('GET', `/memory-tree/versions${qs({ project: name })}`));
    if (!got) return;
    versions.replaceChildren(...got.map((v) => el('li', { dataset: { id: String(v.id) } },
      el('span', {}, `#${v.id} · ${formatTime(v.at)} · ${v.topics} nhánh`),
      el('span', { class: 'mem-actions' },
        button('Xem', () => view(v.id), 'mem-tree-view'),
        button('Khôi phục', () => restore(v), 'mem-tree-restore')))));
    if (!got.length) versions.replaceChildren(el('li', { class: 'muted' }, 'Chưa có bản lưu nào.'));
  }

  async function view(id) {
    const got = await attempt(versionStatus, 'Đang mở bản lưu…', () => apiJSON('GET', `/memory-tree/versions/${id}${qs({ project: project() })}`));
    if (!got) return;
    versionView.hidden = false;
    versionView.replaceChildren(el('strong', {}, `Bản lưu #${id}`),
      el('ul', {}, ...(got.topics || []).map((t) => el('li', { style: `margin-left:${(t.depth || 0) * 1.2}rem` }, t.name))));
  }

  async function restore(v) {
    const { id } = v;
    const text = `Thay cây đang dùng bằng bản lưu #${id} (${formatTime(v.at)}, ${v.topics} nhánh)?`
      + (dirty() ? ' Chỗ sửa chưa lưu trên cây cũng sẽ mất.' : '');
    if (!(await confirmDialog('Khôi phục cây', text, 'Khôi phục'))) return;
    const done = await attempt(versionStatus, 'Đang khôi phục…', () => apiJSON('POST', '/memory-tree/restore', { project: project(), id }));
    if (!done) return;
    await reload();
    const names = (done.topics || []).filter((t) => t.id !== 'quicknote').map((t) => t.name);
    setStatus(versionStatus, `Đã khôi phục bản #${id}: cây giờ có ${names.length} nhánh${names.length ? ` (${names.join(', ')})` : ''}.`, 'ok');
  }

  section.append(
    el('div', { class: 'mem-card' },
      el('h2', {}, 'Cây nhánh của dự án'),
      el('p', { class: 'muted' }, 'Bản ghi nối vào nhánh theo tên; đổi tên nhánh thì bản ghi cũ ở lại tên cũ. Tối đa 40 nhánh, sâu 4 tầng.'),
      list,
      el('div', { class: 'mem-actions' },
        button('+ Nhánh', () => addBranch(draft.length, 0), 'mem-add'), fromTemplate, save),
      templateBox, status),
    el('div', { class: 'mem-card' }, el('h2', {}, 'Các bản lưu của cây'), versions, versionStatus, versionView));

  const lazy = lazyView(section, reload);
  return { show: lazy.show };
}
