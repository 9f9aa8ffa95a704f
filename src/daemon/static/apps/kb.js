// The knowledge-base page: choose a source (the company memory, the home's
// default vault, where the command line proposes pages, or a project)
// and a space, browse its lazily loaded tree, read, write and delete pages,
// search, filtered views and the proposal queue. Every text from pages, file
// names, chats or the daemon goes into the page as text, never as markup.
// The tool dialogs (kb-tools.js) and the per-chat sources panel
// (kb-session-sources.js) use `state`, `api`, `send`, `el`, `h`, `COMPANY`
// and `refreshPendingCount` of this script.

const COMPANY = '@company';
// The home's default vault: the one a request naming no vault reaches.
const DEFAULT_VAULT = '@default';
const PENDING_SPACE = '_pending';
const KIND_SUGGESTIONS = ['sources', 'entities', 'concepts', 'topics', 'analyses'];
const CARD_BODY_CHARS = 600;
const TEMPLATES = [
  { id: 'decision', label: 'Quyết định', short: 'Quyết định đã chốt và lý do', heads: ['Bối cảnh', 'Quyết định', 'Lý do và hệ quả'] },
  { id: 'rule', label: 'Quy tắc', short: 'Quy tắc đang áp dụng', heads: ['Quy tắc', 'Phạm vi', 'Ngoại lệ'] },
  { id: 'architecture', label: 'Kiến trúc', short: 'Thành phần, ranh giới và lý do', heads: ['Bối cảnh', 'Thiết kế', 'Đánh đổi'] },
  { id: 'operations', label: 'Vận hành', short: 'Cách vận hành và dấu hiệu cần theo dõi', heads: ['Mục tiêu', 'Các bước', 'Khi có sự cố'] },
  { id: 'incident', label: 'Sự cố', short: 'Sự cố, tác động và cách khắc phục', heads: ['Tác động', 'Dòng thời gian', 'Nguyên nhân và khắc phục'] },
];
const VIEWS = [
  { label: 'Tất cả', query: {} },
  { label: 'Đang dùng', query: { status: 'active' } },
  { label: 'Bản nháp', query: { status: 'draft' } },
  { label: 'Đến hạn kiểm tra', query: { review: 'due' } },
  { label: 'Chưa kiểm tra', query: { review: 'unreviewed' } },
];
const PICK_TEXT = 'Chọn một trang bên trái để xem.';

const state = {
  project: COMPANY,
  projects: [],
  space: '',
  spaces: [],
  selected: null,
  sharedRoot: '',
  pendingCount: 0,
  open: new Set(),
  // Bumped on every source or space change: a reply for an earlier one is dropped.
  gen: 0,
};

function el(id) {
  return document.getElementById(id);
}

// An element of `tag` with attributes (class, text, title, dataset, on*
// handlers, properties) and children; strings become text nodes.
function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k === 'value') node.value = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

function kbButton(text, onclick, cls = '') {
  return h('button', { type: 'button', class: `kbtn${cls ? ` ${cls}` : ''}`, text, onclick });
}

function errorBox(what, err) {
  return h('div', { class: 'kb-error', text: `Không ${what}: ${err && err.message ? err.message : err}` });
}

function muted(text) {
  return h('div', { class: 'kb-muted', text });
}

function quoted(s) {
  return `"${s}"`;
}

// The query naming the vault of source `project`; an empty project is the
// default vault.
function vaultParam(project) {
  if (project === COMPANY) return 'company=1';
  return `project=${project === DEFAULT_VAULT ? '' : encodeURIComponent(project || '')}`;
}

// The vault parameter of the chosen source, unless the path names one.
function withVault(path) {
  if (!path.startsWith('/kb/')) return path;
  const q = path.indexOf('?');
  const params = new URLSearchParams(q >= 0 ? path.slice(q + 1) : '');
  if (params.has('company') || params.has('project')) return path;
  return `${path}${q >= 0 ? '&' : '?'}${vaultParam(state.project)}`;
}

async function api(path, opts = {}) {
  const headers = { 'X-Tellvane-Portal': '1', ...(opts.headers || {}) };
  const res = await fetch(withVault(path), { credentials: 'same-origin', ...opts, headers });
  if (res.status === 204) return null;
  let data = null;
  const text = await res.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const err = new Error(data && typeof data.error === 'string' && data.error ? data.error : `HTTP ${res.status}`);
    err.status = res.status;
    throw err;
  }
  return data;
}

