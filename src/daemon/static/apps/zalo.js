// The Zalo page's configuration: the account strip and head, the reading
// switch with its QR login, the account options, the per-account settings,
// the forwarding rules and their editor, the advanced automation and install
// prompts, and the Runtime time line. Everything shown comes from the daemon;
// only the last selected account is kept in the browser. Names, chat texts
// and errors only ever go in as text.
import { confirmDialog } from '/assets/modal.js';
import { pollWhileVisible } from '/assets/portal-poll.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const forceInstalled = params.get('zca') === '1';
const SELECTED_KEY = 'tellvane.zalo.selected-account';
const FAST_MS = 1200;
const SLOW_MS = 6000;
const RUNTIME_MS = 3000;
const LIVE = new Set(['starting', 'running', 'idle', 'waiting-input']);
const GUIDE_FIELDS = ['role', 'tone', 'goal', 'workflow', 'forbidden'];
const GUIDE_BUDGET = 8000;
const TOTAL_BUDGET = 20000;
const FILE_LIMIT = 20000;
const TEMPLATES = [
  '({group}) {nick}: {message} [tid {thread_id}]',
  '[{group}] {nick} (uid {zalo_uid}): {message}',
  '{nick}: {message}',
];
const SAMPLE = { nick: 'Lan', zalo_uid: '100200300', group: 'Khách hàng thân thiết', thread_id: '4455667788', message: 'Shop ơi mẫu này còn size M không?' };
const PRESETS = [
  {
    label: 'Tư vấn bán hàng',
    role: 'Nhân viên tư vấn bán hàng của cửa hàng.',
    tone: 'Thân thiện, ngắn gọn, xưng "em" gọi khách là "anh/chị".',
    goal: 'Giúp khách chọn đúng sản phẩm và chốt đơn.',
    workflow: 'Hỏi nhu cầu → gợi ý 1-3 sản phẩm phù hợp kèm giá → hỏi địa chỉ và số điện thoại để lên đơn.',
    forbidden: 'Không hứa giảm giá ngoài chương trình. Không bịa thông tin sản phẩm.',
  },
  {
    label: 'Chăm sóc khách hàng',
    role: 'Nhân viên chăm sóc khách hàng sau bán.',
    tone: 'Lịch sự, kiên nhẫn, đồng cảm.',
    goal: 'Giải quyết thắc mắc và khiếu nại, giữ khách hài lòng.',
    workflow: 'Xác nhận vấn đề → xin mã đơn → tra thông tin → đưa hướng xử lý; việc vượt quyền thì báo người phụ trách.',
    forbidden: 'Không đổ lỗi cho khách. Không hứa bồi thường khi chưa được duyệt.',
  },
  {
    label: 'Hỗ trợ kỹ thuật',
    role: 'Kỹ thuật viên hỗ trợ sử dụng sản phẩm.',
    tone: 'Rõ ràng, từng bước, tránh thuật ngữ khó.',
    goal: 'Giúp người dùng tự khắc phục sự cố.',
    workflow: 'Hỏi thiết bị và hiện tượng → hướng dẫn từng bước → hỏi lại kết quả; không được thì ghi nhận để chuyển kỹ thuật.',
    forbidden: 'Không yêu cầu mật khẩu hay mã OTP. Không hướng dẫn thao tác có thể làm mất dữ liệu khi chưa cảnh báo.',
  },
  {
    label: 'Nhóm nội bộ',
    role: 'Trợ lý của nhóm làm việc nội bộ.',
    tone: 'Ngắn gọn, đi thẳng vào việc.',
    goal: 'Tóm tắt, nhắc việc và trả lời câu hỏi của thành viên.',
    workflow: 'Chỉ trả lời khi được nhắc tên hoặc hỏi trực tiếp; tóm tắt khi được yêu cầu.',
    forbidden: 'Không đưa thông tin nội bộ ra ngoài nhóm.',
  },
];

// ---- calls ------------------------------------------------------------------

async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { 'X-Tellvane-Portal': '1' } };
  if (body !== undefined) {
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
  if (!res.ok) throw new Error((data && data.error) || `HTTP ${res.status}`);
  return data;
}

const slotPath = (slot, rest = '') => `/zalo/zca/accounts/${encodeURIComponent(slot)}${rest}`;

function el(tag, props = {}, ...kids) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') n.className = v;
    else if (k === 'text') n.textContent = v;
    else if (k === 'dataset') Object.assign(n.dataset, v);
    else n.setAttribute(k, v === true ? '' : v);
  }
  for (const kid of kids) if (kid !== null && kid !== undefined) n.append(kid);
  return n;
}

function say(id, text, kind = '') {
  const n = $(id);
  if (!n) return;
  n.textContent = text || '';
  n.dataset.kind = kind;
}

// ---- state ------------------------------------------------------------------

const st = {
  accounts: [],
  slot: '',
  info: null,
  settings: null,
  coreDirty: false,
  rules: null,
  groups: null,
  sessions: [],
  editing: null, // {index, rule}
  poll: null, // stop() of the slot's next read, planned while the page is shown
  pollSlot: '',
  stripSig: '',
  runtime: null, // stop() of the runtime log's poll while the log is shown
  runtimeSig: '',
  pane: 'config',
  startRefusal: '', // the last refused start of the slot, shown beside its switch
};

