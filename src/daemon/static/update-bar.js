// The update bar of every open portal page (framed pages show none: the
// page around them has its own). It polls GET /update, shows a bar when a
// newer version is available, with its version and notes, starts the update
// and, inside the visible app, the restart into it, and follows the job:
// its steps, the download's progress, the wait for busy sessions, the
// restart and the error. The main page's top bar also shows the running
// version, which opens the update details (also `?open=update`, where the
// tray's "Cập nhật / phiên bản" leads).
import { apiJSON, el } from '/assets/portal-api.js';
import { isFramed } from '/assets/app-shell.js';
import { openPanelDialog } from '/assets/modal.js';
import { ensureStylesheet, pollWhileVisible } from '/assets/settings-tools.js';

const IDLE_MS = 30000;
const BUSY_MS = 1500;
const LATER_KEY = 'tellvane.update.later';

let last = null;          // the last status read
let lostDuringRestart = false;
let poller = null;
let startedHere = false;  // this page started a job: follow it closely
let laterHere = '';        // the put-off bar when the page has no storage
let restartAsked = false; // this page asked for the restart into an installed update
let refused = null;       // the last refused action's words and the state they answer

const busyNow = (s) => !!s && (s.state === 'running' || s.waiting_for_idle || s.restarting || startedHere || restartAsked);
// Inside the visible app a job this page started ends in a restart, which
// may come between two polls.
const expectingRestart = () => restartAsked || !!last?.restarting || (startedHere && !!last?.can_restart);

// What the bar says about a status: null when there is nothing to say.
export function describeUpdate(s) {
  if (!s) return null;
  const latest = s.latest || '';
  if (s.restarting) return { kind: 'restarting', text: `Đang khởi động lại để dùng ${latest || 'bản mới'}…` };
  if (s.waiting_for_idle) {
    return { kind: 'waiting', text: `Đã cài ${latest}; đang chờ ${s.blocking_tasks || 0} tác vụ hoàn tất rồi khởi động lại.` };
  }
  if (s.state === 'running') {
    const step = s.step || 'Đang bắt đầu cập nhật…';
    const pct = s.progress_percent;
    const downloading = typeof s.step === 'string' && s.step.startsWith('đang tải');
    return { kind: 'running', text: downloading && pct >= 0 ? `${step} · ${pct}%` : step, progress: downloading ? pct : null };
  }
  if (s.pending) {
    return s.can_restart
      ? { kind: 'pending', text: `Bản ${s.pending} đã cài; khởi động lại để dùng.`, action: 'restart' }
      : { kind: 'pending', text: `Bản ${s.pending} đã cài; sẽ dùng bản mới ở lần mở TellVane tiếp theo.` };
  }
  if (s.available) {
    const out = {
      kind: 'available',
      text: `Có bản mới ${latest} (đang chạy ${s.current}).`,
      notes: s.notes || '',
      action: 'start',
      label: s.can_restart ? 'Cập nhật và khởi động lại' : 'Tải và cài bản mới',
      hint: s.can_restart
        ? 'TellVane cài bản mới rồi tự khởi động lại khi các phiên đang chạy đã xong.'
        : 'Bản mới được cài ngay và dùng ở lần mở TellVane tiếp theo.',
    };
    if (s.state === 'failed' && s.error) out.error = `Lần cập nhật trước thất bại: ${s.error}`;
    return out;
  }
  if (s.state === 'failed' && s.error) return { kind: 'failed', text: `Cập nhật thất bại: ${s.error}` };
  return null;
}

function readLater() {
  try {
    return sessionStorage.getItem(LATER_KEY);
  } catch {
    return null;
  }
}

function writeLater(mark) {
  try {
    sessionStorage.setItem(LATER_KEY, mark);
  } catch {
    // No storage for this page: the bar goes for now and comes back on the next load.
  }
  laterHere = mark;
}

function bar() {
  let node = document.getElementById('tv-update-bar');
  if (!node) {
    node = el('div', { id: 'tv-update-bar', class: 'tv-update-bar', role: 'region', 'aria-label': 'Cập nhật', hidden: '' });
    document.body.append(node);
  }
  return node;
}

async function act(kind, button, errorLine) {
  button.disabled = true;
  errorLine.textContent = '';
  try {
    if (kind === 'start') {
      startedHere = true;
      last = await apiJSON('POST', '/update');
    } else {
      await apiJSON('POST', '/update/restart', {});
      restartAsked = true;
    }
    render();
  } catch (err) {
    if (kind === 'start') startedHere = false;
    // Kept across the polls until the state changes.
    refused = { mark: stateMark(describeUpdate(last)), text: err.message };
    errorLine.textContent = err.message;
    button.disabled = false;
    return;
  }
  poller?.now();
}

const stateMark = (d) => (d ? `${d.kind}:${last?.latest || ''}:${last?.pending || ''}` : '');

