// The SNAP summaries of a project's branches, their earlier versions and
// the restore of one.
import { apiJSON, attempt, button, el, formatTime, lazyView, project, qs, setStatus, statusLine } from '/assets/apps/memory-common.js';

export function mountSnaps(section) {
  const list = el('ul', { id: 'mem-snap-list', class: 'mem-records' });
  const status = statusLine('mem-snap-status');

  function snapRow(s) {
    const versions = el('ul', { class: 'mem-list mem-snap-versions', hidden: '' });
    const old = el('pre', { class: 'mem-pre mem-snap-old', hidden: '' });
    const where = () => qs({ project: project(), topic_id: s.topic_id });
    const open = button('Bản trước', async () => {
      const got = await attempt(status, 'Đang đọc các bản trước…', () => apiJSON('GET', `/memory-snap/versions${where()}`), open);
      if (!got) return;
      versions.hidden = false;
      versions.replaceChildren(...got.map((v) => el('li', { dataset: { id: String(v.id) } },
        el('span', {}, `#${v.id} · ${formatTime(v.at)} · ${v.chars} ký tự`),
        el('span', { class: 'mem-actions' },
          button('Xem', async () => {
            const b = await attempt(status, 'Đang mở…', () => apiJSON('GET', `/memory-snap/versions/${v.id}${where()}`));
            if (!b) return;
            old.hidden = false;
            old.textContent = b.body;
          }, 'mem-snap-view'),
          button('Khôi phục', async () => {
            const b = await attempt(status, 'Đang khôi phục…', () => apiJSON('POST', '/memory-snap/restore',
              { project: project(), topic_id: s.topic_id, id: v.id }));
            if (!b) return;
            await load();
            setStatus(status, `Đã khôi phục SNAP của ${b.topic}.`, 'ok');
          }, 'mem-snap-restore')))));
      if (!got.length) versions.replaceChildren(el('li', { class: 'muted' }, 'Chưa có bản trước nào.'));
    }, 'mem-snap-versions-open');
    return el('li', { class: 'mem-record', dataset: { topicId: s.topic_id } },
      el('div', { class: 'mem-record-head' }, el('strong', {}, s.topic || s.topic_id), ` · ${formatTime(s.at)}`,
        s.on ? '' : el('span', { class: 'badge' }, 'đã tắt SNAP'), el('span', { class: 'mem-actions' }, open)),
      el('pre', { class: 'mem-pre mem-snap-body' }, s.body), versions, old);
  }

  async function load() {
    const name = project();
    const got = await attempt(status, 'Đang đọc SNAP…', () => apiJSON('GET', `/memory-snap${qs({ project: name })}`));
    if (!got || name !== project()) return;
    list.replaceChildren(...got.map(snapRow));
    if (!got.length) list.append(el('li', { class: 'muted' }, 'Chưa nhánh nào có SNAP.'));
  }

  section.append(el('div', { class: 'mem-card' }, el('h2', {}, 'SNAP theo nhánh'),
    el('p', { class: 'muted' }, 'Tóm tắt hiện thời của từng nhánh, viết lại sau mỗi đợt ghi. Khôi phục một bản trước cũng lưu bản đang có thành bản trước.'),
    status, list));
  const lazy = lazyView(section, load);
  return { show: lazy.show };
}
