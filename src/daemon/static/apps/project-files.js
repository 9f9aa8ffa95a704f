// The project workspace page: an explorer tree read folder by folder, editor
// tabs that keep each file's line endings, image previews and downloads, a
// trash dialog with restore, new file and folder, rename (also by dragging a
// file onto a folder) and trash of the open file, the read-only Git Changes
// view, a file-name search and a file named in the address opened. File
// names, contents and Git output are outside input: they go into the page as
// text only.
import { mountAppShell } from '/assets/app-shell.js';

const T = window.TellVaneProjectTools;
const { el, request, setStatus } = T;
const $ = (id) => document.getElementById(id);

const MAX_FOLDERS = 100; // folders read and kept at once
const MAX_ROWS = 5000; // rows drawn in the tree
const MAX_TABS = 20;
const IMAGE_EXT = new Set(['.png', '.jpg', '.jpeg', '.gif', '.webp']);
const NEW_PATH_HINT = 'Đường dẫn tương đối; thư mục cha phải có sẵn.';
const DIRTY_REFUSAL = 'Lưu hoặc hoàn tác thay đổi của tab trước khi đổi tên hoặc xóa file.';

const state = {
  project: null, // {id, name}
  folders: new Map(), // path -> {entries, truncated}; insertion order is read order
  expanded: new Set(['.']),
  selectedFolder: '.',
  git: null, // the last status reply, or null
  gitError: '',
  letters: new Map(), // path -> letter
  tabs: [],
  active: null, // a tab's key
  view: 'explorer',
  listError: false,
};

const status = (text, kind) => setStatus($('status'), text, kind);

function q(params) {
  const u = new URLSearchParams({ project: state.project.id, ...params });
  return u.toString();
}

