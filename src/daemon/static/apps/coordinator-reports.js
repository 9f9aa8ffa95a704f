// The report section of the coordinator page: whether the daemon tells a
// person on Zalo when a worker needs a hand, to whom (by default the one who
// gives the orders in a private command chat, else a bot account and a
// friend chosen under "Nâng cao"), and the receipt of the last sending.
const ZALO_ID = /^[0-9]{1,64}$/;
const RECEIPT = {
  sent: 'Đã gửi báo cáo',
  sending: 'Lần gửi chưa được xác nhận — cần kiểm tra Zalo',
  needs_review: 'Chưa rõ kết quả gửi — đang tạm ngừng báo cáo',
  reviewed: 'Đã xác nhận kiểm tra; chỉ gửi thay đổi mới',
};
const UNCLEAR = new Set(['sending', 'needs_review']);

export function createReports(ctx) {
  const { el, host, state: S, accountCards, slotAccountId, accountBySlot, configFor, createDirectoryPicker, markDirty, onError, request, label } = ctx;
  const form = () => S.form.alerts;
  const receiptHost = el('div', { id: 'co-receipt', class: 'co-receipt' });
  const picker = createDirectoryPicker({
    request,
    el,
    onError,
    friendsOnly: true,
    prefix: 'co-report-dir',
    onFriend: (entry) => {
      form().recipient_uid = entry.id;
      const input = document.getElementById('co-report-recipient');
      if (input) input.value = entry.id;
      markDirty();
    },
    onGroup: () => {},
    onMembers: () => {},
  });

  function fromConfig(cfg, zalo) {
    const a = cfg && cfg.alerts && cfg.alerts.enabled ? cfg.alerts : null;
    if (!a) return { enabled: false, mode: 'default', slot: '', account_id: '', recipient_uid: '' };
    const same = zalo && !zalo.is_group && zalo.slot === a.slot && zalo.account_id === a.account_id && zalo.thread_id === a.recipient_uid;
    return { enabled: true, mode: same ? 'default' : 'custom', slot: a.slot, account_id: a.account_id, recipient_uid: a.recipient_uid };
  }

  // The command source can take the reports when it is a private chat whose
  // one allowed sender is the chat itself.
  function defaultSource() {
    const z = S.form.zalo;
    const ok = z.enabled && !z.is_group && z.slot && ZALO_ID.test(z.account_id) && ZALO_ID.test(z.thread_id) &&
      z.senders.length === 1 && z.senders[0] === z.thread_id;
    return ok ? { slot: z.slot, account_id: z.account_id, recipient_uid: z.thread_id } : null;
  }

  function policy() {
    const a = form();
    if (!a.enabled) return { policy: { enabled: false } };
    if (a.mode === 'default') {
      const src = defaultSource();
      if (!src) return { error: 'Chọn cuộc chat riêng với người ra lệnh, hoặc chọn nơi nhận báo cáo khác trong Nâng cao của phần Zalo.' };
      return { policy: { enabled: true, ...src } };
    }
    const recipient = String(a.recipient_uid || '').trim();
    if (!a.slot || !ZALO_ID.test(a.account_id) || !ZALO_ID.test(recipient) || recipient === a.account_id)
      return { error: 'Chọn nick bot và người nhận báo cáo trong phần Nâng cao của phần Zalo.' };
    return { policy: { enabled: true, slot: a.slot, account_id: a.account_id, recipient_uid: recipient } };
  }

  function summary() {
    const a = form();
    if (!a.enabled) return 'Tắt';
    if (a.mode === 'default') {
      const src = defaultSource();
      return src ? `UID ${src.recipient_uid} qua nick ${src.slot}` : 'Cần chọn người nhận';
    }
    return a.recipient_uid ? `UID ${a.recipient_uid} qua nick ${a.slot}` : 'Cần chọn người nhận';
  }

  function renderReceipt() {
    const cfg = configFor(S.sid);
    const r = cfg && cfg.alert_log ? cfg.alert_log.receipt : null;
    if (!r || !r.state) {
      receiptHost.replaceChildren();
      return;
    }
    const parts = [
      el('p', { class: 'co-receipt-state', dataset: { state: r.state }, text: label(RECEIPT, r.state) }),
      el('p', { class: 'co-muted', text: `${r.at ? new Date(r.at).toLocaleString('vi-VN') : ''} · UID ${r.recipient_uid || ''}` }),
      el('pre', { class: 'co-receipt-message', text: r.message || '' }),
    ];
    if (UNCLEAR.has(r.state)) {
      parts.push(el('label', { class: 'co-switch' },
        el('input', { type: 'checkbox', id: 'co-report-reviewed', checked: !!S.form.reviewed,
          onchange: (ev) => { S.form.reviewed = ev.target.checked; markDirty(); } }),
        ' Tôi đã kiểm tra lần gửi này trên Zalo'));
    }
    receiptHost.replaceChildren(...parts);
  }

  function render() {
    const a = form();
    const parts = [el('h3', { text: 'Báo cáo Zalo' }),
      el('label', { class: 'co-switch' },
        el('input', { type: 'checkbox', id: 'co-report-on', checked: a.enabled, onchange: (ev) => { a.enabled = ev.target.checked; markDirty(); render(); } }),
        ' Chủ động báo cáo cho người này')];
    if (a.enabled && a.mode === 'default') {
      const src = defaultSource();
      parts.push(el('p', { class: src ? 'co-muted' : 'co-warn', id: 'co-report-target',
        text: src ? `Báo cáo gửi UID ${src.recipient_uid} qua nick ${src.slot}.` : 'Chọn cuộc chat riêng với người ra lệnh, hoặc chọn nơi nhận báo cáo khác trong Nâng cao của phần Zalo.' }));
    }
    const advanced = el('details', { id: 'co-report-advanced', open: a.mode === 'custom' },
      el('summary', { text: 'Nâng cao' }),
      el('label', { class: 'co-switch' },
        el('input', { type: 'checkbox', id: 'co-report-custom', checked: a.mode === 'custom', onchange: (ev) => {
          a.mode = ev.target.checked ? 'custom' : 'default';
          markDirty();
          render();
        } }),
        ' Chọn nick bot và người nhận khác'));
    if (a.mode === 'custom') {
      const cards = el('div', { class: 'co-cards', id: 'co-report-accounts' });
      accountCards(cards, a.slot, (acc) => {
        a.slot = acc.id;
        a.account_id = slotAccountId(acc);
        a.recipient_uid = '';
        markDirty();
        render();
      }, 'co-report-slot');
      const now = slotAccountId(accountBySlot(a.slot));
      if (a.slot && now && a.account_id && now !== a.account_id) {
        advanced.append(el('p', { class: 'co-warn', text: `Nick ${a.slot} đã đổi danh tính: trước là ${a.account_id}, nay là ${now}.` }),
          el('button', { type: 'button', onclick: () => { a.account_id = now; a.recipient_uid = ''; markDirty(); render(); }, text: 'Xác nhận dùng danh tính nick mới' }));
      }
      const input = el('input', { id: 'co-report-recipient', inputmode: 'numeric', value: a.recipient_uid || '', 'aria-label': 'UID người nhận báo cáo',
        oninput: (ev) => { a.recipient_uid = ev.target.value.trim(); markDirty(); } });
      picker.setContext({ slot: a.slot, accountId: a.account_id, isGroup: false, threadId: a.recipient_uid, senders: [] });
      advanced.append(cards, picker.host, el('label', {}, 'UID người nhận ', input));
    }
    parts.push(advanced, receiptHost);
    host.replaceChildren(...parts);
    renderReceipt();
  }

  return { fromConfig, policy, summary, render, renderReceipt };
}
