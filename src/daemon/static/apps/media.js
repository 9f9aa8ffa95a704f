// The Media Studio: a compact composer for a voice reading or a brief-to-video
// slide show, the jobs in progress and the shared media library. It sits in
// the portal's frame and tells its parent once its first load is done.
import { isFramed } from '/assets/app-shell.js';
import { pollWhileVisible } from '/assets/portal-poll.js';
import { bindSpeed, el, fileURL, readyExecutors, request, voiceName } from '/assets/apps/factory-kit.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 1200;
const KIND_LABELS = { voice: 'GIỌNG', video: 'VIDEO', script: 'KỊCH BẢN' };
const ORIGIN = 'Media Studio';

const state = {
  status: null,
  jobs: new Map(),
  media: [],
  filter: 'all',
  voice: { pending: false, error: '' },
  video: { pending: false, scriptJob: '', scenes: null, error: '' },
  poll: null, // stop() of the jobs' poll while one is queued or running
  cards: new Map(), // record id -> {key, node}: unchanged records keep their player
};

const active = (j) => j.state === 'queued' || j.state === 'running';
const kindLabel = (k) => KIND_LABELS[k] || 'LƯỢT VIỆC';
const speechReady = () => !!(state.status && (state.status.voice?.ready || state.status.local?.ready));

function pageError(text) {
  $('page-error').textContent = text;
}

// ---- composers -------------------------------------------------------------

function drawVoiceComposer() {
  const sel = $('voice-id');
  const keep = sel.value;
  const voices = Array.isArray(state.status?.voices) ? state.status.voices : [];
  sel.replaceChildren(...voices.map((v) => el('option', { value: v.id, text: voiceName(v) })));
  if (voices.some((v) => v.id === keep)) sel.value = keep;
  const btn = $('voice-send');
  btn.textContent = state.voice.pending ? 'Đang tạo…' : 'Tạo giọng';
  btn.disabled = state.voice.pending || !speechReady();
  $('voice-error').textContent = state.voice.error
    || (state.status && !speechReady() ? 'Chưa có engine giọng sẵn sàng. Mở Content Factory để xem cách cài.' : '');
}

function drawVideoComposer() {
  const sel = $('video-executor');
  const keep = sel.value;
  const ready = readyExecutors(state.status);
  if (ready.length) {
    sel.replaceChildren(...ready.map((x) => el('option', { value: x.id, text: x.name })));
    if (ready.some((x) => x.id === keep)) sel.value = keep;
  } else {
    sel.replaceChildren(el('option', { value: '', text: 'Chưa có agent viết kịch bản' }));
  }
  const remotion = !!state.status?.video?.ready;
  const btn = $('script-send');
  btn.textContent = state.video.pending ? 'Đang viết…' : 'Tạo kịch bản';
  btn.disabled = state.video.pending || !remotion || !ready.length;
  let why = '';
  if (state.status && !remotion) why = 'Chưa có Remotion sẵn sàng. Mở Content Factory để xem cách cài.';
  else if (state.status && !ready.length) why = 'Chưa có agent sẵn sàng để viết kịch bản. Mở Content Factory để kiểm tra.';
  $('video-error').textContent = state.video.error || why;
  const scenes = state.video.scenes;
  $('script').hidden = !scenes;
  if (scenes) {
    $('script-lines').replaceChildren(...scenes.map((s, i) => el('li', { text: `Cảnh ${i + 1} · ${s.sec} giây — ${s.text}` })));
  }
}

async function sendVoice() {
  const text = $('voice-text').value;
  state.voice.error = '';
  if (!text.trim()) {
    state.voice.error = 'Hãy nhập nội dung cần đọc.';
    drawVoiceComposer();
    return;
  }
  const body = { title: $('voice-title').value, voice: $('voice-id').value, speed: Number($('voice-speed').value), text, origin: ORIGIN };
  state.voice.pending = true;
  $('voice-text').value = '';
  drawVoiceComposer();
  try {
    const job = await request('POST', '/factory/speak', body);
    state.jobs.set(job.id, job);
  } catch (e) {
    if (!$('voice-text').value) $('voice-text').value = text;
    state.voice.error = e.message;
  } finally {
    state.voice.pending = false;
  }
  drawAll();
  schedulePoll();
}

