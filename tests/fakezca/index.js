// A stand-in for the npm package zca-js, installed by the tests where a
// user's copy goes (node_modules/zca-js in the bridge folder). It exports the
// names the bridge script uses, with the values of the pinned package, and is
// scripted through files in its working folder (the account folder), since
// the bridge runs with a cleaned environment:
//
//   fakezca-scenario.json  read afresh at every call: the account's data and
//                          per-call behaviours (see below)
//   fakezca-control/       files taken in name order, each one JSON step:
//                          {"emit": "<listener event>", "args": [...]}
//                          {"qr": {"type": n, "data": {...}}}   (waits for loginQR)
//                          {"qr_done": true} or {"qr_done": {"throw": ...}}
//                          {"socket": n | null}                 (listener.ws.readyState)
//                          {"exit": code}
//                          A step that cannot be taken yet (no listener,
//                          no QR login running) waits, and so do the later ones.
//   fakezca-calls.jsonl    one line per call {call, args, at}; the first line
//                          is {call: "load", cwd, argv, env}
//
// Scenario keys: ownId, context (what getContext answers), profiles (uid →
// profile for getUserInfo), friends, groups (group id → group info), members
// (uid → profile for getGroupMembersInfo), pending (group id → users),
// history ({"0": [...], "1": [...]} emitted on requestOldMessages), socket
// (readyState at start, 1 by default), connect (false: no "connected" event),
// calls (name → behaviour, or a list of behaviours taken by call count, the
// last one repeating). A behaviour is {result, throw, delay_ms}; without
// result or throw the call answers from the scenario's data. What is thrown
// follows the pinned package: {message, code} is the library's own
// ZaloApiError (Zalo answered and refused: a failed login throws it as
// "Đăng nhập thất bại"), {network: true} the TypeError "fetch failed" that
// fetch throws when Zalo cannot be reached, and a text is thrown as it is.
// The stand-in never calls the fetch the bridge hands it (the "polyfill"
// option), so its ZaloApiError is always one that came after a 200; an
// error status of Zalo's login service is tried on the pinned package
// itself (tests/bridge/real_library.test.mjs).
//
// Messages (the "message" and "old_messages" events, and the scenario's
// history) are handed on in the pinned package's shapes: see messages.js.
import { EventEmitter } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { realArgs } from './messages.js';

const SCENARIO = 'fakezca-scenario.json';
const CONTROL = 'fakezca-control';
const RECORD = 'fakezca-calls.jsonl';

export const ThreadType = { 0: 'User', 1: 'Group', User: 0, Group: 1 };
export const LoginQRCallbackEventType = {
  0: 'QRCodeGenerated', 1: 'QRCodeExpired', 2: 'QRCodeScanned', 3: 'QRCodeDeclined', 4: 'GotLoginInfo',
  QRCodeGenerated: 0, QRCodeExpired: 1, QRCodeScanned: 2, QRCodeDeclined: 3, GotLoginInfo: 4,
};
// As zca-js 2.2.0's Errors/ZaloApiError.js.
export class ZaloApiError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'ZcaApiError';
    this.code = code || null;
  }
}
export const Reactions = { HEART: '/-heart', LIKE: '/-strong', HAHA: ':>', WOW: ':o', CRY: ':-((', ANGRY: ':-h' };

function scenario() {
  try {
    return JSON.parse(fs.readFileSync(SCENARIO, 'utf8'));
  } catch {
    return {};
  }
}

// Buffers are recorded by size and digest, not byte by byte.
function recordable(_key, value) {
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) {
    const bytes = Buffer.from(value.data);
    return { buffer: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
  }
  return value;
}

function record(entry) {
  fs.appendFileSync(RECORD, JSON.stringify({ ...entry, at: Date.now() }, recordable) + '\n');
}

record({ call: 'load', cwd: process.cwd(), argv: process.argv.slice(1), env: process.env });

const counts = new Map();

function behaviourOf(name) {
  const n = counts.get(name) || 0;
  counts.set(name, n + 1);
  const b = (scenario().calls || {})[name];
  if (Array.isArray(b)) return b.length ? b[Math.min(n, b.length - 1)] : undefined;
  return b;
}

function thrown(spec) {
  if (typeof spec === 'string') return spec;
  if (spec.network) return new TypeError('fetch failed');
  return new ZaloApiError(spec.message || 'fakezca failure', spec.code);
}

// Records the call, then answers by its behaviour or from the scenario.
async function call(name, args, answer) {
  record({ call: name, args });
  const b = behaviourOf(name) || {};
  if (b.delay_ms) await new Promise((r) => setTimeout(r, b.delay_ms));
  if (b.throw !== undefined) throw thrown(b.throw);
  if ('result' in b) return b.result;
  return answer ? answer(scenario()) : undefined;
}

function pick(map, keys) {
  const out = {};
  for (const k of keys) if (map && Object.hasOwn(map, k)) out[k] = map[k];
  return out;
}

class Listener extends EventEmitter {
  constructor() {
    super();
    this.ws = null;
    this.started = false;
  }

  start(opts) {
    record({ call: 'listener.start', args: [opts] });
    const s = scenario();
    this.started = true;
    this.ws = s.socket === null ? null : { readyState: s.socket === undefined ? 1 : s.socket };
    if (s.connect !== false) setImmediate(() => this.emit('connected'));
  }

