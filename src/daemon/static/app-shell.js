// The portal's navigation: the list of its feature pages, shown in the main
// page's top bar and as the rail of a feature page that is not framed. A
// page framed by the portal (with ?embed=1, or inside a frame) shows no
// rail: the portal around it navigates. Every page that loads it counts its
// unsent drafts with the portal's other tabs (workspace-drafts.js).
import { initDrafts } from '/assets/workspace-drafts.js';

initDrafts(null);

// Every feature page: `label` for the top bar, `short` for the rail.
export const PORTAL_PAGES = [
  { href: '/app/office', label: 'Văn phòng', short: 'Office', title: 'Văn phòng của các agent' },
  { href: '/app/coordinator', label: 'Điều phối', short: 'Điều', title: 'Điều phối viên' },
  { href: '/app/handoffs', label: 'Bàn giao', short: 'Giao', title: 'Bàn giao việc' },
  { href: '/app/inbox', label: 'Inbox', short: 'Inbox', title: 'Inbox Zalo' },
  { href: '/app/zalo', label: 'Zalo', short: 'Zalo', title: 'Zalo' },
  { href: '/app/zalo-rehearsal', label: 'Diễn tập Zalo', short: 'Tập', title: 'Diễn tập trả lời Zalo' },
  { href: '/app/kb', label: 'Tri thức', short: 'KB', title: 'Kho tri thức' },
  { href: '/app/memory', label: 'Bộ nhớ', short: 'Nhớ', title: 'Bộ nhớ' },
  { href: '/app/files', label: 'File dự án', short: 'Files', title: 'File dự án' },
  { href: '/app/search', label: 'Tìm', short: 'Tìm', title: 'Tìm trong dự án' },
  { href: '/app/usage', label: 'Token', short: 'Token', title: 'Token đã dùng' },
  { href: '/app/insights', label: 'Số liệu', short: 'Số liệu', title: 'Số liệu dự án' },
  { href: '/app/operations', label: 'Vận hành', short: 'Vận hành', title: 'Vận hành' },
  { href: '/app/factory', label: 'Xưởng nội dung', short: 'Xưởng', title: 'Xưởng nội dung' },
  { href: '/app/media', label: 'Media Studio', short: 'Media', title: 'Media Studio' },
  { href: '/app/browser-bridge', label: 'Browser Bridge', short: 'Bridge', title: 'Browser Bridge' },
  { href: '/app/facebook-collector', label: 'Facebook', short: 'FB', title: 'Thu thập Facebook' },
];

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

function link(href, text, title) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  if (title) a.title = title;
  if (location.pathname === new URL(href, location.href).pathname) a.setAttribute('aria-current', 'page');
  return a;
}

// The top bar's links of the main page, ahead of whatever other scripts
// have put into `nav` already.
export function fillToolLinks(nav) {
  const have = new Set([...nav.querySelectorAll('a')].map((a) => new URL(a.href, location.href).pathname));
  const links = PORTAL_PAGES.filter((p) => !have.has(p.href)).map((p) => link(p.href, p.label, p.title));
  nav.prepend(...links);
}

// Wraps the page's body in the rail: every portal page, with what the page
// itself says of a link (`links`: {href, label, title, ...}) laid over it, and
// the page's own links that the list lacks at the end.
export function mountAppShell(links = []) {
  if (isFramed()) return;
  const own = new Map(links.map((l) => [l.href, l]));
  const rows = PORTAL_PAGES.map((p) => ({ ...p, label: p.short, ...own.get(p.href) }));
  for (const l of links) if (!PORTAL_PAGES.some((p) => p.href === l.href)) rows.push(l);
  const shell = document.createElement('div');
  shell.className = 'tv-shell';
  const rail = document.createElement('nav');
  rail.className = 'tv-rail';
  rail.setAttribute('aria-label', 'TellVane');
  const home = link('/', 'tv', 'Phiên');
  home.className = 'tv-home';
  rail.append(home, ...rows.map((l) => link(l.href, l.label, l.title)));
  const body = document.createElement('div');
  body.className = 'tv-shell-body';
  body.append(...document.body.childNodes);
  shell.append(rail, body);
  document.body.append(shell);
}
