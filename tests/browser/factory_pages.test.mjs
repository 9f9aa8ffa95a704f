// The Content Factory and the Media Studio in Chromium against the real
// daemon: stand-in engines made ready on disk (a whiteboard environment, a
// Remotion command, an edge-tts on PATH that writes a real MP3 with ffmpeg),
// the fake agent as OpenCode writing scripts and running repairs from a setup
// file, the portal's panel framing the Media Studio, and outside text shown
// as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage, watchDialogs } from './harness.mjs';

let daemon;
let browser;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-factory-'));
const setupFile = path.join(scratch, 'setup.json');
const HOSTILE = '<img src=x onerror=alert(1)>';

// What the fake agent does on its next runs.
const agentSteps = (steps) => fs.writeFileSync(setupFile, JSON.stringify({ steps }));
const waitFor = (file) => ({ sh: `i=0; while [ ! -f '${file}' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done` });
const scriptLine = (scenes) => ({ text: `Kịch bản đây.\nTELLVANE_SCRIPT=${JSON.stringify(scenes)}` });

function standIn(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o755 });
}

async function openPage(url, viewport) {
  const { page, problems } = await portalPage(browser, daemon, viewport);
  const dialogs = watchDialogs(page);
  await page.goto(daemon.base + url);
  return { page, problems, dialogs };
}

async function speakJob(title) {
  const r = await daemon.call('POST', '/factory/speak', { title, text: 'Xin chào', voice: 'vi-VN-HoaiMyNeural', speed: 1 });
  assert.equal(r.status, 202, JSON.stringify(r.body));
  await eventually(async () => (await daemon.call('GET', `/factory/job/${r.body.id}`)).body.state === 'done', 60000, `speech ${title}`);
  return r.body.id;
}

before(async () => {
  agentSteps([{ text: 'xong' }]);
  process.env.FAKEAGENT_SETUP = setupFile;
  daemon = await Daemon.start();
  // The network voice: edge-tts on PATH writing a short real MP3.
  standIn(path.join(daemon.bin, 'edge-tts'), '#!/bin/sh\nout=\nwhile [ $# -gt 0 ]; do [ "$1" = --write-media ] && out="$2"; shift; done\n'
    + 'exec /usr/bin/ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=2 -q:a 9 "$out"\n');
  // The whiteboard engine: its environment's interpreter is there.
  standIn(path.join(daemon.home, 'whiteboard', '.venv', 'bin', 'python'), '#!/bin/sh\nexit 0\n');
  browser = await launchBrowser();
});