const installed = () => forceInstalled || !!(st.info && st.info.installed);
const accountName = (a) => (a && (a.account || a.last_account_name)) || 'Zalo chưa kết nối';
// The operator's name for a slot (the daemon always has one).
const slotLabel = (a) => (a && a.label) || 'Tài khoản Zalo';

function accountStatus(a) {
  if (a.connected) return 'Đang đọc tin';
  if (a.running) return 'Đang chờ quét QR…';
  if (a.err) return 'Cần kết nối lại';
  if (a.account || a.last_account_name) return 'Đã dừng';
  return 'Chưa thiết lập';
}

// ---- strip and head ---------------------------------------------------------

function renderStrip() {
  const sig = JSON.stringify([st.slot, st.accounts.map((a) => [a.id, slotLabel(a), accountName(a), accountStatus(a)])]);
  if (sig === st.stripSig) return;
  st.stripSig = sig;
  const running = st.accounts.filter((a) => a.running || a.connected).length;
  $('zalo-running-count').textContent = `${running} đang hoạt động`;
  const tabs = st.accounts.map((a) => {
    const tab = el('button', { type: 'button', role: 'tab', class: 'zalo-account-tab', dataset: { slot: a.id },
      'aria-selected': String(a.id === st.slot), tabindex: a.id === st.slot ? '0' : '-1' },
    el('strong', { class: 'zalo-account-label', text: slotLabel(a) }),
    el('span', { class: 'zalo-account-who', text: accountName(a) }), el('span', { class: 'muted', text: accountStatus(a) }));
    tab.addEventListener('click', () => selectSlot(a.id));
    tab.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      ev.preventDefault();
      const i = st.accounts.findIndex((x) => x.id === a.id);
      const n = st.accounts.length;
      const next = st.accounts[(i + (ev.key === 'ArrowRight' ? 1 : n - 1)) % n];
      selectSlot(next.id).then(() => $('zalo-account-tabs').querySelector(`[data-slot="${CSS.escape(next.id)}"]`)?.focus());
    });
    return tab;
  });
  $('zalo-account-tabs').replaceChildren(...tabs);
}

function renderHead() {
  const info = st.info || {};
  $('zalo-head-name').textContent = info.connected ? `Zalo (${info.account || accountName(info)})` : 'Zalo (chưa kết nối)';
  $('zalo-head-label').textContent = slotLabel(st.accounts.find((a) => a.id === st.slot) || info);
  const sw = $('zalo-read');
  // The switch is the slot's own (on stays on when a start is refused, so
  // the slot starts once what was missing is there), its refusal beside it.
  sw.checked = !!(info.desired_on || info.running || info.connected);
  $('zalo-read-label').textContent = info.connected ? 'Đang đọc tin' : info.running ? 'Đang kết nối…' : 'Đọc tin';
  if (info.running || info.connected || !sw.checked) st.startRefusal = '';
  $('zalo-read-msg').textContent = st.startRefusal || '';
  $('zalo-tab-rules').hidden = !info.connected;
  if (!info.connected && (st.pane === 'rules' || st.pane === 'editor')) showPane('config');
}

function showPane(name) {
  st.pane = name;
  for (const pane of document.querySelectorAll('.zalo-pane')) pane.hidden = pane.dataset.pane !== name;
  const tabOf = name === 'editor' ? 'rules' : name;
  for (const tab of document.querySelectorAll('.zalo-tabs [data-pane]')) tab.setAttribute('aria-selected', String(tab.dataset.pane === tabOf));
  syncRuntimePolling();
}

// ---- loading ----------------------------------------------------------------

async function loadAccounts() {
  const list = (await api('GET', '/zalo/zca/accounts')) || [];
  st.accounts = list;
  return list;
}

async function loadState(slot) {
  const info = await api('GET', slotPath(slot));
  if (slot !== st.slot) return null;
  st.info = info;
  renderHead();
  return info;
}

async function loadSettings(slot) {
  const s = await api('GET', slotPath(slot, '/settings'));
  if (slot !== st.slot) return;
  st.settings = s;
  fillSettings();
}

async function loadConnectedData(slot) {
  const [sessions, rules] = await Promise.all([api('GET', '/sessions'), api('GET', slotPath(slot, '/rules'))]);
  if (slot !== st.slot) return;
  st.sessions = sessions || [];
  st.rules = rules || [];
  renderRules();
  loadGroups(slot);
}

async function loadGroups(slot) {
  st.groups = null;
  if (st.pane === 'editor') renderGroupList();
  try {
    const r = await api('GET', slotPath(slot, '/groups'));
    if (slot !== st.slot) return;
    st.groups = Array.isArray(r) ? r : (r && Array.isArray(r.groups) ? r.groups : []);
  } catch (err) {
    if (slot !== st.slot) return;
    st.groups = [];
    say('zalo-editor-msg', err.message, 'error');
  }
  renderRules();
  if (st.pane === 'editor') renderGroupList();
}

function describeState() {
  const info = st.info || {};
  if (info.supported === false) say('zalo-state-msg', info.unsupported_reason || '', 'error');
  else if (!installed()) say('zalo-state-msg', 'Chưa cài zca-js — Trình duyệt ẩn chưa đọc tin được.', 'warn');
  else say('zalo-state-msg', info.err || '', info.err ? 'error' : '');
}

