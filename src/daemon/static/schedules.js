// The schedules editor: every schedule job with its timing, target, next
// and last run; a job created or edited (once, daily, weekly or interval;
// typed into the live chat or run isolated), saved with the revision it was
// read at, so that a job changed meanwhile is refused and the form keeps
// what was typed; run at once, its run history followed while a run is
// under way, and deleted after a confirmation. Text from the API goes into
// the page as text.
import { apiJSON, el } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { pollWhileVisible, POLL_MS } from '/assets/portal-poll.js';
import { errorLine, registerDraft, topBarButton } from '/assets/portal-project.js';

const KINDS = [['once', 'Một lần'], ['daily', 'Hằng ngày'], ['weekly', 'Hằng tuần'], ['interval', 'Lặp theo khoảng']];
const MODES = [['inject', 'Gõ vào cuộc chat đang chạy'], ['isolated', 'Chạy ẩn']];
const WEEKDAYS = ['Chủ nhật', 'Thứ hai', 'Thứ ba', 'Thứ tư', 'Thứ năm', 'Thứ sáu', 'Thứ bảy'];
const STATUSES = { running: 'Đang chạy', completed: 'Xong', failed: 'Lỗi', skipped: 'Bỏ qua', interrupted: 'Bị gián đoạn' };
const jobPath = (id, tail = '') => `/schedules/${encodeURIComponent(id)}${tail}`;
const pad = (n) => String(n).padStart(2, '0');
const when = (t) => {
  if (!t) return '';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString('vi-VN');
};
const browserZone = () => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
};
// A datetime-local value (the browser's wall clock) for an instant, and back.
const localInput = (t) => {
  const d = t ? new Date(t) : new Date(Date.now() + 3600e3);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

function timing(job) {
  const clock = `${pad(job.at_hour || 0)}:${pad(job.at_minute || 0)}`;
  switch (job.schedule_kind) {
    case 'once': return `Một lần lúc ${when(job.once_at)}`;
    case 'daily': return `Hằng ngày ${clock} (${job.timezone})`;
    case 'weekly': return `${WEEKDAYS[job.weekday || 0] || '?'} hằng tuần ${clock} (${job.timezone})`;
    case 'interval': return `Mỗi ${job.interval_sec} giây`;
    default: return job.schedule_kind;
  }
}

const options = (pairs) => pairs.map(([value, text]) => el('option', { value, text }));
const field = (label, input, cls = '') => el('label', { class: `pc-field ${cls}` }, label, input);

let formDirty = () => false;
registerDraft('schedules', () => formDirty());

// The form of a new job (`job` null) or of `job` as read. `onSaved` gets the
// stored job.
function jobForm(job, sessions, onSaved, onCancel, onStale) {
  const j = job || {};
  const name = el('input', { class: 'sc-name', maxlength: '80', 'aria-label': 'Tên lịch' });
  name.value = j.name || '';
  const target = el('select', { class: 'sc-target', 'aria-label': 'Cuộc chat đích' },
    ...sessions.map((s) => el('option', { value: s.id, text: `${s.id} · ${s.name || s.id} · ${s.project} · ${s.agent}` })));
  if (j.target_sid && !sessions.some((s) => s.id === j.target_sid)) {
    target.append(el('option', { value: j.target_sid, text: `${j.target_sid} · ${j.target_name || ''}` }));
  }
  if (j.target_sid) target.value = j.target_sid;
  const enabled = el('input', { type: 'checkbox', class: 'sc-enabled' });
  enabled.checked = job ? !!j.enabled : true;
  const kind = el('select', { class: 'sc-kind', 'aria-label': 'Kiểu lịch' }, ...options(KINDS));
  kind.value = j.schedule_kind || 'daily';
  const mode = el('select', { class: 'sc-mode', 'aria-label': 'Kiểu chạy' }, ...options(MODES));
  mode.value = j.action_mode || 'inject';
  const onceAt = el('input', { type: 'datetime-local', class: 'sc-once', 'aria-label': 'Thời điểm chạy' });
  onceAt.value = localInput(j.once_at);
  const clock = el('input', { type: 'time', class: 'sc-clock', 'aria-label': 'Giờ chạy' });
  clock.value = `${pad(j.at_hour || (job ? 0 : 9))}:${pad(j.at_minute || 0)}`;
  const weekday = el('select', { class: 'sc-weekday', 'aria-label': 'Thứ' }, ...WEEKDAYS.map((d, i) => el('option', { value: String(i), text: d })));
  weekday.value = String(j.weekday || 0);
  const interval = el('input', { type: 'number', class: 'sc-interval', min: '60', max: '2592000', step: '1', 'aria-label': 'Khoảng lặp (giây)' });
  interval.value = String(j.interval_sec || 3600);
  const zone = el('input', { class: 'sc-zone', 'aria-label': 'Múi giờ' });
  zone.value = j.timezone || browserZone();
  const prompt = el('textarea', { class: 'sc-prompt', rows: '4', 'aria-label': 'Prompt' });
  prompt.value = j.prompt || '';
  const zaloAccount = el('input', { class: 'sc-zalo-account', 'aria-label': 'Tài khoản Zalo' });
  zaloAccount.value = j.zalo_account_id || '';
  const zaloThread = el('input', { class: 'sc-zalo-thread', 'aria-label': 'Hội thoại Zalo' });
  zaloThread.value = j.zalo_thread_id || '';

  const onceRow = field('Thời điểm (giờ máy này)', onceAt, 'sc-for-once');
  const clockRow = field('Giờ chạy', clock, 'sc-for-clock');
  const weekdayRow = field('Thứ', weekday, 'sc-for-weekly');
  const intervalRow = field('Khoảng lặp (giây, 60 đến 2592000)', interval, 'sc-for-interval');
  const zoneRow = field('Múi giờ (UTC hoặc tên IANA)', zone, 'sc-for-clock');
  const sync = () => {
    const k = kind.value;
    onceRow.hidden = k !== 'once';
    clockRow.hidden = zoneRow.hidden = k !== 'daily' && k !== 'weekly';
    weekdayRow.hidden = k !== 'weekly';
    intervalRow.hidden = k !== 'interval';
  };
  kind.addEventListener('change', sync);
  sync();

  let revision = j.revision || 0;
  const error = errorLine('sc-form-error');
  const save = el('button', { type: 'submit', class: 'primary sc-save', text: job ? 'Lưu lịch' : 'Tạo lịch' });
  const overwrite = el('button', { type: 'button', class: 'sc-overwrite', text: 'Lưu đè lên bản mới' });
  overwrite.hidden = true;
  const cancel = el('button', { type: 'button', class: 'sc-cancel', text: 'Huỷ' });
  const heading = el('h3', { text: job ? `Sửa lịch ${j.name}` : 'Lịch mới' });
  // The daemon checks the job and says what is wrong in its own words.
  const form = el('form', { class: 'tv-form sc-form', autocomplete: 'off', novalidate: '' },
    heading,
    field('Tên', name), field('Cuộc chat đích', target),
    el('label', { class: 'tuning-check' }, enabled, ' Bật'),
    field('Kiểu lịch', kind), onceRow, weekdayRow, clockRow, zoneRow, intervalRow,
    field('Kiểu chạy', mode), field('Prompt', prompt),
    el('details', { class: 'sc-zalo' }, el('summary', { text: 'Gửi kết quả qua Zalo (chỉ với Chạy ẩn)' }),
      field('Tài khoản Zalo', zaloAccount), field('Hội thoại Zalo', zaloThread)),
    error, el('div', { class: 'actions' }, cancel, overwrite, save));

  const body = () => {
    const b = { name: name.value, target_sid: target.value, enabled: enabled.checked, schedule_kind: kind.value,
      action_mode: mode.value, timezone: zone.value, prompt: prompt.value };
    if (revision) b.revision = revision;
    if (zaloAccount.value.trim()) b.zalo_account_id = zaloAccount.value;
    if (zaloThread.value.trim()) b.zalo_thread_id = zaloThread.value;
    if (kind.value === 'once') {
      const d = new Date(onceAt.value);
      if (Number.isNaN(d.getTime())) throw new Error('Chọn thời điểm chạy');
      b.once_at = d.toISOString();
    }
    if (kind.value === 'daily' || kind.value === 'weekly') {
      const [h, m] = clock.value.split(':').map(Number);
      if (!Number.isInteger(h) || !Number.isInteger(m)) throw new Error('Chọn giờ chạy');
      b.at_hour = h;
      b.at_minute = m;
    }
    if (kind.value === 'weekly') b.weekday = Number(weekday.value);
    if (kind.value === 'interval') b.interval_sec = Number(interval.value);
    return b;
  };
  const initial = (() => {
    try {
      return JSON.stringify(body());
    } catch {
      return '';
    }
  })();
  formDirty = () => {
    try {
      return JSON.stringify(body()) !== initial;
    } catch {
      return true;
    }
  };
  const send = async () => {
    error.textContent = '';
    let b;
    try {
      b = body();
    } catch (err) {
      error.textContent = err.message;
      return;
    }
    save.disabled = overwrite.disabled = true;
    try {
      const stored = job ? await apiJSON('PUT', jobPath(j.id), b) : await apiJSON('POST', '/schedules', b);
      formDirty = () => false;
      await onSaved(stored);
    } catch (err) {
      error.textContent = err.message;
      // A job changed meanwhile: what was typed stays; saving over the new
      // version is the operator's explicit choice.
      overwrite.hidden = !(job && err.status === 409);
      // The list shows the job as it is now, not as this form found it.
      if (err.status === 409) {
        const now = (await onStale?.())?.find((x) => x.id === j.id);
        if (now) heading.textContent = `Sửa lịch ${now.name}`;
      }
    } finally {
      save.disabled = overwrite.disabled = false;
    }
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    send();
  });
  overwrite.addEventListener('click', async () => {
    error.textContent = '';
    try {
      const { jobs } = await apiJSON('GET', '/schedules');
      const fresh = (jobs || []).find((x) => x.id === j.id);
      if (!fresh) throw new Error('Lịch này không còn nữa');
      revision = fresh.revision;
    } catch (err) {
      error.textContent = err.message;
      return;
    }
    await send();
  });
  cancel.addEventListener('click', () => {
    formDirty = () => false;
    onCancel();
  });
  return form;
}