function parentOf(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '.' : path.slice(0, i);
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

function extOf(path) {
  const name = baseName(path);
  const i = name.lastIndexOf('.');
  return i <= 0 ? '' : name.slice(i).toLowerCase();
}

function ignoredKey() {
  return `tellvane:files-show-ignored:${state.project.id}`;
}

function showIgnored() {
  return $('show-ignored').checked;
}

// ---- explorer --------------------------------------------------------------

async function readFolder(path) {
  const data = await request('GET', `/project-files?${q({ path })}`);
  state.folders.delete(path);
  state.folders.set(path, { entries: Array.isArray(data.entries) ? data.entries : [], truncated: !!data.truncated });
  // The oldest folder read goes first once too many are kept; its subtree
  // closes with it.
  while (state.folders.size > MAX_FOLDERS) {
    const oldest = [...state.folders.keys()].find((p) => p !== '.' && p !== path);
    if (oldest === undefined) break;
    state.folders.delete(oldest);
    state.expanded.delete(oldest);
  }
}

function renderTree() {
  const rows = [];
  let cut = false;
  const walk = (path, depth) => {
    const folder = state.folders.get(path);
    if (!folder) return;
    for (const e of folder.entries) {
      if (e.ignored && !showIgnored()) continue;
      if (rows.length >= MAX_ROWS) {
        cut = true;
        return;
      }
      rows.push(treeRow(e, depth));
      if (e.directory && state.expanded.has(e.path)) walk(e.path, depth + 1);
      if (cut) return;
    }
    if (folder.truncated) rows.push(el('div', { class: 'pf-note', text: 'Thư mục có hơn 2.000 mục; chỉ hiện phần đầu.' }));
  };
  walk('.', 0);
  if (cut) rows.push(el('div', { class: 'pf-note', text: `Chỉ vẽ ${T.formatNumber(MAX_ROWS)} dòng đầu; thu gọn bớt thư mục.` }));
  const root = state.folders.get('.');
  if (root && !root.entries.length) rows.push(el('div', { class: 'pf-note', text: 'Thư mục trống.' }));
  $('tree').replaceChildren(...rows);
}

function treeRow(e, depth) {
  const letter = state.letters.get(e.path) || '';
  const row = el('button', {
    type: 'button',
    class: 'pf-row',
    role: 'treeitem',
    title: e.path,
    dataset: { path: e.path, dir: e.directory ? '1' : '0', ignored: e.ignored ? '1' : '0' },
  },
  el('span', { class: 'pf-icon', text: e.directory ? (state.expanded.has(e.path) ? '▾' : '▸') : '·' }),
  el('span', { class: 'pf-name', text: e.name }),
  letter ? el('span', { class: 'pf-letter', dataset: { letter }, text: letter }) : null);
  row.style.paddingLeft = `${0.3 + depth * 0.9}rem`;
  if (e.directory) {
    row.setAttribute('aria-expanded', state.expanded.has(e.path) ? 'true' : 'false');
    row.addEventListener('click', () => toggleFolder(e.path));
    row.addEventListener('dragover', (ev) => {
      if (!ev.dataTransfer.types.includes('application/x-tellvane-path')) return;
      ev.preventDefault();
      row.dataset.drop = '1';
    });
    row.addEventListener('dragleave', () => delete row.dataset.drop);
    row.addEventListener('drop', (ev) => {
      ev.preventDefault();
      delete row.dataset.drop;
      const from = ev.dataTransfer.getData('application/x-tellvane-path');
      if (from) dropOnFolder(from, e.path);
    });
  } else {
    if (activeTab() && activeTab().path === e.path) row.setAttribute('aria-current', 'true');
    row.draggable = true;
    row.addEventListener('dragstart', (ev) => ev.dataTransfer.setData('application/x-tellvane-path', e.path));
    row.addEventListener('click', () => {
      state.selectedFolder = parentOf(e.path);
      openFile(e.path);
    });
  }
  return row;
}

async function toggleFolder(path) {
  state.selectedFolder = path;
  if (state.expanded.has(path)) {
    state.expanded.delete(path);
    renderTree();
    return;
  }
  try {
    if (!state.folders.has(path)) await readFolder(path);
    state.expanded.add(path);
  } catch (err) {
    status(err.message, 'error');
  }
  renderTree();
}

function entryOf(path) {
  const folder = state.folders.get(parentOf(path));
  return folder ? folder.entries.find((e) => e.path === path) : undefined;
}

// Reads again every folder kept open, then the Git status.
async function refreshExplorer() {
  if (!state.project) return;
  // Every open folder, parents first; one opened by an action (a new file's
  // folder, a restored file's) may not have been read yet.
  const open = ['.', ...[...state.expanded].filter((p) => p !== '.').sort((a, b) => a.split('/').length - b.split('/').length)];
  for (const p of [...state.folders.keys()]) if (!open.includes(p)) state.folders.delete(p);
  try {
    for (const p of open) {
      try {
        await readFolder(p);
      } catch (err) {
        if (p === '.') throw err;
        state.folders.delete(p);
        state.expanded.delete(p);
      }
    }
    // Only a listing failure of an earlier refresh is cleared: the status
    // line keeps what the last action said.
    if (state.listError) status('');
    state.listError = false;
  } catch (err) {
    status(err.message, 'error');
    state.listError = true;
  }
  renderTree();
  await loadGit();
}

// ---- Git Changes -----------------------------------------------------------

function gitLetter(e) {
  if (e.untracked) return 'U';
  if (e.unstaged && e.unstaged !== ' ') return e.unstaged;
  return e.staged;
}

async function loadGit() {
  try {
    state.git = await request('GET', `/project-git?${q({})}`);
    state.gitError = '';
  } catch (err) {
    state.git = null;
    state.gitError = err.message;
  }
  state.letters = new Map();
  const entries = state.git ? state.git.entries || [] : [];
  for (const e of entries) state.letters.set(e.path, gitLetter(e));
  $('git-badge').textContent = entries.length ? String(entries.length) : '';
  renderGit();
  renderTree();
}

function renderGit() {
  const pane = $('git');
  if (!state.git) {
    pane.replaceChildren(el('div', { class: 'pf-note', text: state.gitError || 'Chưa đọc Git.' }));
    return;
  }
  const g = state.git;
  const entries = g.entries || [];
  const staged = entries.filter((e) => !e.untracked && e.staged !== ' ');
  const changes = entries.filter((e) => e.untracked || e.unstaged !== ' ');
  const group = (title, list, side) => {
    const nodes = [el('h3', { text: `${title} (${list.length})` })];
    for (const e of list) {
      const letter = side === 'staged' ? e.staged : gitLetter(e);
      nodes.push(el('button', {
        type: 'button',
        class: 'pf-row pf-git-entry',
        title: e.path,
        dataset: { path: e.path, group: side },
        onclick: () => openDiff(e.path),
      }, el('span', { class: 'pf-name', text: e.path }), el('span', { class: 'pf-letter', dataset: { letter }, text: letter })));
    }
    return nodes;
  };
  pane.replaceChildren(
    el('div', { class: 'pf-note pf-branch', text: `Nhánh: ${g.branch}` }),
    ...(staged.length ? group('Staged Changes', staged, 'staged') : []),
    ...group('Changes', changes, 'changes'),
    el('div', { class: 'pf-note', text: g.truncated ? 'Danh sách đã rút gọn (2.000 paths / 2 MiB).' : 'Git chỉ đọc · không stage, commit hay checkout.' }),
    el('div', { class: 'pf-note', text: g.note || '' }),
  );
}

function setView(view) {
  state.view = view;
  $('tree').hidden = view !== 'explorer';
  $('git').hidden = view !== 'git';
  $('view-explorer').setAttribute('aria-pressed', view === 'explorer' ? 'true' : 'false');
  $('view-git').setAttribute('aria-pressed', view === 'git' ? 'true' : 'false');
}

// ---- tabs ------------------------------------------------------------------

function activeTab() {
  return state.tabs.find((t) => t.key === state.active) || null;
}

function canOpenTab(key) {
  if (state.tabs.some((t) => t.key === key)) return true;
  if (state.tabs.length < MAX_TABS) return true;
  status(`Đã mở ${MAX_TABS} tab; đóng bớt tab trước khi mở thêm.`, 'error');
  return false;
}

function addTab(tab) {
  const i = state.tabs.findIndex((t) => t.key === tab.key);
  if (i >= 0) state.tabs[i] = tab;
  else state.tabs.push(tab);
  state.active = tab.key;
  renderTabs();
}

function renderTabs() {
  const nodes = state.tabs.map((t) => {
    const dirty = t.kind === 'text' && isDirty(t);
    const close = el('span', { class: 'pf-close', title: 'Đóng', text: '×' });
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      closeTab(t.key);
    });
    return el('button', {
      type: 'button',
      class: 'pf-tab',
      role: 'tab',
      title: t.path,
      dataset: { key: t.key, kind: t.kind },
      'aria-selected': t.key === state.active ? 'true' : 'false',
      onclick: () => {
        state.active = t.key;
        renderTabs();
      },
    }, el('span', { text: t.kind === 'diff' ? `Δ ${baseName(t.path)}` : baseName(t.path) }),
    dirty ? el('span', { class: 'pf-dirty', text: '●' }) : null, close);
  });
  $('tabs').replaceChildren(...nodes);
  renderBody();
}

