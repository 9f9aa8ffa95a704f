// The extension's background worker: the link client. It always dials the
// daemon, never the reverse, holds at most one socket, retries on a back-off
// of 1 to 30 seconds, and runs the commands that arrive on the link.
import { runAction } from './actions.js';
import { captureFull, captureVisible } from './chupcuon.js';
import * as recorder from './rec.js';

const DEFAULT_ENDPOINT = 'http://127.0.0.1:8770';
const FIRST_DELAY = 1000;
const MAX_DELAY = 30000;
const HEARTBEAT_MS = 15000;

const state = {
  connected: false,
  paused: false,
  lastError: '',
  endpoint: DEFAULT_ENDPOINT,
  transcriptSessions: [],
  transcriptionReady: false,
};

let socket = null;
let connecting = false;  // a connect() between its storage read and its socket
let delay = FIRST_DELAY;
let retryTimer = null;
let heartbeat = null;

function storage() {
  return globalThis.chrome && chrome.storage && chrome.storage.local ? chrome.storage.local : null;
}

function publish() {
  try {
    chrome.runtime.sendMessage({ type: 'tellvane.bridge.changed', state: { ...state } }).catch(() => {});
  } catch {
    // No page is listening.
  }
}

// The link address for the stored endpoint and at most one credential; an
// enrolment carries neither an id nor a secret.
export function linkURL(endpoint, { grant = '', token = '', enroll = false } = {}) {
  const url = new URL(endpoint || DEFAULT_ENDPOINT);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('bridge endpoint must use http or https');
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.pathname = '/browser-bridge/connect';
  url.search = '';
  url.hash = '';
  if (enroll) {
    url.searchParams.set('enroll', '1');
  } else {
    if (Boolean(grant) === Boolean(token)) throw new Error('exactly one bridge credential is required');
    url.searchParams.set(token ? 'token' : 'grant', token || grant);
  }
  return url.toString();
}

function send(frame) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
}

function stopHeartbeat() {
  if (heartbeat) clearInterval(heartbeat);
  heartbeat = null;
}

function scheduleRetry() {
  if (state.paused || retryTimer || !storage()) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, delay);
  delay = Math.min(delay * 2, MAX_DELAY);
}

const RECORD_ACTIONS = {
  tab_record_start: (a) => recorder.start(a),
  tab_record_stop: () => recorder.stop(),
  tab_record_status: async () => recorder.recorderStatus(),
};

async function runCommand(msg) {
  const args = msg.args || {};
  const record = Object.prototype.hasOwnProperty.call(RECORD_ACTIONS, msg.action) ? RECORD_ACTIONS[msg.action] : null;
  try {
    const data = record ? await record(args) : await runAction(msg.action, args);
    send({ type: 'result', id: msg.id, data });
  } catch (err) {
    send({ type: 'result', id: msg.id, error: (err && err.message) || String(err) });
  } finally {
    if (String(msg.action).startsWith('tab_record_')) recorder.paintBadge();
  }
}

async function onMessage(ev) {
  try {
    const msg = JSON.parse(ev.data);
    if (msg.type === 'transcript_sessions') {
      state.transcriptSessions = Array.isArray(msg.sessions) ? msg.sessions : [];
      state.transcriptionReady = Boolean(msg.ready);
      publish();
      return;
    }
    if (msg.type === 'command') {
      runCommand(msg);
      return;
    }
    if (msg.type === 'paired' && msg.token) {
      await storage().set({ endpoint: state.endpoint, token: msg.token });
      await storage().remove('grant');
    }
    if (msg.type === 'paired' || msg.type === 'connected') {
      delay = FIRST_DELAY;
      state.connected = true;
      state.lastError = '';
      if (!heartbeat) heartbeat = setInterval(() => send({ type: 'heartbeat' }), HEARTBEAT_MS);
      send({ type: 'transcript_sessions' });
      publish();
    }
  } catch (err) {
    state.lastError = (err && err.message) || 'Phản hồi Bridge không hợp lệ';
    publish();
  }
}

async function connect() {
  const store = storage();
  if (state.paused || socket || connecting || !store) return;
  connecting = true;
  let saved;
  try {
    saved = await store.get(['endpoint', 'token', 'grant']);
  } finally {
    connecting = false;
  }
  if (state.paused || socket) return;
  state.endpoint = saved.endpoint || DEFAULT_ENDPOINT;
  let url;
  try {
    if (saved.token) url = linkURL(state.endpoint, { token: saved.token });
    else if (saved.grant) url = linkURL(state.endpoint, { grant: saved.grant });
    else {
      state.lastError = 'Đang chờ TellVane cho phép kết nối';
      url = linkURL(state.endpoint, { enroll: true });
    }
  } catch (err) {
    state.lastError = err.message;
    publish();
    return;
  }
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', version: chrome.runtime.getManifest().version }));
  ws.onmessage = onMessage;
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    stopHeartbeat();
    state.connected = false;
    publish();
    scheduleRetry();
  };
}

