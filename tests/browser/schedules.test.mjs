// The schedules editor from the main page in Chromium against the real
// daemon: jobs created (refusals shown with the form kept), an edit over a
// stale revision refused with what was typed kept and then saved over the
// newer version by choice, a run started at once and followed in the run
// history until it ends, and a deletion after a confirmation.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage } from './harness.mjs';
import { answerConfirm, assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;
let sid;

const dlg = () => page.locator('dialog.tv-schedules');
const form = () => dlg().locator('form.sc-form');
const jobs = async () => (await daemon.call('GET', '/schedules')).body.jobs;
const jobRow = (id) => dlg().locator(`.sc-job[data-id="${id}"]`);

async function openSchedules() {
  if (!(await dlg().count())) await page.click('#schedules-open');
  await dlg().locator('.sc-status').waitFor({ state: 'attached' });
}

// Fills the new-job form with a daily job at 07:30 UTC for the session.
async function fillDaily(name, prompt) {
  await dlg().locator('button.sc-new').click();
  await form().locator('.sc-name').fill(name);
  await form().locator('.sc-target').selectOption(sid);
  await form().locator('.sc-kind').selectOption('daily');
  await form().locator('.sc-clock').fill('07:30');
  await form().locator('.sc-zone').fill('UTC');
  await form().locator('.sc-prompt').fill(prompt);
}

before(async () => {
  daemon = await Daemon.start();
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const spawned = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name: 'trực đêm' });
  assert.equal(spawned.status, 201, JSON.stringify(spawned.body));
  sid = spawned.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 30000, 'the session idle');
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
});

after(() => closeAll(browser, daemon));

test('a refused job shows the route\'s text and keeps the form; a good one is stored and listed', async () => {
  await openSchedules();
  const cases = [
    [async () => form().locator('.sc-prompt').fill('   '), 'prompt không được để trống'],
    [async () => { await form().locator('.sc-prompt').fill('Báo cáo'); await form().locator('.sc-zone').fill('Local'); },
      'múi giờ Local phụ thuộc máy; hãy chọn UTC hoặc tên IANA'],
    [async () => { await form().locator('.sc-zone').fill('UTC'); await form().locator('.sc-kind').selectOption('interval');
      await form().locator('.sc-interval').fill('30'); }, 'khoảng lặp phải từ 60 đến 2592000 giây'],
  ];
  await fillDaily('Báo cáo sáng', 'x');
  for (const [change, refusal] of cases) {
    await change();
    await form().locator('button.sc-save').click();
    await eventually(async () => (await form().locator('.sc-form-error').innerText()) === refusal, 15000, refusal);
    assert.equal(await form().locator('.sc-name').inputValue(), 'Báo cáo sáng');
  }
  assert.deepEqual(await jobs(), []);
  problems.splice(0);

  await form().locator('.sc-kind').selectOption('daily');
  await form().locator('button.sc-save').click();
  await form().waitFor({ state: 'detached' });
  const [job] = await jobs();
  assert.deepEqual([job.name, job.target_sid, job.schedule_kind, job.at_hour, job.at_minute, job.timezone, job.prompt, job.action_mode,
    job.enabled, job.revision], ['Báo cáo sáng', sid, 'daily', 7, 30, 'UTC', 'Báo cáo', 'inject', true, 1]);
  const row = jobRow(job.id);
  await row.waitFor();
  assert.match(await row.innerText(), /Hằng ngày 07:30 \(UTC\)/);
  assert.match(await row.innerText(), /→ trực đêm \(demo\)/);
  assert.match(await row.innerText(), /Lần tới: /);
});

test('each kind of timing is sent with its own fields, in the zone given, and run isolated when chosen', async () => {
  const inHour = new Date(Date.now() + 3600e3);
  inHour.setSeconds(0, 0);
  const local = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}T${
    String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const cases = [
    ['weekly', async () => { await form().locator('.sc-weekday').selectOption('2'); await form().locator('.sc-clock').fill('18:05');
      await form().locator('.sc-zone').fill('Asia/Ho_Chi_Minh'); },
    { schedule_kind: 'weekly', weekday: 2, at_hour: 18, at_minute: 5, timezone: 'Asia/Ho_Chi_Minh' }, /Thứ ba hằng tuần 18:05/],
    ['once', async () => form().locator('.sc-once').fill(local(inHour)),
      { schedule_kind: 'once', once_at: inHour.toISOString() }, /Một lần lúc/],
    ['interval', async () => form().locator('.sc-interval').fill('120'), { schedule_kind: 'interval', interval_sec: 120 }, /Mỗi 120 giây/],
  ];
  for (const [kind, fill, want, shownAs] of cases) {
    await fillDaily(`Lịch ${kind}`, 'Kiểm tra');
    await form().locator('.sc-kind').selectOption(kind);
    await fill();
    await form().locator('.sc-mode').selectOption('isolated');
    await form().locator('button.sc-save').click();
    await form().waitFor({ state: 'detached' });
    const job = (await jobs()).find((j) => j.name === `Lịch ${kind}`);
    assert.ok(job, kind);
    for (const [k, v] of Object.entries(want)) {
      assert.equal(k === 'once_at' ? new Date(job[k]).toISOString() : job[k], v, `${kind} ${k}`);
    }
    assert.equal(job.action_mode, 'isolated', kind);
    // A field of another kind is not sent along.
    if (kind !== 'weekly') assert.equal(job.weekday, undefined, kind);
    if (kind === 'interval') assert.equal(job.at_hour, undefined, kind);
    assert.match(await jobRow(job.id).innerText(), shownAs, kind);
    assert.match(await jobRow(job.id).innerText(), /Chạy ẩn/, kind);
    assert.equal((await daemon.call('DELETE', `/schedules/${job.id}`)).status, 204);
  }
  await dlg().locator('button.schedules-close').click();
  await dlg().waitFor({ state: 'detached' });
  await openSchedules();
});