function renderBody() {
  const t = activeTab();
  const bar = $('toolbar');
  if (!t) {
    bar.hidden = true;
    $('body').replaceChildren(el('div', { class: 'pf-empty', text: 'Chọn một file trong cây thư mục.' }));
    renderTree();
    return;
  }
  bar.hidden = false;
  $('tab-path').textContent = t.path;
  $('tab-path').title = t.path;
  const fileTab = t.kind !== 'diff';
  $('tab-save').hidden = t.kind !== 'text';
  $('tab-rename').hidden = !fileTab;
  $('tab-trash').hidden = !fileTab;
  $('tab-download').hidden = !fileTab;
  $('tab-download').href = `/project-file?${q({ path: t.path, download: '1' })}`;
  $('tab-info').textContent = t.kind === 'text'
    ? `${T.formatBytes(t.size)} · ${t.eol === '\r\n' ? 'CRLF' : 'LF'}`
    : t.kind === 'diff' ? 'Git diff' : '';
  $('body').replaceChildren(t.node);
  renderTree();
}

function isDirty(t) {
  return t.kind === 'text' && t.node.value !== t.shown;
}

async function closeTab(key) {
  const t = state.tabs.find((x) => x.key === key);
  if (!t) return;
  if (isDirty(t)) {
    const { ok } = await T.confirmDialog({ title: 'Đóng tab', text: `Bỏ thay đổi chưa lưu của ${t.path}?`, confirmLabel: 'Bỏ thay đổi', danger: true });
    if (!ok) return;
  }
  const i = state.tabs.indexOf(t);
  state.tabs.splice(i, 1);
  if (state.active === key) state.active = state.tabs.length ? state.tabs[Math.max(0, i - 1)].key : null;
  renderTabs();
}