async function selectSlot(slot) {
  if (slot === st.slot && st.info) return;
  st.slot = slot;
  st.info = null;
  st.startRefusal = '';
  st.rules = null;
  st.groups = null;
  st.settings = null;
  st.editing = null;
  st.runtimeSig = st.runtimeSig; // the time line is the daemon's, not the account's
  try {
    localStorage.setItem(SELECTED_KEY, slot);
  } catch {
    // a browser without storage forgets the choice
  }
  const qr = $('zalo-qr-dialog');
  if (qr.open) qr.close();
  stopPolling();
  renderStrip();
  renderRules();
  if (st.pane === 'rules' || st.pane === 'editor') showPane('config');
  try {
    const info = await loadState(slot);
    if (!info) return;
    describeState();
    await loadSettings(slot);
    if (info.connected) {
      showPane('rules');
      await loadConnectedData(slot);
    }
    if (info.running || info.connected) schedulePoll(SLOW_MS);
  } catch (err) {
    if (slot === st.slot) say('zalo-state-msg', `Không đọc được trạng thái từ daemon: ${err.message}`, 'error');
  }
}

async function startPage() {
  try {
    const list = await loadAccounts();
    if (!list.length) throw new Error('Chưa có tài khoản Zalo');
    let remembered = '';
    try {
      remembered = localStorage.getItem(SELECTED_KEY) || '';
    } catch {
      remembered = '';
    }
    const pick = list.find((a) => a.id === remembered) || list.find((a) => a.id === 'default') || list[0];
    await selectSlot(pick.id);
  } catch (err) {
    say('zalo-state-msg', `Không đọc được trạng thái từ daemon: ${err.message}`, 'error');
  }
}

// ---- polling ----------------------------------------------------------------

function stopPolling() {
  st.poll?.();
  st.poll = null;
}

// The slot's next read in `ms`, or at once when a hidden page shows again
// (portal-poll.js); each read plans the one after it at its own pace.
function schedulePoll(ms) {
  stopPolling();
  const slot = st.slot;
  const next = pollWhileVisible(async () => {
    if (st.poll === next) st.poll = null;
    await tick(slot);
    return false;
  }, ms, { now: false });
  st.poll = next;
}

async function tick(slot) {
  if (slot !== st.slot) return;
  const wasConnected = !!(st.info && st.info.connected);
  try {
    const [list, info] = await Promise.all([api('GET', '/zalo/zca/accounts'), api('GET', slotPath(slot))]);
    if (slot !== st.slot) return;
    st.accounts = list || [];
    st.info = info;
    renderStrip();
    renderHead();
    describeState();
  } catch {
    // a failed tick changes nothing
  }
  if (slot !== st.slot) return;
  const info = st.info || {};
  const qr = $('zalo-qr-dialog');
  if (qr.open) {
    if (info.connected) {
      qr.close();
      showPane('rules');
      loadConnectedData(slot).catch((err) => say('zalo-rules-msg', err.message, 'error'));
      schedulePoll(SLOW_MS);
      return;
    }
    paintQR();
    if (bridgeDead(info)) return; // the dialog says so
    schedulePoll(FAST_MS);
    return;
  }
  if (info.connected && !wasConnected) loadConnectedData(slot).catch(() => {});
  if (info.running || info.connected) schedulePoll(SLOW_MS);
}

// ---- reading switch and QR --------------------------------------------------

// The login's bridge is gone and the daemon will not start it again.
const bridgeDead = (info) => !info.running && !info.connected && !info.desired_on && !!st.loginStarted;

function paintQR() {
  const info = st.info || {};
  $('zalo-qr-title').textContent = `Quét mã QR cho ${accountName(st.accounts.find((a) => a.id === st.slot) || info)}`;
  const img = $('zalo-qr-img');
  const qr = info.qr || '';
  if (qr && /^data:image\/(png|jpeg|gif|webp);base64,/i.test(qr)) {
    img.src = qr;
    img.hidden = false;
  } else if (qr && /^[A-Za-z0-9+/=]+$/.test(qr)) {
    img.src = `data:image/png;base64,${qr}`;
    img.hidden = false;
  } else {
    img.hidden = true;
  }
  img.classList.toggle('expired', !!info.qr_expired);
  let hint;
  if (info.err) hint = info.err;
  else if (bridgeDead(info)) hint = 'Trình duyệt ẩn đã tắt.';
  else if (info.qr_expired) hint = 'Mã đã hết hạn. Bấm "Lấy mã mới" để nhận mã khác.';
  else if (info.qr_scanned) hint = 'Đã quét. Bấm xác nhận trên điện thoại để hoàn tất.';
  else if (qr) hint = 'Mở Zalo trên điện thoại → Thêm → Quét mã QR.';
  else hint = 'Đang mở phiên. Nếu máy này đã đăng nhập trước đó thì không cần quét lại.';
  $('zalo-qr-hint').textContent = hint;
  $('zalo-qr-renew').hidden = !(info.qr_expired || info.err || bridgeDead(info));
}

