// What the memory page's views share: the chosen project, the project's
// memory configuration as the daemon last answered it (one copy for the
// settings and the tree, so a save of one never sends the other's unsaved
// edits), the status line, the stale-revision notice and small builders.
import { apiJSON, el } from '/assets/portal-api.js';

export { apiJSON, el };

// Query text of `params`, empty values left out (a blank project stays: it
// names the shared tree).
export function qs(params) {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && (v !== '' || k === 'project')) u.set(k, String(v));
  const s = u.toString();
  return s ? `?${s}` : '';
}

export function formatTime(text) {
  if (!text || text.startsWith('0001-')) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString('vi-VN');
}

export function statusLine(cls = '') {
  return el('p', { class: `mem-status ${cls}`.trim(), role: 'status', 'aria-live': 'polite' });
}

// kind: '' (plain), 'busy', 'error' or 'ok'.
export function setStatus(node, text, kind = '') {
  node.textContent = text || '';
  if (kind) node.dataset.kind = kind;
  else delete node.dataset.kind;
}

// Runs `fn` with `button` disabled and `busy` in the status line; a refusal
// shows the route's own text and resolves undefined. Nothing typed is
// touched either way.
export async function attempt(status, busy, fn, button) {
  if (button) button.disabled = true;
  setStatus(status, busy, 'busy');
  try {
    const out = await fn();
    setStatus(status, '');
    return out;
  } catch (err) {
    setStatus(status, err.message, 'error');
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

export function button(label, onclick, cls = '') {
  return el('button', { type: 'button', class: cls, onclick }, label);
}

export function field(label, input, cls = '') {
  return el('label', { class: `mem-field ${cls}`.trim() }, el('span', {}, label), input);
}

export function input(type, value, props = {}) {
  const n = el(type === 'textarea' ? 'textarea' : 'input', type === 'textarea' ? props : { type, ...props });
  if (type === 'checkbox') n.checked = !!value;
  else n.value = value ?? '';
  return n;
}

export function select(options, value, props = {}) {
  const n = el('select', props, ...options.map(([v, label]) => el('option', { value: v }, label)));
  n.value = value ?? '';
  return n;
}

export const STALE_TEXT = 'Người khác vừa lưu cấu hình bộ nhớ từ lúc trang này mở. Phần bạn đang sửa vẫn còn đây; tải lại để thấy bản mới (phần đang sửa sẽ được thay).';

// A 409 on a save with `rev`: the route's text, what the page says about
// it, and a reload the operator chooses; the draft stays until then.
export function staleNotice(status, err, reload) {
  status.replaceChildren(
    el('span', {}, `${err.message} ${STALE_TEXT}`),
    ' ',
    button('Tải lại', () => {
      status.replaceChildren();
      reload();
    }, 'mem-reload'),
  );
  status.dataset.kind = 'error';
}

// One save of the configuration from a view: `patch` (a function, so a
// refusal it throws is shown like the route's) goes out with the revision
// last read; `after` redraws from what the daemon now holds. A stale
// revision keeps the draft and offers a reload.
export async function saveConfigFrom(status, save, { busy, done, patch, after, reload }) {
  save.disabled = true;
  setStatus(status, busy, 'busy');
  try {
    await saveConfig(patch());
    after(currentConfig());
    setStatus(status, done, 'ok');
  } catch (err) {
    if (err.status === 409) staleNotice(status, err, reload);
    else setStatus(status, err.message, 'error');
  } finally {
    save.disabled = false;
  }
}

// The chosen project (a name; '' is the shared tree) and the views that
// follow it.
const projectListeners = new Set();
let currentProject = null;
export function project() {
  return currentProject ?? '';
}
export function onProject(fn) {
  projectListeners.add(fn);
}
export function setProject(name) {
  currentProject = name;
  for (const fn of projectListeners) fn(name);
}

// The project's configuration as last read or saved ({...MemConfig}).
const configListeners = new Set();
let config = null;
export function currentConfig() {
  return config;
}
export function onConfig(fn) {
  configListeners.add(fn);
}
function publish(cfg) {
  config = cfg;
  for (const fn of configListeners) fn(cfg);
}
export async function loadConfig() {
  const name = project();
  const cfg = await apiJSON('GET', `/memory-config${qs({ project: name })}`);
  if (name === project()) publish(cfg);
  return cfg;
}

const SETTINGS = ['threshold', 'on_context_full', 'on_close', 'distill', 'writer', 'writer_agent', 'llm_base_url', 'llm_model'];

// Saves `patch` over the configuration as last read: the settings and the
// tree not in `patch` go as the daemon holds them, with the tree's `rev`.
export async function saveConfig(patch) {
  const base = config || {};
  const body = {};
  for (const k of SETTINGS) if (base[k] !== undefined) body[k] = base[k];
  body.topics = (base.topics || []).filter((t) => t.id !== 'quicknote');
  body.rev = base.rev || '';
  Object.assign(body, patch);
  const saved = await apiJSON('PUT', `/memory-config${qs({ project: project() })}`, body);
  // The reply carries the tree as saved (without the built-in branch) and
  // no reach; a fresh read gives both.
  await loadConfig();
  return saved;
}

export const MODE_LABELS = [['distill', 'chắt lọc'], ['raw', 'nguyên văn'], ['inherit', 'theo nhánh cha']];

// A register with the portal's count of unsaved edits, where there is one.
export function registerDraft(name, dirty) {
  window.TellVaneDrafts?.register?.(name, dirty);
}

// A view that loads when first shown and again when the project changes
// while it is in view (a hidden one reloads when shown next).
export function lazyView(section, load) {
  let stale = true;
  const run = () => {
    stale = false;
    load();
  };
  onProject(() => {
    if (section.hidden) stale = true;
    else run();
  });
  return { show: () => stale && run(), reload: run };
}