function runsTable(runs) {
  if (!runs.length) return el('p', { class: 'muted sc-runs-empty', text: 'Chưa có lượt chạy nào.' });
  return el('ul', { class: 'sc-runs' }, ...runs.map((r) => el('li', { class: 'sc-run', dataset: { status: r.status, trigger: r.trigger } },
    el('span', { class: 'sc-run-status', text: STATUSES[r.status] || r.status }),
    el('span', { class: 'muted', text: `${r.trigger === 'manual' ? 'Chạy tay' : 'Theo lịch'} · ${when(r.started_at)}${r.finished_at ? ` → ${when(r.finished_at)}` : ''}` }),
    r.error ? el('div', { class: 'sc-run-error', text: r.error }) : '',
    r.result ? el('div', { class: 'sc-run-result', text: r.result }) : '')));
}

export async function openSchedules() {
  const status = el('p', { class: 'muted sc-status', role: 'status', text: 'Đang đọc…' });
  const create = el('button', { type: 'button', class: 'primary sc-new', text: 'Lịch mới' });
  const error = errorLine('sc-error');
  const list = el('ul', { class: 'sc-list' });
  const editor = el('div', { class: 'sc-editor' });
  const history = el('div', { class: 'sc-history' });
  const dlg = openPanelDialog('schedules', 'Lịch hẹn giờ', el('div', { class: 'actions sc-top' }, create), status, error, editor, list, history);
  if (!dlg) return;
  let stopRuns = null;
  dlg.addEventListener('close', () => {
    formDirty = () => false;
    if (stopRuns) stopRuns();
  }, { once: true });
  let sessions = [];

  const showRuns = (job) => {
    if (stopRuns) stopRuns();
    history.replaceChildren(el('h3', { text: `Lịch sử chạy: ${job.name}` }), el('p', { class: 'muted', text: 'Đang đọc…' }));
    stopRuns = pollWhileVisible(async () => {
      try {
        const { runs } = await apiJSON('GET', jobPath(job.id, '/runs'));
        const rows = Array.isArray(runs) ? runs : [];
        history.replaceChildren(el('h3', { text: `Lịch sử chạy: ${job.name}` }), runsTable(rows));
        history.dataset.job = job.id;
        if (rows.some((r) => r.status === 'running')) return true;
        await load();
        return false;
      } catch (err) {
        history.replaceChildren(el('p', { class: 'form-error', text: err.message }));
        return false;
      }
    }, POLL_MS);
  };

  const row = (job) => {
    const run = el('button', { type: 'button', class: 'sc-run-now', text: 'Chạy ngay', onclick: async (ev) => {
      const b = ev.currentTarget;
      error.textContent = '';
      b.disabled = true;
      try {
        await apiJSON('POST', jobPath(job.id, '/run'));
        showRuns(job);
      } catch (err) {
        error.textContent = err.message;
      } finally {
        b.disabled = false;
      }
    } });
    const edit = el('button', { type: 'button', class: 'sc-edit', text: 'Sửa', onclick: () => openEditor(job) });
    const runs = el('button', { type: 'button', class: 'sc-history-open', text: 'Lịch sử', onclick: () => showRuns(job) });
    const remove = el('button', { type: 'button', class: 'danger sc-delete', text: 'Xoá', onclick: async () => {
      error.textContent = '';
      if (!(await confirmDialog(`Xoá lịch ${job.name}?`, 'Lịch và lịch sử chạy của nó sẽ bị xoá.', 'Xoá'))) return;
      try {
        await apiJSON('DELETE', jobPath(job.id));
        if (history.dataset.job === job.id) history.replaceChildren();
      } catch (err) {
        error.textContent = err.message;
      }
      await load();
    } });
    const facts = [timing(job), MODES.find(([m]) => m === job.action_mode)?.[1] || job.action_mode,
      `→ ${job.target_name || job.target_sid}${job.target_project ? ` (${job.target_project})` : ''}`];
    const next = job.enabled ? (job.next_run_at ? `Lần tới: ${when(job.next_run_at)}` : 'Không còn lần chạy nào') : 'Đang tắt';
    const last = job.last_status ? `Lần cuối: ${STATUSES[job.last_status] || job.last_status}${job.last_error ? ` — ${job.last_error}` : ''}` : '';
    return el('li', { class: 'sc-job', dataset: { id: job.id, enabled: job.enabled ? '1' : '0' } },
      el('div', { class: 'sc-job-head' }, el('strong', { text: job.name }), el('span', { class: 'muted sc-job-timing', text: facts.join(' · ') })),
      el('div', { class: 'muted sc-job-next', text: [next, last].filter(Boolean).join(' · ') }),
      el('div', { class: 'actions sc-job-actions' }, run, runs, edit, remove));
  };

  async function load() {
    try {
      const [data, ss] = await Promise.all([apiJSON('GET', '/schedules'), apiJSON('GET', '/sessions')]);
      sessions = Array.isArray(ss) ? ss : [];
      const jobs = Array.isArray(data && data.jobs) ? data.jobs : [];
      list.replaceChildren(...jobs.map(row));
      status.hidden = jobs.length > 0;
      status.textContent = jobs.length ? '' : 'Chưa có lịch nào.';
      return jobs;
    } catch (err) {
      status.hidden = false;
      status.textContent = `Không đọc được danh sách lịch: ${err.message}`;
      return null;
    }
  }
  async function openEditor(job) {
    if (formDirty() && !(await confirmDialog('Bỏ thay đổi?', 'Lịch đang sửa dở sẽ mất những gì đã gõ.', 'Bỏ thay đổi'))) return;
    editor.replaceChildren(jobForm(job, sessions, async () => {
      editor.replaceChildren();
      await load();
    }, () => editor.replaceChildren(), load));
    editor.querySelector('.sc-name')?.focus();
  }
  create.addEventListener('click', () => openEditor(null));
  await load();
}

window.TellVaneSchedules = Object.freeze({ open: openSchedules });
topBarButton('schedules-open', 'Lịch', () => openSchedules());
