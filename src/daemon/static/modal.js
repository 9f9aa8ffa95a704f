// The dialogs shared by all pages: a confirmation and a notice, both built
// from text (never markup) on the native <dialog> element.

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
