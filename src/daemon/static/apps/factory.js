// The Content Factory: engine status with install help and one-click repair,
// the video editor (engine, narration, brief to script, subtitles, scenes),
// the voice workshop with clones, and the job list beside them. Every job
// lives in the daemon; the page only asks again.
import { mountAppShell } from '/assets/app-shell.js';
import { pollWhileVisible } from '/assets/portal-poll.js';
import { bindSpeed, el, fileURL, readyExecutors, request, voiceEngineReady, voiceName } from '/assets/apps/factory-kit.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 1500;
const SRT_MAX = 1048576;

const ENGINES = [
  ['video', 'Dựng video — kiểu trình chiếu (Remotion)'],
  ['whiteboard', 'Dựng video — kiểu bảng trắng'],
  ['voice', 'Giọng — engine mạng'],
  ['local', 'Giọng — engine tại máy'],
];
const READY_NOTES = {
  video: 'Chạy trên máy, nhanh nhất trong hai kiểu dựng: chữ và ảnh nền trình chiếu theo từng cảnh.',
  whiteboard: 'Vẽ lại chính ảnh của bạn như tay vẽ trên bảng trắng, nhưng chậm hơn nhiều: đo được khoảng 1,5 phút cho một cảnh dọc dài 8,6 giây.',
  voice: 'Nhanh, nhưng chữ cần đọc được gửi tới dịch vụ đọc trực tuyến của Microsoft.',
  local: 'Chạy hẳn trên máy, không gửi chữ đi đâu và clone được giọng, nhưng rất chậm: khoảng 2 phút cho một câu ngắn.',
};
const REPAIR_COST = {
  video: 'Tải vài trăm megabyte gói Node, thường mất vài phút.',
  whiteboard: 'Tải khoảng 90 megabyte gói Python (opencv, numpy, PyAV), thường vài phút.',
  voice: 'Gói nhẹ, thường xong trong khoảng một phút.',
  local: 'Tải hơn một trăm megabyte (thư viện torch), có thể mất nhiều phút.',
};
const KIND_LABELS = { voice: 'GIỌNG', video: 'VIDEO', repair: 'CÀI ENGINE', script: 'KỊCH BẢN' };

const state = {
  status: null,
  ready: null, // {video, whiteboard} once the status was read
  executor: '',
  timers: new Map(), // job id -> stop() of its poll
};

// ---- engines ---------------------------------------------------------------

function fixLines(cmds) {
  return el('div', { class: 'cf-fix' }, ...cmds.map((c) => el('div', { class: 'cf-fix-line' },
    el('code', { text: c }),
    el('button', { type: 'button', class: 'cf-copy', text: 'Chép', onclick: () => navigator.clipboard?.writeText(c).catch(() => {}) }))));
}

function repairBox(id, executors) {
  const box = el('div', { class: 'cf-repair', dataset: { engine: id } });
  if (!executors.length) {
    box.append(el('p', { class: 'muted', text: 'Máy chưa có agent nào (OpenCode, Claude Code, Codex) để tự sửa giúp. Hãy chạy tay hai lệnh dưới đây.' }));
    return box;
  }
  const btn = el('button', { type: 'button', class: 'cf-repair-btn', text: 'Cài tự động' });
  const err = el('div', { class: 'cf-error', role: 'alert' });
  let choice = null;
  if (executors.length > 1) {
    choice = el('select', { class: 'cf-repair-executor', 'aria-label': 'Agent cài' },
      ...executors.map((x) => el('option', { value: x.id, text: `Nhờ ${x.name}` })));
  }
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    err.textContent = '';
    const executor = choice ? choice.value : executors[0].id;
    try {
      const job = await request('POST', `/factory/repair?engine=${encodeURIComponent(id)}&executor=${encodeURIComponent(executor)}`);
      putJobFirst(job);
      follow(job.id);
    } catch (e) {
      btn.disabled = false;
      err.textContent = e.message;
    }
  });
  box.append(el('div', { class: 'cf-repair-row' }, btn, choice),
    el('p', { class: 'muted cf-note', text: `${REPAIR_COST[id]} Bạn cứ dùng tiếp phần khác trong lúc chờ — tiến trình hiện ở mục Lượt việc.` }), err);
  return box;
}