function send(method, path, body) {
  const opts = { method };
  if (body !== undefined) {
    opts.headers = { 'Content-Type': 'application/json' };
    opts.body = JSON.stringify(body);
  }
  return api(path, opts);
}

const enc = encodeURIComponent;

async function confirmKB(title, text) {
  const { confirmDialog } = await import('/assets/modal.js');
  return confirmDialog(title, text, 'Xoá', 'Huỷ');
}

function spaceOf(id) {
  return String(id || '').split('/')[0];
}

function spaceWritable(name) {
  const s = state.spaces.find((x) => x.name === name);
  return !!(s && s.writable);
}

function splitList(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

function showDetail(...nodes) {
  el('kb-detail').replaceChildren(...nodes.filter(Boolean));
}

// ---- source, company memory, spaces ---------------------------------------

function sourceLabel(p) {
  return p.name || p.id;
}

function projectValue(p) {
  return p.id || p.name;
}

async function loadCompany() {
  const section = el('kb-company');
  section.hidden = state.project !== COMPANY;
  if (section.hidden) return;
  const gen = state.gen;
  const status = el('kb-company-status');
  const error = el('kb-company-error');
  try {
    const cfg = await api('/kb/company');
    if (gen !== state.gen) return;
    state.sharedRoot = (cfg && cfg.brain_root) || '';
    el('kb-company-root').textContent = state.sharedRoot;
    status.textContent = 'Đang dùng';
    status.dataset.state = 'ok';
    error.hidden = true;
  } catch (err) {
    if (gen !== state.gen) return;
    status.textContent = 'Không khả dụng';
    status.dataset.state = 'bad';
    error.textContent = `Bộ nhớ chung không khả dụng: ${err.message}`;
    error.hidden = false;
  }
}

async function saveCompany(button, body) {
  button.disabled = true;
  try {
    await send('PUT', '/kb/company', body);
    await reloadAll();
  } catch (err) {
    const error = el('kb-company-error');
    error.textContent = err.message;
    error.hidden = false;
  } finally {
    button.disabled = false;
  }
}

async function pickCompanyFolder() {
  const chosen = await window.TellVaneFolderPicker.pickFolder(state.sharedRoot);
  if (!chosen) return;
  await saveCompany(el('kb-company-pick'), { brain_root: chosen, brain_mode: 'external', published_dirs: ['.'], legacy_read_raw: false });
}

function coverageStrip(cov) {
  const strip = el('kb-coverage');
  if (!cov || !cov.turns) {
    strip.replaceChildren(h('span', { text: 'Độ phủ: chưa có lô tin nào đi qua để đo.' }));
    return;
  }
  const link = (outcome, text, cls) => {
    const q = new URLSearchParams({ source_kind: 'zalo_batch', created_after: cov.since || '', kb_outcome: outcome });
    return h('a', { href: `/app/operations?${q}`, class: cls, text });
  };
  const parts = [link('served', `${cov.served || 0}/${cov.turns} lô được kho đưa sẵn đoạn`)];
  if (cov.dry) parts.push(link('dry', `${cov.dry} lô kho không có gì`, 'kb-hot'));
  if (cov.noterms) parts.push(link('noterms', `${cov.noterms} lô không có từ khoá để tra`));
  if (cov.novault) parts.push(link('novault', `${cov.novault} lô không đọc được kho`));
  parts.push(h('span', { title: 'Đếm từ lúc daemon này khởi động, không phải trọn lịch sử', text: '(từ lúc daemon lên)' }));
  const out = ['Độ phủ · '];
  parts.forEach((p, i) => {
    if (i) out.push(' · ');
    out.push(p);
  });
  strip.replaceChildren(...out);
}

function blindBanner(reply) {
  const banner = el('kb-blind');
  if (!reply.bot_blind || !reply.config_hint) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  const copy = kbButton('Chép', async () => {
    let text = 'Đã chép';
    try {
      await navigator.clipboard.writeText(reply.config_hint);
    } catch {
      text = 'Chép tay đi';
    }
    copy.textContent = text;
    setTimeout(() => { copy.textContent = 'Chép'; }, 1600);
  });
  banner.replaceChildren(
    h('strong', { text: 'Vòng trực Zalo chưa đọc kho này.' }),
    h('p', { text: reply.note || 'Mọi trang viết ở đây sẽ không được vòng trực đọc tới. Thêm dòng này vào môi trường của daemon:' }),
    h('div', { class: 'kb-hint' }, h('code', { text: reply.config_hint }), copy));
  banner.hidden = false;
}

async function loadSpaces() {
  const gen = state.gen;
  const reply = await api('/kb/spaces');
  if (gen !== state.gen) return false;
  state.spaces = reply.spaces || [];
  el('kb-root').textContent = `Thư mục: ${reply.root || ''}`;
  const select = el('kb-space');
  select.replaceChildren(...state.spaces.map((s) => h('option', {
    value: s.name,
    text: `${s.name}${s.bot_reads === false ? ' · bot không đọc' : ''}${s.writable === false ? ' · chỉ đọc' : ''}`,
  })));
  if (!state.spaces.some((s) => s.name === state.space)) state.space = state.spaces.length ? state.spaces[0].name : '';
  select.value = state.space;
  blindBanner(reply);
  coverageStrip(reply.coverage);
  return true;
}

// ---- the tree ----------------------------------------------------------------

function badges(node, full = false) {
  const out = [];
  if (node.status === 'proposed') out.push(h('span', { class: 'kb-badge kb-amber', text: 'chờ duyệt' }));
  if (full && node.status === 'draft') out.push(h('span', { class: 'kb-badge', text: 'nháp' }));
  if (full && node.status === 'archived') out.push(h('span', { class: 'kb-badge', text: 'lưu trữ' }));
  if (!full && node.parse_err) out.push(h('span', { class: 'kb-badge kb-red', title: node.parse_err, text: '!' }));
  if (!node.dir && !node.writable) out.push(h('span', { class: 'kb-badge', text: 'chỉ đọc' }));
  return out;
}

function treeRow(node) {
  const kids = h('div', { class: 'kb-kids', hidden: true });
  const row = { node, kids, loaded: false, arrow: null };
  const label = h('button', { type: 'button', class: 'kb-label', dataset: { id: node.id },
    onclick: () => (node.dir ? openFolder(node) : openPage(node.id)) },
  h('span', { class: 'kb-name', text: node.name || node.id }),
  node.kind ? h('small', { class: 'kb-kind', text: node.kind }) : null,
  ...badges(node));
  if (node.dir) {
    row.arrow = h('button', { type: 'button', class: 'kb-arrow', text: '▸', 'aria-label': node.name,
      onclick: () => toggleFolder(row) });
  }
  row.el = h('div', { class: 'kb-row', dataset: { id: node.id, dir: node.dir ? '1' : '0' } },
    h('div', { class: 'kb-line' }, row.arrow || h('span', { class: 'kb-arrow-gap' }), label),
    node.short ? h('div', { class: 'kb-short', text: node.short }) : null,
    kids);
  return row;
}

function drawRows(container, reply, emptyText) {
  const nodes = reply.nodes || [];
  const rows = nodes.map(treeRow);
  if (!rows.length) container.replaceChildren(muted(reply.note || emptyText));
  else container.replaceChildren(...rows.map((r) => r.el));
  if (rows.length && reply.truncated && reply.note) container.append(h('div', { class: 'kb-note', text: reply.note }));
  return rows;
}

// Loads a folder's children once; the rows, or null when the load failed.
async function loadKids(row, gen) {
  if (row.loaded) return row.rows;
  row.kids.replaceChildren(muted('Đang tải…'));
  try {
    const reply = await api(`/kb/children?id=${enc(row.node.id)}`);
    if (gen !== state.gen) return null;
    row.rows = drawRows(row.kids, reply, 'Nhánh này chưa có gì.');
    row.loaded = true;
    return row.rows;
  } catch (err) {
    if (gen !== state.gen) return null;
    row.kids.replaceChildren(errorBox('đọc được nhánh này', err));
    return null;
  }
}

async function expandRow(row, gen) {
  state.open.add(row.node.id);
  row.arrow.textContent = '▾';
  row.kids.hidden = false;
  return loadKids(row, gen);
}

function toggleFolder(row) {
  if (state.open.has(row.node.id) && !row.kids.hidden) {
    state.open.delete(row.node.id);
    row.arrow.textContent = '▸';
    row.kids.hidden = true;
    return;
  }
  expandRow(row, state.gen);
}

// Expands again, depth first, every folder of the open set.
async function reopen(rows, gen) {
  for (const row of rows) {
    if (gen !== state.gen) return;
    if (!row.node.dir || !state.open.has(row.node.id)) continue;
    const kids = await expandRow(row, gen);
    if (kids) await reopen(kids, gen);
  }
}

async function loadTree() {
  const tree = el('kb-tree');
  const gen = state.gen;
  if (!state.space) {
    tree.replaceChildren(muted('Chưa có phân hệ nào.'));
    return;
  }
  tree.replaceChildren(muted('Đang tải…'));
  let reply;
  try {
    reply = await api(`/kb/children?id=${enc(state.space)}`);
  } catch (err) {
    if (gen === state.gen) tree.replaceChildren(errorBox('đọc được cây', err));
    return;
  }
  if (gen !== state.gen) return;
  const rows = drawRows(tree, reply, `Khu vực này chưa có trang nào. Bấm ${quoted('+ Nhánh con')} để viết trang đầu.`);
  await reopen(rows, gen);
}

// ---- details -------------------------------------------------------------------

function decorate(box, node) {
  if (window.TellVaneKBSources && typeof window.TellVaneKBSources.decorate === 'function') window.TellVaneKBSources.decorate(box, node);
  if (typeof kbToolsDecorate === 'function') kbToolsDecorate(box, node);
}

function openFolder(node) {
  state.selected = node;
  const tools = h('div', { class: 'ktb' });
  if (spaceWritable(spaceOf(node.id))) tools.append(kbButton('+ Trang mới', () => editForm(null, node.id), 'primary'));
  tools.append(kbButton('Xem full cây', () => fullTree(node)));
  const box = h('div', { class: 'kb-node', dataset: { id: node.id } },
    h('h2', {}, h('span', { text: node.name || node.id }), ' ', h('span', { class: 'kb-badge', text: 'nhánh' })),
    tools);
  showDetail(box);
  decorate(box, node);
}

async function fullTree(node) {
  const gen = state.gen;
  const box = h('div', { class: 'kb-node' },
    kbButton('← Quay lại', () => openFolder(node)),
    h('h2', {}, h('span', { text: node.name || node.id }), ' ', h('span', { class: 'kb-badge', text: 'toàn cây' })));
  const list = h('div', { class: 'kb-full' }, muted('Đang tải…'));
  box.append(list);
  showDetail(box);
  try {
    const reply = await api(`/kb/subtree?id=${enc(node.id)}&depth=12`);
    if (gen !== state.gen || state.selected !== node) return;
    const rows = [];
    const walk = (n, depth) => {
      for (const c of n.children || []) {
        rows.push(h('button', { type: 'button', class: 'kb-full-row', style: `padding-left:${depth * 18 + 10}px`,
          text: `${depth > 0 ? '└ ' : ''}${c.name || c.id}`, onclick: c.dir ? null : () => openPage(c.id) }));
        walk(c, depth + 1);
      }
    };
    walk(reply.node || {}, 0);
    list.replaceChildren(...(rows.length ? rows : [muted('Nhánh này chưa có con.')]));
    if (reply.truncated && reply.note) list.append(h('div', { class: 'kb-note', text: reply.note }));
  } catch (err) {
    if (gen === state.gen) list.replaceChildren(errorBox('đọc được cả nhánh', err));
  }
}

async function openPage(id) {
  const gen = state.gen;
  showDetail(muted('Đang tải…'));
  let node;
  let refs = { nodes: null };
  try {
    node = await api(`/kb/node?id=${enc(id)}`);
    try {
      refs = await api(`/kb/refs?id=${enc(id)}`);
    } catch {
      refs = { nodes: null };
    }
  } catch (err) {
    if (gen === state.gen) showDetail(errorBox('mở được trang này', err));
    return;
  }
  if (gen !== state.gen) return;
  state.selected = node;
  const box = h('div', { class: 'kb-node', dataset: { id: node.id } },
    h('h2', {}, h('span', { class: 'kb-title', text: node.name || node.id }), ' ', ...badges(node, true)),
    node.short ? h('div', { class: 'kb-short', text: node.short }) : null);
  if (node.parse_err) {
    box.append(h('div', { class: 'kb-error', text: `Frontmatter có vấn đề: ${node.parse_err}. Trang vẫn hiện ra ở đây để sửa được — nó không bị ẩn đi.` }));
  }
  const tools = h('div', { class: 'ktb' });
  if (node.writable) {
    tools.append(kbButton('Sửa', () => editForm(node, node.parent_id)));
    if (node.status === 'proposed') tools.append(kbButton('Duyệt', () => approve(node, box), 'primary'));
    tools.append(kbButton('Xoá', () => removePage(node, box), 'danger'));
  }
  box.append(tools);
  box.append(node.body ? h('pre', { class: 'kb-body-text', text: node.body }) : muted('(trang này chưa có nội dung)'));
  if ((node.tags || []).length) box.append(h('div', { class: 'kb-tags' }, ...node.tags.map((t) => h('span', { class: 'kb-tag', text: t }))));
  box.append(h('div', { class: 'kb-scopes', text: `Được dùng bởi: ${(node.scopes && node.scopes.length ? node.scopes : ['shared']).join(', ')}` }));
  const refNodes = refs.nodes || [];
  box.append(h('section', { class: 'kb-refs' }, h('h3', { text: 'Ví dụ / liên quan' }),
    refNodes.length ? h('div', { class: 'kb-ref-list' }, ...refNodes.map((r) => kbButton(r.name || r.id, () => openPage(r.id)))) : muted('Không có link chéo.'),
    refs.dangled ? h('div', { class: 'kb-note', text: `${refs.dangled} liên kết trỏ vào trang không còn tồn tại.` }) : null));
  showDetail(box);
  decorate(box, node);
}

async function approve(node, box) {
  try {
    const result = await kbReviewProposal(node);
    if (!result) return;
    await refreshPendingCount();
    await loadTree();
    if (result.id) await openPage(result.id);
  } catch (err) {
    box.append(errorBox('duyệt được đề xuất này', err));
  }
}

async function removePage(node, box) {
  const proposal = node.status === 'proposed';
  const ok = await confirmKB(`${proposal ? 'Bỏ đề xuất' : 'Xoá trang'}?`, proposal
    ? 'Đề xuất này sẽ bị xoá khỏi hàng chờ. Nó chưa bao giờ vào kho, nên bot chưa từng đọc nó.'
    : `Trang ${quoted(node.name || node.id)} sẽ bị xoá khỏi kho tri thức. Không có thùng rác — chỉ git nhớ, nếu kho của bạn nằm trong một repo.`);
  if (!ok) return;
  try {
    await send('DELETE', `/kb/node/${enc(node.id)}`);
  } catch (err) {
    box.append(errorBox('xoá được', err));
    return;
  }
  state.selected = null;
  await Promise.all([refreshPendingCount(), loadTree()]);
  showDetail(muted('Đã xoá. Chọn một trang bên trái để xem.'));
}

// ---- the edit form ---------------------------------------------------------------

function field(label, input) {
  return h('label', { class: 'kb-field' }, h('span', { text: label }), input);
}

function editForm(node, parentID) {
  const isNew = !node;
  const n = node || { lifecycle: {}, status: 'active', scopes: ['shared'] };
  const lc = n.lifecycle || {};
  const listID = 'kb-kind-suggestions';
  const inputs = {
    name: h('input', { type: 'text', value: n.name || '' }),
    kind: h('input', { type: 'text', value: n.kind || '', list: listID }),
    short: h('input', { type: 'text', value: n.short || '' }),
    status: h('select', {}, ...['active', 'draft', 'archived', ...(n.status === 'proposed' ? ['proposed'] : [])].map((s) => h('option', { value: s, text: s }))),
    scopes: h('input', { type: 'text', value: (n.scopes && n.scopes.length ? n.scopes : ['shared']).join(', '), placeholder: 'shared, sales' }),
    source: h('input', { type: 'text', value: lc.source || '' }),
    reviewed: h('input', { type: 'date', value: (lc.reviewed_at || '').slice(0, 10) }),
    due: h('input', { type: 'date', value: (lc.review_due || '').slice(0, 10) }),
    body: h('textarea', { rows: 14, value: n.body || '' }),
    tags: h('input', { type: 'text', value: (n.tags || []).join(', ') }),
  };
  inputs.status.value = n.status || 'active';
  const form = h('form', { class: 'kb-form', onsubmit: (e) => e.preventDefault() });
  form.append(h('datalist', { id: listID }, ...KIND_SUGGESTIONS.map((k) => h('option', { value: k }))));
  if (isNew) {
    const tpl = h('select', {}, h('option', { value: '', text: '— trang trống —' }), ...TEMPLATES.map((t) => h('option', { value: t.id, text: t.label })));
    tpl.addEventListener('change', () => {
      const t = TEMPLATES.find((x) => x.id === tpl.value);
      if (!t) return;
      inputs.kind.value = t.id;
      inputs.short.value = t.short;
      inputs.status.value = 'draft';
      inputs.tags.value = t.id;
      inputs.body.value = t.heads.map((x) => `## ${x}\n\n`).join('');
    });
    form.append(field('Mẫu', tpl));
  }
  form.append(field('Tên', inputs.name), field('Loại', inputs.kind), field('Mô tả ngắn — dòng này hiện trên cây', inputs.short),
    field('Trạng thái', inputs.status), field('Phạm vi dùng, cách nhau bằng phẩy', inputs.scopes),
    field('Nguồn gốc / URL đối chiếu', inputs.source), field('Ngày đã kiểm tra', inputs.reviewed),
    field('Ngày cần kiểm tra lại', inputs.due), field('Nội dung', inputs.body), field('Thẻ, cách nhau bằng phẩy', inputs.tags));
  const errors = h('div', { class: 'kb-form-errors' });
  const save = kbButton('Lưu', async () => {
    save.disabled = true;
    errors.replaceChildren();
    const body = {
      name: inputs.name.value, kind: inputs.kind.value, short: inputs.short.value, body: inputs.body.value,
      tags: splitList(inputs.tags.value), status: inputs.status.value, scopes: splitList(inputs.scopes.value),
      revision: isNew ? '' : (n.revision || ''),
      lifecycle: { source: inputs.source.value, reviewed_at: inputs.reviewed.value, review_due: inputs.due.value },
    };
    if (isNew) body.parent_id = parentID;
    let reply;
    try {
      reply = isNew ? await send('POST', '/kb/node', body) : await send('PUT', `/kb/node/${enc(n.id)}`, body);
    } catch (err) {
      errors.replaceChildren(errorBox('lưu được trang', err));
      save.disabled = false;
      return;
    }
    await loadTree();
    await openPage((reply && reply.id) || n.id);
  }, 'primary');
  const cancel = kbButton('Huỷ', () => (isNew ? showDetail(muted(PICK_TEXT)) : openPage(n.id)));
  form.append(h('div', { class: 'kb-form-actions' }, save, cancel), errors);
  showDetail(h('div', { class: 'kb-node' }, h('h2', { text: isNew ? 'Trang mới' : `Sửa ${n.name || n.id}` }), form));
}

// ---- views, search, the queue --------------------------------------------------------

async function showViews(index = 0) {
  const gen = state.gen;
  const preset = VIEWS[index];
  const tabs = h('div', { class: 'kb-tabs', role: 'tablist' }, ...VIEWS.map((v, i) => h('button', {
    type: 'button', role: 'tab', class: 'kbtn', 'aria-selected': i === index ? 'true' : 'false', text: v.label, onclick: () => showViews(i),
  })));
  const list = h('div', { class: 'kb-list' }, muted('Đang tải…'));
  showDetail(h('div', { class: 'kb-node' }, tabs, list));
  try {
    const q = new URLSearchParams({ space: state.space, ...preset.query });
    const reply = await api(`/kb/view?${q}`);
    if (gen !== state.gen) return;
    const nodes = reply.nodes || [];
    if (!nodes.length) {
      list.replaceChildren(muted('Chưa có trang khớp góc nhìn này.'));
      return;
    }
    list.replaceChildren(h('h3', { text: `Góc nhìn: ${preset.label} · ${nodes.length} trang` }),
      ...nodes.map((n) => h('button', { type: 'button', class: 'kb-list-row', onclick: () => openPage(n.id) },
        h('code', { text: n.id }), ' ', h('span', { class: 'kb-muted', text: n.short || n.kind || n.status || '' }))));
    if (reply.truncated && reply.note) list.append(h('div', { class: 'kb-note', text: reply.note }));
  } catch (err) {
    if (gen === state.gen) list.replaceChildren(errorBox('đọc được góc nhìn', err));
  }
}

async function runSearch() {
  const query = el('kb-search').value.trim();
  if (!query) return;
  const gen = state.gen;
  showDetail(muted('Đang tìm…'));
  try {
    const reply = await api(`/kb/search?space=${enc(state.space)}&q=${enc(query)}`);
    if (gen !== state.gen) return;
    const hits = reply.hits || [];
    if (!hits.length) {
      showDetail(h('div', { class: 'kb-node kb-nohit' },
        h('p', { text: `Không thấy ${quoted(query)} trong ${state.space}.` }),
        h('p', { text: 'Bot dùng cùng phép so này, nên nếu bạn không tìm ra thì nó cũng không.' }),
        reply.note ? h('p', { class: 'kb-muted', text: reply.note }) : null));
      return;
    }
    const box = h('div', { class: 'kb-node' }, h('h3', { text: `Tìm ${quoted(query)} · ${hits.length} trang` }),
      ...hits.map((x) => h('button', { type: 'button', class: 'kb-list-row kb-hit', dataset: { id: x.id }, onclick: () => openPage(x.id) },
        h('code', { text: `${x.id}:${x.line}` }), ' ', h('span', { text: x.text || '' }))));
    if (reply.truncated && reply.note) box.append(h('div', { class: 'kb-note', text: reply.note }));
    showDetail(box);
  } catch (err) {
    if (gen === state.gen) showDetail(errorBox('tìm được', err));
  }
}

async function refreshPendingCount() {
  const button = el('kb-pending');
  try {
    const reply = await api('/kb/pending');
    state.pendingCount = (reply.items || []).length;
  } catch {
    state.pendingCount = 0;
  }
  button.textContent = state.pendingCount > 0 ? `Chờ duyệt (${state.pendingCount})` : 'Chờ duyệt';
}

// Pages proposed from the command line wait in the default vault: seen from
// another source, a line that counts them and opens that queue.
async function defaultQueueNote(gen) {
  if (state.project === DEFAULT_VAULT) return null;
  let items;
  try {
    items = (await api(`/kb/pending?${vaultParam(DEFAULT_VAULT)}`)).items || [];
  } catch {
    return null;
  }
  if (!items.length || gen !== state.gen) return null;
  return h('div', { class: 'kb-note kb-default-queue' }, `Kho mặc định có ${items.length} đề xuất chờ duyệt. `,
    kbButton('Mở hàng chờ của Kho mặc định', async () => {
      el('kb-source').value = DEFAULT_VAULT;
      el('kb-source').dispatchEvent(new Event('change'));
      await state.reloading;
      await showQueue();
    }));
}

async function showQueue() {
  const gen = state.gen;
  showDetail(muted('Đang tải…'));
  let reply;
  try {
    reply = await api('/kb/pending');
  } catch (err) {
    if (gen === state.gen) showDetail(errorBox('đọc được hàng chờ', err));
    return;
  }
  if (gen !== state.gen) return;
  const items = reply.items || [];
  const elsewhere = await defaultQueueNote(gen);
  if (gen !== state.gen) return;
  if (!items.length) {
    showDetail(muted(reply.note || 'Không có đề xuất nào chờ duyệt.'), elsewhere);
    return;
  }
  const box = h('div', { class: 'kb-node' }, h('h2', { text: `Chờ duyệt · ${items.length} đề xuất` }), elsewhere);
  for (const item of items) {
    const card = h('div', { class: 'kb-card', dataset: { id: item.id } },
      h('h3', {}, h('span', { text: item.name || item.id }), ' ', h('span', { class: 'kb-badge kb-amber', text: 'chờ duyệt' })),
      h('div', { class: 'kb-muted', text: `Sẽ chèn vào: ${item.target_id || ''}` }),
      item.parse_err ? h('div', { class: 'kb-error', text: item.parse_err }) : null,
      h('pre', { class: 'kb-body-text', text: String(item.body || '').slice(0, CARD_BODY_CHARS) }));
    const actions = h('div', { class: 'ktb' },
      kbButton('Duyệt', async () => {
        try {
          const result = await kbReviewProposal(item);
          if (!result) return;
          await refreshPendingCount();
          await loadTree();
          await showQueue();
        } catch (err) {
          card.append(errorBox('duyệt được đề xuất này', err));
        }
      }, 'primary'),
      kbButton('Sửa', () => openPage(item.id)),
      kbButton('Bỏ', async () => {
        try {
          await send('DELETE', `/kb/node/${enc(item.id)}`);
        } catch (err) {
          card.append(errorBox('xoá được', err));
          return;
        }
        await refreshPendingCount();
        await showQueue();
      }, 'danger'));
    card.append(actions);
    box.append(card);
  }
  if (reply.truncated && reply.note) box.append(h('div', { class: 'kb-note', text: reply.note }));
  showDetail(box);
}

// ---- start and changes ----------------------------------------------------------------

function sourceChanged() {
  const url = new URL(location.href);
  url.searchParams.set('project', state.project);
  history.replaceState(null, '', url);
  document.dispatchEvent(new CustomEvent('kb-source-change'));
}

async function reloadAll() {
  state.gen += 1;
  const gen = state.gen;
  try {
    const [, ok] = await Promise.all([loadCompany(), loadSpaces()]);
    if (!ok || gen !== state.gen) return;
  } catch (err) {
    if (gen !== state.gen) return;
    el('kb-tree').replaceChildren(errorBox('đọc được cấu hình kho', err));
    showDetail(muted('Chưa mở được kho tri thức.'));
    return;
  }
  await Promise.all([loadTree(), refreshPendingCount()]);
}

async function start() {
  const params = new URLSearchParams(location.search);
  const select = el('kb-source');
  try {
    const projects = await api('/projects');
    state.projects = Array.isArray(projects) ? projects : (projects && projects.projects) || [];
  } catch (err) {
    el('kb-tree').replaceChildren(errorBox('đọc được cấu hình kho', err));
    showDetail(muted('Chưa mở được kho tri thức.'));
    return;
  }
  select.replaceChildren(h('option', { value: COMPANY, text: 'Bộ nhớ chung' }),
    h('option', { value: DEFAULT_VAULT, text: 'Kho mặc định' }),
    ...state.projects.map((p) => h('option', { value: projectValue(p), text: sourceLabel(p) })));
  const wanted = params.get('project') || '';
  const match = state.projects.find((p) => p.id === wanted || p.name === wanted);
  if (wanted === COMPANY || wanted === DEFAULT_VAULT) state.project = wanted;
  else if (match) state.project = projectValue(match);
  else state.project = state.projects.length ? projectValue(state.projects[0]) : COMPANY;
  select.value = state.project;
  showDetail(muted(PICK_TEXT));
  await reloadAll();
  const proposal = params.get('proposal');
  if (proposal) await openPage(proposal);
}

function wire() {
  el('kb-source').addEventListener('change', () => {
    state.project = el('kb-source').value;
    state.space = '';
    state.selected = null;
    sourceChanged();
    showDetail(muted(PICK_TEXT));
    state.reloading = reloadAll();
  });
  el('kb-space').addEventListener('change', () => {
    state.space = el('kb-space').value;
    state.gen += 1;
    state.selected = null;
    showDetail(muted(PICK_TEXT));
    loadTree();
  });
  el('kb-reload').addEventListener('click', () => reloadAll());
  el('kb-views').addEventListener('click', () => showViews(0));
  el('kb-pending').addEventListener('click', () => showQueue());
  el('kb-search').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') runSearch();
  });
  el('kb-company-pick').addEventListener('click', pickCompanyFolder);
  el('kb-company-default').addEventListener('click', () => saveCompany(el('kb-company-default'), {}));
}

document.addEventListener('DOMContentLoaded', () => {
  wire();
  start();
});
