// The Browser Bridge page: shows the bridge's state, opens the enrolment
// window while the bridge is neither connected nor paused, and offers pause,
// resume and revoke. While the page is shown it reads the state again every
// few seconds, so a link that comes up or drops shows without a reload.
import { pollWhileVisible } from '/assets/portal-poll.js';

const $ = (id) => document.getElementById(id);

const POLL_MS = 1500;

let current = null;
let asrPoll = null;

class RequestError extends Error {}

async function request(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') init.headers['X-Tellvane-Portal'] = '1';
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  if (!res.ok) throw new RequestError(text.trim() || `HTTP ${res.status}`);
  return text ? JSON.parse(text) : null;
}

function paintCard(title, hint, tone) {
  $('bb-title').textContent = title;
  $('bb-hint').textContent = hint;
  $('bb-dot').dataset.tone = tone;
}

function paint(state) {
  current = state;
  $('bb-directory').textContent = state.directory || 'Không chuẩn bị được thư mục extension.';
  $('bb-pause').textContent = state.paused ? 'Tiếp tục' : 'Tạm dừng';
  if (state.paused) {
    paintCard('Bridge đang tạm dừng', 'Không thao tác trình duyệt cho tới khi tiếp tục.', 'red');
  } else if (state.connected) {
    paintCard('Đã kết nối với trình duyệt', 'TellVane đã sẵn sàng dùng các tab Chromium trên máy này.', 'green');
  } else {
    paintCard(state.paired ? 'Đang chờ trình duyệt kết nối' : 'Chưa kết nối', 'Chọn thư mục bên dưới trong Load unpacked.', 'amber');
  }
}

function failed(err) {
  paintCard('Không thể kết nối', err.message || String(err), 'red');
}

async function refresh() {
  const state = await request('GET', '/browser-bridge');
  paint(state);
  return state;
}

// Reads the transcription state now, and again every POLL_MS while it installs.
function loadAsr() {
  asrPoll?.();
  asrPoll = pollWhileVisible(readAsr, POLL_MS);
}

async function readAsr() {
  const button = $('bb-asr-install');
  let status;
  try {
    status = await request('GET', '/browser-bridge/transcription');
  } catch (err) {
    // The status could not be read: nothing to offer.
    $('bb-asr-state').textContent = 'Chưa cài';
    $('bb-asr-detail').textContent = err.message;
    button.hidden = true;
    return false;
  }
  const installing = Boolean(status.installing);
  $('bb-asr-state').textContent = installing ? 'Đang cài…' : status.ready ? 'Sẵn sàng' : 'Chưa cài';
  $('bb-asr-detail').textContent = status.last_error || status.detail || '';
  button.hidden = Boolean(status.ready);
  button.disabled = installing;
  return installing;
}

// The state is read again POLL_MS after each read while the page is shown;
// the first read after start's own comes one period later.
function startPolling() {
  pollWhileVisible(async () => {
    try {
      await refresh();
    } catch (err) {
      failed(err);
    }
  }, POLL_MS, { now: false });
}

async function start() {
  try {
    const first = await request('GET', '/browser-bridge');
    if (!first.connected && !first.paused) await request('POST', '/browser-bridge/enroll');
    await refresh();
  } catch (err) {
    failed(err);
  }
  loadAsr();
  startPolling();
}

function action(fn) {
  return async () => {
    try {
      await fn();
      await refresh();
    } catch (err) {
      failed(err);
    }
  };
}

$('bb-manage-toggle').addEventListener('click', () => { $('bb-manage').hidden = !$('bb-manage').hidden; });
$('bb-advanced-toggle').addEventListener('click', () => { $('bb-advanced').hidden = !$('bb-advanced').hidden; });
$('bb-pause').addEventListener('click', action(() => request('POST', '/browser-bridge/pause', { paused: !(current && current.paused) })));
$('bb-revoke').addEventListener('click', action(() => request('POST', '/browser-bridge/revoke')));
$('bb-endpoint-use').addEventListener('click', action(async () => {
  const address = $('bb-endpoint').value.trim();
  await request('POST', '/browser-bridge/enroll');
  $('bb-endpoint-note').textContent = `Đã mở cửa ghép nối. Trong popup extension, dùng địa chỉ ${address}.`;
}));
$('bb-asr-install').addEventListener('click', action(async () => {
  await request('POST', '/browser-bridge/transcription/install');
  loadAsr();
}));

start();