async function beginLogin(slot, { forget = false } = {}) {
  const dialog = $('zalo-qr-dialog');
  try {
    if (forget) await api('POST', slotPath(slot, '/forget'));
    await api('POST', slotPath(slot, '/start'));
  } catch (err) {
    if (slot !== st.slot) return;
    st.startRefusal = err.message;
    if (dialog.open) {
      $('zalo-qr-hint').textContent = err.message;
      $('zalo-qr-renew').hidden = false;
    }
    // The daemon says whether the switch stayed on.
    try {
      await loadState(slot);
    } catch {
      renderHead();
    }
    if (slot === st.slot && !installed()) openInstall();
    return;
  }
  if (slot !== st.slot) return;
  st.startRefusal = '';
  st.loginStarted = true;
  st.info = { ...(st.info || {}), running: true, desired_on: true, err: '' };
  renderHead();
  if (!dialog.open) dialog.showModal();
  paintQR();
  schedulePoll(FAST_MS);
}

async function onSwitch() {
  const sw = $('zalo-read');
  const slot = st.slot;
  if (sw.checked) {
    await beginLogin(slot);
    return;
  }
  stopPolling();
  try {
    await api('POST', slotPath(slot, '/stop'));
  } catch (err) {
    say('zalo-state-msg', err.message, 'error');
  }
  if (slot !== st.slot) return;
  stopPolling();
  st.loginStarted = false;
  st.info = { ...(st.info || {}), running: false, connected: false, desired_on: false, qr: '' };
  const a = st.accounts.find((x) => x.id === slot);
  if (a) Object.assign(a, { running: false, connected: false });
  renderStrip();
  renderHead();
}

// ---- accounts and options ---------------------------------------------------

async function addAccount() {
  try {
    const list = await loadAccounts();
    let target = list.find((a) => !a.account_id && !a.connected && !a.running);
    if (!target) {
      target = await api('POST', '/zalo/zca/accounts', {});
      await loadAccounts();
    }
    st.stripSig = '';
    await selectSlot(target.id);
    renderStrip();
    if (installed()) await beginLogin(target.id);
    else openInstall();
  } catch (err) {
    say('zalo-state-msg', err.message, 'error');
  }
}

function openOptions() {
  const info = st.info || {};
  $('zalo-label').value = slotLabel(st.accounts.find((a) => a.id === st.slot) || info);
  say('zalo-label-msg', '');
  $('zalo-options-dir').textContent = info.account_dir || '';
  $('zalo-delete').disabled = st.slot === 'default';
  say('zalo-options-msg', '');
  $('zalo-options-dialog').showModal();
}

// Renames the slot; a refusal keeps what was typed, with the route's words.
async function saveLabel(ev) {
  ev.preventDefault();
  const slot = st.slot;
  const button = $('zalo-label-save');
  button.disabled = true;
  say('zalo-label-msg', 'Đang lưu…');
  try {
    const saved = await api('PUT', slotPath(slot), { label: $('zalo-label').value });
    const a = st.accounts.find((x) => x.id === slot);
    if (a) a.label = saved.label;
    if (slot === st.slot) $('zalo-label').value = saved.label;
    say('zalo-label-msg', 'Đã đổi tên.', 'ok');
    renderStrip();
    renderHead();
  } catch (err) {
    say('zalo-label-msg', err.message, 'error');
  } finally {
    button.disabled = false;
  }
}

async function forgetLogin() {
  $('zalo-options-dialog').close();
  await beginLogin(st.slot, { forget: true });
}

async function deleteAccount() {
  const slot = st.slot;
  if (slot === 'default') return;
  const ok = await confirmDialog('Xoá tài khoản khỏi TellVane', `Xoá "${accountName(st.accounts.find((a) => a.id === slot))}" khỏi TellVane? Phiên đăng nhập đã lưu cũng bị xoá.`, 'Xoá');
  if (!ok) return;
  try {
    await api('DELETE', slotPath(slot));
  } catch (err) {
    say('zalo-options-msg', err.message, 'error');
    return;
  }
  $('zalo-options-dialog').close();
  await loadAccounts().catch(() => {});
  st.stripSig = '';
  await selectSlot('default');
}

// ---- configuration ----------------------------------------------------------

function coreState() {
  const s = st.settings || {};
  const text = $('zalo-core-rules').value;
  if (st.coreDirty) return text.trim() === '' ? 'Sẽ dùng mặc định' : text.trim() === (s.core_rules || '').trim() ? (s.core_rules_custom ? 'Đã tùy chỉnh' : 'Mặc định an toàn') : 'Thay đổi chưa lưu';
  return s.core_rules_custom ? 'Đã tùy chỉnh' : 'Mặc định an toàn';
}

function paintCoreState() {
  $('zalo-core-state').textContent = coreState();
}

function fillSettings() {
  const s = st.settings || {};
  $('zalo-open-with').value = 'zca-js';
  for (const r of document.querySelectorAll('input[name="zalo-scope"]')) r.checked = r.value === (s.scope === 'picked' ? 'picked' : 'all');
  $('zalo-delay-min').value = String(s.delay_min ?? 0);
  $('zalo-delay-max').value = String(s.delay_max ?? 0);
  $('zalo-undo-every').value = String(s.undo_every ?? 0);
  $('zalo-core-rules').value = s.core_rules || '';
  st.coreDirty = false;
  paintCoreState();
}

