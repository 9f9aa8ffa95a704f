// The LLM settings dialog, opened by the main page's "LLM" button, by
// `?open=llm` (the operations console's LLM card links there) or by the
// tools view's gear through openLLMSettings(): the run mode and the rotation
// between keys, the self-declared OpenAI-compatible provider, the API-key
// providers with their stored keys (by fingerprint only), each key's state
// and model, and the subscription providers with their logins, accounts
// (pause, resume, remove) and models, and where the proxy program
// cli-proxy-api and its configuration are. One search field filters the rows.
// Text from the API goes into the page as text, never markup.
import { apiJSON, el } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { accountModel, keyModel, providerModel } from '/assets/llm-models.js';
import { dropEndedLogins, loginOpen, startLogin } from '/assets/llm-logins.js';
import { providerIcon } from '/assets/provider-icons.js';
import { busy, ensureStylesheet, noteFor, settingsSearch } from '/assets/settings-tools.js';

const ROTATIONS = [['sticky', 'Giữ một khoá tới khi nó lỗi'], ['rotate', 'Xoay vòng các khoá']];
const MODES = [['tiet_kiem', 'Tiết kiệm'], ['can_bang', 'Cân bằng'], ['chat_luong', 'Chất lượng']];

const group = (title, ...rows) => el('section', { class: 'tv-setting-group llm-group' },
  el('h3', { class: 'tv-setting-title', text: title }), ...rows);

function keyRow(provider, key, refresh, note) {
  const state = el('span', { class: 'muted llm-key-state', text: key.vi ? `${key.trang} · ${key.vi}` : key.trang || '' });
  const check = el('button', { type: 'button', text: 'Kiểm tra' });
  check.addEventListener('click', () => busy(check, note, async () => {
    const r = await apiJSON('POST', '/llm/check', { ma: provider.ma, bam: key.bam });
    state.textContent = r.vi ? `${r.trang} · ${r.vi}` : r.trang || '';
  }));
  const remove = el('button', { type: 'button', class: 'danger', text: 'Gỡ' });
  remove.addEventListener('click', () => busy(remove, note, async () => {
    await apiJSON('DELETE', '/llm/key', { ma: provider.ma, bam: key.bam });
    await refresh();
  }));
  return el('li', { class: 'llm-key tv-setting-row', dataset: { fingerprint: key.bam } },
    el('div', { class: 'llm-key-line' }, el('code', { text: key.bam }), ' ', state, ' ', check, ' ', remove),
    keyModel(provider.ma, key.bam, key));
}

function providerRow(provider, refresh) {
  const note = noteFor('llm-note');
  const keys = el('ul', { class: 'llm-keys' }, ...(provider.khoa || []).map((k) => keyRow(provider, k, refresh, note)));
  const input = el('input', { type: 'password', autocomplete: 'off', placeholder: provider.tien_to ? `${provider.tien_to}…` : 'API key',
    'aria-label': `API key của ${provider.ten}`, 'data-keep': `key:${provider.ma}` });
  const add = el('button', { type: 'button', text: 'Thêm khoá' });
  add.addEventListener('click', () => busy(add, note, async () => {
    await apiJSON('PUT', '/llm/key', { ma: provider.ma, khoa: input.value });
    input.value = '';
    await refresh();
  }));
  const head = el('div', { class: 'llm-provider-head' }, providerIcon(provider.ma, 18), el('strong', { text: provider.ten || provider.ma }));
  if (provider.lay_khoa_tai) head.append(' ', el('a', { href: provider.lay_khoa_tai, target: '_blank', rel: 'noopener', text: 'Lấy khoá' }));
  return el('li', { class: 'llm-provider tv-setting-row', dataset: { code: provider.ma, search: provider.ma } }, head,
    providerModel(provider.ma, provider.ten || provider.ma, provider), keys, el('div', { class: 'llm-add' }, input, add), note.node);
}

