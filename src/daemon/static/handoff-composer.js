// The hand-off draft box of the main page. Opened from the hand-off desk
// with ?conv=<session>&handoff=<task>&handoff_mode=request|result&handoff_rev=<n>,
// it shows the draft of that task for that session and appends it to the
// prompt box by hand. It never submits the prompt and calls only the draft,
// the session list and the session activity: no prompt, send or Zalo route.
const BOX_ID = 'handoff-composer';
const CHANGED = 'Việc hoặc phiên đích đã thay đổi. Mở lại từ sổ bàn giao.';
const NOT_READY = 'Chỉ chèn khi session đang rảnh, đang mở ở đây và ô nhập hiện.';
const LIMITED = 'Agent đang báo giới hạn sử dụng.';

function node(tag, props = {}, ...children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') n.textContent = v;
    else if (k === 'class') n.className = v;
    else n.setAttribute(k, v);
  }
  n.append(...children);
  return n;
}

// options: sessionById() → Map of the page's session rows; activeSession() →
// the open conversation's session id; urlParam(name); apiJSON(method, path);
// promptBox() → the prompt box element.
export function initHandoffComposer({ sessionById, activeSession, urlParam, apiJSON, promptBox }) {
  const task = urlParam('handoff');
  const sid = urlParam('conv');
  if (!task || !sid) return null;
  const mode = urlParam('handoff_mode') === 'result' ? 'result' : 'request';
  const rev = Number(urlParam('handoff_rev'));
  const draftPath = `/handoffs/${encodeURIComponent(task)}/draft?mode=${mode}`;

  const status = node('p', { class: 'hc-status', role: 'status' });
  const text = node('pre', { class: 'hc-text' });
  const insert = node('button', { type: 'button', id: 'handoff-insert', class: 'primary', text: 'Chèn vào ô nhập' });
  const close = node('button', { type: 'button', class: 'hc-close', text: 'Đóng' });
  const box = node('section', { id: BOX_ID, class: 'hc-box', 'aria-label': 'Bản nháp bàn giao' },
    node('strong', { text: mode === 'result' ? `Kết quả việc ${task} cho người báo khách` : `Yêu cầu bàn giao ${task}` }),
    text, node('div', { class: 'hc-actions' }, insert, close), status);
  insert.disabled = true;
  const bar = document.getElementById('prompt-bar');
  (bar && bar.parentNode ? bar.parentNode : document.body).insertBefore(box, bar || null);

  let draft = null;
  let working = false;

  const say = (msg, kind = '') => {
    status.textContent = msg;
    if (kind) status.dataset.kind = kind;
    else delete status.dataset.kind;
  };

  const boxUsable = () => {
    const p = promptBox();
    return !!p && !p.disabled && !p.readOnly && p.getClientRects().length > 0 && !p.closest('[hidden]');
  };
  const ready = (row) => !!row && row.status === 'idle' && activeSession() === sid && boxUsable();
  const matches = (d, row) => !!d && d.task === task && d.sid === sid && d.revision === rev && (!row || d.project === row.project);

  function update() {
    if (working) return;
    const row = sessionById().get(sid);
    insert.disabled = !(draft && ready(row));
  }

  async function loadDraft() {
    try {
      const d = await apiJSON('GET', draftPath);
      if (!matches(d)) {
        say(CHANGED, 'error');
        return;
      }
      draft = d;
      text.textContent = d.text;
      say('Bản nháp chỉ được chèn vào ô nhập; bạn tự đọc lại và tự gửi.');
    } catch (err) {
      say(err.message, 'error');
    }
    update();
  }

  insert.addEventListener('click', async () => {
    if (working || insert.disabled) return;
    working = true;
    insert.disabled = true;
    try {
      const [d, sessions, activity] = await Promise.all([
        apiJSON('GET', draftPath),
        apiJSON('GET', '/sessions'),
        apiJSON('GET', `/sessions/activity?sid=${encodeURIComponent(sid)}`),
      ]);
      const row = (sessions || []).find((s) => s.id === sid);
      if (!row || !matches(d, row)) {
        draft = null;
        say(CHANGED, 'error');
        return;
      }
      if (!ready(row)) {
        say(NOT_READY, 'error');
        return;
      }
      if ((activity || []).some((a) => a.id === sid && a.usage_limited)) {
        say(LIMITED, 'error');
        return;
      }
      const p = promptBox();
      const before = p.value.replace(/\n+$/u, '');
      p.value = before ? `${before}\n\n${d.text}` : d.text;
      p.dispatchEvent(new Event('input', { bubbles: true }));
      p.focus();
      draft = d;
      text.textContent = d.text;
      say('Đã chèn vào ô nhập; chưa gửi.', 'ok');
    } catch (err) {
      say(err.message, 'error');
    } finally {
      working = false;
      update();
    }
  });
  close.addEventListener('click', () => box.remove());

  loadDraft();
  const timer = setInterval(() => {
    if (!box.isConnected) clearInterval(timer);
    else update();
  }, 500);
  return { update };
}
