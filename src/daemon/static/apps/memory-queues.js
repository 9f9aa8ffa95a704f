// The operator's two queues: branch proposals (accept, reject to the bin,
// restore from it) and conflicts between records (both texts side by side,
// resolved once).
import { apiJSON, attempt, button, el, formatTime, lazyView, loadConfig, project, qs, setStatus, statusLine } from '/assets/apps/memory-common.js';

const RESOLUTIONS = [['merge', 'Gộp'], ['keep_new', 'Giữ bản mới'], ['keep_old', 'Giữ bản cũ'], ['keep_both', 'Giữ cả hai']];

export function mountQueues(section) {
  const pending = el('ul', { id: 'mem-proposals', class: 'mem-records' });
  const bin = el('ul', { id: 'mem-proposal-bin', class: 'mem-records' });
  const conflicts = el('ul', { id: 'mem-conflicts', class: 'mem-records' });
  const status = statusLine('mem-queue-status');
  const conflictStatus = statusLine('mem-conflict-status');

  function proposalRow(p, inBin) {
    const actions = inBin
      ? [button('Khôi phục', () => act('POST', `/memory-proposals/${p.id}/restore`, 'Đang khôi phục…'), 'mem-prop-restore')]
      : [button('Nhận vào cây', async () => {
        const cfg = await attempt(status, 'Đang nhận nhánh…', () => apiJSON('POST', `/memory-proposals/${p.id}/accept`));
        if (!cfg) return;
        // The tree changed under the tree view: read it again.
        loadConfig().catch(() => {});
        await load();
        setStatus(status, `Đã thêm nhánh ${p.name} vào cây.`, 'ok');
      }, 'primary mem-prop-accept'),
      button('Bỏ', () => act('DELETE', `/memory-proposals/${p.id}`, 'Đang bỏ…'), 'danger mem-prop-reject')];
    return el('li', { class: 'mem-record', dataset: { id: String(p.id) } },
      el('div', { class: 'mem-record-head' }, el('strong', {}, p.name), ` · ${formatTime(p.created_at)}${p.sid ? ` · phiên ${p.sid}` : ''}`,
        el('span', { class: 'mem-actions' }, ...actions)),
      p.desc ? el('div', {}, el('span', { class: 'muted' }, 'Gom: '), p.desc) : '',
      p.note ? el('div', {}, el('span', { class: 'muted' }, 'Lời dặn: '), p.note) : '',
      el('div', { class: 'mem-why' }, el('span', { class: 'muted' }, 'Vì sao: '), p.why || ''));
  }

  function conflictRow(c) {
    return el('li', { class: 'mem-record', dataset: { id: String(c.id) } },
      el('div', { class: 'mem-record-head' }, el('strong', {}, c.topic), ` · ${formatTime(c.created_at)}`),
      c.reason ? el('div', {}, el('span', { class: 'muted' }, 'Lý do: '), c.reason) : '',
      el('div', { class: 'mem-sides' },
        el('div', { class: 'mem-side mem-old' }, el('div', { class: 'muted' }, `Bản cũ${c.old_record_id ? ` #${c.old_record_id}` : ''}`), el('pre', { class: 'mem-pre' }, c.old_text || '')),
        el('div', { class: 'mem-side mem-new' }, el('div', { class: 'muted' }, `Bản mới${c.new_record_id ? ` #${c.new_record_id}` : ''}`), el('pre', { class: 'mem-pre' }, c.new_text || ''))),
      el('div', { class: 'mem-actions' }, ...RESOLUTIONS.map(([v, label]) => button(label, async () => {
        const done = await attempt(conflictStatus, 'Đang xử lý…', () => apiJSON('POST', `/memory-conflicts/${c.id}/resolve`, { resolution: v }));
        if (done) loadConflicts();
      }, `mem-resolve mem-resolve-${v}`))));
  }

  async function act(method, path, busy) {
    const done = await attempt(status, busy, () => apiJSON(method, path));
    if (done !== undefined) load();
  }

  async function loadConflicts() {
    const name = project();
    const got = await attempt(conflictStatus, 'Đang đọc mâu thuẫn…', () => apiJSON('GET', `/memory-conflicts${qs({ project: name, status: 'pending' })}`));
    if (got === undefined || name !== project()) return;
    const list = got || [];
    conflicts.replaceChildren(...list.map(conflictRow));
    if (!list.length) conflicts.append(el('li', { class: 'muted' }, 'Không có mâu thuẫn nào chờ.'));
  }

  async function load() {
    const name = project();
    const got = await attempt(status, 'Đang đọc hàng chờ…', () => Promise.all([
      apiJSON('GET', `/memory-proposals${qs({ project: name })}`),
      apiJSON('GET', `/memory-proposals${qs({ project: name, deleted: '1' })}`)]));
    if (!got || name !== project()) return;
    const [open, rejected] = got.map((l) => l || []);
    pending.replaceChildren(...open.map((p) => proposalRow(p, false)));
    if (!open.length) pending.append(el('li', { class: 'muted' }, 'Không có đề xuất nào chờ.'));
    bin.replaceChildren(...rejected.map((p) => proposalRow(p, true)));
    if (!rejected.length) bin.append(el('li', { class: 'muted' }, 'Thùng đề xuất trống.'));
  }

  section.append(
    el('div', { class: 'mem-card' }, el('h2', {}, 'Đề xuất nhánh mới'), status, pending,
      el('details', { id: 'mem-proposal-bin-box' }, el('summary', {}, 'Đề xuất đã bỏ'), bin)),
    el('div', { class: 'mem-card' }, el('h2', {}, 'Mâu thuẫn giữa bản ghi'), conflictStatus, conflicts));
  const lazy = lazyView(section, () => {
    load();
    loadConflicts();
  });
  return { show: lazy.show };
}