function engineCard(id, title, engine, executors) {
  const ready = !!engine?.ready;
  const card = el('article', { class: 'cf-engine', dataset: { engine: id, ready: ready ? '1' : '0' } },
    el('header', {}, el('strong', { text: title }),
      el('span', { class: `cf-badge ${ready ? 'ok' : 'bad'}`, text: ready ? 'sẵn sàng' : 'chưa dùng được' })));
  if (ready) {
    card.append(el('p', { class: 'muted cf-note', text: READY_NOTES[id] }));
    return card;
  }
  if (engine?.error) card.append(el('p', { class: 'cf-engine-error', text: engine.error }));
  if (engine?.hint) card.append(el('p', { class: 'muted cf-note', text: engine.hint }));
  const fix = Array.isArray(engine?.fix) ? engine.fix : [];
  if (fix.length) {
    if (executors.length) card.append(el('details', { class: 'cf-fix-fold' }, el('summary', { text: 'Hoặc tự chạy lệnh cài' }), fixLines(fix)));
    else card.append(el('p', { text: 'Chạy lệnh này rồi tải lại trang:' }), fixLines(fix));
  }
  card.append(repairBox(id, executors));
  return card;
}

function drawEngines() {
  const s = state.status;
  const executors = readyExecutors(s);
  const cards = ENGINES.map(([id, title]) => engineCard(id, title, s[id], executors));
  $('engine-cards').replaceChildren(...cards);
  const ready = ENGINES.filter(([id]) => s[id]?.ready).length;
  $('engine-count').textContent = `${ready}/${ENGINES.length} engine sẵn sàng`;
  $('engine-error').textContent = '';
}

// ---- voices, engine choice, narration ------------------------------------

function voiceOption(v, disabled) {
  return el('option', { value: v.id, text: voiceName(v), disabled });
}

function drawVoices() {
  const s = state.status;
  const voices = Array.isArray(s.voices) ? s.voices : [];
  const sv = $('s-voice');
  const keepS = sv.value;
  sv.replaceChildren(...voices.map((v) => voiceOption(v, v.engine === 'local' && !s.local?.ready)));
  const firstS = voices.find((v) => voiceEngineReady(s, v)) || voices[0];
  if (keepS && voices.some((v) => v.id === keepS && voiceEngineReady(s, v))) sv.value = keepS;
  else if (firstS) sv.value = firstS.id;
  const nv = $('v-voice');
  const keepN = nv.value;
  nv.replaceChildren(el('option', { value: '', text: 'Không có lời đọc — video câm' }),
    ...voices.map((v) => voiceOption(v, !voiceEngineReady(s, v))));
  nv.value = voices.some((v) => v.id === keepN && voiceEngineReady(s, v)) ? keepN : '';
  $('speak-btn').disabled = !(s.voice?.ready || s.local?.ready);
}

function drawEngineChoice() {
  const sel = $('v-engine');
  if (state.ready) {
    for (const o of sel.options) o.disabled = !state.ready[o.value];
    const other = sel.value === 'video' ? 'whiteboard' : 'video';
    if (!state.ready[sel.value] && state.ready[other]) sel.value = other;
  }
  const wb = sel.value === 'whiteboard';
  $('v-engine-note').textContent = wb
    ? 'Mỗi cảnh cần một ảnh nền: bộ dựng vẽ lại ảnh ấy như tay vẽ trên bảng trắng. Chữ của cảnh không được vẽ lên, chỉ dùng làm lời đọc. Kiểu này chậm: khoảng 1,5 phút cho một cảnh 8,6 giây.'
    : 'Ảnh nền chạy chậm trong khung, chữ cháy lên trên. Cảnh chỉ có chữ cũng dựng được.';
  $('render-btn').disabled = !!state.ready && !state.ready[sel.value];
  drawNarration();
}

function chosenVoice(selectId) {
  const id = $(selectId).value;
  return (state.status?.voices || []).find((v) => v.id === id) || null;
}

function drawNarration() {
  const nv = $('v-voice');
  const wb = $('v-engine').value === 'whiteboard';
  nv.disabled = !wb;
  if (!wb) {
    nv.value = '';
    $('v-voice-note').textContent = 'Chỉ video kiểu bảng trắng mới ghép được lời đọc.';
    return;
  }
  const v = chosenVoice('v-voice');
  if (!v) $('v-voice-note').textContent = 'Chọn một giọng thì TellVane sẽ đọc chữ của từng cảnh, bắt đầu đúng lúc cảnh đó hiện ra.';
  else if (v.engine === 'local') $('v-voice-note').textContent = 'Giọng tại máy rất chậm: thêm khoảng 2 phút đọc cho mỗi cảnh, cộng vào thời gian dựng.';
  else $('v-voice-note').textContent = 'Chữ của mỗi cảnh được đọc từ lúc cảnh bắt đầu; cảnh không có chữ thì im lặng.';
}

