// The toolbar popup: the link's state, screenshots and the recorder.
const $ = (id) => document.getElementById(id);
const ask = (msg) => chrome.runtime.sendMessage(msg);

const TITLES = { audio: 'Ghi âm', video: 'Quay video', screen: 'Quay màn hình' };
const PREPARE = { audio: '⏺ Chuẩn bị ghi âm', video: '⏺ Chuẩn bị quay video', screen: '⏺ Chọn màn hình & chuẩn bị' };
const NOTE_IDLE = 'Chrome yêu cầu một cú bấm trước khi TellVane có thể bắt đầu ghi.';

let state = null;
let mode = 'audio';
let note = '';
let timer = null;

// The kind of a running recording: audio, video or screen.
function kindOf(rec) {
  if (!rec || !rec.recording) return '';
  if (rec.source === 'desktop') return 'screen';
  return rec.video ? 'video' : 'audio';
}

function show(page) {
  for (const p of document.querySelectorAll('.page')) p.hidden = p.id !== page;
}

function paintStatus() {
  const s = $('status');
  s.classList.toggle('on', Boolean(state && state.connected && !state.paused));
  if (state && state.paused) s.textContent = 'Đã dừng — bấm để kết nối lại';
  else if (state && state.connected) s.textContent = 'Đã kết nối TellVane (bấm để dừng)';
  else s.textContent = 'Đang tìm TellVane…';
  const live = kindOf(state && state.recording);
  for (const k of ['audio', 'video', 'screen']) $(`go-${k}`).classList.toggle('live', live === k);
}

function paintRecord() {
  const rec = (state && state.recording) || {};
  $('rec-title').textContent = TITLES[mode];
  $('rec-resolution-row').hidden = mode === 'audio';
  const ready = Boolean(state && state.transcriptionReady);
  $('rec-transcript').disabled = !ready;
  $('rec-session').disabled = !ready;
  const select = $('rec-session');
  const chosen = select.value;
  select.replaceChildren(new Option('Chọn session để chép lời', ''));
  for (const s of (state && state.transcriptSessions) || []) select.add(new Option(`${s.title} · ${s.profile}`, s.id));
  select.value = chosen;
  const main = $('rec-main');
  main.classList.toggle('live', Boolean(rec.recording));
  main.disabled = false;
  let text;
  if (rec.recording) {
    text = 'Bấm Dừng để lưu file cục bộ trong TellVane.';
    const s = Math.max(0, rec.seconds || 0);
    main.textContent = `⏹ Dừng · ${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  } else if (rec.prepared) {
    main.textContent = '✓ Đã cấp quyền — chờ agent bắt đầu';
    main.disabled = true;
    text = 'TellVane có thể gọi tab_record_start cho nguồn vừa chuẩn bị.';
  } else {
    main.textContent = PREPARE[mode];
    text = NOTE_IDLE;
  }
  $('rec-note').textContent = note || text;
}

async function refresh() {
  state = await ask({ type: 'tellvane.bridge.status' });
  paintStatus();
  paintRecord();
  const recording = Boolean(state.recording && state.recording.recording);
  if (recording && !timer) timer = setInterval(refresh, 1000);
  if (!recording && timer) {
    clearInterval(timer);
    timer = null;
  }
  return state;
}

function openRecord(kind) {
  mode = kind;
  note = '';
  show('record');
  paintRecord();
}

async function mainClick() {
  note = '';
  const rec = (state && state.recording) || {};
  const wantTranscript = $('rec-transcript').checked;
  const session = $('rec-session').value;
  if (wantTranscript && !session) {
    note = 'Chọn session để chép lời.';
    paintRecord();
    return;
  }
  const transcript = wantTranscript ? { session_id: session } : null;
  const bitrate = Number($('rec-bitrate').value);
  const resolution = $('rec-resolution').value;
  let answer;
  if (mode === 'screen') {
    if (kindOf(rec) === 'screen') answer = await ask({ type: 'tellvane.bridge.record.stop' });
    else {
      answer = await ask({ type: 'tellvane.bridge.record.open-screen', transcript });
      if (answer && !answer.error) note = 'Chọn màn hình hoặc cửa sổ trong hộp Chrome vừa mở.';
    }
  } else {
    answer = await ask({ type: 'tellvane.bridge.record.toggle', video: mode === 'video', bitrate, resolution, transcript });
  }
  if (answer && answer.error) note = `Lỗi: ${answer.error}`;
  await refresh();
}

async function captureClick(button, type) {
  const old = button.textContent;
  button.textContent = '⏳ Đang chụp…';
  button.disabled = true;
  const answer = await ask({ type }).catch((err) => ({ ok: false, error: err.message }));
  button.textContent = old;
  button.disabled = false;
  if (!answer || !answer.ok) {
    $('cap-note').textContent = `Lỗi: ${(answer && answer.error) || 'không chụp được'}`;
    setTimeout(() => { $('cap-note').textContent = ''; }, 2500);
  }
}

$('status').addEventListener('click', async () => {
  const paused = state && state.paused;
  const connected = state && state.connected;
  state = await ask({ type: paused || !connected ? 'tellvane.bridge.resume' : 'tellvane.bridge.pause' });
  await refresh();
});
$('go-capture').addEventListener('click', () => show('capture'));
$('go-audio').addEventListener('click', () => openRecord('audio'));
$('go-video').addEventListener('click', () => openRecord('video'));
$('go-screen').addEventListener('click', () => openRecord('screen'));
$('go-setup').addEventListener('click', () => {
  if (state && state.endpoint) $('endpoint').value = state.endpoint;
  show('setup');
});
for (const b of document.querySelectorAll('.home')) b.addEventListener('click', () => show('home'));
$('cap-visible').addEventListener('click', (e) => captureClick(e.currentTarget, 'tellvane.bridge.capture.visible'));
$('cap-full').addEventListener('click', (e) => captureClick(e.currentTarget, 'tellvane.bridge.capture.full'));
$('rec-main').addEventListener('click', mainClick);
$('rec-transcript').addEventListener('change', async () => {
  if (!$('rec-transcript').checked) return;
  await ask({ type: 'tellvane.transcript.sessions' });
  setTimeout(refresh, 120);
});
$('rec-bitrate').addEventListener('change', () => chrome.storage.local.set({ 'tellvane.bitrate': Number($('rec-bitrate').value) }));
$('rec-resolution').addEventListener('change', () => chrome.storage.local.set({ 'tellvane.resolution': $('rec-resolution').value }));
$('save-endpoint').addEventListener('click', async () => {
  state = await ask({ type: 'tellvane.bridge.configure', endpoint: $('endpoint').value.trim() });
  $('setup-note').textContent = state.lastError || '';
  paintStatus();
});
chrome.runtime.onMessage.addListener((msg) => {
  if (msg && msg.type === 'tellvane.bridge.changed') refresh();
});

(async () => {
  const saved = await chrome.storage.local.get(['tellvane.bitrate', 'tellvane.resolution']);
  if (saved['tellvane.bitrate']) $('rec-bitrate').value = String(saved['tellvane.bitrate']);
  if (saved['tellvane.resolution']) $('rec-resolution').value = saved['tellvane.resolution'];
  await refresh();
  const live = kindOf(state.recording);
  if (live) openRecord(live);
  else show('home');
})();