function accountRow(sub, account, refresh, note, host) {
  const paused = !!account.tat;
  const toggle = el('button', { type: 'button', class: 'llm-account-toggle', text: paused ? 'Bật lại' : 'Tạm dừng' });
  toggle.addEventListener('click', () => busy(toggle, note, async () => {
    const r = await apiJSON('POST', '/llm/sub/pause', { tep: account.tep, tat: !paused });
    await refresh();
    note.say(r.vi);
  }));
  const remove = el('button', { type: 'button', class: 'danger llm-account-remove', text: 'Xoá' });
  remove.addEventListener('click', async () => {
    const sure = await confirmDialog('Xoá tài khoản gói sub',
      `Xoá tệp token ${account.tep} của ${account.ten || account.tep} khỏi máy này?`, 'Xoá');
    if (!sure) return;
    await busy(remove, note, async () => {
      const r = await apiJSON('DELETE', '/llm/sub', { tep: account.tep });
      dropEndedLogins(host);
      await refresh();
      note.say(r.vi);
    });
  });
  const facts = [el('strong', { class: 'llm-account-name', text: account.ten || account.tep }),
    el('code', { class: 'llm-account-file', text: account.tep })];
  if (account.tien_to) facts.push(el('span', { class: 'muted llm-account-prefix', text: `tiền tố ${account.tien_to}` }));
  facts.push(el('span', { class: `llm-account-state ${paused ? 'is-paused' : 'is-on'}`, text: paused ? 'đang tắt' : 'đang bật' }));
  return el('li', { class: 'llm-account tv-setting-row', dataset: { file: account.tep, paused: paused ? '1' : '0' } },
    el('div', { class: 'llm-account-line' }, ...facts, toggle, remove),
    accountModel(sub.ma, account, account));
}

const LOGIN_KINDS = { dan_callback: 'đăng nhập rồi dán link callback', tu_cho: 'duyệt trên trang của nhà cung cấp' };

function subProviderRow(sub, accounts, refresh, ui) {
  // The note and the login panel outlive a refresh of the rows around them.
  if (!ui.notes.has(sub.ma)) ui.notes.set(sub.ma, noteFor('llm-note'));
  if (!ui.logins.has(sub.ma)) ui.logins.set(sub.ma, el('div', { class: 'llm-login-host' }));
  const note = ui.notes.get(sub.ma);
  const host = ui.logins.get(sub.ma);
  const login = el('button', { type: 'button', class: 'llm-login-open', text: 'Đăng nhập' });
  login.addEventListener('click', () => busy(login, note, () => startLogin(sub, host, (job) => {
    refresh().then(() => {
      if (job.state === 'done') note.say(`Đã đăng nhập ${sub.ten || sub.ma}.`);
    });
  })));
  const head = el('div', { class: 'llm-provider-head' }, providerIcon(sub.ma, 18), el('strong', { text: sub.ten || sub.ma }),
    el('span', { class: 'muted', text: LOGIN_KINDS[sub.kieu] || '' }), login);
  const list = accounts.length
    ? el('ul', { class: 'llm-accounts' }, ...accounts.map((a) => accountRow(sub, a, refresh, note, host)))
    : el('p', { class: 'muted llm-accounts-empty', text: 'Chưa có tài khoản nào.' });
  return el('li', { class: 'llm-sub-provider tv-setting-row', dataset: { code: sub.ma, search: sub.ma } }, head,
    providerModel(sub.ma, sub.ten || sub.ma, sub), list, host, note.node);
}