function drawVoiceNote() {
  const v = chosenVoice('s-voice');
  $('s-voice-note').textContent = !v ? ''
    : v.engine === 'local' ? 'Giọng tại máy: chữ không rời khỏi máy, nhưng chậm khoảng 45 lần so với thời gian đọc thật.'
      : 'Giọng mạng: nhanh, nhưng chữ được gửi tới dịch vụ đọc trực tuyến của Microsoft.';
}

// ---- clones ----------------------------------------------------------------

function drawClones() {
  const s = state.status;
  const list = $('clone-list');
  const clones = Array.isArray(s.clones) ? s.clones : [];
  if (!s.local?.ready) list.replaceChildren(el('p', { class: 'muted', text: 'Cần engine tại máy để dùng giọng clone — xem phần trạng thái engine ở trên.' }));
  else if (!clones.length) list.replaceChildren(el('p', { class: 'muted', text: 'Chưa có giọng nào của bạn.' }));
  else list.replaceChildren(...clones.map((c) => el('div', { class: 'cf-clone', dataset: { id: c.id } },
    el('span', { text: c.name }),
    el('button', { type: 'button', class: 'danger', text: 'Xoá', onclick: () => removeClone(c.id) }))));
}

async function removeClone(id) {
  $('clone-error').textContent = '';
  try {
    await request('DELETE', `/factory/clone/${encodeURIComponent(id)}`);
    await loadStatus();
  } catch (e) {
    $('clone-error').textContent = e.message;
  }
}

function showCloneFile() {
  const f = $('clone-file').files[0];
  $('clone-file-name').textContent = f ? f.name : 'Chưa chọn tệp nào';
}

async function addClone() {
  const err = $('clone-error');
  err.textContent = '';
  const file = $('clone-file').files[0];
  const name = $('clone-name').value;
  if (!file) { err.textContent = 'Chưa chọn tệp mẫu.'; return; }
  if (!name.trim()) { err.textContent = 'Chưa đặt tên giọng.'; return; }
  const form = new FormData();
  form.append('sample', file);
  form.append('name', name);
  form.append('ref_text', $('clone-ref').value);
  try {
    await request('POST', '/factory/clone', form);
    $('clone-file').value = '';
    $('clone-name').value = '';
    $('clone-ref').value = '';
    showCloneFile();
    await loadStatus();
  } catch (e) {
    err.textContent = e.message;
  }
}

// ---- executors and scripts -------------------------------------------------

function drawExecutors() {
  const ready = readyExecutors(state.status);
  if (!ready.some((x) => x.id === state.executor)) state.executor = ready[0]?.id || '';
  $('executors').replaceChildren(...ready.map((x) => el('label', { class: 'cf-chip' },
    el('input', { type: 'radio', name: 'executor', value: x.id, checked: x.id === state.executor,
      onchange: () => { state.executor = x.id; } }),
    el('span', { text: x.name }))));
  $('executor-note').textContent = ready.length ? '' : 'Máy chưa có agent nào để viết kịch bản — bạn vẫn có thể tự thêm cảnh bằng tay.';
  if (!state.scriptWaiting) $('script-btn').disabled = !ready.length;
}

async function writeScript() {
  const msg = $('brief-msg');
  msg.textContent = '';
  const brief = $('brief').value.trim();
  if (!brief) { msg.textContent = 'Hãy gõ vài dòng về video bạn muốn làm.'; return; }
  const btn = $('script-btn');
  state.scriptWaiting = true;
  btn.disabled = true;
  btn.textContent = 'Đang viết…';
  const done = () => {
    state.scriptWaiting = false;
    btn.textContent = 'Sinh kịch bản';
    btn.disabled = !readyExecutors(state.status).length && !!state.status;
  };
  try {
    const job = await request('POST', `/factory/script?executor=${encodeURIComponent(state.executor)}`,
      { brief, aspect: $('v-aspect').value, scenes: 6 });
    putJobFirst(job);
    follow(job.id, (j) => {
      if (j.state === 'done' && Array.isArray(j.scenes) && j.scenes.length) {
        setScenes(j.scenes.map((s) => ({ text: s.text, sec: s.sec })));
        $('brief').scrollIntoView({ block: 'nearest' });
      } else if (j.state === 'failed') {
        msg.textContent = j.error || 'không viết được kịch bản';
      }
      done();
    });
  } catch (e) {
    msg.textContent = e.message;
    done();
  }
}

