// The Zalo page's configuration drawer: the "Z" button opens it and moves the
// focus into it; its "×", its backdrop and Escape close it (Escape not while
// a dialog inside it is open) and give the focus back to the button. Each
// change is announced as a "tellvane:zalo-drawer" event with {open}.
const $ = (id) => document.getElementById(id);

const drawer = $('zalo-drawer');
const backdrop = $('zalo-backdrop');
const button = $('zalo-drawer-open');

function announce(open) {
  window.dispatchEvent(new CustomEvent('tellvane:zalo-drawer', { detail: { open } }));
}

export function drawerOpen() {
  return !!drawer && !drawer.hidden;
}

export function openDrawer() {
  if (!drawer || drawerOpen()) return;
  drawer.hidden = false;
  backdrop.hidden = false;
  button.setAttribute('aria-expanded', 'true');
  const first = drawer.querySelector('a[href], button:not([disabled]):not([hidden]), input, select, textarea');
  if (first) first.focus();
  announce(true);
}

export function closeDrawer() {
  if (!drawerOpen()) return;
  drawer.hidden = true;
  backdrop.hidden = true;
  button.setAttribute('aria-expanded', 'false');
  button.focus();
  announce(false);
}

button?.addEventListener('click', openDrawer);
$('zalo-drawer-close')?.addEventListener('click', closeDrawer);
backdrop?.addEventListener('click', closeDrawer);
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape' || !drawerOpen()) return;
  if (drawer.querySelector('dialog[open]')) return;
  ev.preventDefault();
  closeDrawer();
});
window.TellVaneZaloDrawer = { open: openDrawer, close: closeDrawer, isOpen: drawerOpen };
