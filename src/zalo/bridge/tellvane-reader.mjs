// TellVane's Zalo bridge: one process per Zalo account. It logs the account
// in through zca-js (saved session, else QR code), reports what the listener
// hears as JSON lines on standard output and carries out the daemon's
// commands, one JSON line each on standard input. Diagnostics go to standard
// error, which the daemon appends to the bridge log. The working folder is the
// account folder; zca-js is found by walking up from it.
import { Zalo, ZaloApiError, ThreadType, LoginQRCallbackEventType, Reactions } from 'zca-js';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';

const CREDENTIALS = 'credentials.json';
const QR_USER_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0';
const WATCH_MS = 10000;
const STALE_TICKS = 3;
const RUN = 50;
const DIAGNOSIS_MS = 5000;
const BUNDLE_NAME = /^TellVane-H-[0-9a-f]+-v[0-9]+\.zip$/;
const BUNDLE_MAX_CHARS = 25165824;
const BUNDLE_MAX_BYTES = 18874368;
// zca-js's type name of a plain text message.
const TEXT_MESSAGE_TYPE = 'webchat';

let stdoutBroken = false;
let ownId = '';
let staleTicks = 0;
// Group id → name, from the group information Zalo gave this run (contact
// sync, the "groups" and "members" commands): the library's group messages
// carry no group name.
const groupNames = new Map();

// Groups no listing named yet (joined during the run, or heard of before the
// contact sync ended) are asked for once each, up to this many.
const GROUP_LOOKUPS_MAX = 1000;
const askedGroups = new Set();
let lookupApi = null;

// Asks Zalo once for a group's information; once it answers, the name is
// remembered for the group's later messages and reported to the daemon,
// which names what it already holds.
function lookUpGroup(id) {
  const gid = text(id);
  if (!lookupApi || gid === '' || groupNames.has(gid) || askedGroups.has(gid)) return;
  if (askedGroups.size >= GROUP_LOOKUPS_MAX) return;
  askedGroups.add(gid);
  Promise.resolve()
    .then(() => lookupApi.getGroupInfo(gid))
    .then((info) => {
      const g = info && info.gridInfoMap ? info.gridInfoMap[gid] : null;
      if (!g) return;
      rememberGroupName(gid, g.name);
      if (groupNames.has(gid)) emit({ t: 'group_name', group_id: gid, name: groupNames.get(gid) });
    })
    .catch((err) => {
      process.stderr.write('[tellvane-reader] getGroupInfo ' + gid + ': ' + errText(err) + '\n');
    });
}

function rememberGroupName(id, name) {
  const gid = text(id);
  const n = text(name);
  if (gid !== '' && n !== '') groupNames.set(gid, n);
}