// ---- subtitles -------------------------------------------------------------

async function importSubtitles() {
  const input = $('srt-file');
  const file = input.files[0];
  input.value = '';
  if (!file) return;
  const msg = $('srt-msg');
  if (file.size > SRT_MAX) {
    msg.textContent = `Tệp nặng ${Math.round(file.size / 1024)} KB, quá trần 1 MB.`;
    return;
  }
  msg.textContent = 'Đang đọc…';
  try {
    const out = await request('POST', '/factory/srt', { srt: await file.text() });
    const scenes = Array.isArray(out?.scenes) ? out.scenes : [];
    setScenes(scenes.map((s) => ({ text: s.text, sec: s.sec })));
    const total = scenes.reduce((a, s) => a + (Number(s.sec) || 0), 0);
    msg.textContent = `Đã nạp ${scenes.length} cảnh, tổng ${total.toFixed(1)} giây. Thời lượng lấy theo giờ của phụ đề — giờ hãy thêm ảnh nền cho từng cảnh.`;
  } catch (e) {
    msg.textContent = `Không nạp được: ${e.message}`;
  }
}

// ---- scenes ----------------------------------------------------------------

function renumber() {
  [...$('scenes').children].forEach((card, i) => { card.querySelector('.cf-scene-no').textContent = `Cảnh ${i + 1}`; });
}

function sceneCard({ text = '', image = '', sec = 5 } = {}) {
  const imageField = el('input', { class: 's-image', placeholder: 'Đường dẫn ảnh trên máy hoặc địa chỉ web' });
  imageField.value = image;
  const textField = el('textarea', { class: 's-text', rows: '2', placeholder: 'Chữ trên màn hình' });
  textField.value = text;
  const secField = el('input', { class: 's-sec', type: 'number', min: '1', max: '120', step: '0.5' });
  secField.value = String(sec || 5);
  const picker = el('input', { type: 'file', class: 's-upload', accept: 'image/png,image/jpeg,image/gif,image/webp', hidden: true });
  const pick = el('button', { type: 'button', class: 's-pick', text: 'Chọn ảnh', onclick: () => picker.click() });
  picker.addEventListener('change', async () => {
    const f = picker.files[0];
    picker.value = '';
    if (!f) return;
    pick.textContent = 'Đang tải…';
    pick.disabled = true;
    const form = new FormData();
    form.append('image', f);
    try {
      const out = await request('POST', '/factory/image', form);
      imageField.value = out.path;
      imageField.placeholder = 'Đường dẫn ảnh trên máy hoặc địa chỉ web';
    } catch (e) {
      imageField.value = '';
      imageField.placeholder = `Không nhận được ảnh: ${e.message}`;
    } finally {
      pick.textContent = 'Chọn ảnh';
      pick.disabled = false;
    }
  });
  const card = el('article', { class: 'cf-scene' },
    el('header', {}, el('strong', { class: 'cf-scene-no' }),
      el('button', { type: 'button', class: 'danger s-remove', text: 'Xoá', onclick: () => { card.remove(); renumber(); } })),
    textField,
    el('div', { class: 'cf-scene-image' }, imageField, pick, picker),
    el('label', { class: 'cf-scene-sec' }, 'Giây ', secField));
  return card;
}

function addScene(s) {
  $('scenes').append(sceneCard(s));
  renumber();
}

function setScenes(list) {
  $('scenes').replaceChildren(...list.map((s) => sceneCard(s)));
  renumber();
}

function collectScenes() {
  return [...$('scenes').children].map((card) => {
    const sec = Number(card.querySelector('.s-sec').value);
    return { text: card.querySelector('.s-text').value, image: card.querySelector('.s-image').value.trim(), sec: sec > 0 ? sec : 5 };
  });
}

