// The action catalogue: every command the daemon sends runs through
// runAction, whose answer object goes back as the command's result and whose
// thrown error's message becomes the result's error text.
//
// Page reads are functions run in the tab's isolated extension world (the
// Facebook group reads in the page's own world, for its modules). Trusted
// input, screenshots, file inputs and `js` go through the tab's debugger
// session (protocol 1.3), which a command attaches and 120 seconds without a
// command detach. `js` evaluates there because neither scripting world may
// evaluate text under Manifest V3.

const DEBUGGER_VERSION = '1.3';
const DEBUGGER_IDLE_MS = 120000;
const LOAD_WAIT_MS = 10000;
const JS_RESULT_LIMIT = 262144;

// ---- Pure pieces.

const NAMED_KEYS = {
  Enter: 13, Tab: 9, Space: 32, Backspace: 8, Delete: 46, Escape: 27,
  ArrowUp: 38, ArrowDown: 40, ArrowLeft: 37, ArrowRight: 39,
  Home: 36, End: 35, PageUp: 33, PageDown: 34,
};

// The key, its code and its virtual-key code.
export function keyInfo(key) {
  if (Object.prototype.hasOwnProperty.call(NAMED_KEYS, key)) return { key, code: key, vk: NAMED_KEYS[key] };
  const vk = [...key].length === 1 ? key.toUpperCase().charCodeAt(0) : 0;
  return { key, code: key, vk };
}

const MODIFIER_BITS = { alt: 1, ctrl: 2, control: 2, meta: 4, command: 4, cmd: 4, shift: 8 };

// A number is the mask itself; a list or a text of names adds their bits.
export function modifierMask(mods) {
  if (typeof mods === 'number') return mods;
  let names = [];
  if (Array.isArray(mods)) names = mods;
  else if (typeof mods === 'string') names = mods.split(/[+,\s]+/u);
  let mask = 0;
  for (const n of names) {
    const bit = MODIFIER_BITS[String(n).toLowerCase()];
    if (bit) mask |= bit;
  }
  return mask;
}

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

// Presses of one click: 1 to 3, 1 when not a number.
export function clickCount(n) {
  return typeof n === 'number' && Number.isFinite(n) ? clamp(Math.trunc(n), 1, 3) : 1;
}

// Characters a second of human typing: 1 to 20, 9 when not a number.
export function typingCps(n) {
  return typeof n === 'number' && Number.isFinite(n) ? clamp(n, 1, 20) : 9;
}

// The pause before one typed character: 1000/cps ms times 0.72 to 1.28,
// rounded, never below 18 ms. `random` gives a number in [0, 1).
export function typingPause(cps, random = Math.random) {
  return Math.max(18, Math.round((1000 / cps) * (0.72 + random() * 0.56)));
}

export function automatable(url) {
  return /^(https?|file):/iu.test(url || '');
}