async function sendScript() {
  state.video.error = '';
  const brief = $('video-brief').value;
  const executor = $('video-executor').value;
  if (!brief.trim()) state.video.error = 'Hãy nhập ý tưởng cho video.';
  else if (!executor) state.video.error = 'Chưa có agent sẵn sàng để viết kịch bản.';
  if (state.video.error) {
    drawVideoComposer();
    return;
  }
  state.video.pending = true;
  state.video.scenes = null;
  drawVideoComposer();
  try {
    const job = await request('POST', `/factory/script?executor=${encodeURIComponent(executor)}`,
      { brief: brief.trim(), aspect: $('video-aspect').value, scenes: 6 });
    state.video.scriptJob = job.id;
    state.jobs.set(job.id, job);
  } catch (e) {
    state.video.pending = false;
    state.video.error = e.message;
  }
  drawAll();
  schedulePoll();
}

// What the remembered script job has come to, at each read.
function watchScript() {
  const j = state.jobs.get(state.video.scriptJob);
  if (!j || active(j)) return;
  state.video.pending = false;
  if (j.state === 'failed') {
    state.video.error = j.error || 'Không viết được kịch bản.';
    state.video.scriptJob = '';
  } else if (j.state === 'done' && Array.isArray(j.scenes) && j.scenes.length) {
    state.video.scenes = j.scenes;
  }
}

async function sendRender() {
  const scenes = state.video.scenes;
  if (!scenes) return;
  state.video.error = '';
  $('render-send').disabled = true;
  try {
    const job = await request('POST', '/factory/render', { title: $('video-title').value, aspect: $('video-aspect').value,
      engine: 'video', scenes: scenes.map((s) => ({ text: s.text, sec: s.sec })), origin: ORIGIN });
    state.jobs.set(job.id, job);
    $('video-title').value = '';
    $('video-brief').value = '';
    state.video.scenes = null;
    state.video.scriptJob = '';
  } catch (e) {
    state.video.error = e.message;
  } finally {
    $('render-send').disabled = false;
  }
  drawAll();
  schedulePoll();
}

// ---- jobs and library --------------------------------------------------------

function drawActive() {
  const list = [...state.jobs.values()].filter(active);
  if (!list.length) {
    $('active').replaceChildren(el('p', { class: 'muted', text: 'Không có lượt tạo nào đang chạy.' }));
    return;
  }
  $('active').replaceChildren(...list.map((j) => {
    const card = el('article', { class: 'ms-card ms-job', dataset: { jobId: j.id, state: j.state } },
      el('header', {}, el('strong', { text: j.title || 'Chưa đặt tên' }), el('span', { class: 'ms-kind', text: kindLabel(j.kind) })),
      el('p', { class: 'muted', text: j.error || j.step || 'Đang chuẩn bị…' }));
    if (j.state === 'failed') card.append(el('p', { class: 'ms-error', text: j.error || 'Lượt việc không hoàn tất.' }));
    else {
      const fill = el('div', { class: 'ms-fill' });
      fill.style.width = `${Math.max(0, Math.min(100, Number(j.percent) || 0))}%`;
      card.append(el('div', { class: 'ms-bar' }, fill));
    }
    return card;
  }));
}

function sizeText(bytes) {
  const b = Number(bytes) || 0;
  if (b < 1048576) return `${Math.max(1, Math.round(b / 1024))} KB`;
  return `${(b / 1048576).toFixed(1)} MB`;
}

function timeText(at) {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString('vi-VN', { dateStyle: 'short', timeStyle: 'short' });
}

async function removeRecord(id) {
  try {
    await request('DELETE', `/factory/media/${encodeURIComponent(id)}`);
    state.media = state.media.filter((m) => m.id !== id);
    drawLibrary();
  } catch (e) {
    pageError(`Không bỏ được mục media: ${e.message}`);
  }
}