const intOf = (id, max) => Math.min(max, Math.max(0, Math.trunc(Number($(id).value) || 0)));

async function saveSettings() {
  const slot = st.slot;
  const s = st.settings || {};
  const text = $('zalo-core-rules').value;
  const unchangedDefault = !s.core_rules_custom && text.trim() === (s.core_rules || '').trim();
  const body = {
    open_with: 'zca-js',
    scope: document.querySelector('input[name="zalo-scope"]:checked')?.value || 'all',
    delay_min: intOf('zalo-delay-min', 120),
    delay_max: intOf('zalo-delay-max', 120),
    undo_every: intOf('zalo-undo-every', 500),
    core_rules: unchangedDefault ? '' : text,
  };
  say('zalo-msg', 'Đang lưu…');
  try {
    const saved = await api('PUT', slotPath(slot, '/settings'), body);
    if (slot !== st.slot) return;
    st.settings = saved;
    fillSettings();
  } catch (err) {
    if (slot === st.slot) say('zalo-msg', err.message, 'error');
    return;
  }
  if (installed()) say('zalo-msg', 'Đã lưu. zca-js đã cài — bật công tắc "Đọc tin" để đăng nhập.', 'ok');
  else {
    say('zalo-msg', 'Đã lưu cấu hình. Còn thiếu zca-js — chưa đọc tin được.', 'warn');
    openInstall();
  }
}

// ---- rules ------------------------------------------------------------------

function sessionOf(id) {
  return st.sessions.find((s) => s.id === id);
}

const sessionLabel = (id) => {
  const s = sessionOf(id);
  return (s && s.name) || String(id || '').slice(0, 8);
};

const liveSession = (id) => {
  const s = sessionOf(id);
  return !!s && LIVE.has(s.status);
};

function groupName(id) {
  const g = (st.groups || []).find((x) => x.id === id);
  return (g && g.name) || id;
}

function renderRules() {
  const box = $('zalo-rules');
  if (!box) return;
  const rules = st.rules || [];
  if (!rules.length) {
    box.replaceChildren(el('div', { class: 'zalo-empty', text: 'Chưa có quy tắc nào' }));
    return;
  }
  box.replaceChildren(...rules.map((r, i) => {
    const sources = [...(r.all_dm ? ['Tất cả tin gửi đến'] : []), ...(r.groups || []).map(groupName)];
    const target = el('span', { class: 'zalo-rule-target' }, el('strong', { text: sessionLabel(r.session) }));
    if (!liveSession(r.session)) target.append(' ', el('span', { class: 'zalo-badge', text: 'ĐÃ TẮT' }));
    const edit = el('button', { type: 'button', class: 'zalo-rule-edit', text: 'Sửa' });
    edit.addEventListener('click', () => openEditor(i));
    const del = el('button', { type: 'button', class: 'zalo-rule-delete', text: 'Xoá' });
    del.addEventListener('click', () => deleteRule(i));
    const auto = el('button', { type: 'button', class: 'zalo-rule-hook', text: 'Tự động hóa nâng cao' });
    auto.addEventListener('click', () => openHook(r));
    return el('div', { class: 'zalo-rule', dataset: { rule: r.id || '' } },
      el('span', { class: 'zalo-rule-sources', text: sources.join(', ') || '—' }), el('span', { class: 'zalo-arrow', text: '→' }), target,
      el('span', { class: 'zalo-rule-actions' }, edit, del, auto));
  }));
}

async function saveRules(list) {
  const slot = st.slot;
  const saved = await api('PUT', slotPath(slot, '/rules'), list);
  if (slot !== st.slot) return false;
  st.rules = Array.isArray(saved) ? saved : list;
  renderRules();
  return true;
}

async function deleteRule(i) {
  const list = (st.rules || []).filter((_, k) => k !== i);
  try {
    await saveRules(list);
    say('zalo-rules-msg', 'Đã xoá quy tắc.', 'ok');
  } catch (err) {
    say('zalo-rules-msg', err.message, 'error');
  }
}

function newRuleID() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return 'r' + Date.now().toString(36) + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function guideText(name) {
  return $(`zalo-rule-${name}`).value;
}

function paintBudget() {
  const firstFour = ['role', 'tone', 'goal', 'workflow'].reduce((n, f) => n + guideText(f).length, 0);
  const forbidden = guideText('forbidden').length;
  const template = $('zalo-rule-template').value;
  const over = firstFour > GUIDE_BUDGET;
  $('zalo-guide-state').textContent = `${firstFour} ký tự gửi một lần mỗi khi session khởi động${over ? ' · vượt ngân sách' : ''} · Điều cấm ${forbidden} ký tự gửi kèm mọi tin`;
  $('zalo-guide-state').dataset.over = String(over);
  const total = firstFour + forbidden + template.length;
  $('zalo-template-state').textContent = `${total} ký tự${total > TOTAL_BUDGET ? ' · vượt ngân sách' : ''}`;
  $('zalo-template-state').dataset.over = String(total > TOTAL_BUDGET);
  $('zalo-template-preview').textContent = template.replace(/\{(nick|zalo_uid|group|thread_id|message)\}/g, (_, k) => SAMPLE[k]);
}