function closeSocket() {
  const ws = socket;
  socket = null;
  stopHeartbeat();
  state.connected = false;
  if (ws) ws.close();
}

// Saves the endpoint (and a pairing grant when given). The endpoint the link
// already dials keeps its pairing: only a new one, or a grant, pairs again.
async function configure({ endpoint, grant } = {}) {
  const target = endpoint || DEFAULT_ENDPOINT;
  let link;
  try {
    link = linkURL(target, grant ? { grant } : { enroll: true });
  } catch (err) {
    state.lastError = err.message;
    return { ...state };
  }
  const store = storage();
  const saved = await store.get(['endpoint']);
  const same = !grant && linkURL(saved.endpoint || DEFAULT_ENDPOINT, { enroll: true }) === link;
  await store.set(grant ? { endpoint: target, grant } : { endpoint: target });
  if (!same) await store.remove(grant ? ['token'] : ['token', 'grant']);
  state.endpoint = target;
  delay = FIRST_DELAY;
  if (!same) closeSocket();
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  state.paused = false;
  state.lastError = '';
  connect();
  publish();
  return { ...state };
}

// Answers a message with the outcome of `work` ({error} when it throws) and
// repaints the badge.
function answerRecorder(work, reply) {
  Promise.resolve().then(work).catch((err) => ({ error: (err && err.message) || String(err) })).then((out) => {
    recorder.paintBadge();
    reply(out);
  });
  return true;
}

async function capture(full) {
  try {
    const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
    if (!tab) throw new Error('không tìm thấy tab để chụp');
    const image = full ? await captureFull(tab) : await captureVisible(tab);
    await chrome.storage.session.set({ tellvaneCapture: image });
    await chrome.tabs.create({ url: 'edit.html' });
    return { ok: true, full };
  } catch (err) {
    return { ok: false, error: (err && err.message) || String(err) };
  }
}

// The popup's transcript choice for the screen recording whose picker it
// opened; the picker's start takes it.
let screenTranscript = null;

async function openScreenPicker(msg) {
  screenTranscript = msg.transcript || null;
  await chrome.windows.create({ url: 'screen.html', type: 'popup', width: 440, height: 200, focused: true });
  return { preparing: true };
}

const RECORDER_MESSAGES = {
  'tellvane.bridge.record.toggle': (msg) => recorder.toggle(msg),
  'tellvane.bridge.record.stop': () => recorder.stop(),
  'tellvane.bridge.record.prepare': (msg) => recorder.prepare(msg),
  'tellvane.bridge.record.open-screen': (msg) => openScreenPicker(msg),
  'tellvane.bridge.record.prepare-source': (msg) => recorder.prepareSource(msg),
  'tellvane.bridge.record.start-source': (msg) => recorder.startSource({ transcript: screenTranscript, ...msg }),
};

chrome.runtime.onMessage.addListener((msg, _sender, reply) => {
  const type = msg && msg.type;
  if (type === 'tellvane.bridge.status') {
    reply({ ...state, recording: recorder.recorderStatus() });
    return false;
  }
  if (Object.prototype.hasOwnProperty.call(RECORDER_MESSAGES, type)) {
    return answerRecorder(() => RECORDER_MESSAGES[type](msg), reply);
  }
  if (type === 'tellvane.bridge.capture.visible' || type === 'tellvane.bridge.capture.full') {
    capture(type.endsWith('.full')).then(reply);
    return true;
  }
  if (type === 'tellvane.record.chunk') {
    send({ type: 'record_chunk', id: msg.id, mime: msg.mime, chunk: msg.chunk });
    return false;
  }
  if (type === 'tellvane.transcript.chunk') {
    send({ type: 'transcript_chunk', id: msg.id, sequence: msg.sequence, mime: msg.mime, chunk: msg.chunk });
    return false;
  }
  if (type === 'tellvane.transcript.register') {
    send({ type: 'transcript_register', id: msg.id, session_id: msg.session_id });
    return false;
  }
  if (type === 'tellvane.transcript.sessions') {
    send({ type: 'transcript_sessions' });
    reply({ ok: true });
    return false;
  }
  if (type === 'tellvane.bridge.configure') {
    configure(msg).then(reply);
    return true;
  }
  if (type === 'tellvane.bridge.pause') {
    state.paused = true;
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = null;
    closeSocket();
    publish();
    reply({ ...state });
    return false;
  }
  if (type === 'tellvane.bridge.resume') {
    state.paused = false;
    state.lastError = '';
    connect();
    publish();
    reply({ ...state });
    return false;
  }
  return false;
});

recorder.onTranscriptRegister((id, sessionId) => send({ type: 'transcript_register', id, session_id: sessionId }));

chrome.commands.onCommand.addListener((command) => {
  if (command !== 'prepare_recording') return;
  recorder.prepare({ video: true }).catch((err) => {
    state.lastError = (err && err.message) || String(err);
    publish();
  }).finally(() => recorder.paintBadge());
});

connect();
