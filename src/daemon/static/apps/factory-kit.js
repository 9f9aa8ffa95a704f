// Pieces the Content Factory and the Media Studio share. Every text from the
// daemon, a user or an agent goes into the page through textContent.

// The pages' one request function: the portal cookie and header on every
// call, no caching, a form sent as it is, a 204 as empty; a failing answer
// throws its `error`, else "HTTP " and the status.
export async function request(method, path, body) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { 'X-Tellvane-Portal': '1' } };
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 204) return null;
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) throw new Error(data && typeof data.error === 'string' && data.error ? data.error : `HTTP ${res.status}`);
  return data;
}

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, v);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined && c !== false));
  return node;
}

// The speed slider's label: two decimals, one trailing zero dropped.
export const speedLabel = (v) => `${Number(v).toFixed(2).replace(/0$/, '')}×`;

// The route that serves a job's or a record's finished file.
export const fileURL = (id) => `/factory/file/${encodeURIComponent(id)}`;

// Wires a speed slider to its label.
export function bindSpeed(slider, label) {
  const show = () => { label.textContent = speedLabel(slider.value); };
  slider.addEventListener('input', show);
  show();
}

// The voice list's text of a status voice.
export const voiceName = (v) => v.name || v.id;

// Whether the status says the engine a voice needs is ready.
export function voiceEngineReady(status, voice) {
  if (!status) return true;
  return voice.engine === 'local' ? !!status.local?.ready : !!status.voice?.ready;
}

export const readyExecutors = (status) => (status && Array.isArray(status.executors) ? status.executors.filter((x) => x.ready) : []);
