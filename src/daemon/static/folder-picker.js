// The folder picker: a dialog that walks the daemon machine's folders through
// GET /fs/dirs and resolves with the chosen path, or null. Names from the
// daemon go into the page as text, never markup.

function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function button(label, onclick, className = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (className) b.className = className;
  b.addEventListener('click', onclick);
  return b;
}

function pick(start, fileMode) {
  return new Promise((resolve) => {
    const dlg = document.createElement('dialog');
    dlg.className = 'tv-modal tv-picker';
    const title = document.createElement('h2');
    title.textContent = fileMode ? 'Chọn tệp' : 'Chọn thư mục';
    const drives = document.createElement('div');
    drives.className = 'picker-drives';
    const current = document.createElement('div');
    current.className = 'picker-path';
    const list = document.createElement('div');
    list.className = 'picker-list';
    const error = document.createElement('div');
    error.className = 'picker-error';
    error.hidden = true;
    const actions = document.createElement('div');
    actions.className = 'actions';
    let path = '';
    let result = null;
    const finish = (value) => {
      result = value;
      dlg.close();
    };
    actions.append(button('Huỷ', () => finish(null)));
    if (!fileMode) actions.append(button('Chọn thư mục này', () => finish(path), 'primary'));
    dlg.append(title, drives, current, list, error, actions);

    async function load(p) {
      list.replaceChildren(document.createTextNode('Đang tải…'));
      let url = `/fs/dirs?path=${encodeURIComponent(p)}`;
      if (fileMode) url += '&files=1';
      let res;
      let data = null;
      try {
        res = await fetch(url, { credentials: 'same-origin' });
        data = await res.json().catch(() => null);
      } catch (err) {
        list.replaceChildren();
        error.textContent = err.message;
        error.hidden = false;
        return;
      }
      if (!res.ok) {
        list.replaceChildren();
        error.textContent = data && typeof data.error === 'string' ? data.error : `HTTP ${res.status}`;
        error.hidden = false;
        return;
      }
      error.hidden = true;
      path = data.path;
      current.textContent = path;
      drives.replaceChildren();
      for (const root of data.drives || []) {
        const label = root.length > 1 ? root.replace(/\/$/, '') : root;
        const b = button(label, () => load(root), 'picker-drive');
        if (path === root || path.startsWith(root.endsWith('/') ? root : `${root}/`)) b.setAttribute('aria-current', 'true');
        drives.append(b);
      }
      const rows = [];
      if (data.parent) rows.push(button('.. lên một cấp', () => load(data.parent), 'picker-up'));
      for (const d of data.dirs || []) rows.push(button(d.name, () => load(d.path), 'picker-dir'));
      if (fileMode) {
        for (const f of data.files || []) {
          const b = button('', () => finish(f.path), 'picker-file');
          const name = document.createElement('span');
          name.textContent = f.name;
          const size = document.createElement('span');
          size.className = 'muted';
          size.textContent = sizeText(f.size || 0);
          b.append(name, ' ', size);
          rows.push(b);
        }
      }
      if ((data.dirs || []).length === 0 && (!fileMode || (data.files || []).length === 0)) {
        const none = document.createElement('div');
        none.className = 'muted';
        none.textContent = fileMode ? 'thư mục này rỗng' : 'thư mục này không có thư mục con';
        rows.push(none);
      }
      if (data.truncated) {
        const cut = document.createElement('div');
        cut.className = 'muted';
        cut.textContent = 'quá nhiều thư mục con — chỉ hiện phần đầu';
        rows.push(cut);
      }
      list.replaceChildren(...rows);
    }

    dlg.addEventListener('close', () => {
      dlg.remove();
      resolve(result);
    }, { once: true });
    document.body.append(dlg);
    dlg.showModal();
    load(start || '');
  });
}

window.TellVaneFolderPicker = {
  pickFolder: (start) => pick(start, false),
  pickFile: (start) => pick(start, true),
};
