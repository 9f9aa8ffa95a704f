// The office's Workspace actions: one modal dialog at a time framing the
// Workspace's own new-session, settings or pause-or-continue dialog. The
// office changes nothing itself; it listens to what the framed page reports.

const TITLES = { create: 'Cuộc chat mới', settings: 'Cài đặt session', toggle: 'Tạm dừng hoặc tiếp tục session' };
const MESSAGE_TYPE = 'tellvane:office-action';

export function actionAddress(action, s, selectedProject = '') {
  const q = new URLSearchParams({ office_embed: '1', office_action: action });
  if (s && action !== 'create') {
    q.set('conv', s.id);
    q.set('agent_state', 'stop');
    q.set('created', s.created_at || '');
    if (action === 'toggle') q.set('intent', s.live ? 'pause' : 'continue');
  }
  const project = s ? s.project : selectedProject;
  if (project) q.set('project', project);
  return `/?${q.toString()}`;
}

// `onDone(kind, sid)` runs after "created", "complete" or "transcript".
export function createWorkspace({ dialog, title, state, host, fail, error, retry, close, onDone }) {
  let frame = null;
  let current = null;
  let pending = false;
  let finished = false;

  const failWith = (message) => {
    state.textContent = '';
    error.textContent = message;
    fail.hidden = false;
  };

  const shut = () => {
    if (frame) frame.remove();
    frame = null;
    current = null;
    pending = false;
    dialog.hidden = true;
    delete dialog.dataset.action;
  };

  const load = () => {
    if (frame) frame.remove();
    fail.hidden = true;
    finished = false;
    pending = false;
    const t = TITLES[current.action];
    state.textContent = `Đang mở ${t.toLowerCase()}…`;
    frame = document.createElement('iframe');
    frame.className = 'action-frame';
    frame.title = t;
    frame.referrerPolicy = 'same-origin';
    frame.addEventListener('load', () => {
      let api;
      try {
        api = frame.contentWindow.TellVaneOfficeAction;
      } catch {
        failWith('Không truy cập được Workspace.');
        return;
      }
      if (!api) failWith('Không mở được thao tác. Mở Workspace để kiểm tra đăng nhập rồi thử lại.');
    });
    frame.addEventListener('error', () => failWith('Không tải được Workspace. Kiểm tra kết nối rồi thử lại.'));
    frame.src = current.address;
    host.replaceChildren(frame);
  };

  window.addEventListener('message', (ev) => {
    if (!frame || ev.origin !== location.origin || ev.source !== frame.contentWindow) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.type !== MESSAGE_TYPE || finished) return;
    const sid = typeof m.sid === 'string' ? m.sid : '';
    switch (m.kind) {
      case 'pending':
        pending = !!m.pending;
        dialog.dataset.pending = pending ? '1' : '';
        break;
      case 'ready':
        state.textContent = '';
        dialog.dataset.ready = '1';
        break;
      case 'error':
        pending = false;
        failWith(typeof m.message === 'string' && m.message ? m.message : 'Không mở được thao tác Workspace.');
        break;
      case 'created':
      case 'complete':
      case 'transcript': {
        finished = true;
        const acted = current;
        shut();
        onDone(m.kind, sid, acted);
        break;
      }
      case 'cancel':
        shut();
        break;
      default:
    }
  });

  const closable = () => !pending;
  retry.addEventListener('click', () => {
    if (current && closable()) load();
  });
  close.addEventListener('click', () => {
    if (closable()) shut();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && current && closable()) {
      ev.stopPropagation();
      shut();
    }
  }, true);

  return {
    open(action, s, selectedProject) {
      if (current) return;
      current = { action, sid: s ? s.id : '', address: actionAddress(action, s, selectedProject) };
      title.textContent = TITLES[action];
      dialog.dataset.action = action;
      dialog.hidden = false;
      load();
    },
    isOpen: () => !!current,
    dispose: shut,
  };
}
