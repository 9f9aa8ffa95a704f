// Small tools of the settings dialogs: the search field that filters a
// dialog's rows, the stylesheet a dialog needs on whatever page opens it,
// the poll loop that pauses while the page is hidden, and the note beside a
// control that shows a route's answer.
import { el } from '/assets/portal-api.js';

// Adds <link rel="stylesheet" href=…> once, for a dialog opened from a page
// whose head does not list it.
export function ensureStylesheet(href) {
  if (document.querySelector(`link[rel="stylesheet"][href="${href}"]`)) return;
  document.head.append(el('link', { rel: 'stylesheet', href }));
}

// Lower case without diacritics, so "dang nhap" finds "Đăng nhập".
export function foldText(s) {
  return String(s || '').normalize('NFD').replace(/\p{M}+/gu, '').replace(/đ/gu, 'd').replace(/Đ/gu, 'd').toLowerCase();
}

// What a row offers to the search: its text and the values of its fields;
// with `own`, leaving out the rows nested in it.
function rowText(row, own = false) {
  let node = row;
  if (own) {
    node = row.cloneNode(true);
    for (const inner of node.querySelectorAll('.tv-setting-row')) inner.remove();
  }
  const values = [...node.querySelectorAll('input:not([type=password]):not([type=checkbox]):not([type=radio]), select')].map((f) =>
    (f.tagName === 'SELECT' ? f.selectedOptions[0]?.textContent || '' : f.value));
  return foldText(`${node.textContent} ${values.join(' ')} ${row.dataset.search || ''}`);
}

// A search field over `scope`: a `.tv-setting-row` shows when its text holds
// the query, or when the row around it holds it in its own text (a provider
// named shows all its accounts); a `.tv-setting-group` shows while it has a
// shown row or its `.tv-setting-title` holds the query. Rows added later (a
// refresh) are filtered as they come.
export function settingsSearch(scope, placeholder = 'Tìm trong cài đặt…') {
  ensureStylesheet('/assets/settings-tools.css');
  const input = el('input', { type: 'search', class: 'tv-settings-search', placeholder, 'aria-label': 'Tìm trong cài đặt',
    autocomplete: 'off' });
  const empty = el('p', { class: 'muted tv-settings-empty', hidden: '', text: 'Không có mục nào khớp.' });
  const apply = () => {
    const q = foldText(input.value.trim());
    let shown = 0;
    const groups = [...scope.querySelectorAll('.tv-setting-group')];
    const titled = new Set(groups.filter((g) => q && foldText(g.querySelector('.tv-setting-title')?.textContent).includes(q)));
    for (const row of scope.querySelectorAll('.tv-setting-row')) {
      const outer = row.parentElement?.closest('.tv-setting-row');
      const group = row.closest('.tv-setting-group');
      const hit = !q || titled.has(group) || rowText(row).includes(q) || (outer && rowText(outer, true).includes(q));
      row.classList.toggle('tv-filtered', !hit);
      if (hit) shown += 1;
    }
    for (const group of groups) {
      const any = !q || titled.has(group) || group.querySelector('.tv-setting-row:not(.tv-filtered)');
      group.classList.toggle('tv-filtered', !any);
    }
    empty.hidden = !q || shown > 0 || titled.size > 0;
  };
  input.addEventListener('input', apply);
  new MutationObserver(() => { if (input.value) apply(); }).observe(scope, { childList: true, subtree: true });
  return { field: el('div', { class: 'tv-settings-search-bar' }, input, empty), input, apply };
}

// The poll loop is the portal's shared one.
export { pollWhileVisible } from '/assets/portal-poll.js';

// A status note beside a control: say(text) shows an answer, fail(err) a
// refusal (the route's own words), clear() empties it.
export function noteFor(extraClass = '') {
  const node = el('p', { class: `tv-note ${extraClass}`.trim(), role: 'status' });
  return {
    node,
    say(text) {
      node.dataset.kind = 'ok';
      node.textContent = text || '';
    },
    fail(err) {
      node.dataset.kind = 'error';
      node.textContent = err && err.message !== undefined ? err.message : String(err || '');
    },
    clear() {
      delete node.dataset.kind;
      node.textContent = '';
    },
  };
}

// Runs `work` with `button` disabled; a thrown error goes to `note`.
export async function busy(button, note, work) {
  button.disabled = true;
  note?.clear();
  try {
    return await work();
  } catch (err) {
    note?.fail(err);
    return undefined;
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}