after(async () => {
  await closeAll(browser, daemon);
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('the two pages want a portal session and carry their frame guards', async () => {
  for (const [url, text] of [['/app/factory', 'then open the Content Factory app.'], ['/app/media', 'then open the Media Studio app.']]) {
    const res = await fetch(daemon.base + url);
    assert.equal(res.status, 401, url);
    assert.match(await res.text(), new RegExp(text.replace(/\./g, '\\.')));
  }
  const { page } = await portalPage(browser, daemon);
  const cases = [['/app/factory', "frame-ancestors 'none'", 'DENY'], ['/app/factory?embed=1', "frame-ancestors 'none'", 'DENY'],
    ['/app/media?embed=1', "frame-ancestors 'self'", 'SAMEORIGIN'], ['/app/media', "frame-ancestors 'none'", 'DENY']];
  for (const [url, csp, xfo] of cases) {
    const res = await page.request.get(daemon.base + url);
    assert.equal(res.status(), 200, url);
    assert.equal(res.headers()['content-security-policy'], csp, url);
    assert.equal(res.headers()['x-frame-options'], xfo, url);
    assert.doesNotMatch(await res.text(), /__TELLVANE_RUNTIME_VERSION__/);
  }
  await page.context().close();
});

test('each tab shows its own pane only, on a wide screen and on a phone', async () => {
  const pages = [['/app/factory', '#tab-video', '#tab-voice'], ['/app/media', 'button[data-tab="video"]', 'button[data-tab="voice"]']];
  for (const viewport of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    for (const [url, video, voice] of pages) {
      const { page } = await openPage(url, viewport);
      for (const [tab, shown, gone] of [[voice, '#pane-voice', '#pane-video'], [video, '#pane-video', '#pane-voice']]) {
        await page.click(tab);
        const what = `${url} at ${viewport.width}px, ${tab}`;
        assert.ok(await page.locator(shown).isVisible(), `${what}: ${shown} shows`);
        assert.equal(await page.locator(gone).isVisible(), false, `${what}: ${gone} is hidden`);
      }
      const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(width[0] <= width[1], `${url} runs ${width[0]}px wide at ${width[1]}px`);
      await page.context().close();
    }
  }
});

test('engine summary, the whiteboard-only machine and a failing status read', async () => {
  const { page, problems } = await openPage('/app/factory');
  assert.equal(await page.title(), 'Xưởng nội dung — TellVane');
  await eventually(async () => (await page.textContent('#engine-count')) === '2/4 engine sẵn sàng', 30000, 'the count');
  assert.equal(await page.locator('.cf-engine[data-ready="1"]').count(), 2);
  assert.deepEqual(await page.locator('.cf-engine strong').allTextContents(), ['Dựng video — kiểu trình chiếu (Remotion)',
    'Dựng video — kiểu bảng trắng', 'Giọng — engine mạng', 'Giọng — engine tại máy']);
  // An agent is here: the commands of a missing engine are folded, with a repair button.
  const local = page.locator('.cf-engine[data-engine="local"]');
  assert.equal(await local.locator('.cf-badge').textContent(), 'chưa dùng được');
  assert.equal(await local.locator('.cf-fix-fold summary').textContent(), 'Hoặc tự chạy lệnh cài');
  assert.equal(await local.locator('.cf-repair-btn').textContent(), 'Cài tự động');
  assert.equal(await page.inputValue('#v-engine'), 'whiteboard');
  assert.equal(await page.isEnabled('#render-btn'), true);
  assert.equal(await page.locator('#v-engine option[value="video"]').isDisabled(), true);
  assert.deepEqual(problems, []);
  await page.context().close();

  const broken = await portalPage(browser, daemon);
  await broken.page.route('**/factory/status', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"ổ đĩa hỏng"}' }));
  await broken.page.goto(`${daemon.base}/app/factory`);
  await eventually(async () => (await broken.page.textContent('#engine-error')) === 'Không đọc được trạng thái engine: ổ đĩa hỏng', 30000, 'the error');
  assert.equal(await broken.page.isEnabled('#render-btn'), true);
  await broken.page.context().close();
});

test('narration, subtitles and scripts fill the scene form', async () => {
  standIn(path.join(daemon.home, 'remotion', 'node_modules', '.bin', 'remotion'), '#!/bin/sh\nexit 0\n');
  const { page, problems } = await openPage('/app/factory');
  await eventually(async () => (await page.textContent('#engine-count')) === '3/4 engine sẵn sàng', 30000, 'the count');
  // A narration voice chosen for the whiteboard is dropped for the slide show.
  await page.selectOption('#v-engine', 'whiteboard');
  await page.selectOption('#v-voice', 'vi-VN-HoaiMyNeural');
  assert.equal(await page.locator('#v-voice option[value="vi-female-young"]').isDisabled(), true);
  await page.selectOption('#v-engine', 'video');
  assert.equal(await page.inputValue('#v-voice'), '');
  assert.equal(await page.isDisabled('#v-voice'), true);
  assert.equal(await page.textContent('#v-voice-note'), 'Chỉ video kiểu bảng trắng mới ghép được lời đọc.');

  // A subtitle file over 1 MiB never leaves the page; a valid one replaces the scenes.
  const srtCalls = [];
  page.on('request', (r) => { if (r.url().endsWith('/factory/srt')) srtCalls.push(r.url()); });
  await page.click('#add-scene');
  await page.click('#add-scene');
  assert.equal(await page.locator('.cf-scene').count(), 3);
  await page.setInputFiles('#srt-file', { name: 'to.srt', mimeType: 'text/plain', buffer: Buffer.alloc(1200000, 'a') });
  assert.equal(await page.textContent('#srt-msg'), 'Tệp nặng 1172 KB, quá trần 1 MB.');
  assert.deepEqual(srtCalls, []);
  const srt = '1\n00:00:00,000 --> 00:00:04,000\nXin chào\n\n2\n00:00:40,000 --> 00:00:43,500\nTạm biệt\n';
  await page.setInputFiles('#srt-file', { name: 'ok.srt', mimeType: 'text/plain', buffer: Buffer.from(srt) });
  await eventually(async () => (await page.textContent('#srt-msg')).startsWith('Đã nạp'), 30000, 'the subtitles');
  assert.equal(srtCalls.length, 1);
  const texts = await page.locator('.cf-scene .s-text').evaluateAll((n) => n.map((x) => x.value));
  assert.ok(texts.length >= 1 && texts.length < 3, JSON.stringify(texts));
  assert.ok(texts.join(' ').includes('Xin chào'));

  // Two scripts in a row: each replaces the whole scene list.
  const rounds = [[{ text: 'Một', sec: 3 }, { text: 'Hai', sec: 4 }], [{ text: 'Ba', sec: 3 }, { text: 'Bốn', sec: 3 }, { text: 'Năm', sec: 5 }]];
  for (const scenes of rounds) {
    agentSteps([scriptLine(scenes)]);
    await page.fill('#brief', 'Quảng cáo quán cà phê');
    await page.click('#script-btn');
    await eventually(async () => (await page.textContent('#script-btn')) === 'Sinh kịch bản', 60000, 'the script');
    const got = await page.locator('.cf-scene .s-text').evaluateAll((n) => n.map((x) => x.value));
    assert.deepEqual(got, scenes.map((s) => s.text));
    assert.deepEqual(await page.locator('.cf-scene .cf-scene-no').allTextContents(), scenes.map((_, i) => `Cảnh ${i + 1}`));
  }
  assert.equal(await page.locator('.cf-job[data-kind="script"]').first().locator('.cf-kind').textContent(), 'KỊCH BẢN');
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('a voice job ends with its player; repair cards show the agent\'s progress as text', async () => {
  const { page, problems, dialogs } = await openPage('/app/factory');
  await eventually(async () => (await page.textContent('#engine-count')).endsWith('engine sẵn sàng'), 30000, 'the status');
  await page.click('#tab-voice');
  await page.fill('#s-title', HOSTILE);
  await page.fill('#s-text', 'Xin chào các bạn');
  assert.equal(await page.textContent('#s-count'), '· 16 ký tự');
  await page.click('#speak-btn');
  const first = page.locator('#jobs .cf-job').first();
  await eventually(async () => (await first.getAttribute('data-kind')) === 'voice' && (await first.getAttribute('data-state')) === 'done',
    60000, 'the voice job on top');
  assert.equal(await first.locator('.cf-kind').textContent(), 'GIỌNG');
  assert.equal(await first.locator('.cf-job-title').textContent(), HOSTILE);
  const id = await first.getAttribute('data-job-id');
  assert.equal(await first.locator('audio').getAttribute('src'), `/factory/file/${id}`);
  assert.equal(await first.locator('.cf-download').textContent(), 'Tải file mp3');
  assert.equal(await page.locator('#jobs img').count(), 0);

  // A repair without a plan: the agent's step as text and the sliding bar.
  await page.click('#engines summary');
  const go1 = path.join(scratch, 'go1');
  const go2 = path.join(scratch, 'go2');
  const step = '<script>window.__pwned = 1</script> đang cài';
  agentSteps([{ text: step }, waitFor(go1)]);
  await page.click('.cf-engine[data-engine="local"] .cf-repair-btn');
  const repair = page.locator('#jobs .cf-job[data-kind="repair"]').first();
  await eventually(async () => (await repair.locator('.cf-step').textContent()) === step, 60000, 'the repair step');
  assert.equal(await repair.locator('.cf-bar.indeterminate').count(), 1);
  assert.equal(await repair.locator('.cf-kind').textContent(), 'CÀI ENGINE');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  fs.writeFileSync(go1, '');
  await eventually(async () => (await repair.getAttribute('data-state')) === 'failed', 60000, 'the repair to end');

  // With a plan of four steps and two done, the first two are marked.
  const plan = ['Tạo môi trường', 'Cài torch', 'Cài OmniVoice', 'Đọc thử'].map((name) => ({ name, sec: 10 }));
  agentSteps([{ text: `Bắt đầu.\nTELLVANE_PLAN=${JSON.stringify(plan)}` }, { text: 'Xong hai bước\nTELLVANE_STEP=2' }, waitFor(go2)]);
  // The clicked button stays disabled while its job is listed: a reload offers it again.
  assert.equal(await page.isDisabled('.cf-engine[data-engine="local"] .cf-repair-btn'), true);
  await page.reload();
  await page.click('#engines summary');
  await page.click('.cf-engine[data-engine="local"] .cf-repair-btn');
  const planned = page.locator('#jobs .cf-job[data-kind="repair"]').first();
  await eventually(async () => (await planned.locator('.cf-plan li.done').count()) === 2, 60000, 'two steps marked');
  assert.deepEqual(await planned.locator('.cf-plan li').allTextContents(), plan.map((p) => p.name));
  assert.deepEqual(await planned.locator('.cf-plan li.done').allTextContents(), plan.slice(0, 2).map((p) => p.name));
  fs.writeFileSync(go2, '');
  await eventually(async () => (await planned.getAttribute('data-state')) !== 'running', 60000, 'the second repair to end');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('the Media Studio in the portal panel and its library', async () => {
  const kept = await speakJob('Bản giữ');
  const gone = await speakJob('Bản mất');
  const { page, problems, dialogs } = await openPage('/');
  assert.equal(await page.textContent('.tool-links a[href="/app/factory"]'), 'Xưởng nội dung');
  assert.equal(await page.textContent('.tool-links a[href="/app/media"]'), 'Media Studio');
  await page.evaluate(() => {
    window.__ready = 0;
    window.addEventListener('message', (ev) => { if (ev.data?.type === 'tellvane:media-ready') window.__ready += 1; });
  });
  await page.click('#media-panel summary');
  await eventually(async () => (await page.getAttribute('#media-panel', 'data-ready')) === '1', 30000, 'the frame to be ready');
  await page.evaluate(() => { document.querySelector('#media-panel iframe').__mark = 1; });
  // The panel closed and opened again keeps its one frame.
  await page.click('#media-panel summary');
  await page.click('#media-panel summary');
  assert.equal(await page.locator('#media-panel iframe').count(), 1);
  assert.equal(await page.evaluate(() => document.querySelector('#media-panel iframe').__mark), 1);
  assert.equal(await page.evaluate(() => window.__ready), 1);
  const frame = page.frameLocator('#media-panel iframe');
  await eventually(async () => (await frame.locator('.ms-record').count()) >= 2, 30000, 'the library');
  assert.equal(await frame.locator('.tv-rail').count(), 0);
  assert.match(await frame.locator('#ms-count').textContent(), /^Thư viện chung của TellVane · \d+ media$/);
  await page.context().close();

  // Standing alone: one player at a time, a file gone on disk, a refused reading.
  const studio = await openPage('/app/media');
  const sp = studio.page;
  assert.equal(await sp.title(), 'Media Studio · TellVane');
  await eventually(async () => (await sp.locator('.ms-record').count()) >= 2, 30000, 'the library');
  const record = (id) => sp.locator(`.ms-record[data-id="${id}"]`);
  assert.equal(await record(kept).locator('.ms-kind').textContent(), 'GIỌNG');
  for (const id of [kept, gone]) await record(id).locator('audio').evaluate((a) => { a.muted = true; return a.play(); });
  await eventually(() => record(kept).locator('audio').evaluate((a) => a.paused), 30000, 'the first player to pause');
  assert.equal(await record(gone).locator('audio').evaluate((a) => a.paused), false);

  const folder = path.join(daemon.home, 'factory', gone);
  for (const f of fs.readdirSync(folder)) fs.rmSync(path.join(folder, f), { force: true });
  await sp.reload();
  await eventually(async () => (await record(gone).locator('.ms-missing').count()) === 1, 30000, 'the missing card');
  assert.equal(await record(gone).locator('.ms-missing').textContent(), 'Tệp không còn trên máy này.');
  await record(gone).locator('button', { hasText: 'Bỏ khỏi thư viện' }).click();
  await eventually(async () => (await record(gone).count()) === 0, 30000, 'the record to go');
  const listed = await daemon.call('GET', '/factory/media');
  assert.equal(listed.body.some((m) => m.id === gone), false);

  // A voice the daemon does not know: refused, the text comes back.
  await sp.fill('#voice-text', 'Đọc giúp tôi');
  await sp.evaluate(() => {
    const o = document.createElement('option');
    o.value = 'khong-co';
    document.getElementById('voice-id').append(o);
  });
  await sp.selectOption('#voice-id', 'khong-co');
  await sp.click('#voice-send');
  await eventually(async () => (await sp.textContent('#voice-error')) === 'giọng không hợp lệ: khong-co', 30000, 'the refusal');
  assert.equal(await sp.inputValue('#voice-text'), 'Đọc giúp tôi');
  assert.equal(await sp.textContent('#voice-send'), 'Tạo giọng');
  assert.deepEqual(studio.dialogs, []);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
  // The refusal is the one error reply the page met.
  assert.ok(studio.problems.length && studio.problems.every((p) => p.includes('/factory/speak') || p.includes('status of 400')),
    JSON.stringify(studio.problems));
  await sp.context().close();
});
