// What the project pages share, published as window.TellVaneProjectTools:
// the request function, the status line, Vietnamese number and byte
// formats, a confirmation dialog with an optional path field, the project
// picker and the step that writes the chosen project into the address and
// the side rail's links. Every text from the daemon goes in as text.
(() => {
  'use strict';

  // A call with the portal cookie and header; a failed reply raises its
  // error text or "HTTP <status>".
  async function request(method, path, body, options = {}) {
    const init = {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'X-Tellvane-Portal': '1' },
    };
    if (options.signal) init.signal = options.signal;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (!res.ok) {
      const err = new Error(data && typeof data.error === 'string' && data.error ? data.error : `HTTP ${res.status}`);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') node.textContent = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  // The page's status line: kind "" (plain), "busy", "error" or "ok".
  function setStatus(node, text, kind = '') {
    if (!node) return;
    node.textContent = text || '';
    if (kind) node.dataset.kind = kind;
    else delete node.dataset.kind;
  }

  const numberFormat = new Intl.NumberFormat('vi-VN');
  function formatNumber(n) {
    return typeof n === 'number' && Number.isFinite(n) ? numberFormat.format(n) : '—';
  }

  function formatBytes(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
    if (n < 1024) return `${formatNumber(n)} B`;
    const fmt = new Intl.NumberFormat('vi-VN', { maximumFractionDigits: 1 });
    if (n < 1024 * 1024) return `${fmt.format(n / 1024)} KiB`;
    return `${fmt.format(n / (1024 * 1024))} MiB`;
  }

  function formatTime(text) {
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return text || '';
    return d.toLocaleString('vi-VN');
  }

  // Resolves {ok, path}: ok when the confirming button was chosen; path is
  // the field's value when `path` (its starting value) was given.
  function confirmDialog({ title, text = '', confirmLabel = 'Đồng ý', cancelLabel = 'Hủy', path, pathHint, danger = false }) {
    return new Promise((resolve) => {
      const dlg = el('dialog', { class: 'tv-modal pt-dialog' });
      const form = el('form', { method: 'dialog' });
      form.append(el('h2', { text: title }));
      if (text) form.append(el('p', { text }));
      let input = null;
      if (path !== undefined) {
        input = el('input', { type: 'text', class: 'pt-path', spellcheck: 'false', autocomplete: 'off' });
        input.value = path;
        form.append(el('label', { class: 'pt-field' }, input));
        if (pathHint) form.append(el('div', { class: 'muted pt-hint', text: pathHint }));
      }
      const ok = el('button', { type: 'submit', value: 'ok', class: danger ? 'danger' : 'primary', text: confirmLabel });
      const cancel = el('button', { type: 'button', text: cancelLabel, onclick: () => dlg.close('cancel') });
      form.append(el('div', { class: 'actions' }, cancel, ok));
      dlg.append(form);
      dlg.addEventListener('close', () => {
        const chosen = dlg.returnValue === 'ok';
        const value = input ? input.value.trim() : undefined;
        dlg.remove();
        resolve({ ok: chosen && (!input || value !== ''), path: value });
      }, { once: true });
      document.body.append(dlg);
      dlg.showModal();
      if (input) {
        input.focus();
        input.select();
      }
    });
  }

  const NO_PROJECT = 'Chưa có dự án. Tạo dự án trong workspace trước.';

  // Fills `select` from GET /projects (ids as values); the address's
  // `project` chooses by id, then by name. Resolves the chosen project or
  // null (with the no-project text in `select`'s place).
  async function loadProjectPicker(select, statusNode) {
    const projects = await request('GET', '/projects');
    const list = Array.isArray(projects) ? projects : [];
    select.replaceChildren(...list.map((p) => el('option', { value: p.id, text: p.name })));
    if (!list.length) {
      select.hidden = true;
      setStatus(statusNode, NO_PROJECT);
      return { projects: list, project: null };
    }
    select.hidden = false;
    const wanted = new URLSearchParams(location.search).get('project') || '';
    const chosen = list.find((p) => p.id === wanted) || list.find((p) => p.name === wanted) || list[0];
    select.value = chosen.id;
    writeProject(chosen.id);
    return { projects: list, project: chosen };
  }

  // The chosen project in the page's address and in the rail's links.
  function writeProject(id) {
    const url = new URL(location.href);
    url.searchParams.set('project', id);
    history.replaceState(history.state, '', url);
    const docs = [document];
    try {
      if (window.parent !== window && window.parent.document) docs.push(window.parent.document);
    } catch {
      // another origin's frame: its rail is not ours
    }
    for (const doc of docs) {
      for (const a of doc.querySelectorAll('.tv-rail a[data-project-link]')) {
        const link = new URL(a.getAttribute('href'), location.href);
        link.searchParams.set('project', id);
        a.setAttribute('href', link.pathname + link.search);
      }
    }
  }

  // The rail of the project pages, for app-shell's mountAppShell.
  const RAIL = [
    { href: '/app/files', label: 'Files', title: 'File dự án', project: true },
    { href: '/app/search', label: 'Tìm', title: 'Tìm trong dự án', project: true },
    { href: '/app/usage', label: 'Token', title: 'Token đã dùng', project: true },
    { href: '/app/insights', label: 'Số liệu', title: 'Số liệu dự án', project: true },
    { href: '/app/operations', label: 'Vận hành', title: 'Vận hành' },
    { href: '/app/factory', label: 'Xưởng', title: 'Xưởng nội dung' },
    { href: '/app/media', label: 'Media', title: 'Media Studio' },
  ];

  function markRail() {
    const byPath = new Map(RAIL.map((l) => [l.href, l]));
    for (const a of document.querySelectorAll('.tv-rail a')) {
      const l = byPath.get(new URL(a.href).pathname);
      if (l && l.project) a.dataset.projectLink = '1';
    }
  }

  // The start of a project page: the rail (`mountShell` is app-shell's
  // mountAppShell), the project picker, and `onProject(project)` for the
  // first choice and every later one. Resolves the picker's result (null when
  // the projects could not be read) once the first choice has been shown.
  async function startProjectPage({ mountShell, statusNode, onProject }) {
    mountShell(RAIL);
    markRail();
    const select = document.getElementById('project');
    let picked;
    try {
      picked = await loadProjectPicker(select, statusNode);
    } catch (err) {
      setStatus(statusNode, err.message, 'error');
      return null;
    }
    if (picked.project) {
      select.addEventListener('change', () => {
        const chosen = picked.projects.find((p) => p.id === select.value);
        writeProject(chosen.id);
        onProject(chosen);
      });
      await onProject(picked.project);
    }
    document.body.dataset.ready = '1';
    return picked;
  }

  window.TellVaneProjectTools = Object.freeze({
    startProjectPage,
    request,
    el,
    setStatus,
    formatNumber,
    formatBytes,
    formatTime,
    confirmDialog,
    loadProjectPicker,
    writeProject,
    markRail,
    RAIL,
    NO_PROJECT,
  });
})();
