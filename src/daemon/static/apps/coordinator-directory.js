// The read-only Zalo directory picker of the coordinator page: the friends
// or groups of the chosen bot account, then the members of a chosen group,
// read live from the bridge. A reply for another account or another kind
// than asked is refused; one that arrives after the context changed is
// dropped. Names and ids go in as text; avatars only from https addresses.
const MAX_ROWS = 100;
const MAX_SENDERS = 20;
const ZALO_ID = /^[0-9]{1,64}$/;

// Lower case without Vietnamese marks, đ as d: what the search compares.
export function foldText(text) {
  return String(text || '').toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/đ/g, 'd');
}

export function secureAvatar(url) {
  try {
    return new URL(String(url || '')).protocol === 'https:' ? String(url) : '';
  } catch {
    return '';
  }
}

// options: request, el, onError(text), onFriend(entry), onGroup(entry),
// onMembers(senders); friendsOnly: the report recipient's picker.
export function createDirectoryPicker({ request, el, onError, onFriend, onGroup, onMembers, friendsOnly = false, prefix = 'co-dir' }) {
  const host = el('div', { class: 'co-dir', id: prefix });
  let ctx = { slot: '', accountId: '', isGroup: false, threadId: '', senders: [] };
  let seq = 0;
  let entries = null;
  let kind = '';
  let members = null;
  let memberGroup = '';
  const search = el('input', { type: 'search', class: 'co-dir-search', placeholder: 'Tìm tên hoặc ID', 'aria-label': 'Tìm trong danh bạ' });
  const list = el('div', { class: 'co-dir-list' });
  const memberBox = el('div', { class: 'co-dir-members' });
  const note = el('p', { class: 'co-dir-note co-muted' });
  const open = el('button', { type: 'button', class: 'co-dir-open', text: friendsOnly ? 'Chọn người nhận từ danh bạ' : 'Chọn từ danh bạ Zalo' });
  host.append(open, search, note, list, memberBox);
  search.hidden = true;

  function contextKey(c) {
    return `${c.slot}\u0000${c.accountId}\u0000${friendsOnly ? 'friends' : c.isGroup ? 'groups' : 'friends'}`;
  }

  // The page tells the picker what is chosen; a change of account or chat
  // type forgets what was listed.
  function setContext(next) {
    const changed = contextKey(next) !== contextKey(ctx);
    ctx = { ...next, senders: [...(next.senders || [])] };
    if (changed) {
      seq += 1;
      entries = null;
      members = null;
      memberGroup = '';
      list.replaceChildren();
      memberBox.replaceChildren();
      note.textContent = '';
      search.value = '';
      search.hidden = true;
    } else if (members) {
      drawMembers();
    }
  }

  async function ask(wanted, extra = {}) {
    if (!ctx.slot || !ZALO_ID.test(ctx.accountId)) {
      onError('Chọn nick Zalo đã đăng nhập trước.');
      return null;
    }
    const mine = ++seq;
    const asked = { slot: ctx.slot, accountId: ctx.accountId };
    const q = new URLSearchParams({ zalo_slot: asked.slot, account_id: asked.accountId, directory: wanted, ...extra });
    let reply;
    try {
      reply = await request('GET', `/coordinators?${q}`);
    } catch (err) {
      if (mine === seq) onError(err.message);
      return null;
    }
    if (mine !== seq || ctx.slot !== asked.slot || ctx.accountId !== asked.accountId) return null;
    if (!reply || reply.account_id !== asked.accountId || reply.kind !== wanted) {
      onError('Danh tính nick hoặc danh bạ đã đổi. Đọc lại cấu hình.');
      return null;
    }
    return Array.isArray(reply.entries) ? reply.entries : [];
  }

  async function load() {
    const wanted = friendsOnly || !ctx.isGroup ? 'friends' : 'groups';
    const got = await ask(wanted);
    if (!got) return;
    kind = wanted;
    entries = got;
    members = null;
    memberBox.replaceChildren();
    search.hidden = false;
    draw();
  }

  function avatar(entry) {
    const src = secureAvatar(entry.avatar);
    return src ? el('img', { class: 'co-avatar', src, alt: '', width: '24', height: '24', referrerpolicy: 'no-referrer' }) : el('span', { class: 'co-avatar' });
  }

  function draw() {
    if (!entries) return;
    const q = foldText(search.value.trim());
    const hits = entries.filter((e) => !q || foldText(e.name).includes(q) || foldText(e.id).includes(q));
    const shown = hits.slice(0, MAX_ROWS);
    list.replaceChildren(...shown.map((e) => el('button', {
      type: 'button', class: 'co-dir-row', dataset: { id: e.id }, 'aria-pressed': String(e.id === ctx.threadId),
      onclick: () => pick(e),
    }, avatar(e), el('span', { class: 'co-sname', text: e.name || e.id }),
    el('span', { class: 'co-sid', text: e.count ? `${e.id} · ${e.count} thành viên` : e.id }))));
    note.textContent = hits.length > MAX_ROWS ? 'Đang hiện 100 kết quả đầu. Gõ tên để tìm chính xác người hoặc nhóm.'
      : hits.length ? '' : 'Không có mục nào khớp.';
  }

  async function pick(entry) {
    if (kind === 'friends') {
      onFriend(entry);
      draw();
      return;
    }
    onGroup(entry);
    draw();
    memberGroup = entry.id;
    members = null;
    memberBox.replaceChildren(el('p', { class: 'co-muted', text: 'Đang đọc thành viên…' }));
    const got = await ask('members', { thread_id: entry.id });
    if (!got || memberGroup !== entry.id) {
      if (memberGroup === entry.id) memberBox.replaceChildren();
      return;
    }
    members = got;
    drawMembers();
  }

  function drawMembers() {
    memberBox.replaceChildren(el('p', { class: 'co-muted', text: 'Người được giao lệnh trong nhóm:' }),
      ...members.map((m) => el('label', { class: 'co-switch co-member', dataset: { id: m.id } },
        el('input', { type: 'checkbox', value: m.id, checked: ctx.senders.includes(m.id), onchange: (ev) => toggle(m.id, ev.target) }),
        avatar(m), el('span', { text: ` ${m.name || m.id} · ${m.id}` }))));
  }

  function toggle(id, box) {
    let next = ctx.senders.filter((s) => s !== id);
    if (box.checked) {
      if (next.length >= MAX_SENDERS) {
        box.checked = false;
        onError('Chọn tối đa 20 người được giao lệnh.');
        return;
      }
      next = [...next, id];
    }
    ctx.senders = next;
    onMembers(next);
  }

  open.addEventListener('click', load);
  search.addEventListener('input', draw);
  return { host, setContext };
}
