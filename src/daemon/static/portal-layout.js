// The main page's layout: the top bar's links to every feature page, the
// project choice of the spawn form, and the session list grouped under its
// projects, each row opening its session (in place, or beside the open
// terminals).
import { el } from '/assets/portal-api.js';
import { fillToolLinks } from '/assets/app-shell.js';
import { providerIcon } from '/assets/provider-icons.js';

const $ = (id) => document.getElementById(id);

export function initLayout() {
  const nav = document.querySelector('nav.tool-links');
  if (nav) fillToolLinks(nav);
}

export function setConn(text) {
  $('conn-state').textContent = text;
}

export function renderProjects(projects) {
  const sel = $('spawn-project');
  const keep = sel.value;
  sel.replaceChildren(...projects.map((p) => el('option', { value: p.name, text: p.name })));
  if (keep && projects.some((p) => p.name === keep)) sel.value = keep;
}

// `open(sid, beside)` opens a session; `isOpen(sid)` tells whether a pane
// shows it and `isFocused(sid)` whether that pane has the focus.
export function renderSessions(projects, sessions, { open, isOpen, isFocused }) {
  const groups = new Map();
  for (const p of projects) groups.set(p.name, []);
  for (const s of sessions) {
    if (!groups.has(s.project)) groups.set(s.project, []);
    groups.get(s.project).push(s);
  }
  const nodes = [];
  for (const [project, list] of groups) {
    const ul = el('ul');
    for (const s of list) {
      const row = el('button', {
        type: 'button',
        class: 'session-row',
        dataset: { sid: s.id, status: s.status },
        title: `${s.agent} · ${s.status}`,
        onclick: (ev) => open(s.id, ev.ctrlKey || ev.metaKey || ev.shiftKey),
      },
      providerIcon(s.agent, 14),
      el('span', { class: 'name', text: s.name || s.id }),
      el('span', { class: 'sid', text: s.id }),
      el('span', { class: 'badge', dataset: { status: s.status }, text: s.status }),
      el('img', { class: 'zq-session-zalo', src: '/assets/icons/Logo-Zalo-Arc.webp', alt: 'Zalo', title: 'Nối Zalo', hidden: '' }));
      if (isFocused(s.id)) row.setAttribute('aria-current', 'true');
      const beside = el('button', {
        type: 'button',
        class: 'session-beside',
        title: 'Mở thêm bên cạnh các terminal đang mở',
        'aria-label': `Mở ${s.name || s.id} bên cạnh`,
        text: '⊞',
        onclick: () => open(s.id, true),
      });
      beside.disabled = isOpen(s.id);
      ul.append(el('li', { dataset: { sid: s.id } }, el('div', { class: 'session-line' }, row, beside)));
    }
    if (!list.length) ul.append(el('li', { class: 'muted', text: 'Chưa có phiên' }));
    nodes.push(el('section', { class: 'group', dataset: { project } }, el('h3', { text: project }), ul));
  }
  $('session-groups').replaceChildren(...nodes);
}