// The text as the editor shows it (line feeds only) and the file's own line ending.
function splitEndings(content) {
  const eol = content.includes('\r\n') ? '\r\n' : '\n';
  return { eol, shown: content.replace(/\r\n/g, '\n') };
}

async function readText(path) {
  return request('GET', `/project-file?${q({ path })}`);
}

function textTab(path, data) {
  const { eol, shown } = splitEndings(data.content);
  const area = el('textarea', { spellcheck: 'false', 'aria-label': path, wrap: 'off' });
  area.value = shown;
  const tab = { key: `file:${path}`, kind: 'text', path, node: area, shown, eol, revision: data.revision, size: data.size };
  area.addEventListener('input', () => renderTabsKeepFocus());
  area.addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && ev.key === 's') {
      ev.preventDefault();
      saveTab(tab);
    }
  });
  return tab;
}

// Redraws the tab strip only (the editor keeps its focus and caret).
function renderTabsKeepFocus() {
  for (const b of $('tabs').querySelectorAll('.pf-tab')) {
    const t = state.tabs.find((x) => x.key === b.dataset.key);
    if (!t) continue;
    const mark = b.querySelector('.pf-dirty');
    if (isDirty(t) && !mark) b.insertBefore(el('span', { class: 'pf-dirty', text: '●' }), b.lastChild);
    if (!isDirty(t) && mark) mark.remove();
  }
}

async function openFile(path) {
  const key = `file:${path}`;
  if (state.tabs.some((t) => t.key === key)) {
    state.active = key;
    renderTabs();
    return;
  }
  if (!canOpenTab(key)) return;
  if (IMAGE_EXT.has(extOf(path))) {
    const img = el('img', { alt: path, src: `/project-file?${q({ path, image: '1' })}` });
    addTab({ key, kind: 'image', path, node: el('div', { class: 'pf-body' }, img) });
    return;
  }
  status(`Đang mở ${path}…`, 'busy');
  try {
    const data = await readText(path);
    addTab(textTab(path, data));
    status('');
  } catch (err) {
    const info = el('div', { class: 'pf-empty' }, el('div', { text: err.message }));
    addTab({ key, kind: 'info', path, node: info });
    status(err.message, 'error');
  }
}

async function saveTab(tab) {
  if (tab.kind !== 'text') return;
  const value = tab.node.value;
  const content = tab.eol === '\r\n' ? value.replace(/\n/g, '\r\n') : value;
  status(`Đang lưu ${tab.path}…`, 'busy');
  try {
    await request('POST', `/project-files/action?${q({})}`, { action: 'save', path: tab.path, content, revision: tab.revision });
  } catch (err) {
    status(err.message, 'error');
    return;
  }
  // The answer carries no revision: the file is read again.
  try {
    const data = await readText(tab.path);
    const { eol, shown } = splitEndings(data.content);
    if (shown.includes('\n')) tab.eol = eol;
    tab.shown = shown;
    tab.revision = data.revision;
    tab.size = data.size;
    if (tab.node.value === value) tab.node.value = shown;
    status(`Đã lưu ${tab.path}.`, 'ok');
  } catch (err) {
    status(`Đã lưu nhưng chưa đọc lại được: ${err.message}`, 'error');
  }
  renderTabs();
  refreshExplorer();
}

