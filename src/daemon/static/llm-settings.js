// The LLM settings dialog of the main page, opened by its "LLM" button or
// by `?open=llm` (the operations console's LLM card links there): the API-key
// providers with their stored keys (by fingerprint only) and each key's
// state, a key added, checked or removed, the rotation between keys, and the
// subscription accounts counted per provider. Text from the API goes into
// the page as text, never markup.
import { apiJSON, el } from '/assets/portal-api.js';
import { openPanelDialog } from '/assets/modal.js';

const ROTATIONS = [['sticky', 'Giữ một khoá tới khi nó lỗi'], ['rotate', 'Xoay vòng các khoá']];

function keyRow(provider, key, refresh, note) {
  const state = el('span', { class: 'muted llm-key-state', text: key.vi ? `${key.trang} · ${key.vi}` : key.trang || '' });
  const check = el('button', { type: 'button', text: 'Kiểm tra' });
  check.addEventListener('click', async () => {
    check.disabled = true;
    note.textContent = '';
    try {
      const r = await apiJSON('POST', '/llm/check', { ma: provider.ma, bam: key.bam });
      state.textContent = r.vi ? `${r.trang} · ${r.vi}` : r.trang || '';
    } catch (err) {
      note.textContent = err.message;
    } finally {
      check.disabled = false;
    }
  });
  const remove = el('button', { type: 'button', class: 'danger', text: 'Gỡ' });
  remove.addEventListener('click', async () => {
    remove.disabled = true;
    note.textContent = '';
    try {
      await apiJSON('DELETE', '/llm/key', { ma: provider.ma, bam: key.bam });
      await refresh();
    } catch (err) {
      note.textContent = err.message;
      remove.disabled = false;
    }
  });
  return el('li', { class: 'llm-key', dataset: { fingerprint: key.bam } }, el('code', { text: key.bam }), ' ', state, ' ', check, ' ', remove);
}

function providerRow(provider, refresh) {
  const note = el('p', { class: 'muted llm-note', role: 'status' });
  const keys = el('ul', { class: 'llm-keys' }, ...(provider.khoa || []).map((k) => keyRow(provider, k, refresh, note)));
  const input = el('input', { type: 'password', autocomplete: 'off', placeholder: provider.tien_to ? `${provider.tien_to}…` : 'API key',
    'aria-label': `API key của ${provider.ten}` });
  const add = el('button', { type: 'button', text: 'Thêm khoá' });
  add.addEventListener('click', async () => {
    add.disabled = true;
    note.textContent = '';
    try {
      await apiJSON('PUT', '/llm/key', { ma: provider.ma, khoa: input.value });
      input.value = '';
      await refresh();
    } catch (err) {
      note.textContent = err.message;
      add.disabled = false;
    }
  });
  const head = el('div', { class: 'llm-provider-head' }, el('strong', { text: provider.ten || provider.ma }));
  if (provider.lay_khoa_tai) head.append(' ', el('a', { href: provider.lay_khoa_tai, target: '_blank', rel: 'noopener', text: 'Lấy khoá' }));
  return el('li', { class: 'llm-provider', dataset: { code: provider.ma } }, head, keys, el('div', { class: 'llm-add' }, input, add), note);
}

async function fill(body, status) {
  const data = await apiJSON('GET', '/llm/providers');
  const rotation = el('select', { 'aria-label': 'Cách dùng nhiều khoá' },
    ...ROTATIONS.map(([value, text]) => el('option', { value, text })));
  rotation.value = data.cach_xoay || 'sticky';
  rotation.addEventListener('change', async () => {
    status.textContent = '';
    try {
      await apiJSON('PUT', '/llm/rotation', { cach: rotation.value });
    } catch (err) {
      status.textContent = err.message;
    }
  });
  const refresh = () => fill(body, status).catch((err) => { status.textContent = err.message; });
  const subs = (data.nha_sub || []).map((s) => `${s.ten || s.ma}: ${((data.sub || {})[s.ma] || []).length} tài khoản`);
  body.replaceChildren(
    el('p', { class: 'muted', text: `Tổng số khoá và tài khoản dùng được: ${data.tong || 0}` }),
    data.loi_khoa ? el('p', { class: 'error', text: data.loi_khoa }) : '',
    el('label', { class: 'llm-rotation' }, 'Nhiều khoá của một nhà: ', rotation),
    el('ul', { class: 'llm-providers' }, ...(data.nha || []).map((p) => providerRow(p, refresh))),
    subs.length ? el('p', { class: 'muted llm-subs', text: `Tài khoản gói: ${subs.join(' · ')}` }) : '');
}

export async function openLLMSettings() {
  const status = el('p', { class: 'muted llm-status', role: 'status', text: 'Đang đọc…' });
  const body = el('div', { class: 'llm-body' });
  if (!openPanelDialog('llm', 'Cài đặt LLM', status, body)) return;
  try {
    await fill(body, status);
    status.textContent = '';
  } catch (err) {
    status.textContent = `Không đọc được cài đặt LLM: ${err.message}`;
  }
}

document.getElementById('llm-open')?.addEventListener('click', openLLMSettings);
if (new URLSearchParams(location.search).get('open') === 'llm') openLLMSettings();