function renderGroupList() {
  const box = $('zalo-group-list');
  if (!st.editing) return;
  if (st.groups === null) {
    box.replaceChildren(el('div', { class: 'muted', text: 'Đang lấy danh sách nhóm từ Zalo… (có thể mất vài chục giây)' }));
    return;
  }
  const q = $('zalo-group-search').value.trim().toLocaleLowerCase('vi-VN');
  const picked = st.editing.groups;
  const collator = new Intl.Collator('vi');
  const groups = [...st.groups].sort((a, b) => collator.compare(a.name || a.id, b.name || b.id))
    .filter((g) => !q || String(g.name || g.id).toLocaleLowerCase('vi-VN').includes(q));
  box.replaceChildren(...groups.map((g) => {
    const input = el('input', { type: 'checkbox', value: g.id, checked: picked.has(g.id) });
    input.addEventListener('change', () => (input.checked ? picked.add(g.id) : picked.delete(g.id)));
    return el('label', { class: 'zalo-check' }, input, ' ', g.name || g.id, g.total ? el('span', { class: 'muted', text: ` · ${g.total}` }) : null);
  }));
}

function renderSessionList() {
  const box = $('zalo-session-list');
  const live = st.sessions.filter((s) => LIVE.has(s.status));
  if (!live.length) {
    const back = el('a', { href: '/', text: 'quay lại đây.' });
    back.addEventListener('click', (ev) => {
      ev.preventDefault();
      api('GET', '/sessions').then((s) => {
        st.sessions = s || [];
        renderSessionList();
      }).catch(() => {});
    });
    box.replaceChildren(el('div', { class: 'muted' }, 'Không có session nào đang chạy. Mở một cuộc chat trong TellVane rồi ', back));
    return;
  }
  box.replaceChildren(...live.map((s) => {
    const input = el('input', { type: 'radio', name: 'zalo-rule-session', value: s.id, checked: s.id === st.editing.session });
    input.addEventListener('change', () => { st.editing.session = s.id; });
    return el('label', { class: 'zalo-check' }, input, ' ', s.name || s.id.slice(0, 8), el('span', { class: 'muted', text: ` · ${s.status}` }));
  }));
}

async function openEditor(index) {
  const rule = index >= 0 ? st.rules[index] : null;
  st.editing = {
    index,
    rule,
    groups: new Set(rule ? rule.groups || [] : []),
    // a stopped target cannot be chosen again
    session: rule && liveSession(rule.session) ? rule.session : '',
  };
  $('zalo-rule-all-dm').checked = !!(rule && rule.all_dm);
  $('zalo-rule-debounce').value = rule && rule.debounce_sec ? String(rule.debounce_sec) : '';
  for (const f of GUIDE_FIELDS) $(`zalo-rule-${f}`).value = (rule && rule[f]) || '';
  $('zalo-rule-template').value = (rule && rule.template) || TEMPLATES[0];
  $('zalo-group-search').value = '';
  say('zalo-editor-msg', '');
  // The lists show this rule's choices at once (never the last rule's),
  // and the sessions again once they are read afresh.
  if (st.sessions.length) renderSessionList();
  else $('zalo-session-list').replaceChildren();
  renderGroupList();
  showPane('editor');
  try {
    const sessions = await api('GET', '/sessions');
    st.sessions = sessions || [];
  } catch (err) {
    say('zalo-editor-msg', err.message, 'error');
  }
  renderSessionList();
  renderGroupList();
  paintBudget();
}

async function applyPreset(p) {
  const filled = GUIDE_FIELDS.some((f) => guideText(f).trim());
  if (filled && !(await confirmDialog('Dùng mẫu có sẵn', `Thay nội dung đang có bằng mẫu "${p.label}"?`, 'Thay'))) return;
  for (const f of GUIDE_FIELDS) $(`zalo-rule-${f}`).value = p[f];
  paintBudget();
}

async function loadGuideFile(file) {
  if (!file) return;
  const text = await file.text();
  if (text.length > FILE_LIMIT) {
    say('zalo-editor-msg', `Tệp dài quá ${FILE_LIMIT} ký tự.`, 'error');
    return;
  }
  let obj = null;
  if (/\.json$/i.test(file.name)) {
    try {
      obj = JSON.parse(text);
    } catch {
      obj = null;
    }
  }
  const named = obj && typeof obj === 'object' && !Array.isArray(obj) ? GUIDE_FIELDS.filter((f) => typeof obj[f] === 'string') : [];
  if (named.length) for (const f of named) $(`zalo-rule-${f}`).value = obj[f];
  else $('zalo-rule-workflow').value = text;
  say('zalo-editor-msg', `Đã nạp ${file.name}.`, 'ok');
  paintBudget();
}