// The revision of a file: its tab's last read, else the listing's.
function revisionOf(path) {
  const t = state.tabs.find((x) => x.key === `file:${path}` && x.kind === 'text');
  if (t) return t.revision;
  const e = entryOf(path);
  return e ? e.revision : '';
}

function dirtyTabOf(path) {
  const t = state.tabs.find((x) => x.key === `file:${path}`);
  return t && isDirty(t);
}

async function fileAction(body, done) {
  try {
    await request('POST', `/project-files/action?${q({})}`, body);
  } catch (err) {
    status(err.message, 'error');
    return false;
  }
  status(done, 'ok');
  return true;
}

async function renamePath(from, to) {
  if (dirtyTabOf(from)) {
    status(DIRTY_REFUSAL, 'error');
    return;
  }
  if (!(await fileAction({ action: 'rename', path: from, destination: to, revision: revisionOf(from) }, `Đã đổi tên thành ${to}.`))) return;
  const t = state.tabs.find((x) => x.key === `file:${from}`);
  if (t) {
    const i = state.tabs.indexOf(t);
    state.tabs.splice(i, 1);
    if (state.active === t.key) state.active = null;
    await openFile(to);
  }
  await refreshExplorer();
}

async function dropOnFolder(from, folder) {
  const to = folder === '.' ? baseName(from) : `${folder}/${baseName(from)}`;
  if (to === from) return;
  await renamePath(from, to);
}

async function renameActive() {
  const t = activeTab();
  if (!t || t.kind === 'diff') return;
  if (dirtyTabOf(t.path)) {
    status(DIRTY_REFUSAL, 'error');
    return;
  }
  const { ok, path } = await T.confirmDialog({ title: 'Đổi tên file', path: t.path, pathHint: NEW_PATH_HINT, confirmLabel: 'Đổi tên' });
  if (!ok || path === t.path) return;
  await renamePath(t.path, path);
}

async function trashActive() {
  const t = activeTab();
  if (!t || t.kind === 'diff') return;
  if (dirtyTabOf(t.path)) {
    status(DIRTY_REFUSAL, 'error');
    return;
  }
  const { ok } = await T.confirmDialog({
    title: 'Xóa vào Thùng rác',
    text: `Chuyển ${t.path} vào Thùng rác của dự án? Có thể khôi phục trong Thùng rác.`,
    confirmLabel: 'Xóa vào Thùng rác',
    danger: true,
  });
  if (!ok) return;
  if (!(await fileAction({ action: 'delete', path: t.path, revision: revisionOf(t.path) }, `Đã chuyển ${t.path} vào Thùng rác.`))) return;
  state.tabs = state.tabs.filter((x) => x.key !== t.key);
  state.active = state.tabs.length ? state.tabs[state.tabs.length - 1].key : null;
  renderTabs();
  await refreshExplorer();
}

async function createEntry(folder) {
  const start = state.selectedFolder === '.' ? '' : `${state.selectedFolder}/`;
  const { ok, path } = await T.confirmDialog({
    title: folder ? 'Thư mục mới' : 'File mới',
    path: start,
    pathHint: NEW_PATH_HINT,
    confirmLabel: 'Tạo',
  });
  if (!ok) return;
  const body = folder ? { action: 'mkdir', path } : { action: 'create', path, content: '' };
  if (!(await fileAction(body, `Đã tạo ${path}.`))) return;
  const parent = parentOf(path.replace(/\\/g, '/'));
  if (parent !== '.') state.expanded.add(parent);
  await refreshExplorer();
  if (!folder) await openFile(path.replace(/\\/g, '/'));
}

// ---- the trash dialog ------------------------------------------------------

