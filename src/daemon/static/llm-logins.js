// The login of a subscription account from the LLM settings: one panel per
// login job that follows the job until it ends, with the address to open,
// the user code where the provider gives one, the state and the error; for
// providers whose login ends on a local callback, a field for the pasted
// link; and a cancel.
import { apiJSON, el } from '/assets/portal-api.js';
import { busy, noteFor, pollWhileVisible } from '/assets/settings-tools.js';

const STATE_TEXT = {
  queued: 'Đang khởi động cli-proxy-api…',
  cho_url: 'Đang chờ địa chỉ đăng nhập…',
  cho_dan: 'Mở địa chỉ dưới đây, đăng nhập, rồi chép nguyên địa chỉ trên thanh địa chỉ sau khi xong và dán vào ô bên dưới.',
  cho_duyet: 'Mở địa chỉ dưới đây và duyệt trên trang của nhà cung cấp; phiên tự xong khi họ xác nhận.',
  done: 'Đã đăng nhập — tài khoản đã vào kho token.',
  failed: 'Đăng nhập thất bại.',
};

const POLL_MS = 1000;
const ended = (job) => job.state === 'done' || job.state === 'failed';

// Opens a login for subscription provider `provider` ({ma, ten, kieu}).
// The panel goes into `host`; `onEnd(job)` runs once the job ends (done or
// failed) so the caller can read the accounts again. A refusal of the open
// (409 for a login already open, a missing proxy program) is thrown with
// the route's own words.
export async function startLogin(provider, host, onEnd) {
  try {
    const job = await apiJSON('POST', '/llm/login', { ma: provider.ma });
    host.replaceChildren(loginPanel(job, onEnd));
    return job;
  } catch (err) {
    // The login already open (its id is in the refusal) is followed here
    // again when no panel shows it, say after the dialog was closed.
    const open = err.status === 409 && /\((D[0-9a-f]{32})\)/u.exec(err.message);
    if (open && !host.querySelector(`.llm-login[data-job="${open[1]}"]`)) {
      try {
        host.replaceChildren(loginPanel(await apiJSON('GET', `/llm/login/${open[1]}`), onEnd));
      } catch {
        // Gone meanwhile: the refusal alone says enough.
      }
    }
    throw err;
  }
}

function loginPanel(first, onEnd) {
  const stateLine = el('p', { class: 'llm-login-state', role: 'status' });
  const urlLine = el('p', { class: 'llm-login-url', hidden: '' });
  const codeLine = el('p', { class: 'llm-login-code', hidden: '' });
  const errLine = el('p', { class: 'llm-login-error error', hidden: '' });
  const note = noteFor('llm-login-note');
  const paste = el('input', { type: 'text', class: 'llm-login-paste', autocomplete: 'off', 'aria-label': 'Link callback',
    placeholder: 'http://localhost:…/callback?code=…' });
  const send = el('button', { type: 'button', class: 'primary', text: 'Gửi link callback' });
  const pasteRow = el('div', { class: 'llm-login-paste-row', hidden: '' }, paste, send);
  const cancel = el('button', { type: 'button', class: 'danger llm-login-cancel', text: 'Huỷ đăng nhập' });
  const panel = el('div', { class: 'llm-login', dataset: { job: first.job, state: first.state } },
    el('strong', { text: `Đăng nhập ${first.ten || first.ma}` }), stateLine, urlLine, codeLine, pasteRow, errLine, note.node,
    el('div', { class: 'llm-login-actions' }, cancel));
  let finished = false;
  let poll = null;

  const show = (job) => {
    panel.dataset.state = job.state;
    stateLine.textContent = STATE_TEXT[job.state] || `Trạng thái: ${job.state}`;
    urlLine.hidden = !job.url;
    if (job.url) {
      urlLine.replaceChildren('Địa chỉ đăng nhập: ',
        el('a', { href: job.url, target: '_blank', rel: 'noopener noreferrer', class: 'llm-login-link', text: job.url }));
    }
    codeLine.hidden = !job.user_code;
    if (job.user_code) codeLine.replaceChildren('Mã xác nhận: ', el('code', { class: 'llm-login-user-code', text: job.user_code }));
    errLine.hidden = !job.error;
    errLine.textContent = job.error || '';
    pasteRow.hidden = !(job.kieu === 'dan_callback' && job.state === 'cho_dan');
    if (ended(job) && !finished) {
      finished = true;
      poll?.stop();
      // What was said while waiting ("đang chờ nó lưu tài khoản…") is over.
      note.clear();
      cancel.textContent = 'Đóng';
      cancel.classList.remove('danger');
      onEnd?.(job);
    }
  };

  poll = pollWhileVisible(async () => {
    if (finished) return;
    try {
      show(await apiJSON('GET', `/llm/login/${encodeURIComponent(first.job)}`));
    } catch (err) {
      // 404: the job left the table (expired, or cancelled elsewhere).
      if (err.status === 404) {
        finished = true;
        poll?.stop();
        stateLine.textContent = '';
        errLine.hidden = false;
        errLine.textContent = err.message;
        cancel.textContent = 'Đóng';
        cancel.classList.remove('danger');
      } else {
        note.fail(err);
      }
    }
  }, POLL_MS);
  show(first);

  send.addEventListener('click', () => busy(send, note, async () => {
    await apiJSON('POST', `/llm/login/${encodeURIComponent(first.job)}/paste`, { url: paste.value.trim() });
    note.say('Đã chuyển link callback cho cli-proxy-api; đang chờ nó lưu tài khoản…');
    paste.value = '';
    poll.now();
  }));
  paste.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') send.click();
  });
  cancel.addEventListener('click', () => busy(cancel, note, async () => {
    if (!finished) {
      await apiJSON('POST', `/llm/login/${encodeURIComponent(first.job)}/cancel`);
      finished = true;
    }
    poll.stop();
    panel.remove();
  }));
  // A panel taken out of the page (dialog closed) stops following.
  const watch = new MutationObserver(() => {
    if (panel.isConnected) return;
    poll.stop();
    watch.disconnect();
  });
  watch.observe(document.body, { childList: true, subtree: true });
  return panel;
}

// Takes away the panels of logins that have ended: what they said (signed
// in, failed) no longer holds once the accounts changed.
export function dropEndedLogins(host) {
  for (const p of host.querySelectorAll('.llm-login[data-state=done], .llm-login[data-state=failed]')) p.remove();
}

// Whether a login panel is still following a job (unsent work to keep).
export const loginOpen = (scope) => !!scope.querySelector('.llm-login:not([data-state=done]):not([data-state=failed])');
