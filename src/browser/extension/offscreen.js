// The off-screen recording document: it holds the captured stream, records
// it in 400-millisecond pieces for the daemon's recording file and, when a
// session is to receive a transcript, records its sound alone in 30-second
// pieces. Every piece leaves as base64 through the background worker.
import { recordingSettings, transcriptBitrate } from './rec.js';

const MEDIA_SLICE_MS = 400;
const TRANSCRIPT_SLICE_MS = 30000;

let stream = null;
let settings = null;
let media = null;
let transcript = null;
let id = '';
let sequence = 0;

function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function send(msg) {
  chrome.runtime.sendMessage(msg).catch(() => {});
}

// Stops a recorder and resolves once it has handed over its last piece.
function finish(recorder) {
  if (!recorder || recorder.state === 'inactive') return Promise.resolve();
  return new Promise((resolve) => {
    recorder.addEventListener('stop', () => setTimeout(resolve, 0), { once: true });
    recorder.stop();
  });
}

// Pieces are read in the order they arrive, one at a time.
function chain(recorder, handle) {
  let last = Promise.resolve();
  recorder.ondataavailable = (ev) => {
    if (!ev.data || ev.data.size === 0) return;
    const blob = ev.data;
    last = last.then(async () => handle(base64(await blob.arrayBuffer())));
  };
  return () => last;
}

async function close() {
  await stopRecording();
  if (stream) for (const t of stream.getTracks()) t.stop();
  stream = null;
  const audio = document.getElementById('playback');
  audio.pause();
  audio.srcObject = null;
}

async function open(msg) {
  await close();
  settings = recordingSettings(msg);
  const source = msg.source === 'desktop' ? 'desktop' : 'tab';
  const mandatory = { chromeMediaSource: source, chromeMediaSourceId: msg.stream_id };
  const video = msg.video ? { mandatory: { ...mandatory }, optional: [{ maxHeight: settings.height }] } : false;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { mandatory }, video });
  } catch (err) {
    if (source !== 'desktop' || !video) throw err;
    stream = await navigator.mediaDevices.getUserMedia({ audio: false, video });
  }
  if (stream.getAudioTracks().length) {
    const audio = document.getElementById('playback');
    audio.srcObject = stream;
    audio.play().catch(() => {});
  }
}

function startRecording(msg) {
  if (!stream) throw new Error('recording has not been prepared from the extension popup');
  id = msg.id;
  sequence = 0;
  const hasVideo = stream.getVideoTracks().length > 0;
  const mime = hasVideo && MediaRecorder.isTypeSupported('video/webm;codecs=vp8,opus')
    ? 'video/webm;codecs=vp8,opus' : 'audio/webm;codecs=opus';
  const rec = new MediaRecorder(stream, { mimeType: mime, audioBitsPerSecond: settings.bitrate, videoBitsPerSecond: 12 * settings.bitrate });
  const mediaDone = chain(rec, (chunk) => send({ type: 'tellvane.record.chunk', id, mime, chunk }));
  rec.start(MEDIA_SLICE_MS);
  media = { rec, done: mediaDone };
  const session = msg.transcript && msg.transcript.session_id;
  if (session && stream.getAudioTracks().length) {
    const audioMime = MediaRecorder.isTypeSupported('audio/webm;codecs=opus') ? 'audio/webm;codecs=opus' : 'audio/webm';
    const tr = new MediaRecorder(new MediaStream(stream.getAudioTracks()),
      { mimeType: audioMime, audioBitsPerSecond: transcriptBitrate(settings.bitrate) });
    const rid = id;
    const trDone = chain(tr, (chunk) => send({ type: 'tellvane.transcript.chunk', id: rid, sequence: sequence++, mime: audioMime, chunk }));
    tr.start(TRANSCRIPT_SLICE_MS);
    transcript = { rec: tr, done: trDone };
  }
  return mime;
}

async function stopRecording() {
  for (const r of [media, transcript]) {
    if (!r) continue;
    await finish(r.rec);
    await r.done();
  }
  media = null;
  transcript = null;
  id = '';
  sequence = 0;
}

chrome.runtime.onMessage.addListener((msg, _sender, reply) => {
  const type = msg && msg.type;
  let work;
  if (type === 'tellvane.record.open') work = open(msg).then(() => ({ ok: true }));
  else if (type === 'tellvane.record.start') work = Promise.resolve().then(() => ({ ok: true, mime: startRecording(msg) }));
  else if (type === 'tellvane.record.stop') work = close().then(() => ({ ok: true }));
  else return false;
  work.catch((err) => ({ ok: false, error: (err && err.message) || String(err) })).then(reply);
  return true;
});