async function openTrash() {
  const dlg = el('dialog', { class: 'tv-modal pf-trash' });
  const list = el('div', { class: 'pf-trash-list' });
  const note = el('div', { class: 'pt-status', role: 'status' });
  const close = el('button', { type: 'button', text: 'Đóng', onclick: () => dlg.close() });
  dlg.append(
    el('h2', { text: 'Thùng rác' }),
    el('div', { class: 'pf-warn', text: 'File trong Trash vẫn chiếm dung lượng.' }),
    list, note, el('div', { class: 'actions' }, close),
  );
  const load = async () => {
    list.replaceChildren(el('div', { class: 'muted', text: 'Đang tải…' }));
    let data;
    try {
      data = await request('GET', `/project-files?${q({ trash: '1' })}`);
    } catch (err) {
      list.replaceChildren();
      setStatus(note, err.message, 'error');
      return;
    }
    const entries = data.entries || [];
    const rows = entries.map((e) => el('div', { class: 'pf-trash-row', dataset: { id: e.id } },
      el('span', { class: 'pf-name', text: e.path }),
      el('span', { class: 'muted', text: T.formatTime(e.at) }),
      el('button', { type: 'button', text: 'Khôi phục', onclick: () => restore(e) })));
    if (!rows.length) rows.push(el('div', { class: 'muted', text: 'Thùng rác trống.' }));
    if (data.truncated) rows.push(el('div', { class: 'muted', text: 'Chỉ hiện 500 mục đầu.' }));
    list.replaceChildren(...rows);
  };
  const restore = async (e) => {
    try {
      await request('POST', `/project-files/action?${q({})}`, { action: 'restore', id: e.id });
      setStatus(note, `Đã khôi phục ${e.path}.`, 'ok');
    } catch (err) {
      setStatus(note, err.message, 'error');
      return;
    }
    const parent = parentOf(e.path);
    if (parent !== '.' && state.folders.has(parent)) state.expanded.add(parent);
    await load();
    await refreshExplorer();
  };
  dlg.addEventListener('close', () => dlg.remove(), { once: true });
  document.body.append(dlg);
  dlg.showModal();
  await load();
}

// ---- diffs -----------------------------------------------------------------

function diffBlock(title, text, truncated) {
  const pre = el('pre', { class: 'pf-diff' });
  for (const line of text.split('\n')) {
    let cls = '';
    if (line.startsWith('@@')) cls = 'pf-diff-hunk';
    else if (line.startsWith('+') && !line.startsWith('+++')) cls = 'pf-diff-add';
    else if (line.startsWith('-') && !line.startsWith('---')) cls = 'pf-diff-del';
    pre.append(el('span', { class: cls || undefined, text: `${line}\n` }));
  }
  return el('section', { class: 'pf-diff-part' }, el('h3', { text: truncated ? `${title} (đã rút gọn)` : title }), pre);
}

async function openDiff(path) {
  const key = `diff:${path}`;
  if (!canOpenTab(key)) return;
  let d;
  try {
    d = await request('GET', `/project-git?${q({ path })}`);
  } catch (err) {
    status(err.message, 'error');
    return;
  }
  const parts = [el('div', { class: 'pf-note', text: d.note || '' })];
  if (d.staged) parts.push(diffBlock('Staged', d.staged, d.staged_truncated));
  if (d.unstaged) parts.push(diffBlock('Unstaged', d.unstaged, d.unstaged_truncated));
  if (typeof d.untracked === 'string') parts.push(el('section', { class: 'pf-diff-part' }, el('h3', { text: 'File mới' }), el('pre', { text: d.untracked })));
  if (parts.length === 1) parts.push(el('div', { class: 'pf-note', text: 'Không có khác biệt.' }));
  const node = el('div', { class: 'pf-diff-view' }, ...parts);
  node.style.overflow = 'auto';
  node.style.flex = '1';
  addTab({ key, kind: 'diff', path: d.path || path, node });
}

// ---- file-name search and opening a path --------------------------------------

let searching = null; // the AbortController of the search under way