function modeRow(data, status) {
  const note = noteFor('llm-note');
  const mode = el('select', { 'aria-label': 'Chế độ chạy', class: 'llm-mode' }, ...MODES.map(([value, text]) => el('option', { value, text })));
  mode.value = data.che_do || 'can_bang';
  mode.addEventListener('change', () => busy(mode, note, async () => {
    const before = data.che_do;
    try {
      await apiJSON('PUT', '/llm/mode', { che_do: mode.value });
      data.che_do = mode.value;
      note.say('Đã đổi chế độ.');
    } catch (err) {
      mode.value = before || 'can_bang';
      throw err;
    }
  }));
  const rotation = el('select', { 'aria-label': 'Cách dùng nhiều khoá', class: 'llm-rotation-select' },
    ...ROTATIONS.map(([value, text]) => el('option', { value, text })));
  rotation.value = data.cach_xoay || 'sticky';
  rotation.addEventListener('change', () => busy(rotation, note, async () => {
    await apiJSON('PUT', '/llm/rotation', { cach: rotation.value });
    note.say('Đã đổi cách dùng nhiều khoá.');
  }));
  status.textContent = '';
  return group('Chế độ chạy',
    el('div', { class: 'tv-setting-row llm-line' }, el('label', {}, 'Chế độ: ', mode)),
    el('div', { class: 'tv-setting-row llm-line llm-rotation' }, el('label', {}, 'Nhiều khoá của một nhà: ', rotation)),
    note.node);
}

function customRow(data, refresh, ui) {
  // The note outlives the refresh that follows a save.
  if (!ui.notes.has('custom')) ui.notes.set('custom', noteFor('llm-note'));
  const note = ui.notes.get('custom');
  const custom = data.tuychon || {};
  // The gateway appends /v1/chat/completions itself; an address that ends
  // in /v1, as providers write theirs, is called without a second one.
  const goc = el('input', { type: 'url', class: 'llm-custom-url', 'aria-label': 'Địa chỉ gốc',
    placeholder: 'https://… (phần trước /v1/chat/completions)',
    value: custom.goc || '', 'data-keep': 'custom:goc' });
  const model = el('input', { type: 'text', class: 'llm-custom-model', 'aria-label': 'Model', placeholder: 'tên model',
    value: custom.model || '', 'data-keep': 'custom:model' });
  const save = el('button', { type: 'button', text: 'Lưu' });
  save.addEventListener('click', () => busy(save, note, async () => {
    await apiJSON('PUT', '/llm/custom', { goc: goc.value, model: model.value });
    goc.dataset.saved = goc.value;
    model.dataset.saved = model.value;
    // The provider list shows the self-declared provider with what was saved.
    await refresh();
    note.say('Đã lưu nhà tự khai.');
    note.node.scrollIntoView({ block: 'nearest' });
  }));
  goc.dataset.saved = goc.value;
  model.dataset.saved = model.value;
  return group('Nhà tự khai (tương thích OpenAI)',
    el('div', { class: 'tv-setting-row llm-custom', dataset: { search: 'openai tuychon tự khai' } },
      el('label', {}, 'Địa chỉ gốc ', goc), el('label', {}, 'Model ', model), save),
    note.node);
}

// What the proxy program's settings lead to now, in the route's words.
const cpaEffect = (cpa) => (cpa.loi ? cpa.loi : `Đang dùng ${cpa.chuong_trinh} với cấu hình ${cpa.cau_hinh}`);

