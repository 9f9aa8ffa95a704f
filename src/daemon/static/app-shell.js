// The navigation rail of a feature page. A page framed by the portal (with
// ?embed=1, or inside a frame) shows none: the portal around it navigates.

// Every page with the rail also shows the update bar (it stays away from framed pages).
import('/assets/update-bar.js');

export function isFramed() {
  if (new URLSearchParams(location.search).get('embed') === '1') return true;
  try {
    return window.top !== window.self;
  } catch {
    return true;
  }
}

// Wraps the page's body in the rail; `links` are {href, label, title}.
export function mountAppShell(links = []) {
  if (isFramed()) return;
  const shell = document.createElement('div');
  shell.className = 'tv-shell';
  const rail = document.createElement('nav');
  rail.className = 'tv-rail';
  rail.setAttribute('aria-label', 'TellVane');
  const home = document.createElement('a');
  home.href = '/';
  home.className = 'tv-home';
  home.title = 'Phiên';
  home.textContent = 'tv';
  rail.append(home);
  for (const l of links) {
    const a = document.createElement('a');
    a.href = l.href;
    a.textContent = l.label;
    if (l.title) a.title = l.title;
    if (location.pathname === new URL(l.href, location.href).pathname) a.setAttribute('aria-current', 'page');
    rail.append(a);
  }
  const body = document.createElement('div');
  body.className = 'tv-shell-body';
  body.append(...document.body.childNodes);
  shell.append(rail, body);
  document.body.append(shell);
}