export function tabMeta(tab) {
  return {
    id: tab.id,
    url: tab.url || '',
    title: tab.title || '',
    active: Boolean(tab.active),
    window_id: tab.windowId,
    discarded: Boolean(tab.discarded),
    automatable: automatable(tab.url),
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const isText = (v) => typeof v === 'string';
const nonBlank = (v) => isText(v) && v.trim() !== '';

// ---- Tabs.

async function findTab(id) {
  const tabs = await chrome.tabs.query({});
  const tab = tabs.find((t) => t.id === id);
  if (!tab) throw new Error(`tab ${id} not found`);
  if (!automatable(tab.url)) throw new Error(`tab ${id} cannot be automated`);
  return tab;
}

// Runs `start` and waits until the tab it names has finished loading a
// document begun after the start, at most LOAD_WAIT_MS.
async function loaded(start) {
  const complete = new Set();
  let wake = null;
  const listener = (tabId, change) => {
    if (change.status === 'complete') {
      complete.add(tabId);
      if (wake) wake();
    }
  };
  chrome.tabs.onUpdated.addListener(listener);
  try {
    const tab = await start();
    const until = Date.now() + LOAD_WAIT_MS;
    while (!complete.has(tab.id) && Date.now() < until) {
      await Promise.race([new Promise((r) => { wake = r; }), sleep(Math.max(0, until - Date.now()))]);
    }
    return await chrome.tabs.get(tab.id).catch(() => tab);
  } finally {
    chrome.tabs.onUpdated.removeListener(listener);
  }
}

async function wakeTab(id) {
  const tab = await findTab(id);
  if (!tab.discarded) return { tab_id: id, woken: false, reloaded: false };
  await chrome.tabs.update(id, { active: true, autoDiscardable: false });
  await chrome.tabs.reload(id);
  for (let i = 0; i < 25; i += 1) {
    const now = await chrome.tabs.get(id).catch(() => null);
    if (now && !now.discarded && now.status !== 'loading') return { tab_id: id, woken: true, reloaded: true };
    await sleep(200);
  }
  throw new Error(`tab ${id} stayed discarded after reload`);
}

// ---- Page functions (isolated world; each one self-contained).

async function inPage(tabId, func, args = []) {
  await findTab(tabId);
  const results = await chrome.scripting.executeScript({ target: { tabId }, world: 'ISOLATED', func, args });
  const out = results && results[0] ? results[0].result : undefined;
  if (out && typeof out === 'object' && typeof out.__error === 'string') throw new Error(out.__error);
  return out;
}

// The same in the page's own world, where the site's modules and session are.
async function inMainWorld(tabId, func, args = []) {
  const tab = await findTab(tabId);
  const results = await chrome.scripting.executeScript({ target: { tabId }, world: 'MAIN', func, args });
  return { tab, out: results && results[0] ? results[0].result : undefined };
}

function pageTarget(selector, index, offsetX, offsetY) {
  let list;
  try {
    list = document.querySelectorAll(selector);
  } catch (err) {
    return { __error: err.message };
  }
  const i = typeof index === 'number' ? (index < 0 ? list.length + index : index) : 0;
  const el = list[i];
  if (!el) return { __error: `no element matches ${selector}` };
  el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const r = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  if (r.width === 0 || r.height === 0 || cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) {
    return { __error: `target ${selector} is not visible` };
  }
  const x = typeof offsetX === 'number' ? r.left + offsetX : r.left + r.width / 2;
  const y = typeof offsetY === 'number' ? r.top + offsetY : r.top + r.height / 2;
  const top = document.elementFromPoint(x, y);
  if (!top || !(top === el || el.contains(top) || top.contains(el))) {
    return { __error: `target ${selector} is covered by another element` };
  }
  return { x, y };
}

function pageText() {
  return document.body ? document.body.innerText || '' : '';
}

function pageItems() {
  const all = Array.from(document.querySelectorAll('a, button, input, textarea, select')).slice(0, 500);
  return all.map((el, index) => {
    const text = (el.innerText || '').trim() || el.value || el.getAttribute('aria-label') || '';
    return { index, tag: el.tagName.toLowerCase(), text: String(text).slice(0, 240) };
  });
}

function pageMetrics() {
  const root = document.documentElement;
  const body = document.body;
  return {
    url: location.href,
    title: document.title,
    width: window.innerWidth,
    height: window.innerHeight,
    scroll_x: window.scrollX,
    scroll_y: window.scrollY,
    document_height: Math.max(root ? root.scrollHeight : 0, body ? body.scrollHeight : 0),
  };
}

function pageScroll(dy) {
  window.scrollBy({ top: dy, behavior: 'instant' });
  return window.scrollY;
}

function pageTooltip(a) {
  const old = document.getElementById('__tellvane_tooltip');
  if (old) old.remove();
  if (a.xoa) return { cleared: true };
  const box = document.createElement('div');
  box.id = '__tellvane_tooltip';
  box.textContent = typeof a.html === 'string' ? a.html : a.text;
  Object.assign(box.style, {
    position: 'fixed', zIndex: '2147483646', pointerEvents: 'none', maxWidth: 'min(420px, 90vw)',
    borderRadius: '10px', background: '#111827', color: '#fff', font: 'bold 15px sans-serif', textAlign: 'center',
    padding: '10px 14px', boxSizing: 'border-box',
  });
  const gap = 14;
  if (typeof a.x === 'number' && typeof a.y === 'number') {
    const place = {
      duoi: [`${a.x}px`, `${a.y + gap}px`, 'translate(-50%, 0)'],
      trai: [`${a.x - gap}px`, `${a.y}px`, 'translate(-100%, -50%)'],
      phai: [`${a.x + gap}px`, `${a.y}px`, 'translate(0, -50%)'],
    }[a.vi_tri] || [`${a.x}px`, `${a.y - gap}px`, 'translate(-50%, -100%)'];
    [box.style.left, box.style.top, box.style.transform] = place;
  } else {
    Object.assign(box.style, { left: '50%', top: '50%', transform: 'translate(-50%, -50%)' });
  }
  (document.body || document.documentElement).appendChild(box);
  return { drawn: true };
}

function pageHighlight(a) {
  const old = document.getElementById('__tellvane_highlight');
  if (old) old.remove();
  if (a.xoa) return { cleared: true };
  let rect;
  if (typeof a.selector === 'string' && a.selector.trim() !== '') {
    let list;
    try {
      list = document.querySelectorAll(a.selector);
    } catch (err) {
      return { __error: err.message };
    }
    const i = typeof a.index === 'number' ? (a.index < 0 ? list.length + a.index : a.index) : 0;
    const el = list[i];
    if (!el) return { __error: `no element matches ${a.selector}` };
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    rect = el.getBoundingClientRect();
  } else if (typeof a.x === 'number' && typeof a.y === 'number') {
    rect = { left: a.x - 14, top: a.y - 14, width: 28, height: 28 };
  } else {
    return { __error: 'highlight needs selector or x and y' };
  }
  const pad = typeof a.bo === 'number' ? a.bo : 4;
  const width = Math.max(1, typeof a.day === 'number' ? a.day : 3);
  const colour = typeof a.mau === 'string' && a.mau ? a.mau : '#ec4899';
  const frame = document.createElement('div');
  frame.id = '__tellvane_highlight';
  Object.assign(frame.style, {
    position: 'fixed', zIndex: '2147483645', pointerEvents: 'none', boxSizing: 'border-box',
    left: `${rect.left - pad}px`, top: `${rect.top - pad}px`,
    width: `${rect.width + 2 * pad}px`, height: `${rect.height + 2 * pad}px`,
    border: `${width}px solid ${colour}`, borderRadius: `${typeof a.radius === 'number' ? a.radius : 6}px`,
    outline: '1px solid rgba(255,255,255,0.9)', outlineOffset: `-${width + 1}px`,
    boxShadow: `0 0 ${3 * width}px ${colour}`,
  });
  (document.body || document.documentElement).appendChild(frame);
  return { drawn: true };
}

// The Facebook group pages. The feed and the historical search post the
// site's own GraphQL query from its page with its tokens and read the lines
// of JSON it answers; the snapshot reads the article cards as rendered.
// `a`: {search, group_url, cursor, text, from, to}.
async function pageFacebookGroupQuery(a) {
  const errors = [];
  const cut = (s, n) => String(s).slice(0, n);
  const out = { status: 0, next: null, has_next: false, posts: [] };
  const finish = (fallback) => {
    const blocked = out.status !== 200;
    let reason = '';
    if (blocked) reason = errors.length ? errors[0] : fallback + (out.status ? out.status : 'no status');
    return { ...out, blocked, reason: cut(reason, 240) };
  };
  const fallback = a.search ? 'Facebook search returned ' : 'Facebook GraphQL returned ';
  try {
    const need = (name) => window.require(name);
    const optional = (name) => {
      try {
        return window.require(name);
      } catch (err) {
        return null;
      }
    };
    let groupID = '';
    const markup = /"groupID"\s*:\s*"?(\d+)/.exec(document.documentElement.innerHTML);
    if (a.search) {
      const path = /^\/groups\/(\d+)/.exec(location.pathname);
      groupID = path ? path[1] : markup ? markup[1] : '';
      if (!groupID) throw new Error('Facebook group ID unavailable');
    } else {
      groupID = markup ? markup[1] : '';
      if (!groupID) throw new Error('groupID unavailable');
    }
    const feedQuery = 'GroupsCometFeedRegularStoriesPaginationQuery';
    const cursor = typeof a.cursor === 'string' && a.cursor !== '' ? a.cursor : null;
    const query = !a.search ? feedQuery
      : cursor ? 'SearchCometResultsPaginatedResultsQuery' : 'SearchCometResultsInitialResultsQuery';
    const provided = () => {
      const params = optional(`${query}$Parameters`) || (a.search ? optional(`${feedQuery}$Parameters`) : null);
      const table = params && params.params && params.params.providedVariables ? params.params.providedVariables : {};
      const vars = {};
      for (const [key, provider] of Object.entries(table)) {
        const mod = typeof provider === 'string' ? need(provider) : provider;
        vars[key] = mod && typeof mod.get === 'function' ? mod.get() : mod;
      }
      return vars;
    };
    const operation = (name) => {
      const mod = optional(`${name}_facebookRelayOperation`);
      return mod === null || mod === undefined ? '' : String(mod);
    };
    const token = String(need('DTSGInitialData').token || '');
    const user = String(need('CurrentUserInitialData').USER_ID || '');
    const lsd = String(need('LSD').token || '');
    let sum = 0;
    for (const ch of token) sum += ch.charCodeAt(0);
    let variables;
    let docID = operation(query);
    if (!a.search) {
      variables = {
        count: 3, cursor, feedLocation: 'GROUP', feedType: 'DISCUSSION', feedbackSource: 0, filterTopicId: null,
        focusCommentID: null, id: groupID, privacySelectorRenderLocation: 'COMET_STREAM',
        referringStoryRenderLocation: null, renderLocation: 'group', scale: 2, sortingSetting: 'CHRONOLOGICAL',
        stream_initial_count: 1, useDefaultActor: false, youthIntegrityHostID: null, ...provided(),
      };
    } else {
      if (!docID) docID = cursor ? '28201925549509692' : '28593831853605340';
      const part = (d) => String(d || '').split('-');
      const [fy, fm] = part(a.from);
      const [ty, tm] = part(a.to);
      const filter = JSON.stringify({
        name: 'creation_time',
        args: JSON.stringify({
          start_year: fy, start_month: `${fy}-${fm}`, end_year: ty, end_month: `${ty}-${tm}`,
          start_day: a.from, end_day: a.to,
        }),
      });
      variables = {
        count: 5, allow_streaming: false, cursor, feedbackSource: 23, fetch_filters: true,
        renderLocation: 'group_serp', scale: 3, stream_initial_count: 0, useDefaultActor: false,
      };
      if (cursor) {
        Object.assign(variables, {
          feedLocation: 'SEARCH', focusCommentID: null, locale: null, referringStoryRenderLocation: null,
          privacySelectorRenderLocation: 'COMET_STREAM',
        });
      }
      variables.args = {
        callsite: 'comet:scoped:group',
        config: { exact_match: false, high_confidence_config: null, intercept_config: null, sts_disambiguation: null, watch_config: null },
        context: { bsid: crypto.randomUUID(), tsid: null },
        experience: { client_defined_experiences: [], encoded_server_defined_params: null, fbid: groupID, type: 'GROUPS_SCOPED' },
        filters: [filter],
        text: String(a.text || ''),
      };
      Object.assign(variables, provided());
    }
    const form = new URLSearchParams({
      av: user, __user: user, __a: '1', __comet_req: '15', fb_dtsg: token, lsd, jazoest: `2${sum}`,
      fb_api_caller_class: 'RelayModern', fb_api_req_friendly_name: query, server_timestamps: 'true',
      doc_id: docID, variables: JSON.stringify(variables),
    });
    const res = await fetch('/api/graphql/', {
      method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-FB-Friendly-Name': query },
      body: form.toString(),
    });
    out.status = res.status;
    const body = await res.text();
    const stories = new Map();
    const walk = (v, depth, visit) => {
      if (depth > 40 || v === null || typeof v !== 'object') return;
      if (visit(v) === false) return;
      for (const k of Object.keys(v)) walk(v[k], depth + 1, visit);
    };
    const first = (root, test) => {
      let found;
      walk(root, 0, (v) => {
        if (found !== undefined) return false;
        const got = test(v);
        if (got !== undefined) {
          found = got;
          return false;
        }
        return true;
      });
      return found;
    };
    for (const line of body.split('\n')) {
      if (line.trim() === '') continue;
      let doc;
      try {
        doc = JSON.parse(line);
      } catch (err) {
        errors.push('parse');
        continue;
      }
      walk(doc, 0, (v) => {
        if (Array.isArray(v.errors)) {
          for (const e of v.errors) if (e && e.message) errors.push(cut(e.message, 120));
        }
        if (v.page_info && typeof v.page_info === 'object' && v.page_info.end_cursor) {
          out.next = String(v.page_info.end_cursor);
          out.has_next = v.page_info.has_next_page === true;
        }
        if (typeof v.post_id === 'string' && v.comet_sections && !stories.has(v.post_id)) stories.set(v.post_id, v);
        return true;
      });
    }
    for (const [postID, story] of stories) {
      if (!/^\d+$/.test(postID)) continue;
      const author = first(story, (v) => (Array.isArray(v.actors) && v.actors[0] && typeof v.actors[0].name === 'string'
        ? v.actors[0].name : undefined)) || '';
      const text = first(story, (v) => (v.message && typeof v.message === 'object' && typeof v.message.text === 'string'
        ? v.message.text : undefined)) || '';
      const created = first(story, (v) => (typeof v.creation_time === 'number' ? v.creation_time : undefined));
      out.posts.push({
        dedupe_key: `facebook:${groupID}:${postID}`,
        author,
        displayed_at: created === undefined ? '' : String(Math.trunc(created)),
        text: text.trim(),
        permalink: `${location.origin}/groups/${groupID}/posts/${postID}/`,
      });
    }
  } catch (err) {
    out.status = 0;
    errors.unshift(cut(err && err.message ? err.message : err, 240));
  }
  return finish(fallback);
}

// One page of a post's comments, read with the site's own comment query.
// A hook on the page's own request sending keeps the bodies of its GraphQL
// requests, so the page's tokens and provided variables are those the site
// itself last sent. `a`: {name, variables (as JSON text, since the script
// arguments lose an object's null members on the way), depth}.
async function pageFacebookComments(a) {
  const errors = [];
  const out = { status: 0, page_info: null, total: null, comments: [] };
  const cut = (s, n) => String(s).slice(0, n);
  try {
    if (!window.__tellvaneCommentBodies) {
      const kept = [];
      window.__tellvaneCommentBodies = kept;
      const keep = (body) => {
        const text = typeof body === 'string' ? body : body instanceof URLSearchParams ? body.toString() : '';
        if (text.includes('fb_api_req_friendly_name')) {
          kept.push(text);
          if (kept.length > 40) kept.shift();
        }
      };
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function hookedSend(body) {
        try { keep(body); } catch (err) { /* the page's request goes on */ }
        return send.apply(this, arguments);
      };
      const pageFetch = window.fetch;
      window.__tellvaneFetch = pageFetch;
      window.fetch = function hookedFetch(input, init) {
        try { if (init && init.body) keep(init.body); } catch (err) { /* the page's request goes on */ }
        return pageFetch.apply(this, arguments);
      };
    }
    const kept = window.__tellvaneCommentBodies;
    const friendly = (body) => new URLSearchParams(body).get('fb_api_req_friendly_name') || '';
    const last = (test) => {
      for (let i = kept.length - 1; i >= 0; i--) if (test(friendly(kept[i]))) return kept[i];
      return null;
    };
    const optional = (name) => {
      try {
        return window.require(name);
      } catch (err) {
        return null;
      }
    };
    let base = last((n) => /Comment/.test(n)) || last((n) => /Pagination/.test(n)) || (kept.length ? kept.at(-1) : null);
    if (base === null) {
      const token = String(window.require('DTSGInitialData').token || '');
      const user = String(window.require('CurrentUserInitialData').USER_ID || '');
      const lsd = String(window.require('LSD').token || '');
      let sum = 0;
      for (const ch of token) sum += ch.charCodeAt(0);
      base = new URLSearchParams({
        av: user, __user: user, __a: '1', __comet_req: '15', fb_dtsg: token, lsd, jazoest: `2${sum}`,
        fb_api_caller_class: 'RelayModern', fb_api_req_friendly_name: 'none', server_timestamps: 'true',
        variables: '{}',
      }).toString();
    }
    let relay = {
      __relay_internal__pv__CometUFICommentAutoTranslationTyperelayprovider: 'AUTO_TRANSLATE',
      __relay_internal__pv__CometUFICommentAvatarStickerAnimatedImagerelayprovider: false,
      __relay_internal__pv__CometUFICommentActionLinksRewriteEnabledrelayprovider: true,
      __relay_internal__pv__IsWorkUserrelayprovider: false,
    };
    const list = last((n) => /CommentList|CommentsList/.test(n));
    if (list !== null) {
      let vars = {};
      try {
        vars = JSON.parse(new URLSearchParams(list).get('variables') || '{}') || {};
      } catch (err) {
        vars = {};
      }
      relay = {};
      for (const [k, v] of Object.entries(vars)) if (k.startsWith('__relay')) relay[k] = v;
    }
    const form = new URLSearchParams(base);
    const mod = optional(`${a.name}_facebookRelayOperation`);
    form.set('fb_api_req_friendly_name', a.name);
    form.set('doc_id', mod === null || mod === undefined ? '' : String(mod));
    form.set('variables', JSON.stringify({ ...relay, ...(JSON.parse(a.variables) || {}) }));
    const send = window.__tellvaneFetch || window.fetch;
    const res = await send.call(window, '/api/graphql/', {
      method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-FB-Friendly-Name': a.name },
      body: form.toString(),
    });
    out.status = res.status;
    const body = await res.text();
    const walk = (v, depth, visit) => {
      if (depth > 60 || v === null || typeof v !== 'object') return;
      if (visit(v) === false) return;
      for (const k of Object.keys(v)) walk(v[k], depth + 1, visit);
    };
    const first = (root, test) => {
      let found;
      walk(root, 0, (v) => {
        if (found !== undefined) return false;
        const got = test(v);
        if (got !== undefined) {
          found = got;
          return false;
        }
        return true;
      });
      return found;
    };
    const comments = new Map();
    let connection = null;
    for (const line of body.split('\n')) {
      if (line.trim() === '') continue;
      let doc;
      try {
        doc = JSON.parse(line);
      } catch (err) {
        errors.push('parse');
        continue;
      }
      walk(doc, 0, (v) => {
        if (Array.isArray(v.errors)) {
          for (const e of v.errors) if (e && e.message) errors.push(cut(e.message, 240));
        }
        if (connection === null && v.page_info && typeof v.page_info === 'object' && Array.isArray(v.edges)
          && v.edges.some((e) => e && e.node && e.node.depth === a.depth)) connection = v;
        if (v.__typename === 'Comment' && v.body && v.legacy_fbid !== undefined && v.legacy_fbid !== null) {
          const author = v.author && typeof v.author === 'object' ? v.author : {};
          const picture = author.profile_picture_depth_0 || author.profile_picture_depth_1 || {};
          const feedback = v.feedback && typeof v.feedback === 'object' ? v.feedback : {};
          const reactors = feedback.reactors && typeof feedback.reactors === 'object' ? feedback.reactors : {};
          const replies = first(v, (o) => (o.replies_fields && typeof o.replies_fields.total_count === 'number'
            ? o.replies_fields.total_count : undefined));
          const token = first(v, (o) => (typeof o.expansion_token === 'string' ? o.expansion_token : undefined));
          const parent = v.comment_direct_parent && v.comment_direct_parent.legacy_fbid;
          comments.set(String(v.legacy_fbid), {
            id: String(v.legacy_fbid),
            depth: typeof v.depth === 'number' ? v.depth : 0,
            parent: parent === undefined || parent === null ? null : String(parent),
            author: String(author.name || ''),
            author_id: String(author.id || ''),
            author_url: String(author.url || ''),
            avatar: String(picture.uri || ''),
            text: String(v.body.text || ''),
            time: typeof v.created_time === 'number' ? v.created_time : 0,
            react: reactors.count_reduced ?? reactors.count ?? '0',
            replies: replies === undefined ? 0 : replies,
            fid: typeof feedback.id === 'string' ? feedback.id : null,
            tok: token === undefined ? null : token,
          });
        }
        return true;
      });
    }
    if (connection !== null) {
      out.page_info = connection.page_info;
      const total = connection.total_count ?? connection.count;
      out.total = typeof total === 'number' ? total : null;
    }
    out.comments = [...comments.values()].filter((c) => c.depth === a.depth);
  } catch (err) {
    out.status = 0;
    errors.unshift(cut(err && err.message ? err.message : err, 240));
  }
  return { ...out, reason: errors.length ? errors[0] : '' };
}

function pageFacebookFeedSnapshot() {
  const cut = (s, n) => String(s || '').slice(0, n);
  const onSite = (u) => ['facebook.com', 'www.facebook.com', 'm.facebook.com'].includes(u.hostname);
  const postPath = (p) => /^\/groups\/[^/]+\/(posts|permalink)\/[^/]+/.test(p) || p.startsWith('/posts/');
  const address = location.href;
  const text = cut(document.body ? document.body.innerText : '', 16000);
  const lowerAddress = address.toLowerCase();
  const lowerText = text.toLowerCase();
  const answer = (reason, posts) => ({ group_url: address, blocked: posts.length === 0, reason, posts });
  if (lowerAddress.includes('/checkpoint/')) return answer('Facebook checkpoint', []);
  const words = ['captcha', 'security check', 'xác nhận danh tính', 'kiểm tra bảo mật', 'log in to continue', 'log in again'];
  const word = words.find((w) => lowerText.includes(w));
  if (word) return answer(`Facebook requires attention: ${word}`, []);
  if (lowerAddress.includes('/login')) return answer('Facebook requires login', []);
  if (!['facebook.com', 'www.facebook.com'].includes(location.hostname) || !/^\/groups\/[^/]+/.test(location.pathname)) {
    return answer('Selected tab is no longer a Facebook group', []);
  }
  const posts = [];
  const seen = new Set();
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const cards = Array.from(document.querySelectorAll('[role="article"]')).filter(visible).slice(0, 30);
  for (const card of cards) {
    const links = Array.from(card.querySelectorAll('a[href]'));
    const link = links.find((l) => {
      let u;
      try {
        u = new URL(l.href, location.href);
      } catch (err) {
        return false;
      }
      return !u.searchParams.has('comment_id') && onSite(u) && postPath(u.pathname);
    });
    if (!link) continue;
    const permalink = cut(link.href, 2048);
    const key = `url:${permalink}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const named = links.find((l) => {
      const t = (l.textContent || '').trim();
      let u;
      try {
        u = new URL(l.href, location.href);
      } catch (err) {
        return false;
      }
      return t.length >= 1 && t.length <= 160 && !u.pathname.startsWith('/groups/');
    });
    const heading = card.querySelector('h1, h2, h3, h4, h5, h6, strong');
    const author = named ? named.textContent.trim() : heading ? (heading.textContent || '').trim() : '';
    posts.push({
      dedupe_key: key,
      author: cut(author, 512),
      displayed_at: cut((link.textContent || '').trim(), 512),
      text: cut((card.innerText || card.textContent || '').trim(), 8192),
      permalink,
    });
  }
  return answer('', posts);
}

// ---- The debugger sessions.

// The VnExpress pages: an article with its comments, the comment box's
// expansion controls, and the comment links of a listing page.
function pageVnExpressArticle() {
  const text = (el) => (el ? (el.innerText || el.textContent || '').trim() : '');
  const digits = (s) => {
    const d = String(s || '').replace(/\D+/g, '');
    return d ? Number(d) : 0;
  };
  const paragraphs = Array.from(document.querySelectorAll('article.fck_detail p.Normal'));
  let author = '';
  const last = paragraphs[paragraphs.length - 1];
  if (last && (getComputedStyle(last).textAlign === 'right' || (last.getAttribute('align') || '').toLowerCase() === 'right')) {
    author = text(last);
    paragraphs.pop();
  }
  const comment = (item) => {
    const para = item.querySelector('p.full_content') || item.querySelector('p.content_less') || item.querySelector('p');
    let body = '';
    if (para) {
      const copy = para.cloneNode(true);
      copy.querySelectorAll('.nickname, .txt-name').forEach((n) => n.remove());
      body = (copy.textContent || '').trim();
    }
    const replies = [];
    item.querySelectorAll('.sub_comment .comment_item').forEach((r) => {
      if (r.parentElement && r.parentElement.closest('.comment_item') === item) replies.push(comment(r));
    });
    return {
      name: text(item.querySelector('.nickname')),
      text: body,
      time: text(item.querySelector('.time-com')),
      likes: digits(text(item.querySelector('.reactions-total .number'))),
      replies,
    };
  };
  const box = document.querySelector('#box_comment_vne');
  const roots = box ? Array.from(box.querySelectorAll('.comment_item')).filter((i) => !i.closest('.sub_comment')) : [];
  return {
    url: location.href.split('#')[0],
    title: text(document.querySelector('h1.title-detail')),
    description: text(document.querySelector('p.description')),
    date: text(document.querySelector('span.date')),
    author,
    body: paragraphs.map(text).filter((t) => t !== ''),
    reported_comments: digits(text(document.querySelector('#total_comment, .label_comment, .txt_num_comment'))),
    comments: roots.map(comment),
  };
}

function pageVnExpressExpand() {
  const box = document.querySelector('#box_comment_vne');
  if (!box) return 0;
  let clicked = 0;
  box.querySelectorAll('a, button').forEach((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return;
    const t = (el.innerText || el.textContent || '').trim().toLowerCase();
    if (el.classList.contains('view_all_reply') || t.startsWith('xem thêm') || t.startsWith('xem tất cả') || /^\d+ trả lời/.test(t)) {
      el.click();
      clicked += 1;
    }
  });
  return clicked;
}

function pageVnExpressTop() {
  const seen = new Set();
  const out = [];
  document.querySelectorAll('a[href*="#box_comment_vne"]').forEach((a) => {
    const href = a.getAttribute('href') ? a.href.split('#')[0] : '';
    if (!href || seen.has(href)) return;
    seen.add(href);
    const d = (a.textContent || '').replace(/\D+/g, '');
    const holder = a.closest('article');
    const title = holder ? holder.querySelector('.title-news a') : null;
    out.push({ comments: d ? Number(d) : 0, url: href, title: title ? (title.textContent || '').trim() : '' });
  });
  out.sort((x, y) => y.comments - x.comments);
  return out;
}

const sessions = new Map(); // tab id -> idle timer

function forget(tabId) {
  const timer = sessions.get(tabId);
  if (timer) clearTimeout(timer);
  sessions.delete(tabId);
}

if (globalThis.chrome && chrome.debugger && chrome.debugger.onDetach) {
  chrome.debugger.onDetach.addListener((source) => forget(source.tabId));
}

function restartIdle(tabId) {
  const timer = sessions.get(tabId);
  if (timer) clearTimeout(timer);
  sessions.set(tabId, setTimeout(() => {
    sessions.delete(tabId);
    chrome.debugger.detach({ tabId }).catch(() => {});
  }, DEBUGGER_IDLE_MS));
}

async function attached(tabId) {
  const tab = await findTab(tabId);
  if (tab.discarded) await wakeTab(tabId);
  if (!sessions.has(tabId)) {
    try {
      await chrome.debugger.attach({ tabId }, DEBUGGER_VERSION);
    } catch (err) {
      // Still ours from before the worker restarted.
      if (!/already attached/iu.test(String(err && err.message))) throw err;
    }
    sessions.set(tabId, null);
  }
  restartIdle(tabId);
}

async function cdp(tabId, method, params = {}) {
  await attached(tabId);
  try {
    return await chrome.debugger.sendCommand({ tabId }, method, params);
  } catch (err) {
    if (/not attached|target closed/iu.test(String(err && err.message))) forget(tabId);
    throw err;
  }
}

// The point of a target: numeric x and y as they are, else the selector's
// element checked in the page.
async function targetPoint(action, a) {
  if (typeof a.x === 'number' && typeof a.y === 'number') return { x: a.x, y: a.y, selector: a.selector };
  if (!nonBlank(a.selector)) throw new Error(`${action} needs x and y or selector`);
  const p = await inPage(a.tab_id, pageTarget, [a.selector, a.index ?? 0, a.offset_x ?? null, a.offset_y ?? null]);
  return { x: p.x, y: p.y, selector: a.selector };
}

async function mouse(tabId, type, x, y, extra = {}) {
  await cdp(tabId, 'Input.dispatchMouseEvent', { type, x, y, ...extra });
}

async function click(tabId, point, button = 'left', count = 1, modifiers = 0) {
  const buttons = { left: 1, right: 2, middle: 4 }[button] || 1;
  await mouse(tabId, 'mouseMoved', point.x, point.y, { modifiers });
  await mouse(tabId, 'mousePressed', point.x, point.y, { button, buttons, clickCount: count, modifiers });
  await mouse(tabId, 'mouseReleased', point.x, point.y, { button, buttons: 0, clickCount: count, modifiers });
}

async function setFiles(tabId, selector, files) {
  const run = async (send) => {
    const doc = await send('DOM.getDocument', { depth: 0 });
    const found = await send('DOM.querySelector', { nodeId: doc.root.nodeId, selector });
    if (!found || !found.nodeId) throw new Error('upload target not found');
    await send('DOM.setFileInputFiles', { nodeId: found.nodeId, files });
  };
  await findTab(tabId);
  // A tab with a session of ours uses it; otherwise a short one of its own.
  if (sessions.has(tabId)) return run((m, p) => cdp(tabId, m, p));
  await chrome.debugger.attach({ tabId }, DEBUGGER_VERSION);
  try {
    return await run((m, p) => chrome.debugger.sendCommand({ tabId }, m, p));
  } finally {
    await chrome.debugger.detach({ tabId }).catch(() => {});
  }
}

// `source` as one strict-mode expression in the page's own world; the value
// travels as JSON text made inside the page.
function jsWrapper(source) {
  return `(function () { "use strict"; return JSON.stringify((\n${source}\n)); })()`;
}

async function evaluate(tabId, source) {
  const out = await cdp(tabId, 'Runtime.evaluate', { expression: jsWrapper(source), returnByValue: true });
  if (out.exceptionDetails) {
    const d = out.exceptionDetails;
    throw new Error((d.exception && d.exception.description) || d.text || 'js evaluation failed');
  }
  const text = out.result ? out.result.value : undefined;
  if (typeof text !== 'string') throw new Error('js value has no JSON form');
  if (text.length > JS_RESULT_LIMIT) throw new Error('js result exceeds 256 KiB');
  return JSON.parse(text);
}

async function screenshot(a, full) {
  const format = nonBlank(a.format) ? a.format : 'png';
  const params = { format };
  if (full) {
    const m = await cdp(a.tab_id, 'Page.getLayoutMetrics');
    const size = m.cssContentSize || m.contentSize;
    params.captureBeyondViewport = true;
    params.clip = { x: 0, y: 0, width: size.width, height: size.height, scale: 1 };
  }
  const shot = await cdp(a.tab_id, 'Page.captureScreenshot', params);
  const out = { tab_id: a.tab_id, mime_type: `image/${format}`, payload: shot.data };
  if (full) out.full_page = true;
  return out;
}

// Marks the one element of the post composer a stage needs with
// data-tellvane-facebook-post="1" (clearing every earlier mark); "open" marks
// nothing and tells whether the "Create post" dialog is still shown.
function pageFacebookPostTarget(stage) {
  const attr = 'data-tellvane-facebook-post';
  for (const el of document.querySelectorAll(`[${attr}]`)) el.removeAttribute(attr);
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const label = (el) => (el.getAttribute('aria-label') || '').trim();
  const text = (el) => (el.innerText || el.textContent || '').trim();
  const buttons = (root) => [...root.querySelectorAll('button, [role="button"]')];
  const labelled = (name) => [...document.querySelectorAll('[aria-label]')].filter((el) => label(el) === name && visible(el));
  const mind = "What's on your mind?";
  let found = null;
  if (stage === 'composer') {
    const timeline = [...document.querySelectorAll('a[aria-label]')].find((a) => label(a).endsWith("'s Timeline"));
    if (timeline) found = buttons(document).find((b) => visible(b) && text(b) === mind) || null;
    if (!found) found = labelled('Create post')[0] || null;
  } else if (stage === 'editor') {
    found = [...document.querySelectorAll('[contenteditable="true"], textarea')].find((el) => visible(el) &&
      [el.getAttribute('aria-placeholder'), el.getAttribute('placeholder'), el.getAttribute('data-placeholder')].includes(mind)) || null;
  } else if (stage === 'media_input') {
    const inputs = [...document.querySelectorAll('input[type="file"]')];
    found = inputs.find((i) => /image|photo|video/iu.test(i.getAttribute('accept') || '') || i.multiple) || inputs[0] || null;
  } else if (stage === 'post') {
    const ready = (b) => visible(b) && !b.disabled && b.getAttribute('aria-disabled') !== 'true' && label(b) === 'Post' && text(b) === 'Post';
    const dialog = labelled('Create post').find((el) => el.getAttribute('role') === 'dialog');
    if (dialog) found = buttons(dialog).find(ready) || null;
    if (!found) {
      const settings = labelled('Post settings')[0];
      if (settings && settings.parentElement) found = buttons(settings.parentElement).find(ready) || null;
    }
  } else if (stage === 'open') {
    return { found: labelled('Create post').length > 0 };
  }
  if (found) found.setAttribute(attr, '1');
  return { found: Boolean(found) };
}

// ---- The catalogue.

async function facebookGroupRead(a, search) {
  const args = { search, cursor: typeof a.cursor === 'string' ? a.cursor.trim() : '', text: a.text, from: a.from, to: a.to };
  const { tab, out } = await inMainWorld(a.tab_id, pageFacebookGroupQuery, [args]);
  const r = out || { status: 0, blocked: true, reason: 'Facebook page did not answer', next: null, has_next: false, posts: [] };
  return {
    tab_id: a.tab_id,
    source: search ? 'keb-fb-group-posts-search' : 'keb-fb-group-posts',
    status: r.status,
    group_url: tab.url || '',
    blocked: r.blocked,
    reason: r.reason,
    next: r.next,
    has_next: r.has_next,
    posts: r.posts,
  };
}

const actions = {
  ping: async () => ({ pong: true }),
  keepalive: async () => ({ kept: true }),

  debugger_status: async () => {
    const targets = await chrome.debugger.getTargets();
    const debuggers = targets.filter((t) => t.type === 'page' && typeof t.tabId === 'number')
      .map((t) => ({ tab_id: t.tabId, attached: Boolean(t.attached), title: t.title || '' }));
    return { debuggers };
  },
  debugger_detach: async (a) => {
    if (typeof a.tab_id !== 'number') throw new Error('debugger_detach needs tab_id');
    forget(a.tab_id);
    try {
      await chrome.debugger.detach({ tabId: a.tab_id });
    } catch (err) {
      if (!/not attached/iu.test(String(err && err.message))) throw err;
    }
    return { detached: true, tab_id: a.tab_id };
  },

  list_tabs: async () => ({ tabs: (await chrome.tabs.query({})).map(tabMeta) }),
  tab_state: async (a) => ({ tab: tabMeta(await findTab(a.tab_id)) }),
  tab_wake: async (a) => wakeTab(a.tab_id),
  tab_new: async (a) => {
    const url = nonBlank(a.url) ? a.url : 'about:blank';
    const tab = await loaded(() => chrome.tabs.create({ url, active: a.active !== false }));
    return { tab: tabMeta(tab) };
  },
  tab_activate: async (a) => ({ tab: tabMeta(await chrome.tabs.update(a.tab_id, { active: true })) }),
  tab_close: async (a) => {
    await chrome.tabs.remove(a.tab_id);
    return { closed: true, tab_id: a.tab_id };
  },
  open_url: async (a) => {
    const tab = await loaded(() => chrome.tabs.update(a.tab_id, { url: a.url }));
    return { tab: tabMeta(tab) };
  },

  read_text: async (a) => ({ tab_id: a.tab_id, text: (await inPage(a.tab_id, pageText)) || '' }),
  liet_ke: async (a) => ({ tab_id: a.tab_id, items: await inPage(a.tab_id, pageItems) }),
  page_metrics: async (a) => ({ tab_id: a.tab_id, metrics: await inPage(a.tab_id, pageMetrics) }),
  scroll: async (a) => ({
    tab_id: a.tab_id,
    scroll_y: await inPage(a.tab_id, pageScroll, [typeof a.delta_y === 'number' ? a.delta_y : 0]),
  }),
  vnexpress_article: async (a) => ({
    tab_id: a.tab_id,
    source: 'keb-vne-binh-luan',
    ...(await inPage(a.tab_id, pageVnExpressArticle)),
  }),
  vnexpress_expand_comments: async (a) => ({
    tab_id: a.tab_id,
    source: 'keb-vne-binh-luan',
    clicked: await inPage(a.tab_id, pageVnExpressExpand),
  }),
  vnexpress_top: async (a) => ({
    tab_id: a.tab_id,
    source: 'keb-vne-binh-luan',
    articles: await inPage(a.tab_id, pageVnExpressTop),
  }),
  facebook_post_target: async (a) => ({
    source: 'keb-facebook-post',
    tab_id: a.tab_id,
    stage: a.stage,
    found: (await inPage(a.tab_id, pageFacebookPostTarget, [typeof a.stage === 'string' ? a.stage : ''])).found,
    marker: "[data-tellvane-facebook-post='1']",
  }),
  facebook_group_page: async (a) => facebookGroupRead(a, false),
  facebook_group_search_page: async (a) => facebookGroupRead(a, true),
  facebook_comments_page: async (a) => {
    const args = {
      name: String(a.name || ''), variables: JSON.stringify(a.variables || {}), depth: typeof a.depth === 'number' ? a.depth : 0,
    };
    const { out } = await inMainWorld(a.tab_id, pageFacebookComments, [args]);
    const r = out || { status: 0, reason: 'Facebook page did not answer', page_info: null, total: null, comments: [] };
    return {
      tab_id: a.tab_id, source: 'keb-fb-comments', status: r.status, blocked: r.status !== 200, reason: r.reason,
      page_info: r.page_info, total: r.total, comments: r.comments,
    };
  },
  facebook_feed_snapshot: async (a) => {
    const out = await inPage(a.tab_id, pageFacebookFeedSnapshot);
    return { tab_id: a.tab_id, group_url: out.group_url, blocked: out.blocked, reason: out.reason, posts: out.posts };
  },
  js: async (a) => ({ tab_id: a.tab_id, value: await evaluate(a.tab_id, isText(a.source) ? a.source : '') }),

  screenshot: async (a) => screenshot(a, false),
  chup_ca_trang: async (a) => screenshot(a, true),

  real_click: async (a) => {
    const target = await targetPoint('real_click', a);
    const button = ['left', 'right', 'middle'].includes(a.button) ? a.button : 'left';
    await click(a.tab_id, target, button, clickCount(a.click_count), modifierMask(a.modifiers));
    return { clicked: true, target };
  },
  real_move: async (a) => {
    const target = await targetPoint('real_move', a);
    await mouse(a.tab_id, 'mouseMoved', target.x, target.y);
    return { moved: true, target };
  },
  real_scroll: async (a) => {
    const target = await targetPoint('real_scroll', a);
    await mouse(a.tab_id, 'mouseWheel', target.x, target.y, {
      deltaX: typeof a.delta_x === 'number' ? a.delta_x : 0,
      deltaY: typeof a.delta_y === 'number' ? a.delta_y : 0,
    });
    return { scrolled: true, target };
  },
  real_drag: async (a) => {
    const ok = (p) => p && typeof p.x === 'number' && typeof p.y === 'number';
    if (!ok(a.from) || !ok(a.to)) throw new Error('real_drag needs from and to');
    await mouse(a.tab_id, 'mouseMoved', a.from.x, a.from.y);
    await mouse(a.tab_id, 'mousePressed', a.from.x, a.from.y, { button: 'left', buttons: 1, clickCount: 1 });
    await mouse(a.tab_id, 'mouseMoved', a.to.x, a.to.y, { button: 'left', buttons: 1 });
    await mouse(a.tab_id, 'mouseReleased', a.to.x, a.to.y, { button: 'left', buttons: 0, clickCount: 1 });
    return { dragged: true };
  },
  real_type: async (a) => {
    if (!isText(a.text) || a.text === '') throw new Error('real_type needs text');
    const out = { typed: true, human: a.human === true };
    if (nonBlank(a.selector)) {
      out.target = await targetPoint('real_type', a);
      await click(a.tab_id, out.target);
    }
    if (a.human === true) {
      const cps = typingCps(a.cps);
      for (const ch of a.text) {
        await cdp(a.tab_id, 'Input.dispatchKeyEvent', { type: 'char', text: ch });
        await sleep(typingPause(cps));
      }
    } else {
      await cdp(a.tab_id, 'Input.insertText', { text: a.text });
    }
    return out;
  },
  real_key: async (a) => {
    if (!nonBlank(a.key)) throw new Error('real_key needs key');
    const k = keyInfo(a.key);
    const base = { key: k.key, code: k.code, windowsVirtualKeyCode: k.vk, modifiers: modifierMask(a.modifiers) };
    await cdp(a.tab_id, 'Input.dispatchKeyEvent', { type: 'keyDown', ...base });
    await cdp(a.tab_id, 'Input.dispatchKeyEvent', { type: 'keyUp', ...base });
    return { sent: true };
  },

  paste: async (a) => {
    const hasText = isText(a.text) && a.text !== '';
    const files = Array.isArray(a.files) ? a.files : [];
    if (!hasText && !files.length) throw new Error('paste needs text and/or files');
    if (files.length && !nonBlank(a.selector)) throw new Error('paste with files needs selector');
    if (hasText) await cdp(a.tab_id, 'Input.insertText', { text: a.text });
    if (files.length) await setFiles(a.tab_id, a.selector, files);
    return { pasted: true };
  },
  upload: async (a) => {
    if (!nonBlank(a.selector) || !Array.isArray(a.files) || !a.files.length) {
      throw new Error('upload needs selector and files');
    }
    await setFiles(a.tab_id, a.selector, a.files);
    return { uploaded: a.files.length };
  },
  zoom: async (a) => {
    if (typeof a.factor !== 'number') throw new Error('zoom needs factor');
    await chrome.tabs.setZoom(a.tab_id, a.factor);
    return { zoom: await chrome.tabs.getZoom(a.tab_id) };
  },
  tooltip: async (a) => {
    if (!a.xoa && !isText(a.html) && !isText(a.text)) throw new Error('tooltip needs html or text (or xoa:true)');
    return { tab_id: a.tab_id, ...(await inPage(a.tab_id, pageTooltip, [a])) };
  },
  highlight: async (a) => ({ tab_id: a.tab_id, ...(await inPage(a.tab_id, pageHighlight, [a])) }),
  quyen_tep: async () => ({ file_access: false, detail: 'Chrome extension file access is controlled by browser site settings' }),
};

export async function runAction(name, args) {
  const run = Object.prototype.hasOwnProperty.call(actions, name) ? actions[name] : null;
  if (!run) throw new Error(`unsupported browser action: ${name}`);
  const a = args && typeof args === 'object' && !Array.isArray(args) ? args : {};
  return run(a);
}