async function saveRule() {
  const e = st.editing;
  if (!e) return;
  if (!e.session) {
    say('zalo-editor-msg', 'Chọn một session ở bước 2 để nhận tin.', 'error');
    return;
  }
  const allDm = $('zalo-rule-all-dm').checked;
  if (!allDm && !e.groups.size) {
    say('zalo-editor-msg', 'Chọn ít nhất một nhóm, hoặc bật "Tất cả tin nhắn cá nhân".', 'error');
    return;
  }
  const old = e.rule || {};
  const rule = {
    id: old.id || newRuleID(),
    account_slot: st.slot,
    all_dm: allDm,
    groups: [...e.groups],
    session: e.session,
    debounce_sec: Math.max(0, Math.trunc(Number($('zalo-rule-debounce').value) || 0)),
    template: $('zalo-rule-template').value,
  };
  if (old.filter_script) rule.filter_script = old.filter_script;
  for (const f of GUIDE_FIELDS) rule[f] = guideText(f);
  if (old.kb_scopes) rule.kb_scopes = old.kb_scopes;
  const list = [...(st.rules || [])];
  if (e.index >= 0) list[e.index] = rule;
  else list.push(rule);
  say('zalo-editor-msg', 'Đang lưu…');
  try {
    if (!(await saveRules(list))) return;
  } catch (err) {
    say('zalo-editor-msg', err.message, 'error');
    return;
  }
  st.editing = null;
  showPane('rules');
  say('zalo-rules-msg', 'Đã lưu quy tắc. Đang gửi hướng dẫn xử lý vào session đích — mở cuộc chat đó để xem.', 'ok');
}

// ---- prompts ----------------------------------------------------------------

function fill(template, values) {
  return template.replace(/\{([A-Z_]+)\}/g, (m, k) => (Object.hasOwn(values, k) ? values[k] : m));
}

function openHook(rule) {
  const info = st.info || {};
  const tokenFile = info.token_file || '';
  const cut = Math.max(tokenFile.lastIndexOf('/'), tokenFile.lastIndexOf('\\'));
  const hooks = cut >= 0 ? `${tokenFile.slice(0, cut + 1)}zalo-hooks` : 'zalo-hooks';
  const text = fill($('zalo-hook-prompt').textContent, {
    SESSION: rule.session || '',
    RULE: rule.id || '(hãy lưu quy tắc trước, rồi mở lại lời nhắn này)',
    URL: info.api_url || location.origin,
    TOKEN_FILE: tokenFile,
    HOOKS_DIR: hooks,
    HOME: info.home || '',
    ACCOUNT_SLOT: st.slot,
    ACCOUNT_NAME: accountName(st.accounts.find((a) => a.id === st.slot) || info),
  });
  $('zalo-hook-text').value = text;
  say('zalo-hook-msg', '');
  $('zalo-hook-dialog').showModal();
}

async function copyHook() {
  const text = $('zalo-hook-text').value;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    $('zalo-hook-text').select();
    document.execCommand('copy');
  }
  say('zalo-hook-msg', 'Đã sao chép.', 'ok');
}

async function openInstall() {
  const info = st.info || {};
  $('zalo-install-dir').textContent = info.dir || '';
  const dialog = $('zalo-install-dialog');
  const button = $('zalo-install-open');
  button.disabled = true;
  say('zalo-install-warn', '');
  if (!dialog.open) dialog.showModal();
  let projects = [];
  let agents = [];
  try {
    [projects, agents] = await Promise.all([api('GET', '/projects'), api('GET', '/agents')]);
  } catch (err) {
    say('zalo-install-warn', err.message, 'error');
    return;
  }
  projects = projects || [];
  agents = (agents || []).filter((a) => a.installed && a.supported && a.enabled);
  $('zalo-install-project').replaceChildren(...projects.map((p) => el('option', { value: p.name, text: p.name, dataset: { id: p.id } })));
  $('zalo-install-agent').replaceChildren(...agents.map((a) => el('option', { value: a.id, text: a.name || a.id })));
  if (!projects.length) say('zalo-install-warn', 'Chưa có dự án nào. Hãy tạo một dự án trong TellVane trước, rồi quay lại đây.', 'warn');
  else if (!agents.length) say('zalo-install-warn', 'Chưa có agent nào dùng được. Bật một agent trong Quản lý Agents trước.', 'warn');
  else button.disabled = false;
}

async function openInstallChat() {
  const info = st.info || {};
  const project = $('zalo-install-project').value;
  const projectID = $('zalo-install-project').selectedOptions[0]?.dataset.id || project;
  const agent = $('zalo-install-agent').value;
  if (!project || !agent) return;
  const prompt = fill($('zalo-install-prompt').textContent, { HOME: info.home || '', DIR: info.dir || '' });
  try {
    const s = await api('POST', '/sessions', { project, agent, initial_prompt: prompt });
    location.href = `/?project=${encodeURIComponent(projectID)}&conv=${encodeURIComponent(s.id)}&install=zca`;
  } catch (err) {
    say('zalo-install-warn', err.message, 'error');
  }
}

// ---- runtime ----------------------------------------------------------------

const MARK = { bad: '✕', ok: '✓', step: '·' };

function runtimeShown() {
  return st.pane === 'runtime' && !!window.TellVaneZaloDrawer?.isOpen();
}

// The runtime log is read now and every RUNTIME_MS while it is shown.
function syncRuntimePolling() {
  if (runtimeShown()) {
    if (!st.runtime) {
      st.runtime = pollWhileVisible(async () => {
        await loadRuntime();
        if (runtimeShown()) return true;
        st.runtime = null;
        return false;
      }, RUNTIME_MS);
    }
  } else {
    st.runtime?.();
    st.runtime = null;
  }
}