async function render() {
  const err = $('form-error');
  err.textContent = '';
  const scenes = collectScenes();
  const engine = $('v-engine').value;
  const wb = engine === 'whiteboard';
  const voice = wb ? $('v-voice').value : '';
  if (!scenes.length) { err.textContent = 'Chưa có cảnh nào.'; return; }
  for (let i = 0; i < scenes.length; i += 1) {
    if (wb && !scenes[i].image) { err.textContent = `Cảnh ${i + 1} chưa có ảnh nền — kiểu bảng trắng cần ảnh nền cho mọi cảnh.`; return; }
    if (!wb && !scenes[i].text.trim() && !scenes[i].image) { err.textContent = `Cảnh ${i + 1} trống.`; return; }
  }
  if (voice && !scenes.some((s) => s.text.trim())) {
    err.textContent = 'Đã chọn giọng đọc nhưng chưa cảnh nào có chữ — hãy điền chữ trên màn hình hoặc bỏ giọng đọc.';
    return;
  }
  try {
    const job = await request('POST', '/factory/render', { title: $('v-title').value, aspect: $('v-aspect').value, scenes, engine, voice });
    await loadJobs();
    follow(job.id);
  } catch (e) {
    err.textContent = e.message;
  }
}

// ---- voice workshop --------------------------------------------------------

function showCount() {
  const n = [...$('s-text').value].length;
  $('s-count').textContent = n ? `· ${n.toLocaleString('vi-VN')} ký tự` : '';
}

async function speak() {
  const err = $('voice-error');
  err.textContent = '';
  const text = $('s-text').value;
  if (!text.trim()) { err.textContent = 'Chưa có chữ để đọc.'; return; }
  try {
    const job = await request('POST', '/factory/speak', { title: $('s-title').value, text, voice: $('s-voice').value, speed: Number($('s-speed').value) });
    await loadJobs();
    follow(job.id);
  } catch (e) {
    err.textContent = e.message;
  }
}

// ---- jobs ------------------------------------------------------------------

function extOf(file) {
  const dot = (file || '').lastIndexOf('.');
  return dot >= 0 ? file.slice(dot + 1) : '';
}

function jobCard(j) {
  const card = el('article', { class: 'cf-job', dataset: { jobId: j.id, state: j.state, kind: j.kind } },
    el('header', {}, el('span', { class: 'cf-kind', text: KIND_LABELS[j.kind] || String(j.kind || '').toUpperCase() }),
      el('strong', { class: 'cf-job-title', text: j.title })));
  if (j.state === 'done' && j.kind === 'script') {
    card.append(el('p', { text: j.step || 'Đã viết xong' }), el('p', { class: 'muted', text: 'Đã điền vào phần Các cảnh ở trên.' }));
  } else if (j.state === 'done' && j.kind === 'repair') {
    card.append(el('p', { text: j.step || 'Engine đã chạy được' }),
      el('a', { href: '#', class: 'cf-reload', text: 'Tải lại trang để dùng engine tại máy', onclick: (ev) => { ev.preventDefault(); location.reload(); } }));
  } else if (j.state === 'done') {
    const kb = Math.round((j.bytes || 0) / 1024);
    if (kb > 0) card.append(el('p', { class: 'muted', text: `${kb.toLocaleString('vi-VN')} KB` }));
    if (j.warn) card.append(el('p', { class: 'cf-warn', text: j.warn }));
    const ext = extOf(j.file);
    card.append(el(j.kind === 'voice' ? 'audio' : 'video', { controls: true, preload: 'metadata', src: fileURL(j.id) }),
      el('a', { href: fileURL(j.id), download: `${j.title}${ext ? `.${ext}` : ''}`, class: 'cf-download', text: `Tải file ${ext}` }));
  } else if (j.state === 'failed') {
    card.append(el('p', { class: 'cf-error', text: j.error || 'không rõ lý do' }));
  } else {
    card.append(el('p', { class: 'cf-step', text: j.step || 'đang chuẩn bị…' }));
    if (Array.isArray(j.plan) && j.plan.length) {
      const done = Number(j.done) || 0;
      card.append(el('ol', { class: 'cf-plan' }, ...j.plan.map((p, i) => el('li', { class: i < done ? 'done' : null, text: p.name }))));
    }
    const bar = el('div', { class: `cf-bar${j.percent > 0 ? '' : ' indeterminate'}` }, el('div', { class: 'cf-fill' }));
    if (j.percent > 0) bar.firstChild.style.width = `${Math.min(100, j.percent)}%`;
    card.append(bar);
  }
  return card;
}

