// Machine-wide memory settings and the writer: threshold, the two triggers,
// the distillation guidance, who writes and how it reaches its model, the
// writer's API key (never shown), and the settings' saved versions.
import {
  apiJSON, attempt, button, el, field, formatTime, input, lazyView, loadConfig, onConfig, qs,
  registerDraft, saveConfigFrom, select, setStatus, statusLine,
} from '/assets/apps/memory-common.js';
import { confirmDialog } from '/assets/modal.js';

const WRITERS = [['session', 'Agent đang chat tự ghi'], ['llm', 'Gọi thẳng LLM'], ['agent', 'Agent nền khác']];

export function mountConfig(section) {
  const threshold = input('number', '', { id: 'mem-threshold', min: '0', step: '1' });
  const onFull = input('checkbox', false, { id: 'mem-on-context-full' });
  const onClose = input('checkbox', false, { id: 'mem-on-close' });
  const distill = input('textarea', '', { id: 'mem-distill', rows: '6', maxlength: '4000' });
  const writer = select(WRITERS, 'session', { id: 'mem-writer' });
  const writerAgent = select([], '', { id: 'mem-writer-agent' });
  const baseURL = input('url', '', { id: 'mem-llm-base-url', placeholder: 'https://…/v1', spellcheck: 'false' });
  const model = input('text', '', { id: 'mem-llm-model', spellcheck: 'false' });
  const key = input('password', '', { id: 'mem-llm-key', autocomplete: 'new-password' });
  const keyState = el('span', { id: 'mem-key-state', class: 'muted' });
  const reach = el('p', { id: 'mem-reach', class: 'muted' });
  const measured = el('span', { class: 'muted' });
  const status = statusLine('mem-config-status');
  const keyStatus = statusLine();
  const versions = el('ul', { id: 'mem-cfg-versions', class: 'mem-list' });
  const versionStatus = statusLine();
  const versionView = el('pre', { id: 'mem-cfg-version', class: 'mem-pre', hidden: '' });
  const agentRow = field('Agent ghi', writerAgent);
  const llmRows = [field('Địa chỉ LLM (OpenAI-compatible)', baseURL), field('Model', model)];

  let loaded = null; // the values as shown after the last read, to tell edits apart
  const values = () => ({
    threshold: Number(threshold.value),
    on_context_full: onFull.checked,
    on_close: onClose.checked,
    distill: distill.value,
    writer: writer.value,
    writer_agent: writer.value === 'agent' ? writerAgent.value : '',
    llm_base_url: baseURL.value.trim(),
    llm_model: model.value.trim(),
  });
  const dirty = () => loaded !== null && JSON.stringify(values()) !== JSON.stringify(loaded);
  registerDraft('memory-config', () => dirty() || key.value.trim() !== '');

  function layoutWriter() {
    agentRow.hidden = writer.value !== 'agent';
  }
  writer.addEventListener('change', layoutWriter);

  function fill(cfg, { keepEdits = false } = {}) {
    const agents = cfg.writer_agents || [];
    const chosen = cfg.writer_agent || '';
    writerAgent.replaceChildren(el('option', { value: '' }, '— chọn agent —'),
      ...[...new Set([...agents, ...(chosen ? [chosen] : [])])].map((a) => el('option', { value: a }, a)));
    threshold.max = String(cfg.max_threshold ?? 500);
    measured.textContent = cfg.context_agents?.length ? ` (đo được với ${cfg.context_agents.join(', ')})` : '';
    const r = cfg.reach;
    reach.textContent = r ? `Đỉnh bộ đếm: ${r.peak} lượt · ${r.sessions} cuộc chat có bộ đếm · ${r.batches} đợt đã ghi ra bản ghi` : '';
    keyState.textContent = cfg.llm_key_set ? 'Đã có khoá (không hiện ra).' : 'Chưa có khoá.';
    if (keepEdits && dirty()) return;
    threshold.value = String(cfg.threshold ?? 20);
    onFull.checked = !!cfg.on_context_full;
    onClose.checked = !!cfg.on_close;
    distill.value = cfg.distill || '';
    writer.value = cfg.writer || 'session';
    writerAgent.value = chosen;
    baseURL.value = cfg.llm_base_url || '';
    model.value = cfg.llm_model || '';
    layoutWriter();
    loaded = values();
  }
  onConfig((cfg) => fill(cfg, { keepEdits: true }));

  // The fields take no typing while they are read: what the read brings
  // would land over it.
  const editable = () => [threshold, onFull, onClose, distill, writer, writerAgent, baseURL, model, save, builtIn];
  async function reload() {
    loaded = null;
    for (const c of editable()) c.disabled = true;
    let cfg;
    try {
      cfg = await attempt(status, 'Đang đọc cấu hình…', loadConfig);
    } finally {
      for (const c of editable()) c.disabled = false;
    }
    if (cfg) fill(cfg);
    await loadVersions();
  }

  const save = button('Lưu cấu hình', async () => {
    // An emptied field is no threshold of 0: that would turn counted batches off.
    if (!/^\s*-?\d+\s*$/.test(threshold.value)) {
      setStatus(status, `Nhập ngưỡng là một số nguyên từ 0 đến ${threshold.max || 500}.`, 'error');
      threshold.focus();
      return;
    }
    await saveConfigFrom(status, save, {
      busy: 'Đang lưu…', done: 'Đã lưu.', patch: values, reload,
      after: (cfg) => {
        fill(cfg);
        loadVersions();
      },
    });
  }, 'primary');
  save.id = 'mem-config-save';

  const builtIn = button('Dùng bài giao có sẵn', async () => {
    const got = await attempt(status, 'Đang lấy bài giao có sẵn…', () => apiJSON('GET', '/memory-distill-default'), builtIn);
    if (!got) return;
    if (distill.value.trim() && distill.value !== got.text
      && !(await confirmDialog('Thay bài giao', 'Thay bài giao đang gõ bằng bài giao có sẵn?', 'Thay'))) return;
    distill.value = got.text;
  });
  builtIn.id = 'mem-distill-default';

  const saveKey = button('Lưu khoá', async () => {
    const reply = await attempt(keyStatus, 'Đang lưu khoá…', () => apiJSON('PUT', '/memory-llm-key', { key: key.value }), saveKey);
    if (!reply) return;
    key.value = '';
    keyState.textContent = reply.llm_key_set ? 'Đã có khoá (không hiện ra).' : 'Chưa có khoá.';
    setStatus(keyStatus, reply.llm_key_set ? 'Đã lưu khoá.' : 'Đã xoá khoá.', 'ok');
  });
  saveKey.id = 'mem-llm-key-save';

  async function loadVersions() {
    const list = await attempt(versionStatus, 'Đang đọc các bản lưu…', () => apiJSON('GET', '/memory-config/versions'));
    if (!list) return;
    versions.replaceChildren(...list.map((v) => el('li', { dataset: { id: String(v.id) } },
      el('span', {}, `#${v.id} · ${formatTime(v.at)}${v.sum ? ` · ${v.sum}` : ''}`),
      el('span', { class: 'mem-actions' },
        button('Xem', () => view(v.id), 'mem-cfg-view'),
        button('Khôi phục', () => restore(v.id), 'mem-cfg-restore')))));
    if (!list.length) versions.replaceChildren(el('li', { class: 'muted' }, 'Chưa có bản lưu nào.'));
  }

  async function view(id) {
    const b = await attempt(versionStatus, 'Đang mở bản lưu…', () => apiJSON('GET', `/memory-config/versions/${id}`));
    if (!b) return;
    versionView.hidden = false;
    versionView.textContent = [
      `Bản lưu #${id}`,
      `Ngưỡng: ${b.threshold ?? 20}`,
      `Ghi khi sắp tràn ngữ cảnh: ${b.on_context_full ? 'có' : 'không'}`,
      `Ghi khi đóng cuộc chat: ${b.on_close ? 'có' : 'không'}`,
      `AI ghi: ${b.writer || '—'}${b.writer_agent ? ` (${b.writer_agent})` : ''}`,
      `Địa chỉ LLM: ${b.llm_base_url || '—'} · model ${b.llm_model || '—'}`,
      '', b.distill || '(chưa có bài giao)',
    ].join('\n');
  }

  async function restore(id, dropKey = false) {
    setStatus(versionStatus, 'Đang khôi phục…', 'busy');
    try {
      await apiJSON('POST', '/memory-config/restore', dropKey ? { id, drop_llm_key: true } : { id });
      await reload();
      setStatus(versionStatus, `Đã khôi phục bản #${id}.`, 'ok');
    } catch (err) {
      setStatus(versionStatus, err.message, 'error');
      // The daemon refuses a restore that would drop the stored key until
      // the operator says so.
      if (err.status === 409 && !dropKey && await confirmDialog('Khôi phục và xoá khoá API', err.message, 'Khôi phục, xoá khoá')) {
        await restore(id, true);
      }
    }
  }

  section.append(
    el('div', { class: 'mem-card' },
      el('h2', {}, 'Nhịp ghi'),
      field('Số lượt nhắc mỗi đợt ghi (0 = không tự ghi theo lượt)', threshold),
      el('label', { class: 'mem-check' }, onFull, ' Ghi một đợt khi ngữ cảnh sắp tràn', measured),
      el('label', { class: 'mem-check' }, onClose, ' Ghi một đợt khi đóng cuộc chat'),
      reach,
      field('Bài giao chắt lọc', distill, 'mem-wide'),
      el('div', { class: 'mem-actions' }, builtIn)),
    el('div', { class: 'mem-card', id: 'mem-writer-card' },
      el('h2', {}, 'AI ghi'),
      field('Ai ghi các đợt', writer),
      agentRow,
      ...llmRows,
      el('div', { class: 'mem-actions' }, save),
      status,
      el('h3', {}, 'Khoá API của LLM'),
      el('p', {}, keyState, ' Để trống rồi lưu để xoá khoá.'),
      field('Khoá mới', key),
      el('div', { class: 'mem-actions' }, saveKey),
      keyStatus),
    el('div', { class: 'mem-card' },
      el('h2', {}, 'Các bản lưu của cấu hình'),
      versions, versionStatus, versionView));

  const lazy = lazyView(section, reload);
  return { show: lazy.show };
}
