// The Workspace acting for the office: framed with office_embed=1 and an
// office_action of "create", "settings" or "toggle", it opens its own dialog
// for that action, checks that the office's view of the session still holds,
// and reports to the office what became of it.
(function () {
  const q = new URLSearchParams(location.search);
  const action = q.get('office_action');
  let framed = false;
  try {
    framed = window.top !== window.self;
  } catch {
    framed = true;
  }
  if (!framed || q.get('office_embed') !== '1' || !['create', 'settings', 'toggle'].includes(action)) return;

  let final = false;
  let pending = 0;
  const post = (kind, extra = {}) => {
    if (final) return;
    if (['created', 'complete', 'transcript', 'cancel', 'error'].includes(kind)) final = true;
    window.parent.postMessage({ type: 'tellvane:office-action', kind, ...extra }, location.origin);
  };
  const fail = (err) => post('error', { message: String((err && err.message) || err || '').slice(0, 1000) });

  window.TellVaneOfficeAction = {
    created: (session) => post('created', session && session.id ? { sid: String(session.id) } : {}),
    cancel: () => post('cancel'),
    transcript: (sid) => post('transcript', { sid: String(sid || '') }),
    error: (message) => fail(message),
    beginMutation() {
      pending += 1;
      post('pending', { pending: true });
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        pending -= 1;
        post('pending', { pending: pending > 0 });
      };
    },
  };

  // Links to the portal's apps leave the frame for a tab of their own.
  document.addEventListener('click', (ev) => {
    const a = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!a) return;
    const url = new URL(a.getAttribute('href'), location.href);
    if (url.origin === location.origin && url.pathname.startsWith('/app/')) {
      ev.preventDefault();
      window.open(url.href, '_blank', 'noopener');
    }
  }, true);

  const ready = () => new Promise((resolve) => {
    if (window.TellVaneWorkspace) resolve(window.TellVaneWorkspace);
    else window.addEventListener('tellvane:workspace-ready', () => resolve(window.TellVaneWorkspace), { once: true });
  });
  const dialogsClosed = () => !document.querySelector('dialog[open]') && pending === 0;

  async function act() {
    const ws = await ready();
    await ws.refresh();
    post('ready');
    if (action === 'create') {
      ws.newSessionIn(q.get('project') || '');
      return;
    }
    const sid = q.get('conv') || '';
    const s = ws.sessionById().get(sid);
    if (!s) throw new Error('Session không còn tồn tại. Đọc lại văn phòng rồi thử lại.');
    const created = q.get('created');
    if (created && created !== s.created_at && Date.parse(created) !== Date.parse(s.created_at)) throw new Error('Session đã thay đổi. Đọc lại văn phòng rồi thử lại.');
    if (action === 'settings') {
      ws.sessionSettings(sid);
      // Complete once the dialog closed with nothing still being saved.
      await new Promise((resolve) => {
        const check = () => (dialogsClosed() ? resolve() : setTimeout(check, 150));
        setTimeout(check, 150);
      });
      post('complete', { sid });
      return;
    }
    const live = ws.liveStatuses.includes(s.status);
    const intent = q.get('intent');
    if ((intent === 'pause') !== live) throw new Error('Trạng thái session đã thay đổi. Đọc lại văn phòng rồi thử lại.');
    const end = window.TellVaneOfficeAction.beginMutation();
    try {
      if (live) await ws.stopSession(sid);
      else if (s.credential_failure) throw new Error('Agent cần đăng nhập lại. Mở cài đặt session để xem chi tiết.');
      else if (!s.claude_session_id) throw new Error('Session chưa có hội thoại để tiếp tục. Mở terminal để xem các lựa chọn.');
      else if (ws.agentCanResume(s.agent)) await ws.continueSession(sid);
      else await ws.restartFresh(sid);
    } finally {
      end();
    }
    post('complete', { sid });
  }

  const start = () => act().catch(fail);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