function emptyNote() {
  const list = $('jobs');
  const note = list.querySelector('.cf-empty');
  if (list.querySelector('.cf-job')) note?.remove();
  else if (!note) list.append(el('p', { class: 'muted cf-empty', text: 'Chưa có lượt việc nào.' }));
}

function putJobFirst(j) {
  $('jobs').querySelector(`.cf-job[data-job-id="${CSS.escape(j.id)}"]`)?.remove();
  $('jobs').prepend(jobCard(j));
  emptyNote();
}

function replaceCard(j) {
  const old = $('jobs').querySelector(`.cf-job[data-job-id="${CSS.escape(j.id)}"]`);
  if (old) old.replaceWith(jobCard(j));
  else putJobFirst(j);
}

// One poll per followed job (paused while the page is hidden); each answer
// replaces only that job's card, so a playing player elsewhere in the list
// goes on playing.
function follow(id, onEnd) {
  if (state.timers.has(id)) {
    if (!onEnd) return;
    state.timers.get(id)();
  }
  const loop = pollWhileVisible(async () => {
    let j = null;
    try {
      j = await request('GET', `/factory/job/${encodeURIComponent(id)}`);
    } catch {
      j = null;
    }
    if (state.timers.get(id) !== loop) return false;
    if (j) {
      replaceCard(j);
      if (j.state === 'done' || j.state === 'failed') {
        state.timers.delete(id);
        onEnd?.(j);
        return false;
      }
    }
    return true;
  }, POLL_MS, { now: false });
  state.timers.set(id, loop);
}

async function loadJobs() {
  try {
    const jobs = await request('GET', '/factory/jobs');
    const list = Array.isArray(jobs) ? jobs : [];
    $('jobs').replaceChildren(...list.map(jobCard));
    emptyNote();
    for (const j of list) if (j.state === 'queued' || j.state === 'running') follow(j.id);
  } catch (e) {
    $('jobs').replaceChildren(el('p', { class: 'cf-error', text: e.message }));
  }
}

async function loadStatus() {
  try {
    state.status = await request('GET', '/factory/status');
  } catch (e) {
    $('engine-count').textContent = '';
    $('engine-error').textContent = `Không đọc được trạng thái engine: ${e.message}`;
    $('engines').open = true;
    return;
  }
  state.ready = { video: !!state.status.video?.ready, whiteboard: !!state.status.whiteboard?.ready };
  drawEngines();
  drawVoices();
  drawVoiceNote();
  drawClones();
  drawExecutors();
  drawEngineChoice();
}

// ---- start -----------------------------------------------------------------

function showTab(name) {
  for (const b of document.querySelectorAll('.cf-tabs [data-tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  $('pane-video').hidden = name !== 'video';
  $('pane-voice').hidden = name !== 'voice';
}

function wire() {
  for (const b of document.querySelectorAll('.cf-tabs [data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('v-engine').addEventListener('change', drawEngineChoice);
  $('v-voice').addEventListener('change', drawNarration);
  $('s-voice').addEventListener('change', drawVoiceNote);
  $('script-btn').addEventListener('click', writeScript);
  $('srt-file').addEventListener('change', importSubtitles);
  $('add-scene').addEventListener('click', () => addScene());
  $('render-btn').addEventListener('click', render);
  $('speak-btn').addEventListener('click', speak);
  $('s-text').addEventListener('input', showCount);
  bindSpeed($('s-speed'), $('s-speed-label'));
  const drop = $('drop');
  const file = $('clone-file');
  drop.addEventListener('click', () => file.click());
  drop.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); file.click(); }
  });
  drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    if (ev.dataTransfer?.files?.length) {
      file.files = ev.dataTransfer.files;
      showCloneFile();
    }
  });
  file.addEventListener('change', showCloneFile);
  $('clone-add').addEventListener('click', addClone);
}

mountAppShell([
  { href: '/app/factory', label: 'Xưởng', title: 'Xưởng nội dung' },
  { href: '/app/media', label: 'Media', title: 'Media Studio' },
  { href: '/app/operations', label: 'Vận hành', title: 'Vận hành' },
]);
wire();
drawEngineChoice();
(async () => {
  await loadStatus();
  addScene();
  await loadJobs();
})();