// The proxy program cli-proxy-api and its configuration file: empty paths
// mean the daemon searches (PATH, then ~/.cliproxyapi); a path given is
// checked by the daemon, which runs the program once, before it is stored.
function cpaRow(data) {
  const note = noteFor('llm-note');
  const cpa = data.cpa || {};
  const effect = el('p', { class: `llm-cpa-effect ${cpa.loi ? 'error' : 'muted'}`, role: 'status', text: cpaEffect(cpa) });
  const bin = el('input', { type: 'text', class: 'llm-cpa-bin', 'aria-label': 'Đường dẫn cli-proxy-api',
    placeholder: '(tự tìm trong PATH)', value: cpa.bin || '', 'data-keep': 'cpa:bin', spellcheck: 'false' });
  const config = el('input', { type: 'text', class: 'llm-cpa-config', 'aria-label': 'Tệp cấu hình của cli-proxy-api',
    placeholder: '(config.yaml cạnh chương trình)', value: cpa.config || '', 'data-keep': 'cpa:config', spellcheck: 'false' });
  const save = el('button', { type: 'button', class: 'llm-cpa-save', text: 'Kiểm và lưu' });
  const mark = (view) => {
    bin.dataset.saved = view.bin || '';
    config.dataset.saved = view.config || '';
  };
  mark(cpa);
  save.addEventListener('click', () => busy(save, note, async () => {
    note.say('Đang kiểm cli-proxy-api…');
    const view = await apiJSON('PUT', '/llm/cpa', { bin: bin.value, config: config.value });
    bin.value = view.bin || '';
    config.value = view.config || '';
    mark(view);
    effect.className = `llm-cpa-effect ${view.loi ? 'error' : 'muted'}`;
    effect.textContent = cpaEffect(view);
    note.say('Đã lưu đường dẫn cli-proxy-api.');
  }));
  return group('Chương trình cli-proxy-api (cho gói sub)',
    el('div', { class: 'tv-setting-row llm-cpa', dataset: { search: 'cli-proxy-api cpa llm.cpa.bin llm.cpa.config proxy' } },
      el('label', {}, 'Chương trình ', bin), el('label', {}, 'Tệp cấu hình ', config), save, effect),
    note.node);
}

// Values typed into the dialog's fields, kept over a re-render.
function keptValues(body) {
  const kept = new Map();
  for (const f of body.querySelectorAll('[data-keep]')) if (f.value !== (f.dataset.saved ?? f.defaultValue)) kept.set(f.dataset.keep, f.value);
  return kept;
}

async function fill(body, status, ui) {
  const data = await apiJSON('GET', '/llm/providers');
  const kept = keptValues(body);
  const refresh = () => fill(body, status, ui).catch((err) => { status.textContent = err.message; });
  const subs = data.sub || {};
  body.replaceChildren(
    el('p', { class: 'muted llm-total', text: `Tổng số khoá và tài khoản dùng được: ${data.tong || 0}` }),
    data.loi_khoa ? el('p', { class: 'error', text: data.loi_khoa }) : '',
    modeRow(data, status),
    group('Gói sub (đăng nhập tài khoản)',
      el('ul', { class: 'llm-sub-providers' }, ...(data.nha_sub || []).map((s) => subProviderRow(s, subs[s.ma] || [], refresh, ui)))),
    cpaRow(data),
    group('API key',
      el('ul', { class: 'llm-providers' }, ...(data.nha || []).map((p) => providerRow(p, refresh)))),
    customRow(data, refresh, ui));
  for (const f of body.querySelectorAll('[data-keep]')) if (kept.has(f.dataset.keep)) f.value = kept.get(f.dataset.keep);
}

const typedSomewhere = () => {
  const dlg = document.querySelector('dialog.tv-llm');
  if (!dlg) return false;
  if (loginOpen(dlg)) return true;
  return [...dlg.querySelectorAll('[data-keep]')].some((f) => f.value !== (f.dataset.saved ?? f.defaultValue));
};

export async function openLLMSettings() {
  ensureStylesheet('/assets/llm-settings.css');
  const status = el('p', { class: 'muted llm-status', role: 'status', text: 'Đang đọc…' });
  const body = el('div', { class: 'llm-body' });
  const search = settingsSearch(body);
  const dlg = openPanelDialog('llm', 'Cài đặt LLM', search.field, status, body);
  if (!dlg) return;
  const ui = { notes: new Map(), logins: new Map() };
  try {
    await fill(body, status, ui);
    status.textContent = '';
  } catch (err) {
    status.textContent = `Không đọc được cài đặt LLM: ${err.message}`;
  }
}

window.TellVaneDrafts?.register?.('llm-settings', typedSomewhere);
document.getElementById('llm-open')?.addEventListener('click', openLLMSettings);
if (new URLSearchParams(location.search).get('open') === 'llm') openLLMSettings();
