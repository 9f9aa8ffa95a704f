// The dialogs shared by all pages: a confirmation and a notice, both built
// from text (never markup) on the native <dialog> element, and the frame of a
// settings dialog.

function build(title, text, buttons) {
  const dlg = document.createElement('dialog');
  dlg.className = 'tv-modal';
  const h = document.createElement('h2');
  h.textContent = title;
  const p = document.createElement('p');
  p.textContent = text;
  const actions = document.createElement('div');
  actions.className = 'actions';
  for (const b of buttons) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = b.label;
    if (b.className) btn.className = b.className;
    btn.dataset.value = b.value;
    btn.addEventListener('click', () => dlg.close(b.value));
    actions.append(btn);
  }
  dlg.append(h, p, actions);
  return dlg;
}

function show(dlg, fallback) {
  document.body.append(dlg);
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => {
      const v = dlg.returnValue || fallback;
      dlg.remove();
      resolve(v);
    }, { once: true });
    dlg.showModal();
  });
}

// Resolves true when the user chose the confirming button.
export async function confirmDialog(title, text, confirmLabel = 'Đồng ý', cancelLabel = 'Huỷ') {
  const dlg = build(title, text, [
    { label: cancelLabel, value: 'cancel' },
    { label: confirmLabel, value: 'ok', className: 'danger' },
  ]);
  return (await show(dlg, 'cancel')) === 'ok';
}

export async function noticeDialog(title, text, label = 'Đóng') {
  await show(build(title, text, [{ label, value: 'ok', className: 'primary' }]), 'ok');
}

// A settings dialog of class `tv-<kind>` titled `title` around `content`,
// with a close button (`<kind>-close`), shown at once and removed when
// closed; null while one of that kind is already open.
export function openPanelDialog(kind, title, ...content) {
  if (document.querySelector(`dialog.tv-${kind}`)) return null;
  const dlg = document.createElement('dialog');
  dlg.className = `tv-modal tv-${kind}`;
  dlg.setAttribute('aria-label', title);
  const h = document.createElement('h2');
  h.textContent = title;
  const actions = document.createElement('div');
  actions.className = 'actions';
  const close = document.createElement('button');
  close.type = 'button';
  close.className = `${kind}-close`;
  close.textContent = 'Đóng';
  close.addEventListener('click', () => dlg.close());
  actions.append(close);
  dlg.append(h, ...content, actions);
  dlg.addEventListener('close', () => dlg.remove(), { once: true });
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}
