// Screenshots of a tab for the capture editor: the visible part, or the
// whole page captured viewport by viewport while scrolling and stitched on a
// canvas, at most 30000 device pixels high.

const MAX_DEVICE_PIXELS = 30000;
const PNG_LIMIT = 7 * 1024 * 1024;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The CSS height captured of a page `pageHeight` high at `ratio`.
export function captureHeight(pageHeight, ratio) {
  return Math.min(pageHeight, Math.floor(MAX_DEVICE_PIXELS / Math.max(1, ratio || 1)));
}

// The browser takes at most two captures a second and refuses the third
// ("MAX_CAPTURE_VISIBLE_TAB_CALLS_PER_SECOND"): every capture goes through
// here, spaced at least this far apart, and one refused for the quota all
// the same (another extension's capture, a clock step) is tried again.
const CAPTURE_GAP_MS = 550;
let lastCapture = 0;
let captureChain = Promise.resolve();

async function captureTab(windowId) {
  const run = async () => {
    for (let attempt = 0; ; attempt += 1) {
      const wait = lastCapture + CAPTURE_GAP_MS - Date.now();
      if (wait > 0) await sleep(wait);
      lastCapture = Date.now();
      try {
        return await chrome.tabs.captureVisibleTab(windowId, { format: 'png' });
      } catch (err) {
        if (attempt >= 2 || !String(err && err.message).includes('MAX_CAPTURE_VISIBLE_TAB_CALLS_PER_SECOND')) throw err;
      }
    }
  };
  const result = captureChain.then(run, run);
  captureChain = result.catch(() => {});
  return result;
}

export async function captureVisible(tab) {
  return captureTab(tab.windowId);
}

async function inTab(tabId, func, args = []) {
  const [first] = await chrome.scripting.executeScript({ target: { tabId }, func, args });
  return first ? first.result : undefined;
}

function pageBegin() {
  const root = document.documentElement;
  window.__tellvaneCapture = { x: window.scrollX, y: window.scrollY, behavior: root.style.scrollBehavior, hidden: [] };
  root.style.scrollBehavior = 'auto';
  return {
    width: window.innerWidth,
    height: window.innerHeight,
    page: Math.max(root.scrollHeight, document.body ? document.body.scrollHeight : 0),
    ratio: window.devicePixelRatio || 1,
  };
}

function pageScrollTo(y, hideFixed) {
  const rec = window.__tellvaneCapture;
  if (hideFixed) {
    for (const el of document.querySelectorAll('body *')) {
      const cs = getComputedStyle(el);
      if ((cs.position === 'fixed' || cs.position === 'sticky') && cs.visibility !== 'hidden') {
        rec.hidden.push([el, el.style.visibility]);
        el.style.visibility = 'hidden';
      }
    }
  }
  window.scrollTo(0, y);
  return window.scrollY;
}

function pageEnd() {
  const rec = window.__tellvaneCapture;
  if (!rec) return;
  for (const [el, old] of rec.hidden) el.style.visibility = old;
  window.scrollTo(rec.x, rec.y);
  document.documentElement.style.scrollBehavior = rec.behavior;
  delete window.__tellvaneCapture;
}

async function dataURL(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${blob.type};base64,${btoa(text)}`;
}

export async function captureFull(tab) {
  if (!tab.active) {
    await chrome.tabs.update(tab.id, { active: true });
    await sleep(300);
  }
  await chrome.windows.update(tab.windowId, { focused: true });
  const frames = [];
  let view;
  let capped;
  try {
    view = await inTab(tab.id, pageBegin);
    capped = captureHeight(view.page, view.ratio);
    for (let y = 0, n = 0; ; y += view.height, n += 1) {
      const at = await inTab(tab.id, pageScrollTo, [y, n > 0]);
      await sleep(n === 0 ? 350 : 600);
      const url = await captureTab(tab.windowId);
      frames.push({ y: at, url });
      if (at + view.height >= capped) break;
    }
  } finally {
    await inTab(tab.id, pageEnd).catch(() => {});
  }
  if (!frames.length) throw new Error('không chụp được trang này');
  const bitmaps = [];
  for (const f of frames) bitmaps.push(await createImageBitmap(await (await fetch(f.url)).blob()));
  const scale = bitmaps[0].width / view.width;
  const canvas = new OffscreenCanvas(bitmaps[0].width, Math.min(MAX_DEVICE_PIXELS, Math.round(capped * scale)));
  const ctx = canvas.getContext('2d');
  bitmaps.forEach((b, i) => ctx.drawImage(b, 0, Math.round(frames[i].y * scale)));
  let blob = await canvas.convertToBlob({ type: 'image/png' });
  if (blob.size > PNG_LIMIT) blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.88 });
  return dataURL(blob);
}