function drawRuntime(lines) {
  const box = $('zalo-runtime');
  $('zalo-runtime-count').textContent = `${lines.length} dòng`;
  const sig = `${lines.length}\u0000${lines.length ? lines[lines.length - 1].at : ''}`;
  if (sig === st.runtimeSig) return;
  st.runtimeSig = sig;
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
  if (!lines.length) box.replaceChildren(el('div', { class: 'muted', text: 'Chưa có dòng nào. Daemon ghi vào đây khi có tin Zalo đi qua, và lúc khởi động.' }));
  else box.replaceChildren(...lines.map((l) => el('div', { class: 'zalo-line', dataset: { kind: l.kind || '' } },
    el('span', { class: 'zalo-line-at', text: String(l.at || '').slice(11, 19) }),
    el('span', { class: 'zalo-line-mark', text: MARK[l.kind] || '›' }),
    el('span', { class: 'zalo-line-text', text: l.text || '' }))));
  if (atEnd) box.scrollTop = box.scrollHeight;
}

async function loadRuntime() {
  try {
    const r = await api('GET', '/zalo/runtime');
    if (runtimeShown()) drawRuntime((r && r.log) || []);
  } catch (err) {
    if (runtimeShown()) $('zalo-runtime').replaceChildren(el('div', { class: 'zalo-msg', dataset: { kind: 'error' }, text: `không đọc được: ${err.message}` }));
  }
}

async function clearRuntime() {
  try {
    await api('DELETE', '/zalo/runtime/log');
  } catch (err) {
    $('zalo-runtime').replaceChildren(el('div', { class: 'zalo-msg', dataset: { kind: 'error' }, text: `không dọn được: ${err.message}` }));
    return;
  }
  st.runtimeSig = '';
  loadRuntime();
}

// ---- wiring -----------------------------------------------------------------

for (const tab of document.querySelectorAll('.zalo-tabs [data-pane]')) tab.addEventListener('click', () => showPane(tab.dataset.pane));
$('zalo-read').addEventListener('change', onSwitch);
$('zalo-add').addEventListener('click', addAccount);
$('zalo-options').addEventListener('click', openOptions);
$('zalo-label-form').addEventListener('submit', saveLabel);
$('zalo-options-close').addEventListener('click', () => $('zalo-options-dialog').close());
$('zalo-forget').addEventListener('click', forgetLogin);
$('zalo-delete').addEventListener('click', deleteAccount);
$('zalo-qr-close').addEventListener('click', () => {
  $('zalo-qr-dialog').close();
});
$('zalo-qr-dialog').addEventListener('close', () => {
  if (!st.info || !(st.info.running || st.info.connected)) stopPolling();
  else if (!st.poll) schedulePoll(SLOW_MS);
});
$('zalo-qr-renew').addEventListener('click', async () => {
  const slot = st.slot;
  await api('POST', slotPath(slot, '/stop')).catch(() => {});
  await beginLogin(slot);
});
$('zalo-qr-zoom').addEventListener('click', () => {
  const big = $('zalo-qr-img').classList.toggle('large');
  $('zalo-qr-zoom').textContent = big ? 'Thu nhỏ' : 'Mở hình lớn';
});
$('zalo-core-rules').addEventListener('input', () => {
  st.coreDirty = true;
  paintCoreState();
});
$('zalo-core-reset').addEventListener('click', () => {
  $('zalo-core-rules').value = '';
  st.coreDirty = true;
  paintCoreState();
});
$('zalo-save-config').addEventListener('click', saveSettings);
$('zalo-rule-new').addEventListener('click', () => openEditor(-1));
$('zalo-rule-cancel').addEventListener('click', () => {
  st.editing = null;
  showPane('rules');
});
$('zalo-rule-save').addEventListener('click', saveRule);
$('zalo-group-search').addEventListener('input', renderGroupList);
for (const f of [...GUIDE_FIELDS, 'template']) $(`zalo-rule-${f}`).addEventListener('input', paintBudget);
$('zalo-guide-presets').replaceChildren(...PRESETS.map((p) => {
  const b = el('button', { type: 'button', text: p.label });
  b.addEventListener('click', () => applyPreset(p));
  return b;
}));
$('zalo-template-presets').replaceChildren(...TEMPLATES.map((t, i) => {
  const b = el('button', { type: 'button', title: t, text: `Mẫu ${i + 1}` });
  b.addEventListener('click', () => {
    $('zalo-rule-template').value = t;
    paintBudget();
  });
  return b;
}));
$('zalo-guide-file').addEventListener('change', (ev) => {
  loadGuideFile(ev.target.files[0]);
  ev.target.value = '';
});
$('zalo-hook-copy').addEventListener('click', copyHook);
$('zalo-hook-close').addEventListener('click', () => $('zalo-hook-dialog').close());
$('zalo-install-close').addEventListener('click', () => $('zalo-install-dialog').close());
$('zalo-install-open').addEventListener('click', openInstallChat);
$('zalo-runtime-clear').addEventListener('click', clearRuntime);
window.addEventListener('tellvane:zalo-drawer', syncRuntimePolling);

startPage();