function render() {
  const node = bar();
  const d = lostDuringRestart ? { kind: 'restarting', text: 'Đang chờ TellVane mở lại bản mới…' }
    : restartAsked ? { kind: 'restarting', text: 'Đang khởi động lại để dùng bản mới…' } : describeUpdate(last);
  const dismissible = d && (d.kind === 'available' || d.kind === 'pending' || d.kind === 'failed');
  const mark = dismissible ? stateMark(d) : '';
  if (refused && refused.mark !== stateMark(d)) refused = null;
  const dismissed = dismissible && (readLater() ?? laterHere) === mark;
  updateVersionChip();
  if (!d || dismissed) {
    node.hidden = true;
    node.replaceChildren();
    return;
  }
  node.hidden = false;
  node.dataset.kind = d.kind;
  const errorLine = el('p', { class: 'tv-update-error', role: 'alert', text: refused?.text || d.error || '' });
  const parts = [el('p', { class: 'tv-update-text', role: 'status', text: d.text })];
  if (d.notes) parts.push(el('p', { class: 'tv-update-notes', text: d.notes }));
  if (d.progress !== null && d.progress !== undefined && d.progress >= 0) {
    parts.push(el('progress', { class: 'tv-update-progress', max: '100', value: String(d.progress), 'aria-label': 'Tiến độ tải' }));
  } else if (d.kind === 'running' || d.kind === 'restarting' || d.kind === 'waiting') {
    parts.push(el('progress', { class: 'tv-update-progress', 'aria-label': 'Đang làm' }));
  }
  if (d.hint) parts.push(el('p', { class: 'tv-update-hint', text: d.hint }));
  const actions = el('div', { class: 'tv-update-actions' });
  if (d.action === 'start') {
    const b = el('button', { type: 'button', class: 'primary tv-update-start', text: d.label });
    b.addEventListener('click', () => act('start', b, errorLine));
    actions.append(b);
  } else if (d.action === 'restart') {
    const b = el('button', { type: 'button', class: 'primary tv-update-restart', text: 'Khởi động lại để dùng bản mới' });
    b.addEventListener('click', () => act('restart', b, errorLine));
    actions.append(b);
  }
  // Put off until the state or the version changes, for this tab.
  if (dismissible) {
    const later = el('button', { type: 'button', class: 'tv-update-later', text: 'Để sau' });
    later.addEventListener('click', () => {
      writeLater(mark);
      render();
    });
    actions.append(later);
  }
  node.replaceChildren(...parts, actions, errorLine);
}

async function poll() {
  try {
    const s = await apiJSON('GET', '/update');
    // Back after the restart: this page and its scripts are the old
    // version's, so it loads again from the new one.
    // A new process has run no job yet; the one that restarted had.
    const restarted = expectingRestart() && last && ((s.state === 'idle' && last.state !== 'idle') || s.current !== last.current);
    if (lostDuringRestart || restarted) {
      location.reload();
      return s;
    }
    if (startedHere && s.state !== 'running' && !s.waiting_for_idle) startedHere = false;
    last = s;
  } catch (err) {
    if (lostDuringRestart && err.status) location.reload();
    else if (expectingRestart()) lostDuringRestart = true;
    else throw err;
  } finally {
    render();
  }
  return last;
}

// The running version in the main page's top bar.
function updateVersionChip() {
  const top = document.querySelector('header.topbar');
  if (!top || !last) return;
  let chip = document.getElementById('tv-version');
  if (!chip) {
    chip = el('button', { type: 'button', id: 'tv-version', class: 'tv-version', title: 'Cập nhật / phiên bản' });
    chip.addEventListener('click', openUpdateDetails);
    const brand = top.querySelector('.brand');
    if (brand) brand.after(chip);
    else top.prepend(chip);
  }
  chip.textContent = last.current || '';
  chip.dataset.available = last.available || last.pending ? '1' : '0';
  chip.setAttribute('aria-label', `Phiên bản đang chạy ${last.current || ''}`);
}

function fact(label, value) {
  return el('div', { class: 'tv-update-fact' }, el('dt', { text: label }), el('dd', { text: value }));
}

// The details of the update state: running version, the latest known, the
// last check and its error.
export async function openUpdateDetails() {
  ensureStylesheet('/assets/modal.css');
  const list = el('dl', { class: 'tv-update-facts' });
  const fillFacts = (s) => {
    const checked = s.checked_at && !s.checked_at.startsWith('0001-') ? new Date(s.checked_at).toLocaleString('vi-VN') : 'chưa kiểm';
    const rows = [fact('Phiên bản đang chạy', s.current || ''), fact('Bản mới nhất', s.latest || '—'),
      fact('Lần kiểm gần nhất', checked)];
    if (!s.enabled) rows.push(fact('Kiểm cập nhật', 'tắt — bản này không có kênh cập nhật'));
    if (s.pending) rows.push(fact('Đã cài, chờ dùng', s.pending));
    if (s.check_error) rows.push(fact('Lỗi kiểm', s.check_error));
    const d = describeUpdate(s);
    if (d) rows.push(fact('Trạng thái', d.text));
    list.replaceChildren(...rows);
  };
  const dlg = openPanelDialog('update', 'Cập nhật / phiên bản', list);
  if (!dlg) return;
  if (last) fillFacts(last);
  try {
    fillFacts(await apiJSON('GET', '/update'));
  } catch (err) {
    list.append(fact('Lỗi', err.message));
  }
}

function start() {
  if (isFramed() || poller) return;
  ensureStylesheet('/assets/update-bar.css');
  poller = pollWhileVisible(poll, () => (busyNow(last) || lostDuringRestart ? BUSY_MS : IDLE_MS));
  if (new URLSearchParams(location.search).get('open') === 'update') openUpdateDetails();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
