// Unsaved input across the portal: every place holding text not yet sent or
// saved registers a test of itself; this tab's count is shared with the
// portal's other open tabs through local storage, the top bar shows the sum,
// and leaving a page that holds some asks first.

const PREFIX = 'tellvane.drafts.';
// A tab that vanished without saying so (a crash) stops counting after this.
const STALE_MS = 30000;
const BEAT_MS = 10000;

const tab = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
const places = new Map();
let shown = -1;
let badge = null;

function inspect() {
  return [...places].filter(([, holds]) => {
    try {
      return !!holds();
    } catch {
      return false;
    }
  }).map(([name]) => name);
}

function readTabs() {
  const now = Date.now();
  let total = 0;
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (!key || !key.startsWith(PREFIX)) continue;
    try {
      const v = JSON.parse(localStorage.getItem(key));
      if (key === PREFIX + tab || now - v.at > STALE_MS) continue;
      total += Math.max(0, Number(v.count) || 0);
    } catch {
      // another version's entry: not ours to count
    }
  }
  return total;
}

function publish() {
  const count = inspect().length;
  try {
    if (count) localStorage.setItem(PREFIX + tab, JSON.stringify({ count, at: Date.now() }));
    else localStorage.removeItem(PREFIX + tab);
  } catch {
    // storage refused (private mode, quota): this tab still counts itself
  }
  render(count + readTabs());
}

function render(total) {
  if (!badge || total === shown) return;
  shown = total;
  badge.hidden = total === 0;
  badge.dataset.count = String(total);
  badge.textContent = `${total} bản nháp chưa gửi`;
  badge.title = 'Số chỗ còn chữ chưa gửi hoặc chưa lưu, trên mọi thẻ portal đang mở';
}

export const drafts = {
  register(name, holdsInput) {
    places.set(String(name), holdsInput);
    publish();
  },
  inspect,
  // Places of this tab holding unsent input.
  count: () => inspect().length,
  // The same across every open tab of the portal.
  total: () => inspect().length + readTabs(),
  changed: publish,
};

// `node` (optional) shows the count of every tab; the page asks before it
// is left with unsent input of its own.
// Every page that loads the navigation calls this; a second call only
// brings the badge.
let started = false;
export function initDrafts(node) {
  if (node) {
    badge = node;
    shown = -1;
  }
  if (started) {
    publish();
    return;
  }
  started = true;
  window.TellVaneDrafts = drafts;
  document.addEventListener('input', publish, true);
  window.addEventListener('storage', (ev) => {
    if (ev.key && ev.key.startsWith(PREFIX)) publish();
  });
  window.addEventListener('beforeunload', (ev) => {
    if (!inspect().length) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
  window.addEventListener('pageshow', publish);
  window.addEventListener('pagehide', () => {
    try {
      localStorage.removeItem(PREFIX + tab);
    } catch {
      // nothing to take back
    }
  });
  setInterval(() => {
    if (document.visibilityState === 'visible' || inspect().length) publish();
  }, BEAT_MS);
  publish();
}