function recordCard(m) {
  const line = [timeText(m.finished_at), sizeText(m.bytes), m.origin].filter(Boolean).join(' · ');
  const card = el('article', { class: 'ms-card ms-record', dataset: { id: m.id, kind: m.kind } },
    el('header', {}, el('strong', { text: m.title || 'Chưa đặt tên' }), el('span', { class: 'ms-kind', text: kindLabel(m.kind) })),
    el('p', { class: 'muted', text: line }));
  if (!m.available) {
    card.append(el('p', { class: 'ms-missing', text: 'Tệp không còn trên máy này.' }),
      el('button', { type: 'button', class: 'danger', text: 'Bỏ khỏi thư viện', onclick: () => removeRecord(m.id) }));
    return card;
  }
  if (m.warn) card.append(el('p', { class: 'ms-warn', text: m.warn }));
  card.append(el(m.kind === 'voice' ? 'audio' : 'video', { controls: true, preload: 'metadata', src: fileURL(m.id) }),
    el('a', { href: fileURL(m.id), download: m.title || m.id, text: 'Tải file' }));
  return card;
}

function drawLibrary() {
  const n = state.media.length;
  $('ms-count').textContent = n ? `Thư viện chung của TellVane · ${n} media` : 'Thư viện chung của TellVane';
  for (const b of document.querySelectorAll('#filters [data-filter]')) b.setAttribute('aria-pressed', String(b.dataset.filter === state.filter));
  const shown = state.media.filter((m) => state.filter === 'all' || m.kind === state.filter);
  if (!shown.length) {
    $('library').replaceChildren(el('p', { class: 'muted', text: 'Chưa có Voice hoặc Video nào trong thư viện.' }));
    return;
  }
  const cards = new Map();
  const nodes = shown.map((m) => {
    const key = JSON.stringify(m);
    const had = state.cards.get(m.id);
    const node = had && had.key === key ? had.node : recordCard(m);
    cards.set(m.id, { key, node });
    return node;
  });
  state.cards = cards;
  // Moving a kept node would stop its player: only children that changed
  // are replaced.
  const lib = $('library');
  const now = [...lib.children];
  if (now.length === nodes.length && now.every((c, i) => c === nodes[i])) return;
  lib.replaceChildren(...nodes);
}

function drawAll() {
  drawVoiceComposer();
  watchScript();
  drawVideoComposer();
  drawActive();
  drawLibrary();
}

// ---- loading and polling -----------------------------------------------------

function takeJobs(jobs) {
  state.jobs = new Map((Array.isArray(jobs) ? jobs : []).map((j) => [j.id, j]));
}

// Reads the jobs and the media again every POLL_MS while a job is queued or
// running and the page is shown.
function schedulePoll() {
  if (state.poll) return;
  if (![...state.jobs.values()].some(active)) return;
  state.poll = pollWhileVisible(async () => {
    try {
      const [jobs, media] = await Promise.all([request('GET', '/factory/jobs'), request('GET', '/factory/media')]);
      takeJobs(jobs);
      state.media = Array.isArray(media) ? media : [];
      pageError('');
    } catch (e) {
      pageError(`Không cập nhật được Media Studio: ${e.message}`);
      return true;
    }
    drawAll();
    if ([...state.jobs.values()].some(active)) return true;
    state.poll = null;
    return false;
  }, POLL_MS, { now: false });
}

async function start() {
  try {
    const [status, jobs, media] = await Promise.all([request('GET', '/factory/status'), request('GET', '/factory/jobs'), request('GET', '/factory/media')]);
    state.status = status;
    takeJobs(jobs);
    state.media = Array.isArray(media) ? media : [];
  } catch (e) {
    pageError(`Không mở được Media Studio: ${e.message}`);
  }
  drawAll();
  schedulePoll();
  if (isFramed() && window.parent !== window) window.parent.postMessage({ type: 'tellvane:media-ready' }, location.origin);
}

function showTab(name) {
  for (const b of document.querySelectorAll('.ms-tabs [data-tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  $('pane-voice').hidden = name !== 'voice';
  $('pane-video').hidden = name !== 'video';
}

for (const b of document.querySelectorAll('.ms-tabs [data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
for (const b of document.querySelectorAll('#filters [data-filter]')) b.addEventListener('click', () => { state.filter = b.dataset.filter; drawLibrary(); });
// One player at a time: starting one pauses every other of the library.
$('library').addEventListener('play', (ev) => {
  for (const p of $('library').querySelectorAll('audio, video')) if (p !== ev.target) p.pause();
}, true);
$('voice-send').addEventListener('click', sendVoice);
$('script-send').addEventListener('click', sendScript);
$('render-send').addEventListener('click', sendRender);
bindSpeed($('voice-speed'), $('voice-speed-label'));
start();
