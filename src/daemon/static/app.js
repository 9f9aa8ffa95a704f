// The portal's main page: wires its parts together. The session list and
// the top bar (portal-layout.js), the terminals side by side (multi-pane.js)
// with their layout kept across reloads (workspace-journal.js), each
// session's story and restore panel (portal-continuity.js), observed
// activity (session-activity.js), unsent drafts (workspace-drafts.js), the
// spawn form (portal-spawn.js), the framed Inbox (inbox-frame.js) and the
// prompt bar (prompt-bar.js), which speaks to the focused terminal.
import { confirmDialog, noticeDialog } from '/assets/modal.js';
import { initViewer, toggleViewer, viewerTick } from '/assets/viewer.js';
import { initPresets } from '/assets/presets.js';
import { initZaloQueue } from '/assets/zaloqueue.js';
import { initHandoffComposer } from '/assets/handoff-composer.js';
import { api, apiJSON, el } from '/assets/portal-api.js';
import { pollWhileVisible } from '/assets/portal-poll.js';
import { initLayout, renderProjects, renderSessions, setConn } from '/assets/portal-layout.js';
import { createPanes } from '/assets/multi-pane.js';
import { readLayout, writeLayout } from '/assets/workspace-journal.js';
import { initDrafts } from '/assets/workspace-drafts.js';
import { createContinuity } from '/assets/portal-continuity.js';
import { createActivity } from '/assets/session-activity.js';
import { initSpawn } from '/assets/portal-spawn.js';
import { firstPromptsRead } from '/assets/spawn-first-prompt.js';
import { createInboxFrame } from '/assets/inbox-frame.js';
import { initPromptBar } from '/assets/prompt-bar.js';
import { createWorkspaceDialogs, mutation, urlParam } from '/assets/workspace-dialogs.js';

const REFRESH_MS = 3000;
const ACTIVITY_MS = 5000;
const $ = (id) => document.getElementById(id);

export { api, apiJSON, el };

const state = { projects: [], sessions: [], loaded: false };
// The office frames the page for one session: its layout is not the
// operator's own, so it is neither restored nor kept.
const officeFramed = urlParam('office_embed') === '1';

const sessionOf = (sid) => state.sessions.find((x) => x.id === sid) || null;

// A short notice over the workspace (an error the operator should see).
function notify(text) {
  const note = el('div', { class: 'activity-notice page-notice', role: 'alert' }, el('span', { text }),
    el('button', { type: 'button', class: 'activity-dismiss', 'aria-label': 'Đóng', text: '×', onclick: () => note.remove() }));
  $('notices').append(note);
}

// ---- panes -----------------------------------------------------------------

function panesChanged() {
  const sids = panes.sids();
  $('empty-state').hidden = sids.length > 0;
  $('session-view').hidden = sids.length === 0;
  document.body.classList.toggle('multi-pane', sids.length > 1);
  if (!officeFramed && state.loaded) writeLayout(sids, panes.focusedSid());
  const focus = panes.focusedSid();
  if (focus) activity.seenNow(focus);
  for (const row of document.querySelectorAll('#session-groups .session-row')) {
    if (row.dataset.sid === focus) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
  }
  for (const b of document.querySelectorAll('#session-groups .session-beside')) b.disabled = sids.includes(b.closest('li').dataset.sid);
  showPromptTarget();
}

// The prompt bar names the session it sends to: with panes stacked at phone
// width the focused one may be out of sight.
function showPromptTarget() {
  const sid = panes.focusedSid();
  const s = sid ? sessionOf(sid) : null;
  const target = $('prompt-target');
  target.hidden = !sid;
  target.replaceChildren();
  if (sid) target.append('Gửi tới: ', el('strong', { text: (s && s.name) || sid }), s && s.name ? ` · ${sid}` : '');
  $('prompt-text').setAttribute('aria-label', sid ? `Lời nhắc cho phiên ${(s && s.name) || sid}` : 'Lời nhắc');
}

const panes = createPanes($('panes'), {
  sessionOf,
  onStop: (sid) => stopWithConfirm(sid),
  onStory: (sid) => continuity.openStory(sid),
  onInbox: (sid) => inbox.show(sid),
  onChange: () => panesChanged(),
  onShown: (pane) => continuity.showPane(pane),
  onEnded: () => refresh(),
  viewFile: (path) => apiJSON('POST', '/view', { path }),
  showError: (msg) => promptBar.showError(msg),
});
const promptBar = initPromptBar({ focusedSid: () => panes.focusedSid(), after: () => refresh() });

function openSession(sid, beside = false) {
  promptBar.clear();
  panes.open(sid, { beside });
  // At phone width the list sits above the workspace: bring the opened
  // session's screen into view.
  if (matchMedia('(max-width: 720px)').matches) panes.pane(sid)?.root.scrollIntoView({ block: 'start' });
}

// ---- session list ----------------------------------------------------------

async function refresh() {
  const asked = Date.now();
  try {
    const [projects, sessions] = await Promise.all([apiJSON('GET', '/projects'), apiJSON('GET', '/sessions')]);
    state.projects = Array.isArray(projects) ? projects : [];
    state.sessions = Array.isArray(sessions) ? sessions : [];
    firstPromptsRead(state.sessions, null, asked);
    renderProjects(state.projects);
    renderSessions(state.projects, state.sessions, {
      open: openSession,
      isOpen: (sid) => panes.sids().includes(sid),
      isFocused: (sid) => panes.focusedSid() === sid,
    });
    panes.update();
    showPromptTarget();
    activity.decorate();
    setConn('');
  } catch (err) {
    firstPromptsRead(null, err);
    setConn(`Không tải được danh sách: ${err.message}`);
  }
}

