// The result versions of a hand-off task as the desk shows them: newest
// first, each with its snapshotted files as download links with size and
// SHA-256, the badges of the version chosen for sending and the one
// reported; and the comparison of two versions. Result texts and paths come
// from agents: they go in as text only.
const { el, formatBytes, formatTime } = window.TellVaneProjectTools;

export function actorText(actor) {
  if (actor === 'operator') return 'Người vận hành';
  if (actor === 'legacy-text-import') return 'Nhập từ kết quả cũ';
  if (typeof actor === 'string' && actor.startsWith('session:')) return `Session #${actor.slice('session:'.length)}`;
  return actor || '';
}

export function artifactHref(task, version, file) {
  return `/handoffs/${encodeURIComponent(task.id)}/versions/${encodeURIComponent(version.id)}/files/${encodeURIComponent(file.id)}`;
}

function fileRow(task, version, f) {
  return el('li', { class: 'ho-file', dataset: { path: f.path } },
    el('a', { href: artifactHref(task, version, f), download: f.path.split('/').pop() || f.id, text: f.path }),
    el('span', { class: 'ho-file-size', text: formatBytes(f.size) }),
    el('code', { class: 'ho-file-sha', text: `SHA-256 ${f.sha256}` }));
}

export function renderVersions(task) {
  const versions = [...(task.versions || [])].sort((a, b) => b.number - a.number);
  if (!versions.length) return el('p', { class: 'ho-muted', text: 'Chưa có phiên bản kết quả.' });
  const report = task.report || null;
  return el('ol', { class: 'ho-versions', reversed: true }, ...versions.map((v) => {
    const badges = [];
    if (report && report.version === v.id)
      badges.push(el('span', { class: 'ho-badge', dataset: { kind: 'send' }, text: report.send_files ? 'Chọn để gửi · văn bản kèm ZIP' : 'Chọn để gửi · chỉ văn bản' }));
    if (task.reported_version === v.id) badges.push(el('span', { class: 'ho-badge', dataset: { kind: 'reported' }, text: 'Đã báo khách' }));
    if (task.accepted_version === v.id) badges.push(el('span', { class: 'ho-badge', dataset: { kind: 'accepted' }, text: 'Đã xác nhận đúng' }));
    if (task.approved_version === v.id) badges.push(el('span', { class: 'ho-badge', dataset: { kind: 'approved' }, text: 'Đã duyệt ngoại lệ' }));
    return el('li', { class: 'ho-version', dataset: { id: v.id, number: String(v.number) } },
      el('div', { class: 'ho-version-head' },
        el('strong', { text: `v${v.number}` }),
        el('span', { class: 'ho-muted', text: formatTime(v.at) }),
        el('span', { class: 'ho-actor', text: actorText(v.actor) }),
        ...badges),
      el('code', { class: 'ho-hash', text: `SHA-256 ${v.hash}` }),
      (v.files || []).length ? el('ul', { class: 'ho-files' }, ...v.files.map((f) => fileRow(task, v, f)))
        : el('p', { class: 'ho-muted', text: 'Chỉ văn bản, không có file.' }),
      el('pre', { class: 'ho-text', text: v.result || '' }));
  }));
}

// Per path: added, removed, changed (by SHA-256) or unchanged, in path order.
export function compareFiles(older, newer) {
  const a = new Map((older.files || []).map((f) => [f.path, f]));
  const b = new Map((newer.files || []).map((f) => [f.path, f]));
  const paths = [...new Set([...a.keys(), ...b.keys()])].sort();
  return paths.map((p) => {
    if (!a.has(p)) return { path: p, change: 'added' };
    if (!b.has(p)) return { path: p, change: 'removed' };
    return { path: p, change: a.get(p).sha256 === b.get(p).sha256 ? 'unchanged' : 'changed' };
  });
}

const CHANGE = { added: 'Thêm mới', removed: 'Đã bỏ', changed: 'Đổi nội dung (SHA-256 khác)', unchanged: 'Không đổi' };

export function renderComparison(task, firstId, secondId) {
  const byId = new Map((task.versions || []).map((v) => [v.id, v]));
  let a = byId.get(firstId);
  let b = byId.get(secondId);
  if (!a || !b) return el('p', { class: 'ho-muted', text: 'Chọn hai phiên bản.' });
  if (a.number > b.number) [a, b] = [b, a];
  const rows = compareFiles(a, b);
  return el('div', { class: 'ho-compare' },
    el('div', { class: 'ho-compare-texts' },
      el('div', {}, el('strong', { text: `v${a.number}` }), el('pre', { class: 'ho-text', dataset: { side: 'old' }, text: a.result || '' })),
      el('div', {}, el('strong', { text: `v${b.number}` }), el('pre', { class: 'ho-text', dataset: { side: 'new' }, text: b.result || '' }))),
    rows.length
      ? el('ul', { class: 'ho-compare-files' }, ...rows.map((r) => el('li', { dataset: { path: r.path, change: r.change } },
        el('code', { text: r.path }), el('span', { text: ` · ${CHANGE[r.change]}` }))))
      : el('p', { class: 'ho-muted', text: 'Cả hai phiên bản đều không có file.' }));
}
