// The prompt bar's preset library: a menu that inserts a preset into the
// prompt box, and an editor for the library (plain presets and role presets
// drawn from the daemon's role form, with a preview). The daemon composes
// and stores the text that counts.

const p = { lib: null, menu: null };

function node(tag, className, text) {
  const n = document.createElement(tag);
  if (className) n.className = className;
  if (text !== undefined) n.textContent = text;
  return n;
}

async function call(method, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    init.headers['X-Tellvane-Portal'] = '1';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/prompt-presets', init);
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error(data && typeof data.error === 'string' ? data.error : `HTTP ${res.status}`);
  return data;
}

function insert(text) {
  const box = document.getElementById('prompt-text');
  box.value = box.value ? `${box.value}\n\n${text}` : text;
  box.focus();
}

// The role text as the daemon composes it, for the preview only.
function roleText(lib, fields) {
  const pieces = [];
  for (const row of lib.role_form || []) {
    const val = (fields[row.key] || '').trim();
    if (val) pieces.push(`${row.label}: ${val}`);
  }
  return pieces.length ? `${lib.role_lead}\n\n${pieces.join('\n\n')}` : '';
}

function closeMenu() {
  p.menu?.remove();
  p.menu = null;
}

async function openMenu(anchor) {
  if (p.menu) return closeMenu();
  const menu = node('div', 'presets-menu');
  menu.id = 'presets-menu';
  p.menu = menu;
  anchor.after(menu);
  menu.append(node('div', 'muted', 'Đang tải…'));
  try {
    p.lib = await call('GET');
  } catch (err) {
    menu.replaceChildren(node('div', 'error', err.message));
    return;
  }
  const items = p.lib.presets.map((preset) => {
    const b = node('button', 'preset-item', preset.title);
    b.type = 'button';
    b.title = preset.text;
    b.addEventListener('click', () => {
      insert(preset.text);
      closeMenu();
    });
    return b;
  });
  const edit = node('button', 'preset-edit', 'Sửa thư viện…');
  edit.type = 'button';
  edit.addEventListener('click', () => {
    closeMenu();
    openEditor();
  });
  menu.replaceChildren(...items, edit);
}

function openEditor() {
  const lib = p.lib;
  const presets = lib.presets.map((x) => ({ title: x.title, text: x.text, fields: { ...(x.fields || {}) } }));
  const dlg = node('dialog', 'tv-modal presets-editor');
  dlg.id = 'presets-editor';
  const list = node('div', 'presets-list');
  const form = node('div', 'presets-form');
  const error = node('div', 'error');
  error.hidden = true;
  let cur = -1;

  function drawList() {
    list.replaceChildren(...presets.map((x, i) => {
      const b = node('button', 'preset-row', x.title || '(chưa đặt tên)');
      b.type = 'button';
      if (i === cur) b.setAttribute('aria-current', 'true');
      b.addEventListener('click', () => select(i));
      return b;
    }));
  }

  function select(i) {
    cur = i;
    drawList();
    const x = presets[i];
    const role = Object.keys(x.fields).length > 0 || x.role;
    const title = node('input', 'preset-title');
    title.value = x.title;
    title.placeholder = 'Tên mẫu';
    title.addEventListener('input', () => {
      x.title = title.value;
      drawList();
    });
    const rows = [node('label', '', 'Tên mẫu'), title];
    if (role) {
      const preview = node('pre', 'preset-preview');
      const update = () => {
        preview.textContent = roleText(lib, x.fields);
      };
      for (const f of lib.role_form || []) {
        const input = node(f.big ? 'textarea' : 'input', 'role-field');
        input.dataset.key = f.key;
        input.placeholder = f.hint || '';
        input.value = x.fields[f.key] || '';
        input.addEventListener('input', () => {
          x.fields[f.key] = input.value;
          update();
        });
        rows.push(node('label', '', f.label), input);
      }
      update();
      rows.push(node('label', '', 'Xem trước'), preview);
    } else {
      const text = node('textarea', 'preset-text');
      text.rows = 8;
      text.value = x.text;
      text.addEventListener('input', () => {
        x.text = text.value;
      });
      rows.push(node('label', '', 'Nội dung'), text);
    }
    const del = node('button', 'danger', 'Xoá mẫu');
    del.type = 'button';
    del.addEventListener('click', () => {
      presets.splice(i, 1);
      cur = -1;
      form.replaceChildren();
      drawList();
    });
    rows.push(del);
    form.replaceChildren(...rows);
  }

  const addPlain = node('button', '', 'Thêm mẫu');
  addPlain.type = 'button';
  addPlain.addEventListener('click', () => {
    presets.push({ title: '', text: '', fields: {} });
    select(presets.length - 1);
  });
  const addRole = node('button', '', 'Thêm mẫu phân vai');
  addRole.type = 'button';
  addRole.addEventListener('click', () => {
    presets.push({ title: '', text: '', fields: {}, role: true });
    select(presets.length - 1);
  });
  const save = node('button', 'primary', 'Lưu');
  save.type = 'button';
  save.addEventListener('click', async () => {
    const body = presets.map((x) => {
      const out = { title: x.title, text: x.text };
      const fields = Object.fromEntries(Object.entries(x.fields).filter(([, val]) => val !== ''));
      if (x.role || Object.keys(x.fields).length) out.fields = Object.keys(fields).length ? fields : x.fields;
      return out;
    });
    try {
      p.lib = await call('PUT', { presets: body });
      dlg.close();
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
    }
  });
  const cancel = node('button', '', 'Huỷ');
  cancel.type = 'button';
  cancel.addEventListener('click', () => dlg.close());
  const tools = node('div', 'presets-tools');
  tools.append(addPlain, addRole);
  const actions = node('div', 'actions');
  actions.append(cancel, save);
  const head = node('h2', '', `Thư viện prompt mẫu (tối đa ${lib.max})`);
  dlg.append(head, tools, list, form, error, actions);
  dlg.addEventListener('close', () => dlg.remove(), { once: true });
  document.body.append(dlg);
  drawList();
  dlg.showModal();
}

export function initPresets() {
  const bar = document.getElementById('prompt-bar');
  const b = node('button', 'presets-open', 'Mẫu');
  b.type = 'button';
  b.id = 'presets-open';
  b.title = 'Prompt mẫu';
  b.addEventListener('click', () => openMenu(b));
  bar.prepend(b);
}
