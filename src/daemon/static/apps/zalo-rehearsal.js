// The Zalo routing rehearsal: a project's casebook of sample messages, run
// one by one against the saved rules with nothing live. Every text that
// comes from chats, rules or the daemon goes in as text.
import { mountAppShell } from '/assets/app-shell.js';

const T = window.TellVaneProjectTools;
const { el } = T;
const $ = (id) => document.getElementById(id);
const status = $('status');

let project = null;
let book = { revision: 0, cases: [] };
let selected = '';
let dirty = false;
let busy = false;
let stopAfter = false;

const FIELDS = ['f-name', 'f-slot', 'f-thread', 'f-group', 'f-text', 'f-rules', 'f-sources'];
const CONTROLS = ['reload', 'new-case', 'case-select', 'save', 'delete', 'run-one', 'run-all', 'project', ...FIELDS];

function lines(text) {
  return text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
}

function currentCase() {
  return book.cases.find((c) => c.id === selected) || null;
}

function setBusy(on) {
  busy = on;
  for (const id of CONTROLS) $(id).disabled = on;
  if (!on) {
    $('run-one').disabled = !currentCase();
    $('delete').disabled = !currentCase();
    $('run-all').disabled = book.cases.length === 0;
  }
}

function fillForm(c) {
  $('f-name').value = c ? c.name : '';
  $('f-slot').value = c ? c.slot : 'default';
  $('f-thread').value = c ? c.thread : '';
  $('f-group').checked = c ? !!c.group : false;
  $('f-text').value = c ? c.text : '';
  $('f-rules').value = c ? (c.expected_rules || []).join('\n') : '';
  $('f-sources').value = c ? (c.expected_sources || []).join('\n') : '';
  dirty = false;
}

function formCase() {
  return {
    name: $('f-name').value,
    slot: $('f-slot').value.trim(),
    thread: $('f-thread').value,
    group: $('f-group').checked,
    text: $('f-text').value,
    expected_rules: lines($('f-rules').value),
    expected_sources: lines($('f-sources').value),
  };
}

function renderRouting(routing) {
  const box = $('routing');
  if (!routing.length) {
    box.replaceChildren(el('p', { class: 'muted', text: 'Chưa có quy tắc Zalo trỏ vào session thuộc dự án này.' }));
    return;
  }
  box.replaceChildren(...routing.map((r) => {
    let text = `Rule ${r.id} · slot ${r.slot} → #${r.session} · `;
    if (r.all_dm) text += 'mọi tin riêng; ';
    text += `nhóm: ${(r.groups || []).join(', ')}`;
    return el('div', { class: 'rh-route', text });
  }));
}

function renderCases() {
  const sel = $('case-select');
  sel.replaceChildren(el('option', { value: '', text: 'Tình huống mới' }),
    ...book.cases.map((c) => el('option', { value: c.id, text: c.name })));
  sel.value = currentCase() ? selected : '';
  if (!currentCase()) selected = '';
}

function showCount() {
  T.setStatus(status, `${book.cases.length} / 40 tình huống · chỉ dùng dữ liệu mẫu.`);
}

async function askDiscard() {
  if (!dirty) return true;
  const { ok } = await T.confirmDialog({ title: 'Bỏ chỉnh sửa tình huống chưa lưu?', text: 'Nội dung đang sửa chưa được lưu.' });
  return ok;
}

async function load() {
  if (!project) return;
  setBusy(true);
  T.setStatus(status, 'Đang đọc…', 'busy');
  try {
    const data = await T.request('GET', `/zalo/rehearsal?${new URLSearchParams({ project: project.id })}`);
    book = { revision: data.revision, cases: data.cases || [] };
    renderRouting(data.routing || []);
    renderCases();
    fillForm(currentCase());
    showCount();
  } catch (err) {
    T.setStatus(status, err.message, 'error');
  }
  setBusy(false);
}

async function post(body) {
  return T.request('POST', `/zalo/rehearsal?${new URLSearchParams({ project: project.id })}`, { revision: book.revision, ...body });
}

function takeBook(data) {
  book = { revision: data.revision, cases: data.cases || [] };
  renderCases();
}

async function save() {
  setBusy(true);
  try {
    const isNew = !currentCase();
    const data = await post({ action: 'save', id: selected, case: formCase() });
    takeBook(data);
    if (isNew && book.cases.length) selected = book.cases[book.cases.length - 1].id;
    renderCases();
    fillForm(currentCase());
    T.setStatus(status, 'Đã lưu. Nhấn Chạy tình huống để xem cấu hình hiện tại.', 'ok');
  } catch (err) {
    T.setStatus(status, err.message, 'error');
  }
  setBusy(false);
}

async function remove() {
  const { ok } = await T.confirmDialog({
    title: 'Xóa tình huống mẫu?', text: 'Thao tác xóa cả nội dung mẫu và mốc đã lưu của tình huống này.', confirmLabel: 'Xóa', danger: true,
  });
  if (!ok) return;
  setBusy(true);
  try {
    takeBook(await post({ action: 'delete', id: selected }));
    selected = '';
    renderCases();
    fillForm(null);
    T.setStatus(status, 'Đã xóa tình huống.', 'ok');
  } catch (err) {
    T.setStatus(status, err.message, 'error');
  }
  setBusy(false);
}