// ---- stop ------------------------------------------------------------------

async function stopSession(sid) {
  const res = await api('DELETE', `/sessions/${encodeURIComponent(sid)}`);
  if (!res.ok) {
    const data = await res.json().catch(() => null);
    throw new Error(data && data.error ? data.error : `${res.status}`);
  }
  await refresh();
}

async function stopWithConfirm(sid) {
  if (!(await confirmDialog('Dừng phiên', `Dừng phiên ${sid}?`, 'Dừng'))) return;
  try {
    await stopSession(sid);
  } catch (err) {
    await noticeDialog('Không dừng được phiên', err.message);
    await refresh();
  }
}

// ---- the parts -------------------------------------------------------------

const ws = {
  sessionOf,
  projects: () => state.projects,
  refresh,
  mutation,
  openSession,
  closePane: (sid) => panes.close(sid),
  notify,
};
const continuity = createContinuity(ws);
const activity = createActivity({
  sessions: () => state.sessions,
  watched: (sid) => document.visibilityState === 'visible' && panes.sids().includes(sid),
  openSession,
  notices: $('notices'),
});
const inbox = createInboxFrame($('inbox-panel'), ws);
const dialogs = createWorkspaceDialogs(ws);

initDrafts($('drafts-count'));
window.TellVaneDrafts.register('prompt', () => $('prompt-text').value.trim() !== '');

window.TellVaneWorkspace = {
  refresh,
  sessionById: () => new Map(state.sessions.map((s) => [s.id, s])),
  // The session whose terminal has the focus and whom the prompt bar
  // addresses ('' for none); `openSids` lists every open terminal.
  currentSid: () => panes.focusedSid(),
  openSids: () => panes.sids(),
  openSession,
  liveStatuses: ['starting', 'running', 'idle', 'waiting-input'],
  urlParam,
  newSessionIn: dialogs.newSessionIn,
  sessionSettings: dialogs.sessionSettings,
  openStory: continuity.openStory,
  stopSession,
  continueSession: continuity.continueSession,
  // The daemon starts a fresh conversation itself when the agent cannot
  // resume one.
  restartFresh: continuity.continueSession,
  agentCanResume: () => true,
  viewTranscript: (sid) => continuity.openStory(sid, 'logs'),
};

// ---- start -----------------------------------------------------------------

initLayout();
initSpawn(async (created) => {
  await refresh();
  if (created && created.id) openSession(created.id);
});
$('project-add').addEventListener('click', () => window.TellVaneProjectCreate.open({ onAdded: refresh }));
window.addEventListener('pagehide', () => panes.closeAll());

// The page's address may name a session to open (`conv`; opening never
// starts its agent, whatever `agent_state` says) and a project id to
// preselect; without one the kept layout comes back. An office action opens
// its dialog instead.
refresh().then(() => {
  const pid = urlParam('project');
  const p = state.projects.find((x) => x.id === pid);
  if (p) $('spawn-project').value = p.name;
  const conv = urlParam('conv');
  if (conv && !urlParam('office_action')) openSession(conv);
  else if (!conv && !officeFramed) {
    const kept = readLayout();
    for (const sid of kept.panes.filter((x) => sessionOf(x))) panes.open(sid, { beside: true, focusTerminal: false });
    if (sessionOf(kept.focus)) panes.focus(kept.focus);
  }
  state.loaded = true;
  panesChanged();
  // A hand-off draft linked from the desk, inserted into the prompt box by hand.
  initHandoffComposer({
    sessionById: window.TellVaneWorkspace.sessionById,
    activeSession: () => panes.focusedSid(),
    urlParam,
    apiJSON: (method, path) => apiJSON(method, path),
    promptBox: () => $('prompt-text'),
  });
  activity.poll();
  window.dispatchEvent(new Event('tellvane:workspace-ready'));
});
$('view-toggle').addEventListener('click', toggleViewer);
initViewer();
initPresets();
// Times of the Zalo queue in Ho Chi Minh City, whatever the browser's zone.
const hcmTime = new Intl.DateTimeFormat('vi-VN', {
  timeZone: 'Asia/Ho_Chi_Minh', hour: '2-digit', minute: '2-digit', day: '2-digit', month: '2-digit',
});
initZaloQueue({
  activeSession: () => panes.focusedSid(),
  apiJSON: (method, path) => apiJSON(method, path),
  send: (method, path, body) => apiJSON(method, path, body),
  confirm: confirmDialog,
  formatTime: (t) => {
    const d = new Date(t);
    return Number.isNaN(d.getTime()) ? '' : hcmTime.format(d);
  },
});

// The page's polls (portal-poll.js): each waits for the one before it to
// finish, and none runs while the page is hidden; showing the page again
// polls at once. The first turns come one period after the start, which
// has read everything once already.
function every(ms, fn) {
  pollWhileVisible(async () => {
    await fn();
  }, ms, { now: false });
}
every(REFRESH_MS, async () => {
  await refresh();
  viewerTick();
});
every(ACTIVITY_MS, () => activity.poll());
