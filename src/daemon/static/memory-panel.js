// The memory panel of the session view: the chat's memory switch, which
// branches it may read and write, its counter towards the next write batch
// with the step log and the batch job, "write now" and "retry".
import { apiJSON, el } from '/assets/portal-api.js';
import { pollWhileVisible } from '/assets/portal-poll.js';

const POLL_MS = 2000;
const qsid = (sid) => `?sid=${encodeURIComponent(sid)}`;

function setStatus(node, text, kind = '') {
  node.textContent = text || '';
  if (kind) node.dataset.kind = kind;
  else delete node.dataset.kind;
}

function mount(view) {
  const off = el('input', { type: 'checkbox', id: 'mp-on' });
  const counter = el('span', { id: 'mp-count' });
  const writing = el('span', { id: 'mp-writing', class: 'muted' });
  const steps = el('ul', { id: 'mp-steps', class: 'mp-steps' });
  const job = el('div', { id: 'mp-job', class: 'muted' });
  const status = el('p', { id: 'mp-status', class: 'mp-status', role: 'status' });
  const permsStatus = el('p', { id: 'mp-perms-status', class: 'mp-status', role: 'status' });
  const custom = el('input', { type: 'checkbox', id: 'mp-custom' });
  const table = el('tbody', { id: 'mp-branches' });
  const now = el('button', { type: 'button', id: 'mp-write-now' }, 'Ghi ngay');
  const retry = el('button', { type: 'button', id: 'mp-retry', hidden: '' }, 'Thử lại đợt hỏng');
  const savePerms = el('button', { type: 'button', id: 'mp-perms-save' }, 'Lưu quyền nhánh');
  const panel = el('details', { id: 'memory-panel', class: 'memory-panel' },
    el('summary', {}, 'Bộ nhớ dài hạn ', el('span', { id: 'mp-summary', class: 'muted' })),
    el('label', { class: 'mp-row' }, off, ' Dùng bộ nhớ dài hạn cho cuộc chat này'),
    el('div', { class: 'mp-row' }, el('span', {}, 'Tới đợt ghi sau: '), counter, writing, now, retry),
    job, steps, status,
    el('details', { id: 'mp-perms' }, el('summary', {}, 'Đọc ghi từng nhánh'),
      el('label', { class: 'mp-row' }, custom, ' Giới hạn riêng cho cuộc chat này (bỏ chọn: mọi nhánh đọc và ghi được)'),
      el('table', {}, el('thead', {}, el('tr', {}, el('th', {}, 'Nhánh'), el('th', {}, 'Đọc'), el('th', {}, 'Ghi'))), table),
      el('div', { class: 'mp-row' }, savePerms), permsStatus),
    el('p', { class: 'muted' }, el('a', { href: '/app/memory', target: '_blank', rel: 'noopener' }, 'Mở trang bộ nhớ dài hạn')));
  view.append(panel);

  let sid = '';
  let permsDirty = false;
  let lastJob = null;
  window.TellVaneDrafts?.register?.('memory-perms', () => permsDirty);

  function renderCounter(c) {
    counter.textContent = `${c.count} / ${c.threshold}${c.threshold === 0 ? ' (không tự ghi theo lượt)' : ''}`;
    document.getElementById('mp-summary').textContent = c.off ? '· tắt' : `· ${c.count}/${c.threshold}`;
    writing.textContent = c.writing ? 'đang ghi…' : '';
    steps.replaceChildren(...(c.steps || []).map((s) => el('li', { dataset: { state: s.state } },
      `${s.name} · ${s.state}${s.note ? ` · ${s.note}` : ''}`)));
    if (c.steps_why) {
      const at = c.steps_at && !c.steps_at.startsWith('0001-') ? new Date(c.steps_at).toLocaleString('vi-VN') : '';
      steps.prepend(el('li', { class: 'muted' }, `Đợt gần nhất: ${c.steps_why}${at ? ` · ${at}` : ''}`));
    }
    lastJob = c.job || null;
    job.textContent = lastJob
      ? `Đợt ${lastJob.batch}: ${lastJob.state} · ${lastJob.attempts} lần${lastJob.last_error ? ` · ${lastJob.last_error}` : ''}`
      : '';
    retry.hidden = !(lastJob && ['fail', 'lost', 'owed'].includes(lastJob.state));
  }

  // The counter of the followed chat, read now and POLL_MS after each read
  // while the panel is open on a chat, one read at a time; a read asked for
  // while one is on its way follows it (the shared poll loop).
  let loop = null;
  function stopPolling() {
    loop?.();
    loop = null;
  }

  async function readCounter() {
    if (!sid || !panel.open) {
      loop = null;
      return false;
    }
    const asked = sid;
    try {
      const c = await apiJSON('GET', `/memory-counter${qsid(asked)}`);
      if (asked === sid) renderCounter(c);
    } catch (err) {
      if (asked === sid) setStatus(status, err.message, 'error');
    }
    return true;
  }

  function poll() {
    if (!sid || !panel.open) stopPolling();
    else if (loop) loop.now();
    else loop = pollWhileVisible(readCounter, POLL_MS);
  }

  function renderPerms(p) {
    custom.checked = p.mode === 'custom';
    const perms = p.perms || {};
    table.replaceChildren(...(p.branches || []).map((b) => {
      const v = perms[b.id] || '';
      const read = el('input', { type: 'checkbox', class: 'mp-read', 'aria-label': `Đọc ${b.path}` });
      const write = el('input', { type: 'checkbox', class: 'mp-write', 'aria-label': `Ghi ${b.path}` });
      read.checked = !custom.checked || v !== '';
      write.checked = !custom.checked || v === 'rw';
      read.addEventListener('change', () => { if (!read.checked) write.checked = false; permsDirty = true; });
      write.addEventListener('change', () => { if (write.checked) read.checked = true; permsDirty = true; });
      return el('tr', { dataset: { id: b.id } }, el('td', {}, b.path, b.mode ? el('span', { class: 'muted' }, ` · ${b.mode}`) : ''),
        el('td', {}, read), el('td', {}, write));
    }));
    layoutPerms();
  }
  function layoutPerms() {
    for (const i of table.querySelectorAll('input')) i.disabled = !custom.checked;
  }
  custom.addEventListener('change', () => { permsDirty = true; layoutPerms(); });

  async function load() {
    const asked = sid;
    setStatus(status, '');
    setStatus(permsStatus, '');
    try {
      const [chat, perms] = await Promise.all([apiJSON('GET', `/memory-chat${qsid(asked)}`), apiJSON('GET', `/memory-chat-branches${qsid(asked)}`)]);
      if (asked !== sid) return;
      off.checked = !chat.off;
      permsDirty = false;
      renderPerms(perms);
    } catch (err) {
      if (asked === sid) setStatus(status, err.message, 'error');
    }
    poll();
  }

  off.addEventListener('change', async () => {
    const want = !off.checked;
    off.disabled = true;
    try {
      const got = await apiJSON('PUT', '/memory-chat', { sid, off: want });
      off.checked = !got.off;
      setStatus(status, got.off ? 'Đã tắt bộ nhớ cho cuộc chat này.' : 'Đã bật bộ nhớ cho cuộc chat này.', 'ok');
      poll();
    } catch (err) {
      off.checked = want;
      setStatus(status, err.message, 'error');
    } finally {
      off.disabled = false;
    }
  });

  savePerms.addEventListener('click', async () => {
    const perms = {};
    for (const tr of table.querySelectorAll('tr')) {
      const r = tr.querySelector('.mp-read').checked;
      const w = tr.querySelector('.mp-write').checked;
      if (w) perms[tr.dataset.id] = 'rw';
      else if (r) perms[tr.dataset.id] = 'r';
    }
    savePerms.disabled = true;
    setStatus(permsStatus, 'Đang lưu…');
    try {
      const got = await apiJSON('PUT', '/memory-chat-branches', { sid, mode: custom.checked ? 'custom' : 'default', perms });
      permsDirty = false;
      renderPerms(got);
      setStatus(permsStatus, 'Đã lưu quyền nhánh.', 'ok');
    } catch (err) {
      setStatus(permsStatus, err.message, 'error');
    } finally {
      savePerms.disabled = false;
    }
  });

  now.addEventListener('click', async () => {
    now.disabled = true;
    setStatus(status, 'Đang yêu cầu ghi…');
    try {
      await apiJSON('POST', `/memory-journal${qsid(sid)}`);
      setStatus(status, 'Đã yêu cầu một đợt ghi; tiến độ hiện ở đây.', 'ok');
      poll();
    } catch (err) {
      setStatus(status, err.message, 'error');
    } finally {
      now.disabled = false;
    }
  });

  retry.addEventListener('click', async () => {
    if (!lastJob) return;
    retry.disabled = true;
    try {
      const j = await apiJSON('POST', `/memory-jobs/${encodeURIComponent(lastJob.batch)}/retry`);
      setStatus(status, `Đã xếp lại đợt ${j.batch} (${j.state}).`, 'ok');
      poll();
    } catch (err) {
      setStatus(status, err.message, 'error');
    } finally {
      retry.disabled = false;
    }
  });

  function follow(next) {
    if (next === sid) return;
    sid = next || '';
    if (!sid) stopPolling();
    panel.hidden = !sid;
    if (sid && panel.open) load();
  }
  panel.addEventListener('toggle', () => {
    if (panel.open && sid) load();
    else stopPolling();
  });
  window.addEventListener('tellvane:session-opened', (ev) => follow(ev.detail?.sid));
  window.addEventListener('tellvane:session-closed', () => follow(''));
  follow(window.TellVaneWorkspace?.currentSid?.() || '');
}

function start() {
  const view = document.getElementById('session-view');
  if (view) mount(view);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