function errText(err) {
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function exitSoon(code) {
  setImmediate(() => process.exit(code));
}

function markBroken(err) {
  if (stdoutBroken) return;
  stdoutBroken = true;
  try {
    process.stderr.write('[tellvane-reader] stdout closed: ' + errText(err) + '\n');
  } catch {
    // nothing left to tell
  }
  exitSoon(75);
}

process.stdout.on('error', markBroken);

// Standard output carries the line protocol alone: whatever prints through
// the console (the library, should its own log ever be switched on) goes to
// standard error, the bridge log.
for (const name of ['log', 'info', 'warn', 'debug', 'trace']) {
  console[name] = (...args) => console.error(...args);
}

// A lone UTF-16 surrogate (half of a pair, as a cut text or a broken sticker
// name leaves it) has no UTF-8 form: JSON.stringify writes it as an escape
// that the daemon's strict reader refuses, and the whole line would be lost.
// Every text goes out well-formed, such a half replaced by U+FFFD.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

function wellFormed(key, value) {
  return typeof value === 'string' ? value.replace(LONE_SURROGATE, '\uFFFD') : value;
}

// A value that cannot be serialised throws to the caller, which reports it;
// only a failing write marks standard output broken.
function emit(event) {
  if (stdoutBroken) return;
  const line = JSON.stringify(event, wellFormed) + '\n';
  try {
    process.stdout.write(line, (err) => {
      if (err) markBroken(err);
    });
  } catch (err) {
    markBroken(err);
  }
}

function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

// The first value that is present and not empty, as text.
function first(...values) {
  for (const v of values) {
    const s = text(v);
    if (s !== '') return s;
  }
  return '';
}

function present(v) {
  return text(v) !== '';
}

function threadType(group) {
  return group ? ThreadType.Group : ThreadType.User;
}

// An error that carries more reply keys than `msg`.
class CommandError extends Error {
  constructor(msg, extra) {
    super(msg);
    this.extra = extra;
  }
}

function runsOf(list, size) {
  const out = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// ---- login ----

function onQR(event) {
  if (!event) return;
  const data = event.data;
  switch (event.type) {
    case LoginQRCallbackEventType.QRCodeGenerated:
      if (data && present(data.image)) {
        emit({ t: 'qr', image: text(data.image).replace(/^data:image\/[A-Za-z]+;base64,/, '') });
      } else if (data && (present(data.url) || present(data.code))) {
        emit({ t: 'qr_url', url: first(data.url, data.code) });
      }
      break;
    case LoginQRCallbackEventType.QRCodeExpired:
      emit({ t: 'qr_expired' });
      break;
    case LoginQRCallbackEventType.QRCodeScanned:
      emit({ t: 'qr_scanned' });
      break;
    case LoginQRCallbackEventType.QRCodeDeclined:
      emit({ t: 'qr_declined' });
      break;
    default:
      break;
  }
}

// The saved session as zalo.login takes it; null when the file cannot be one.
function savedSession() {
  try {
    const saved = JSON.parse(fs.readFileSync(CREDENTIALS, 'utf8'));
    if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return null;
    if (typeof saved.cookie === 'string') saved.cookie = JSON.parse(saved.cookie);
    if (!present(saved.language)) saved.language = 'vi';
    return saved;
  } catch {
    return null;
  }
}

// The last answer of Zalo's login service (getLoginInfo, getServerInfo) as
// fetch gave it to the library, which reads it right away: on an answer that
// is not OK the library throws its own error ("Failed to fetch login info: "
// and the status text), the same kind it throws when Zalo answers 200 and
// refuses the session.
let loginAnswer = null;

function watchedFetch(url, options) {
  return globalThis.fetch(url, options).then((res) => {
    let service = false;
    try {
      const u = new URL(String(url));
      service = /(^|\.)zalo\.me$/.test(u.hostname) && u.pathname.startsWith('/api/login/');
    } catch {
      // not a URL the library asks for
    }
    if (service) loginAnswer = { ok: res.ok, status: res.status, statusText: res.statusText };
    return res;
  });
}

async function login(zalo) {
  if (fs.existsSync(CREDENTIALS)) {
    const saved = savedSession();
    if (saved !== null) {
      loginAnswer = null;
      try {
        return await zalo.login(saved);
      } catch (err) {
        // The library throws its own error when Zalo answers and refuses the
        // session (or the file lacks what a login needs); anything else (no
        // network: "fetch failed", a name that does not resolve, a timeout)
        // never reached Zalo, so the session is kept for the next start and
        // no QR code is asked for.
        if (!(err instanceof ZaloApiError)) {
          throw new Error('không kết nối được Zalo để đăng nhập bằng phiên đã lưu (giữ phiên, lần khởi động sau '
            + 'thử lại): ' + errText(err));
        }
        // An error status (a proxy's 502, an outage's 503, a 429) says
        // nothing of the session either.
        if (loginAnswer && !loginAnswer.ok) {
          const status = `${loginAnswer.status}${loginAnswer.statusText ? ' ' + loginAnswer.statusText : ''}`;
          throw new Error(`dịch vụ đăng nhập của Zalo trả lỗi HTTP ${status} (giữ phiên đã lưu, lần khởi động sau thử `
            + 'lại): ' + errText(err));
        }
      }
    }
    // A session Zalo refused, or a file that cannot be one, would fail every
    // later start here.
    try {
      fs.unlinkSync(CREDENTIALS);
    } catch {
      // already gone
    }
  }
  emit({ t: 'need_login' });
  return await zalo.loginQR({ userAgent: QR_USER_AGENT, language: 'vi' }, onQR);
}

async function saveSession(api) {
  const ctx = typeof api.getContext === 'function' ? await api.getContext() : api.context;
  if (!ctx || !ctx.imei || !ctx.cookie) return;
  const saved = { imei: ctx.imei, cookie: ctx.cookie, userAgent: ctx.userAgent, language: ctx.language || 'vi' };
  try {
    fs.writeFileSync(CREDENTIALS, JSON.stringify(saved), { mode: 0o600 });
    fs.chmodSync(CREDENTIALS, 0o600);
  } catch {
    // the next start logs in by QR again
  }
}

async function identity(api) {
  const who = { account_id: '', account_name: '', account_avatar: '', global_id: '' };
  try {
    ownId = text(await api.getOwnId());
  } catch {
    ownId = '';
  }
  who.account_id = ownId;
  if (ownId === '') return who;
  try {
    const info = await api.getUserInfo(ownId);
    const p = info && info.changed_profiles ? info.changed_profiles[ownId] : null;
    if (p) {
      who.account_name = first(p.displayName, p.zaloName, p.username);
      who.global_id = text(p.globalId);
      who.account_avatar = text(p.avatar);
    }
  } catch {
    // the identity stays partly empty
  }
  return who;
}

// ---- messages ----

function mapMessage(message, fallbackType) {
  const data = message.data || {};
  const type = message.type === undefined || message.type === null ? fallbackType : message.type;
  const group = type === ThreadType.Group;
  const content = data.content !== undefined && data.content !== null ? data.content
    : data.msg !== undefined && data.msg !== null ? data.msg : '';
  let body = '';
  let mediaUrl = '';
  let mediaTitle = '';
  let mediaKind = '';
  if (content && typeof content === 'object') {
    mediaUrl = first(content.href, content.hd, content.normalUrl, content.oriUrl, content.thumbUrl, content.thumb);
    mediaTitle = first(content.title, content.fileName, content.name);
    body = first(content.title, content.description, content.caption);
    // Zalo names every message's type, text ("webchat") included: only the
    // type of a message with an attachment is a media kind.
    mediaKind = first(data.msgType, message.msgType);
    if (mediaKind === TEXT_MESSAGE_TYPE) mediaKind = '';
  } else {
    body = text(content);
  }
  const uidFrom = text(data.uidFrom);
  const own = ownId !== '' && ownId === uidFrom;
  return { data, group, body, mediaUrl, mediaKind, mediaTitle, uidFrom, own };
}

function messageEvent(kind, m, threadId) {
  const d = m.data;
  const groupName = m.group ? first(d.threadName, d.groupName, groupNames.get(threadId)) : '';
  if (m.group && groupName === '') lookUpGroup(threadId);
  return {
    t: kind,
    msg_id: first(d.msgId, d.cliMsgId, d.globalMsgId),
    cli_msg_id: text(d.cliMsgId),
    from_uid: m.uidFrom,
    to_uid: text(d.idTo),
    is_group: m.group,
    thread_id: threadId,
    d_name: text(d.dName),
    group_name: groupName,
    text: m.body,
    media_url: m.mediaUrl,
    media_kind: m.mediaKind,
    media_title: m.mediaTitle,
  };
}

function groupThread(message, d) {
  return first(message.threadId, d.idTo, d.groupId, d.grid);
}

function onMessage(message) {
  try {
    const m = mapMessage(message);
    const threadId = m.group ? groupThread(message, m.data) : first(message.threadId, m.data.uidFrom);
    // The sender id Zalo sends with every message decides, never the
    // library's guess, so the bot can never answer itself.
    if (m.own) {
      emit({ t: 'self', thread_id: threadId, msg_id: text(m.data.msgId), cli_msg_id: text(m.data.cliMsgId), text: m.body });
      return;
    }
    emit(messageEvent('msg', m, threadId));
  } catch (err) {
    emit({ t: 'err', msg: 'listener: ' + errText(err) });
  }
}

function onOldMessages(messages, type) {
  if (type !== ThreadType.User && type !== ThreadType.Group) return;
  try {
    for (const message of messages || []) {
      const m = mapMessage(message, type);
      const isSelf = Boolean(message.isSelf) || m.own;
      const threadId = m.group ? groupThread(message, m.data)
        : first(message.threadId, isSelf ? m.data.idTo : m.data.uidFrom);
      const event = messageEvent('history', m, threadId);
      event.created_at = text(m.data.ts);
      event.is_self = isSelf;
      emit(event);
    }
  } catch (err) {
    emit({ t: 'history_error', msg: 'old_messages: ' + errText(err) });
  }
}

function listen(api) {
  const listener = api.listener;
  let connectedOnce = false;
  listener.on('message', onMessage);
  listener.on('old_messages', onOldMessages);
  listener.on('connected', async () => {
    if (connectedOnce) return;
    connectedOnce = true;
    emit({ t: 'listening' });
    for (const type of [ThreadType.User, ThreadType.Group]) {
      try {
        await listener.requestOldMessages(type);
      } catch (err) {
        emit({ t: 'history_error', msg: 'request old messages: ' + errText(err) });
      }
    }
  });
  listener.on('disconnected', (code, reason) => {
    emit({ t: 'disconnected', msg: 'WebSocket đóng (' + code + '): ' + reason });
  });
  listener.on('closed', (code, reason) => {
    emit({ t: 'closed', msg: 'WebSocket không thể khôi phục (' + code + '): ' + reason });
    exitSoon(75);
  });
  listener.on('error', (err) => {
    emit({ t: 'err', msg: 'WebSocket: ' + errText(err) });
  });

  // A socket that died without any library event (sleep, network change)
  // still ends the process; three ticks leave room for a reconnection.
  const watch = setInterval(() => {
    const ws = listener.ws;
    if (ws && ws.readyState === 1) {
      staleTicks = 0;
      emit({ t: 'heartbeat' });
      return;
    }
    staleTicks += 1;
    if (staleTicks >= STALE_TICKS) {
      emit({ t: 'listener_stale', msg: 'WebSocket không mở trong 30 giây' });
      clearInterval(watch);
      exitSoon(75);
    }
  }, WATCH_MS);

  listener.start({ retryOnClose: true });
}

// ---- contacts ----

function userFields(u) {
  return {
    uid: first(u.userId, u.uid, u.id),
    display_name: first(u.displayName, u.dName),
    zalo_name: text(u.zaloName),
    avatar: first(u.avatar, u.avatar_25),
  };
}

function memberIdsOf(g) {
  const ids = [];
  const seen = new Set();
  const add = (v) => {
    const id = text(v).trim();
    if (id !== '' && !seen.has(id)) {
      seen.add(id);
      ids.push(id);
    }
  };
  for (const m of g.currentMems || []) if (m) add(first(m.userId, m.uid, m.id));
  const memberIds = Array.isArray(g.memberIds) ? g.memberIds : [];
  if (memberIds.length > 0) {
    for (const id of memberIds) add(id);
  } else {
    for (const v of g.memVerList || []) add(text(v).split('_')[0]);
  }
  return ids;
}

async function groupIds(api) {
  const all = await api.getAllGroups();
  return Object.keys((all && all.gridVerMap) || {});
}

async function syncContacts(api) {
  try {
    const users = new Map();
    const addUser = (u, uid) => {
      if (!u) return;
      const f = userFields(uid === undefined ? u : { ...u, userId: uid, uid, id: uid });
      if (f.uid === '') return;
      const known = users.get(f.uid);
      if (!known) {
        users.set(f.uid, f);
        return;
      }
      // A thin group entry never overwrites a fuller friend record.
      for (const k of ['display_name', 'zalo_name', 'avatar']) if (f[k] !== '') known[k] = f[k];
    };
    for (const f of (await api.getAllFriends()) || []) addUser(f);

    const groups = [];
    for (const run of runsOf(await groupIds(api), RUN)) {
      const info = await api.getGroupInfo(run);
      for (const [gid, g] of Object.entries((info && info.gridInfoMap) || {})) {
        if (!g) continue;
        for (const m of g.currentMems || []) addUser(m);
        rememberGroupName(first(g.groupId, gid), g.name);
        groups.push({
          record: {
            group_id: first(g.groupId, gid),
            name: text(g.name),
            avatar: first(g.fullAvt, g.avt),
            member_count: Number(g.totalMember) || 0,
            group_type: Number(g.type) || 0,
          },
          members: memberIdsOf(g),
        });
      }
    }

    const unresolved = [];
    const listed = new Set();
    for (const g of groups) {
      for (const id of g.members) {
        if (listed.has(id)) continue;
        listed.add(id);
        const u = users.get(id);
        if (!u || u.display_name === '' || u.avatar === '') unresolved.push(id);
      }
    }
    for (const run of runsOf(unresolved, RUN)) {
      const info = await api.getGroupMembersInfo(run);
      for (const [uid, p] of Object.entries((info && info.profiles) || {})) addUser(p, uid);
    }

    for (const g of groups) {
      const avatars = [];
      for (const id of g.members) {
        const a = users.get(id) ? users.get(id).avatar : '';
        if (a !== '' && !avatars.includes(a)) avatars.push(a);
        if (avatars.length === 3) break;
      }
      if (avatars.length > 0) g.record.member_avatars = avatars;
    }
    emit({ t: 'contacts', users: [...users.values()], groups: groups.map((g) => g.record) });
  } catch (err) {
    emit({ t: 'contacts_error', msg: errText(err) });
  }
}

// ---- commands ----

function buildMentions(body, wanted) {
  if (!Array.isArray(wanted) || wanted.length === 0) return [];
  const entries = [];
  wanted.forEach((w, i) => {
    const uid = w ? text(w.uid) : '';
    const name = w ? text(w.name) : '';
    if (uid !== '' && name !== '') entries.push({ uid, name, i });
  });
  // Longer names first, so "@An" never takes the start of "@An Nhiên".
  entries.sort((a, b) => b.name.length - a.name.length || a.i - b.i);
  const taken = [];
  const out = [];
  for (const e of entries) {
    const needle = '@' + e.name;
    let from = 0;
    for (;;) {
      const hit = body.indexOf(needle, from);
      if (hit < 0) break;
      const end = hit + needle.length;
      if (!taken.some(([s, t]) => hit < t && s < end)) {
        taken.push([hit, end]);
        out.push({ uid: e.uid, pos: hit, len: needle.length });
        break;
      }
      from = hit + 1;
    }
  }
  return out.sort((a, b) => a.pos - b.pos);
}

function withTimeout(promise, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timeout')), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Zalo's own refusals carry a numeric code; network and HTTP failures do not
// (a system error's code is a name such as ECONNRESET).
function zaloCode(err) {
  if (!err) return null;
  if (typeof err.code === 'number') return err.code;
  if (typeof err.code === 'string' && /^-?[0-9]+$/.test(err.code)) return err.code;
  return null;
}

async function notAdmin(api, threadId) {
  try {
    const info = await withTimeout(Promise.resolve(api.getGroupInfo(threadId)), DIAGNOSIS_MS);
    const g = info && info.gridInfoMap ? info.gridInfoMap[threadId] : null;
    if (!g || !Array.isArray(g.adminIds) || ownId === '') return false;
    return ownId !== text(g.creatorId) && !g.adminIds.map(text).includes(ownId);
  } catch {
    return false;
  }
}

const COMMANDS = {
  friends: {
    reply: 'friends',
    async run(api) {
      const friends = ((await api.getAllFriends()) || []).map(userFields).filter((f) => f.uid !== '');
      return { friends };
    },
  },
  groups: {
    reply: 'groups',
    async run(api) {
      const groups = [];
      for (const run of runsOf(await groupIds(api), RUN)) {
        const info = await api.getGroupInfo(run);
        for (const [gid, g] of Object.entries((info && info.gridInfoMap) || {})) {
          if (!g) continue;
          rememberGroupName(first(g.groupId, gid), g.name);
          groups.push({ id: first(g.groupId, gid), name: text(g.name), total: Number(g.totalMember) || 0,
            avatar: first(g.fullAvt, g.avt) });
        }
      }
      return { groups };
    },
  },
  pending_members: {
    reply: 'pending_members',
    async run(api, c) {
      if (!present(c.group_id)) throw new Error('thiếu group_id');
      const res = await api.getPendingGroupMembers(text(c.group_id));
      const members = ((res && res.users) || []).map((u) => ({ uid: text(u.uid), name: text(u.dpn), avatar: text(u.avatar) }));
      return { members };
    },
  },
  review_pending_members: {
    reply: 'review_pending_members',
    async run(api, c) {
      if (!present(c.group_id)) throw new Error('thiếu group_id');
      const members = (Array.isArray(c.members) ? c.members : []).map((m) => text(m).trim()).filter((m) => m !== '');
      if (members.length === 0) throw new Error('thiếu member');
      // A command without a decision is never taken as a refusal.
      if (typeof c.approve !== 'boolean') throw new Error('thiếu quyết định approve');
      const res = await api.reviewPendingMemberRequest({ members, isApprove: c.approve }, text(c.group_id));
      return { results: res || {} };
    },
  },
  typing: {
    reply: 'typing_sent',
    async run(api, c) {
      if (!present(c.thread_id)) throw new Error('thiếu hội thoại');
      await api.sendTypingEvent(text(c.thread_id), threadType(c.group));
      return {};
    },
  },
  members: {
    reply: 'members',
    async run(api, c) {
      if (!present(c.group_id)) throw new Error('thiếu group_id');
      const gid = text(c.group_id);
      const info = await api.getGroupInfo(gid);
      const g = info && info.gridInfoMap ? info.gridInfoMap[gid] : null;
      if (!g) throw new Error('Zalo không trả về nhóm ' + gid);
      rememberGroupName(gid, g.name);
      let ids = (Array.isArray(g.memberIds) ? g.memberIds : []).map(text).filter((id) => id !== '');
      if (ids.length === 0) ids = (g.memVerList || []).map((v) => text(v).split('_')[0]).filter((id) => id !== '');
      const names = new Map();
      for (const m of g.currentMems || []) {
        const id = m ? first(m.id, m.userId, m.uid) : '';
        if (id !== '') names.set(id, { d_name: text(m.dName), zalo_name: text(m.zaloName), avatar: first(m.avatar, m.avatar_25) });
      }
      const missing = ids.filter((id) => !names.has(id) || names.get(id).d_name === '');
      for (const run of runsOf(missing, RUN)) {
        try {
          const res = await api.getGroupMembersInfo(run);
          for (const [uid, p] of Object.entries((res && res.profiles) || {})) {
            if (p) names.set(uid, { d_name: text(p.displayName), zalo_name: text(p.zaloName), avatar: first(p.avatar, p.avatar_25) });
          }
        } catch {
          // a partial list is better than none
        }
      }
      const members = ids.map((id) => ({ id, d_name: '', zalo_name: '', avatar: '', ...names.get(id) }));
      return { members };
    },
  },
  userinfo: {
    reply: 'userinfo',
    async run(api, c) {
      if (!present(c.uid)) throw new Error('thiếu uid');
      const uid = text(c.uid);
      // One person per call: the bulk profile call reports the asking
      // account's own global id for everybody.
      const info = await api.getUserInfo(uid);
      const p = info && info.changed_profiles ? info.changed_profiles[uid] : null;
      if (!p) throw new Error('Zalo không trả về hồ sơ ' + uid);
      return { uid, global_id: text(p.globalId), username: text(p.username) };
    },
  },
  undo: {
    reply: 'undone',
    async run(api, c) {
      if (!present(c.msg_id) || !present(c.cli_msg_id) || !present(c.thread_id)) {
        throw new Error('thiếu danh tính tin cần thu hồi');
      }
      const res = await api.undo({ msgId: text(c.msg_id), cliMsgId: text(c.cli_msg_id) }, text(c.thread_id), threadType(c.group));
      const status = res ? res.status : undefined;
      if (status !== 0) throw new Error('Zalo từ chối (status ' + status + ')');
      return {};
    },
  },
  react: {
    reply: 'reacted',
    async run(api, c) {
      if (!present(c.msg_id) || !present(c.cli_msg_id) || !present(c.thread_id)) {
        throw new Error('thiếu danh tính tin cần thả cảm xúc');
      }
      // An allow-list: a reaction that reads as agreement is never sent, and
      // new reactions of the library never become available by themselves.
      const icon = present(c.icon) ? text(c.icon).toLowerCase() : 'heart';
      if (icon !== 'heart' && icon !== 'haha') throw new Error('chỉ thả được heart hoặc haha');
      await api.addReaction(icon === 'heart' ? Reactions.HEART : Reactions.HAHA, {
        data: { msgId: text(c.msg_id), cliMsgId: text(c.cli_msg_id) },
        threadId: text(c.thread_id),
        type: threadType(c.group),
      });
      return {};
    },
  },
  delete: {
    reply: 'deleted',
    async run(api, c) {
      const invalid = (msg) => new CommandError(msg, { code: 'invalid' });
      if (!present(c.msg_id) || !present(c.cli_msg_id) || !present(c.uid_from) || !present(c.thread_id)) {
        throw invalid('thiếu danh tính tin cần xoá');
      }
      if (!c.group) throw invalid('chỉ xoá được tin của người khác trong nhóm');
      if (ownId !== '' && text(c.uid_from) === ownId) {
        throw invalid('đây là tin của chính tài khoản này; dùng thu hồi, không dùng xoá');
      }
      const threadId = text(c.thread_id);
      let res;
      try {
        res = await api.deleteMessage({
          data: { msgId: text(c.msg_id), cliMsgId: text(c.cli_msg_id), uidFrom: text(c.uid_from) },
          threadId,
          type: ThreadType.Group,
        }, false);
      } catch (err) {
        const code = zaloCode(err);
        if (code === null) throw new CommandError(errText(err), { code: 'unconfirmed' });
        // The diagnosis only explains a refusal: adminIds is not always sent,
        // so deciding from it in advance would stop a deputy from deleting.
        const why = (await notAdmin(api, threadId)) ? 'not_admin' : 'rejected';
        throw new CommandError(errText(err) + ' (mã ' + code + ')', { code: why });
      }
      const status = res ? res.status : undefined;
      if (status !== 0) throw new CommandError('status ' + status, { code: 'unconfirmed' });
      return {};
    },
  },
  send: {
    reply: 'sent',
    async run(api, c) {
      if (!present(c.message) || !present(c.thread_id)) throw new Error('thiếu hội thoại hoặc nội dung tin nhắn');
      const body = text(c.message);
      const content = { msg: body };
      const bundle = c.handoff_bundle;
      let digest = '';
      if (bundle !== undefined && bundle !== null) {
        if (typeof bundle !== 'object' || typeof bundle.filename !== 'string' || !BUNDLE_NAME.test(bundle.filename)
            || typeof bundle.data !== 'string' || bundle.data.length > BUNDLE_MAX_CHARS) {
          throw new Error('gói kết quả không hợp lệ');
        }
        const bytes = Buffer.from(bundle.data, 'base64');
        digest = crypto.createHash('sha256').update(bytes).digest('hex');
        if (bytes.length > BUNDLE_MAX_BYTES || digest !== bundle.sha256) throw new Error('gói kết quả không khớp SHA-256');
        content.attachments = [{ data: bytes, filename: bundle.filename, metadata: { totalSize: bytes.length } }];
      }
      const mentions = buildMentions(body, c.mentions);
      if (mentions.length > 0) content.mentions = mentions;
      const res = await api.sendMessage(content, text(c.thread_id), threadType(c.group));
      // The library does not throw when Zalo swallows a message.
      const msgId = res && res.message ? res.message.msgId : undefined;
      if (!msgId) throw new Error('không trả msgId cho tin vừa gửi');
      const reply = { msg_id: text(msgId) };
      if (digest !== '') {
        const ids = (res && Array.isArray(res.attachment) ? res.attachment : []).map((a) => (a ? text(a.msgId) : ''));
        if (ids.length !== 1 || ids[0] === '') {
          throw new CommandError('tin có thể đã gửi nhưng chưa xác minh được ZIP; đối soát trước, không tự gửi lại', {
            partial_sent: true,
            msg_id: reply.msg_id,
            attachment_msg_ids: ids.filter((id) => id !== ''),
          });
        }
        reply.bundle_sha256 = digest;
        reply.attachment_msg_ids = ids;
      }
      return reply;
    },
  },
};

async function handleCommand(api, line) {
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    return;
  }
  if (!c || typeof c !== 'object' || !c.id || !Object.hasOwn(COMMANDS, c.t)) return;
  const id = text(c.id);
  const command = COMMANDS[c.t];
  try {
    const fields = await command.run(api, c);
    emit({ t: command.reply, id, ...fields });
  } catch (err) {
    emit({ t: c.t + '_error', id, ...(err instanceof CommandError ? err.extra : {}), msg: errText(err) });
  }
}

// ---- start-up ----

async function main() {
  // The library's own log would print on standard output, and its update
  // check asks the package registry before every login: both stay off.
  const zalo = new Zalo({ selfListen: true, logging: false, checkUpdate: false, polyfill: watchedFetch });
  let api;
  try {
    api = await login(zalo);
  } catch (err) {
    emit({ t: 'err', msg: errText(err) });
    exitSoon(1);
    return;
  }
  await saveSession(api);
  lookupApi = api;
  emit({ t: 'login', ...(await identity(api)) });
  readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
    handleCommand(api, line);
  });
  listen(api);
  // The listener already runs: a large contact list never delays messages.
  syncContacts(api);
}

main().catch((err) => {
  emit({ t: 'err', msg: errText(err) });
  exitSoon(1);
});