  requestOldMessages(type, lastMsgId) {
    record({ call: 'listener.requestOldMessages', args: [type, lastMsgId] });
    const b = behaviourOf('requestOldMessages') || {};
    if (b.throw !== undefined) throw thrown(b.throw);
    const batch = (scenario().history || {})[String(type)];
    if (batch) setImmediate(() => this.emit('old_messages', ...realArgs('old_messages', [batch, type])));
  }
}

let nextMsgId = 9000;

class API {
  constructor() {
    this.listener = new Listener();
    live.listener = this.listener;
  }

  getContext() {
    record({ call: 'getContext', args: [] });
    const s = scenario();
    if ('context' in s) return s.context;
    return { imei: 'fake-imei', cookie: [{ key: 'zpw_sek', value: 'fake', domain: 'chat.zalo.me' }],
      userAgent: 'fake-agent', language: 'vi' };
  }

  getOwnId() {
    record({ call: 'getOwnId', args: [] });
    const s = scenario();
    return s.ownId === undefined ? '' : s.ownId;
  }

  getUserInfo(uid) {
    return call('getUserInfo', [uid], (s) => ({ changed_profiles: pick(s.profiles, [String(uid)]) }));
  }

  getAllFriends() {
    return call('getAllFriends', [], (s) => s.friends || []);
  }

  getAllGroups() {
    return call('getAllGroups', [], (s) => ({
      version: '1',
      gridVerMap: Object.fromEntries(Object.keys(s.groups || {}).map((id) => [id, '1'])),
    }));
  }

  getGroupInfo(ids) {
    const list = Array.isArray(ids) ? ids : [ids];
    // zca-js 2.2.0's GroupInfoResponse.
    return call('getGroupInfo', [ids], (s) => ({
      removedsGroup: [], unchangedsGroup: [], gridInfoMap: pick(s.groups, list.map(String)),
    }));
  }

  getGroupMembersInfo(ids) {
    return call('getGroupMembersInfo', [ids], (s) => ({ profiles: pick(s.members, ids.map(String)) }));
  }

  getPendingGroupMembers(groupId) {
    return call('getPendingGroupMembers', [groupId], (s) => ({ users: (s.pending || {})[groupId] || [] }));
  }

  reviewPendingMemberRequest(payload, groupId) {
    return call('reviewPendingMemberRequest', [payload, groupId],
      () => Object.fromEntries(payload.members.map((m) => [m, 0])));
  }

  sendTypingEvent(threadId, type) {
    return call('sendTypingEvent', [threadId, type], () => ({}));
  }

  undo(payload, threadId, type) {
    return call('undo', [payload, threadId, type], () => ({ status: 0 }));
  }

  addReaction(icon, dest) {
    return call('addReaction', [icon, dest], () => ({ msgIds: [] }));
  }

  deleteMessage(dest, onlyMe) {
    return call('deleteMessage', [dest, onlyMe], () => ({ status: 0 }));
  }

  sendMessage(content, threadId, type) {
    return call('sendMessage', [content, threadId, type], () => {
      const files = content.attachments ? [].concat(content.attachments) : [];
      return {
        message: { msgId: nextMsgId++ },
        attachment: files.map(() => ({ msgId: nextMsgId++ })),
      };
    });
  }
}

const live = { listener: null, qr: null };

export class Zalo {
  constructor(options) {
    record({ call: 'Zalo', args: [options] });
    this.options = options;
  }

  async login(credentials) {
    await call('login', [credentials]);
    return new API();
  }

  loginQR(options, callback) {
    record({ call: 'loginQR', args: [options] });
    return new Promise((resolve, reject) => {
      live.qr = { callback, resolve: () => resolve(new API()), reject };
    });
  }
}

// Takes the control files in name order; a step that cannot be taken yet
// waits with every later one.
function step(s) {
  if (s.exit !== undefined) {
    process.exit(s.exit);
  }
  if (s.qr !== undefined) {
    if (!live.qr) return false;
    live.qr.callback && live.qr.callback({ type: s.qr.type, data: s.qr.data === undefined ? null : s.qr.data, actions: null });
    return true;
  }
  if (s.qr_done !== undefined) {
    if (!live.qr) return false;
    const qr = live.qr;
    live.qr = null;
    if (s.qr_done && s.qr_done.throw !== undefined) qr.reject(thrown(s.qr_done.throw));
    else qr.resolve();
    return true;
  }
  if (s.socket !== undefined) {
    if (!live.listener || !live.listener.started) return false;
    live.listener.ws = s.socket === null ? null : { readyState: s.socket };
    return true;
  }
  if (s.emit !== undefined) {
    if (!live.listener || !live.listener.started) return false;
    let args;
    try {
      args = realArgs(s.emit, s.args || []);
    } catch (err) {
      // A message the real package could not hand on ends the stand-in, so
      // the test that wrote it fails where it can be seen.
      process.stderr.write('fakezca: ' + err.message + '\n');
      process.exit(70);
    }
    live.listener.emit(s.emit, ...args);
    return true;
  }
  return true;
}

function poll() {
  let names;
  try {
    names = fs.readdirSync(CONTROL).filter((n) => !n.startsWith('.')).sort();
  } catch {
    return;
  }
  for (const name of names) {
    const file = path.join(CONTROL, name);
    let s;
    try {
      s = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
      return;  // still being written
    }
    if (!step(s)) return;
    fs.unlinkSync(file);
    record({ call: 'control', args: [name] });
  }
}

setInterval(poll, 20);
