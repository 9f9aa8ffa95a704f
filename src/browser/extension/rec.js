// The recorder control of the background worker. The browser allows tab or
// screen capture only after the operator's gesture, so a source is prepared
// first (popup, keyboard command, screen picker) and recorded by a later
// start, at once from the popup or from an agent's tab_record_start. The
// off-screen document holds the stream and its recorders.

const RESOLUTIONS = { '720p': 720, '1080p': 1080, '1440p': 1440, '2160p': 2160 };
const DEFAULT_BITRATE = 128000;
const TRANSCRIPT_BITRATE_CAP = 32000;
const BADGE_COLOUR = '#e5484d';

// ---- Pure pieces.

export function recordingSettings({ bitrate, resolution } = {}) {
  const b = typeof bitrate === 'number' && Number.isFinite(bitrate) && bitrate > 0 ? bitrate : DEFAULT_BITRATE;
  const r = Object.prototype.hasOwnProperty.call(RESOLUTIONS, resolution) ? resolution : '720p';
  return { bitrate: b, resolution: r, height: RESOLUTIONS[r] };
}

// The transcript recorder's audio bit rate: a 30-second piece must fit one
// link frame whatever the file's quality.
export function transcriptBitrate(bitrate) {
  return Math.min(recordingSettings({ bitrate }).bitrate, TRANSCRIPT_BITRATE_CAP);
}

export function recordingID(id, now = Date.now()) {
  return typeof id === 'string' && /^[A-Za-z0-9_-]{1,96}$/u.test(id) ? id : `rec-${now}`;
}

// The badge of a running recording: "m:ss" below an hour, then "<h>h<m>".
export function badgeText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 3600) return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  return `${Math.floor(s / 3600)}h${Math.floor((s % 3600) / 60)}`;
}

// ---- The control.

let prepared = null;
let active = null;
let badgeTimer = null;
// Where a transcript registration goes: the link, set by the worker.
let register = () => {};

export function onTranscriptRegister(fn) {
  register = fn;
}

export function recorderStatus() {
  if (!active) return { recording: false, prepared: Boolean(prepared) };
  return {
    recording: true,
    id: active.id,
    tab_id: active.tab_id,
    source: active.source,
    video: active.video,
    mime: active.mime || '',
    seconds: Math.max(0, Math.floor((Date.now() - active.started_at) / 1000)),
  };
}

async function ensureOffscreen() {
  const contexts = await chrome.runtime.getContexts({ contextTypes: ['OFFSCREEN_DOCUMENT'] });
  if (contexts.length) return;
  await chrome.offscreen.createDocument({
    url: 'offscreen.html',
    reasons: ['USER_MEDIA'],
    justification: 'Record the user-selected Chromium tab for an TellVane browser task',
  });
}

async function toOffscreen(msg) {
  const answer = await chrome.runtime.sendMessage(msg).catch((err) => ({ ok: false, error: err.message }));
  if (!answer) throw new Error('browser recorder did not respond');
  if (!answer.ok) throw new Error(answer.error || 'browser recorder did not respond');
  return answer;
}

export async function prepareSource(a = {}) {
  if (typeof a.stream_id !== 'string' || a.stream_id === '') throw new Error('recording source was not selected');
  await ensureOffscreen();
  const settings = recordingSettings(a);
  const source = a.source === 'desktop' ? 'desktop' : 'tab';
  const video = a.video !== false;
  const tabId = typeof a.tab_id === 'number' ? a.tab_id : null;
  await toOffscreen({
    type: 'tellvane.record.open', stream_id: a.stream_id, tab_id: tabId, video, source,
    bitrate: settings.bitrate, resolution: settings.resolution,
  });
  prepared = { tab_id: tabId, video, source, bitrate: settings.bitrate, resolution: settings.resolution };
  return { prepared: true, tab_id: tabId, video, source };
}

export async function prepare(a = {}) {
  let tabId = typeof a.tab_id === 'number' ? a.tab_id : null;
  if (tabId === null) {
    const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
    if (!tab) throw new Error('choose a browser tab before preparing recording');
    tabId = tab.id;
  }
  const streamId = await chrome.tabCapture.getMediaStreamId({ targetTabId: tabId });
  const out = await prepareSource({ ...a, stream_id: streamId, tab_id: tabId, source: 'tab', video: Boolean(a.video) });
  return { prepared: out.prepared, tab_id: out.tab_id, video: out.video };
}

export async function start(a = {}) {
  if (active) return recorderStatus();
  if (!prepared) {
    throw new Error('recording needs a browser user gesture: open TellVane Browser Bridge and choose Prepare recording first');
  }
  const id = recordingID(a.id);
  const session = a.transcript && typeof a.transcript.session_id === 'string' ? a.transcript.session_id : '';
  if (session) register(id, session);
  const answer = await toOffscreen({ type: 'tellvane.record.start', id, transcript: session ? { session_id: session } : null });
  const source = prepared;
  prepared = null;
  active = { id, tab_id: source.tab_id, source: source.source, video: source.video, mime: answer.mime || 'video/webm',
    bitrate: source.bitrate, resolution: source.resolution, started_at: Date.now() };
  return { recording: true, id, tab_id: active.tab_id, source: active.source, video: active.video, mime: active.mime };
}

export async function stop() {
  if (!active) return { recording: false };
  const ran = active;
  try {
    await toOffscreen({ type: 'tellvane.record.stop' });
  } finally {
    active = null;
  }
  return { recording: false, id: ran.id, tab_id: ran.tab_id, mime: ran.mime };
}

export async function startSource(a = {}) {
  await prepareSource(a);
  return start(a);
}

export async function toggle(a = {}) {
  if (active) return stop();
  const p = await prepare(a);
  return start({ id: `popup-rec-${p.tab_id}`, transcript: a.transcript });
}

export function paintBadge() {
  if (!globalThis.chrome || !chrome.action) return;
  if (!active) {
    if (badgeTimer) clearInterval(badgeTimer);
    badgeTimer = null;
    chrome.action.setBadgeText({ text: '' }).catch(() => {});
    return;
  }
  const paint = () => {
    if (!active) return paintBadge();
    chrome.action.setBadgeBackgroundColor({ color: BADGE_COLOUR }).catch(() => {});
    chrome.action.setBadgeText({ text: badgeText(recorderStatus().seconds) }).catch(() => {});
  };
  paint();
  if (!badgeTimer) badgeTimer = setInterval(paint, 1000);
}
