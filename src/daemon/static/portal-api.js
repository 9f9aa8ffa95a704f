// The portal's calls to its own daemon, the one element builder every page
// script shares and the status line's error mark. Text from the API goes into the page as text.

// Every call that is not a GET carries the portal header; the cookie goes
// along on the same origin.
export async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') init.headers['X-Tellvane-Portal'] = '1';
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  return res;
}

export async function apiJSON(method, path, body) {
  const res = await api(method, path, body);
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' ? data.error : `${res.status} ${res.statusText}`;
    // The status and the reply's body ride along, so a caller can tell a
    // stale revision (409) from any other refusal.
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

// A status line's text, marked as an error when it tells one: `data-error`,
// which app-theme.css shows in the error colour.
export function sayState(node, text, error = false) {
  node.textContent = text;
  if (error) node.dataset.error = '1';
  else delete node.dataset.error;
}

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}