async function searchFiles(ev) {
  ev.preventDefault();
  const q = $('file-q').value.trim();
  const box = $('file-hits');
  if (!q) {
    box.hidden = true;
    return;
  }
  if ([...q].length < 2) {
    status('Nhập từ 2 ký tự.', 'error');
    return;
  }
  if (searching) searching.abort();
  const mine = new AbortController();
  searching = mine;
  status('Đang tìm tên file…', 'busy');
  let reply;
  try {
    reply = await request('GET', `/project-search?${new URLSearchParams({ project: state.project.id, q })}`, undefined, { signal: mine.signal });
  } catch (err) {
    if (mine.signal.aborted) return;
    searching = null;
    status(err.message, 'error');
    return;
  }
  searching = null;
  const files = (reply.hits || []).filter((h) => h.kind === 'file');
  status(`${T.formatNumber(files.length)} file khớp · ${T.formatNumber(reply.visited_entries)} mục đã xem`);
  const close = el('button', { type: 'button', class: 'pf-close-hits', text: 'Đóng kết quả', onclick: () => { box.hidden = true; } });
  box.replaceChildren(close, ...(files.length ? [] : [el('div', { class: 'pf-note', text: 'Không có file khớp trong phạm vi đã đọc.' })]),
    ...files.map((h) => el('button', { type: 'button', class: 'pf-row pf-hit', title: h.text, dataset: { path: h.text }, onclick: () => revealPath(h.text) },
      el('span', { class: 'pf-name', text: h.title }), el('span', { class: 'muted', text: parentOf(h.text) }))));
  box.hidden = false;
}

// Opens the folders on the way to `path`, then the file itself.
async function revealPath(path) {
  const parts = path.split('/').filter(Boolean);
  try {
    for (let i = 1; i < parts.length; i++) {
      const folder = parts.slice(0, i).join('/');
      if (!state.folders.has(folder)) await readFolder(folder);
      state.expanded.add(folder);
    }
  } catch (err) {
    status(err.message, 'error');
    return;
  }
  state.selectedFolder = parentOf(path);
  renderTree();
  const e = entryOf(path);
  if (e && e.directory) await toggleFolder(path);
  else await openFile(path);
}

// ---- project ---------------------------------------------------------------

async function chooseProject(id, projects) {
  if (state.tabs.some(isDirty)) {
    const { ok } = await T.confirmDialog({ title: 'Đổi dự án', text: 'Các tab có thay đổi chưa lưu sẽ đóng. Tiếp tục?', confirmLabel: 'Đổi dự án', danger: true });
    if (!ok) {
      $('project').value = state.project.id;
      return;
    }
  }
  state.project = projects.find((p) => p.id === id);
  T.writeProject(id);
  state.folders = new Map();
  state.expanded = new Set(['.']);
  state.selectedFolder = '.';
  state.tabs = [];
  state.active = null;
  $('show-ignored').checked = localStorage.getItem(ignoredKey()) === '1';
  renderTabs();
  await refreshExplorer();
}

async function start() {
  mountAppShell(T.RAIL);
  T.markRail();
  $('refresh').addEventListener('click', refreshExplorer);
  $('new-file').addEventListener('click', () => createEntry(false));
  $('new-folder').addEventListener('click', () => createEntry(true));
  $('open-trash').addEventListener('click', openTrash);
  $('view-explorer').addEventListener('click', () => setView('explorer'));
  $('view-git').addEventListener('click', () => setView('git'));
  $('tab-save').addEventListener('click', () => saveTab(activeTab()));
  $('tab-rename').addEventListener('click', renameActive);
  $('tab-trash').addEventListener('click', trashActive);
  $('show-ignored').addEventListener('change', () => {
    if (state.project) localStorage.setItem(ignoredKey(), showIgnored() ? '1' : '0');
    renderTree();
  });
  window.addEventListener('beforeunload', (ev) => {
    if (state.tabs.some(isDirty)) ev.preventDefault();
  });
  let picked;
  try {
    picked = await T.loadProjectPicker($('project'), $('status'));
  } catch (err) {
    status(err.message, 'error');
    return;
  }
  if (!picked.project) {
    for (const id of ['refresh', 'new-file', 'new-folder', 'open-trash']) $(id).disabled = true;
    return;
  }
  $('project').addEventListener('change', () => chooseProject($('project').value, picked.projects));
  $('file-search').addEventListener('submit', searchFiles);
  await chooseProject(picked.project.id, picked.projects);
  // A link into the workspace (a search hit) names the file to open.
  const wanted = new URLSearchParams(location.search).get('path');
  if (wanted) await revealPath(wanted.replace(/\\/g, '/'));
  document.body.dataset.ready = '1';
}

start();