function list(title, items, empty) {
  return el('div', {}, el('strong', { text: title }),
    items.length ? el('ul', {}, ...items.map((s) => el('li', { text: s }))) : el('p', { class: 'muted', text: empty }));
}

function resultCard(c, r) {
  const hasExpect = (c.expected_rules || []).length > 0 || (c.expected_sources || []).length > 0;
  const verdict = hasExpect ? (r.pass ? 'Khớp kỳ vọng routing/KB' : 'Không khớp kỳ vọng routing/KB') : 'Chỉ xem trước · chưa đặt kỳ vọng';
  const card = el('article', { class: 'pt-card rh-result', dataset: { pass: String(!!r.pass) } },
    el('h3', { text: c.name }),
    el('p', { class: 'rh-verdict', text: verdict }),
    el('ul', { class: 'rh-checks' }, ...(r.checks || []).map((t) => el('li', { text: t }))));
  if (r.baseline) {
    const at = new Date(r.baseline.at);
    const when = Number.isNaN(at.getTime()) ? r.baseline.at : at.toLocaleString('vi-VN');
    card.append(el('p', { text: r.changed ? `Đã thay đổi so với mốc ${when}` : 'Không đổi so với mốc đã lưu' }),
      el('details', {}, el('summary', { text: 'Đối chiếu rule và nguồn trước / hiện tại' }),
        el('div', { class: 'rh-compare' },
          el('pre', { text: `rules: ${(r.baseline.rules || []).join(', ')}\nsources: ${(r.baseline.sources || []).join(', ')}\nhash: ${r.baseline.hash}` }),
          el('pre', { text: `rules: ${r.rules.join(', ')}\nsources: ${r.sources.join(', ')}\nhash: ${r.hash}` }))));
  }
  for (const m of r.matches || []) {
    card.append(el('details', { class: 'rh-match' },
      el('summary', { text: `Rule ${m.rule} → session #${m.session} · KB ${m.kb}` }),
      ...(m.notes || []).map((n) => el('p', { class: 'muted', text: n })),
      list('Nguồn đưa vào prompt', m.sources || [], 'Không có nguồn'),
      el('strong', { text: 'Prompt dự kiến' }),
      el('pre', { class: 'rh-prompt', text: m.prompt })));
  }
  const mark = el('button', { type: 'button', text: 'Lưu làm mốc so sánh' });
  mark.addEventListener('click', async () => {
    if (busy) return;
    setBusy(true);
    try {
      takeBook(await post({ action: 'baseline', id: c.id, hash: r.hash }));
      mark.textContent = 'Đã lưu mốc';
      mark.disabled = true;
    } catch (err) {
      T.setStatus(status, err.message, 'error');
    }
    setBusy(false);
  });
  card.append(mark);
  return card;
}

async function run(cases) {
  if (dirty) {
    T.setStatus(status, 'Lưu chỉnh sửa trước khi chạy để kết quả khớp dữ liệu đã lưu.', 'error');
    return;
  }
  setBusy(true);
  stopAfter = false;
  $('stop').hidden = false;
  $('stop').disabled = false;
  $('results').replaceChildren();
  let done = 0;
  for (const c of cases) {
    if (stopAfter) break;
    T.setStatus(status, `Đang chạy ${c.name} · ${done + 1} / ${cases.length}`, 'busy');
    try {
      const r = await post({ action: 'run', id: c.id });
      $('results').append(resultCard(c, r));
    } catch (err) {
      $('results').append(el('article', { class: 'pt-card rh-result' }, el('h3', { text: c.name }), el('p', { class: 'error', text: err.message })));
    }
    done += 1;
  }
  $('stop').hidden = true;
  setBusy(false);
  T.setStatus(status, `Đã chạy ${done} / ${cases.length} tình huống. Không gửi tin hoặc gọi AI.`, 'ok');
}

function wire() {
  for (const id of FIELDS) $(id).addEventListener('input', () => { dirty = true; });
  $('reload').addEventListener('click', async () => { if (await askDiscard()) load(); });
  $('new-case').addEventListener('click', async () => {
    if (!(await askDiscard())) return;
    selected = '';
    renderCases();
    fillForm(null);
    setBusy(false);
  });
  $('case-select').addEventListener('change', async (ev) => {
    const wanted = ev.target.value;
    if (!(await askDiscard())) {
      ev.target.value = selected;
      return;
    }
    selected = wanted;
    fillForm(currentCase());
    setBusy(false);
  });
  $('save').addEventListener('click', save);
  $('delete').addEventListener('click', remove);
  $('run-one').addEventListener('click', () => { const c = currentCase(); if (c) run([c]); });
  $('run-all').addEventListener('click', () => run(book.cases.slice()));
  $('stop').addEventListener('click', () => { stopAfter = true; $('stop').disabled = true; });
  window.addEventListener('beforeunload', (ev) => {
    if (!dirty) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
}

wire();
T.startProjectPage({
  mountShell: mountAppShell,
  statusNode: status,
  onProject: async (p) => {
    project = p;
    selected = '';
    dirty = false;
    $('results').replaceChildren(el('p', { class: 'muted', text: 'Lưu tình huống rồi chạy xem trước.' }));
    await load();
  },
});