test('an edit over a stale revision is refused with the typed text kept, then saved over the newer version', async () => {
  const [job] = await jobs();
  await jobRow(job.id).locator('button.sc-edit').click();
  await form().locator('.sc-name').fill('Báo cáo sáng sớm');
  assert.ok(await form().locator('.sc-once').isHidden(), 'a daily job shows no one-off time');
  // Someone else saves the job meanwhile.
  const { id, revision, name, target_sid, enabled, schedule_kind, action_mode, at_hour, at_minute, timezone } = job;
  const other = await daemon.call('PUT', `/schedules/${id}`, { revision, name, target_sid, enabled, schedule_kind, action_mode,
    at_hour, at_minute, timezone, prompt: 'Báo cáo của người khác' });
  assert.equal(other.status, 200, JSON.stringify(other.body));

  await form().locator('button.sc-save').click();
  await eventually(async () => (await form().locator('.sc-form-error').innerText())
    === 'lịch vừa thay đổi; hãy tải dữ liệu mới trước khi lưu lại', 15000, 'the stale refusal');
  assert.equal(await form().locator('.sc-name').inputValue(), 'Báo cáo sáng sớm');
  assert.equal((await jobs())[0].name, 'Báo cáo sáng');
  problems.splice(0);

  await form().locator('button.sc-overwrite').click();
  await form().waitFor({ state: 'detached' });
  const [saved] = await jobs();
  assert.equal(saved.name, 'Báo cáo sáng sớm');
  assert.equal(saved.prompt, 'Báo cáo', 'the form\'s own prompt was saved over the other');
  assert.equal(saved.revision, 3);
  assert.equal(saved.next_run_at, job.next_run_at, 'the timing kept its next run');
});

test('run now types the prompt into the session and the run shows in the history until it ends', async () => {
  const [job] = await jobs();
  await jobRow(job.id).locator('button.sc-run-now').click();
  const history = dlg().locator('.sc-history');
  await eventually(async () => (await history.locator('.sc-run').count()) === 1, 15000, 'the run listed');
  await eventually(async () => (await history.locator('.sc-run').getAttribute('data-status')) === 'completed', 60000, 'the run ended');
  assert.equal(await history.locator('.sc-run').getAttribute('data-trigger'), 'manual');
  assert.equal(await history.locator('.sc-run-status').innerText(), 'Xong');
  const { runs } = (await daemon.call('GET', `/schedules/${job.id}/runs`)).body;
  assert.deepEqual(runs.map((r) => [r.trigger, r.status]), [['manual', 'completed']]);
  assert.ok(daemon.prompts().some((p) => p.includes('Báo cáo')), JSON.stringify(daemon.prompts()));
  // The row reads the job's last outcome once the run ended.
  await eventually(async () => /Lần cuối: Xong/.test(await jobRow(job.id).innerText()), 15000, 'the last outcome');
});

test('the editor fits the screen at 390 and 1440 px; a job is deleted after a confirmation', async () => {
  const [job] = await jobs();
  for (const width of [390, 1440]) {
    await page.setViewportSize({ width, height: 844 });
    await jobRow(job.id).locator('button.sc-edit').click();
    await assertFitsScreen(page, `the schedules at ${width} px`);
    await form().locator('button.sc-cancel').click();
  }
  await jobRow(job.id).locator('button.sc-delete').click();
  assert.equal(await answerConfirm(page), 'Lịch và lịch sử chạy của nó sẽ bị xoá.');
  await eventually(async () => (await jobs()).length === 0, 15000, 'deleted');
  await eventually(async () => (await dlg().locator('.sc-status').innerText()) === 'Chưa có lịch nào.', 15000, 'the empty list');
});
