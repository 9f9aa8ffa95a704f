// What the operator tools share about projects and the top bar: the project
// in view (the viewed session's, else the one chosen in the spawn form), a
// chooser over the registered projects, a button of the top bar and the
// registration of a place holding unsaved input.
import { apiJSON, el } from '/assets/portal-api.js';

export function currentProjectName() {
  const ws = window.TellVaneWorkspace;
  const sid = ws?.currentSid?.() || '';
  const s = sid && ws?.sessionById ? ws.sessionById().get(sid) : null;
  if (s && s.project) return s.project;
  return document.getElementById('spawn-project')?.value || '';
}

export async function listProjects() {
  const projects = await apiJSON('GET', '/projects');
  return Array.isArray(projects) ? projects : [];
}

// A select over `projects` with `selected` chosen (the first when absent).
export function projectChooser(projects, selected, label = 'Dự án') {
  const select = el('select', { class: 'tv-project-choice', 'aria-label': label },
    ...projects.map((p) => el('option', { value: p.name, text: p.name })));
  if (projects.some((p) => p.name === selected)) select.value = selected;
  return select;
}

// A button of the top bar, placed before the agents button (or at the end
// of the bar when the page has none).
export function topBarButton(id, text, onclick) {
  if (document.getElementById(id)) return null;
  const button = el('button', { type: 'button', id, text, onclick });
  const anchor = document.getElementById('agents-open');
  if (anchor) anchor.before(button);
  else document.querySelector('.topbar, header')?.append(button);
  return button;
}

// Registered now when the page's draft registry is there, and again once
// the workspace is ready, in case the registry's script loads after this one
// (registering a name twice keeps one entry).
export function registerDraft(name, holdsInput) {
  const register = () => window.TellVaneDrafts?.register?.(name, holdsInput);
  register();
  window.addEventListener('tellvane:workspace-ready', register, { once: true });
}

// A place's own refusal line: the route's error text, cleared on success.
export function errorLine(cls) {
  return el('p', { class: `form-error ${cls}`, role: 'alert' });
}
