// The Facebook Collector page: picks an open group tab, starts a job, lists
// the jobs with their progress and actions, and links each export.
import { pollWhileVisible } from '/assets/portal-poll.js';

const $ = (id) => document.getElementById(id);
const FOLLOW_MS = 1800;

let following = null; // stop() of the poll that runs while a job runs

class RequestError extends Error {}

async function request(method, path, body) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { 'X-Tellvane-Portal': '1' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  if (!res.ok) throw new RequestError(text.trim() || `HTTP ${res.status}`);
  return text ? JSON.parse(text) : null;
}

function showError(err) {
  $('fc-error').textContent = err ? err.message || String(err) : '';
}

function progress(job) {
  const cp = job.checkpoint || {};
  const search = job.historical_search || {};
  if (!cp.feed_done) return cp.feed_cursor ? 'Đang đọc feed · đã lưu cursor' : 'Đang đọc feed từ đầu';
  if (search.enabled) {
    return `Tìm lịch sử · ${cp.search_month || 'đang chuẩn bị'} · từ khoá ${(cp.search_keyword || 0) + 1}`;
  }
  return 'Feed đã hết';
}

function tone(state) {
  if (state === 'running') return 'green';
  if (state === 'needs_attention' || state === 'failed') return 'amber';
  return '';
}

function actionButton(label, job, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.dataset.action = action;
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      await request('POST', `/facebook-collector/jobs/${encodeURIComponent(job.id)}/${action}`);
      showError(null);
    } catch (err) {
      showError(err);
    }
    await refresh();
  });
  return b;
}

function jobCard(job) {
  const li = document.createElement('li');
  li.className = 'fc-job';
  li.dataset.id = job.id;
  const top = document.createElement('div');
  top.className = 'fc-job-top';
  const count = document.createElement('strong');
  count.textContent = `${job.collected_count}/${job.limit} bài · ${String(job.format || '').toUpperCase()}`;
  const state = document.createElement('span');
  state.className = 'fc-state';
  state.textContent = job.state;
  state.dataset.tone = tone(job.state);
  top.append(count, state);
  const url = document.createElement('div');
  url.className = 'fc-url';
  url.textContent = job.group_url;
  const line = document.createElement('div');
  line.className = 'fc-progress';
  line.textContent = progress(job);
  li.append(top, url, line);
  if (job.reason) {
    const reason = document.createElement('div');
    reason.className = 'fc-reason';
    reason.textContent = job.reason;
    li.append(reason);
  }
  const actions = document.createElement('div');
  actions.className = 'fc-actions';
  if (job.state === 'running') actions.append(actionButton('Tạm dừng', job, 'pause'));
  if (job.state === 'paused' || job.state === 'needs_attention') actions.append(actionButton('Tiếp tục', job, 'resume'));
  if (['running', 'paused', 'needs_attention'].includes(job.state)) actions.append(actionButton('Dừng', job, 'cancel'));
  if (job.output_path) {
    const a = document.createElement('a');
    a.href = `/facebook-collector/jobs/${encodeURIComponent(job.id)}/export`;
    a.textContent = 'Tải file xuất';
    a.className = 'fc-download';
    actions.append(a);
  }
  li.append(actions);
  return li;
}

let bridgeReady = false;
let tabCount = 0;

function paintStart() {
  $('fc-start').disabled = !(bridgeReady && tabCount > 0);
}

function paintBridge(state) {
  bridgeReady = Boolean(state && state.connected && !state.paused);
  const badge = $('fc-bridge');
  badge.textContent = bridgeReady ? 'Browser Bridge đã kết nối' : 'Browser Bridge chưa sẵn sàng';
  badge.dataset.tone = bridgeReady ? 'green' : 'amber';
}

function paintTabs(tabs) {
  const select = $('fc-tab');
  const chosen = select.value;
  select.replaceChildren();
  tabCount = tabs.length;
  if (!tabs.length) {
    const o = document.createElement('option');
    o.value = '';
    o.textContent = 'Không thấy tab Facebook nhóm đang mở';
    select.append(o);
    select.disabled = true;
    return;
  }
  select.disabled = false;
  for (const t of tabs) {
    const o = document.createElement('option');
    o.value = String(t.id);
    o.textContent = `${t.title || 'Facebook group'} · ${t.url}`;
    select.append(o);
  }
  if (tabs.some((t) => String(t.id) === chosen)) select.value = chosen;
}

function paintJobs(jobs) {
  $('fc-summary').textContent = jobs.length ? `${jobs.length} lượt đã lưu cục bộ.` : 'Chưa có lượt nào.';
  $('fc-jobs').replaceChildren(...jobs.map(jobCard));
}

// Reads the bridge, the tabs and the jobs; true while a job runs.
async function read() {
  const [bridge, tabs, jobs] = await Promise.allSettled([
    request('GET', '/browser-bridge'),
    request('GET', '/facebook-collector/tabs'),
    request('GET', '/facebook-collector/jobs'),
  ]);
  paintBridge(bridge.status === 'fulfilled' ? bridge.value : null);
  paintTabs(tabs.status === 'fulfilled' ? tabs.value.tabs || [] : []);
  if (jobs.status === 'fulfilled') paintJobs(jobs.value.jobs || []);
  const failure = [tabs, jobs].find((r) => r.status === 'rejected');
  if (failure) showError(failure.reason);
  paintStart();
  return jobs.status === 'fulfilled' && (jobs.value.jobs || []).some((j) => j.state === 'running');
}

// Reads now, then every FOLLOW_MS while a job runs and the page is shown.
async function refresh() {
  if (!(await read()) || following) return;
  following = pollWhileVisible(async () => {
    if (await read()) return true;
    following = null;
    return false;
  }, FOLLOW_MS, { now: false });
}

async function startJob(ev) {
  ev.preventDefault();
  const tabID = Number($('fc-tab').value);
  const limit = Number($('fc-limit').value);
  if (!Number.isInteger(tabID) || !Number.isInteger(limit) || $('fc-tab').value === '' || $('fc-limit').value === '') {
    showError(new Error('Chọn tab nhóm và số bài hợp lệ.'));
    return;
  }
  const enabled = $('fc-search').checked;
  const month = $('fc-month').value.trim();
  if (enabled && !month) {
    showError(new Error('Chọn tháng cũ nhất trước khi tìm lịch sử.'));
    return;
  }
  const keywords = $('fc-keywords').value.split(',').map((k) => k.trim()).filter((k) => k !== '');
  try {
    await request('POST', '/facebook-collector/jobs', {
      tab_id: tabID,
      limit,
      format: $('fc-format').value,
      historical_search: { enabled, oldest_month: enabled ? month : '', keywords },
    });
    showError(null);
  } catch (err) {
    showError(err);
  }
  await refresh();
}

$('fc-form').addEventListener('submit', startJob);
$('fc-refresh').addEventListener('click', () => refresh());
$('fc-search').addEventListener('change', () => {
  $('fc-search-fields').hidden = !$('fc-search').checked;
});
refresh();
