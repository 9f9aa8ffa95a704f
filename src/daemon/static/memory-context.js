// Context from memory beside the prompt bar: previews exactly the text that
// would be inserted (SNAP summaries, records or knowledge-base passages the
// chat may read) and inserts those bytes into the draft at the caret.
import { apiJSON, el } from '/assets/portal-api.js';
import { openPanelDialog } from '/assets/modal.js';

const KINDS = [['snap', 'SNAP của các nhánh'], ['records', 'Bản ghi'], ['kb', 'Kho tri thức']];

function openPreview() {
  const sid = window.TellVaneWorkspace?.currentSid?.() || '';
  if (!sid) return;
  const session = window.TellVaneWorkspace.sessionById?.().get(sid);
  const project = session?.project || '';
  const kind = el('select', { id: 'memctx-kind' }, ...KINDS.map(([v, l]) => el('option', { value: v }, l)));
  const topic = el('input', { type: 'text', id: 'memctx-topic', maxlength: '512', placeholder: 'để trống: mọi nhánh đọc được' });
  const find = el('input', { type: 'text', id: 'memctx-find', maxlength: '1024' });
  const limit = el('input', { type: 'number', id: 'memctx-limit', min: '1', max: '30', value: '10' });
  const status = el('p', { id: 'memctx-status', class: 'mp-status', role: 'status' });
  const meta = el('p', { id: 'memctx-meta', class: 'muted' });
  const preview = el('pre', { id: 'memctx-text', hidden: '' });
  const go = el('button', { type: 'button', id: 'memctx-preview', class: 'primary' }, 'Xem trước');
  const insert = el('button', { type: 'button', id: 'memctx-insert', disabled: '' }, 'Chèn vào lời nhắc');
  let text = '';

  const dlg = openPanelDialog('memctx', 'Chèn ngữ cảnh từ bộ nhớ',
    el('p', { class: 'muted' }, `Cuộc chat ${sid}${project ? ` · dự án ${project}` : ''}`),
    el('label', {}, 'Lấy từ', kind), el('label', {}, 'Nhánh', topic),
    el('label', {}, 'Tìm (với kho tri thức: câu hỏi)', find), el('label', {}, 'Số bản ghi tối đa', limit),
    el('div', { class: 'mp-row' }, go, insert), status, meta, preview);
  if (!dlg) return;

  go.addEventListener('click', async () => {
    go.disabled = true;
    insert.disabled = true;
    status.textContent = 'Đang dựng phần xem trước…';
    delete status.dataset.kind;
    try {
      const r = await apiJSON('POST', `/memory-context/preview?sid=${encodeURIComponent(sid)}`,
        { project, kind: kind.value, topic: topic.value, find: find.value, limit: Number(limit.value) || 0 });
      text = r.text || '';
      preview.hidden = !text;
      preview.textContent = text;
      meta.textContent = `${r.bytes} byte · ${(r.sources || []).length} nguồn${r.truncated ? ' · đã bỏ bớt phần không vừa' : ''}`
        + ((r.sources || []).length ? `: ${r.sources.join('; ')}` : '');
      status.textContent = text ? '' : 'Không có gì để chèn.';
      insert.disabled = !text;
    } catch (err) {
      text = '';
      preview.hidden = true;
      meta.textContent = '';
      status.textContent = err.message;
      status.dataset.kind = 'error';
    } finally {
      go.disabled = false;
    }
  });

  insert.addEventListener('click', () => {
    const box = document.getElementById('prompt-text');
    if (!box || !text) return;
    const start = box.selectionStart ?? box.value.length;
    const end = box.selectionEnd ?? start;
    box.value = box.value.slice(0, start) + text + box.value.slice(end);
    box.selectionStart = box.selectionEnd = start + text.length;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    dlg.close();
    box.focus();
  });
}

function start() {
  const bar = document.getElementById('prompt-bar');
  if (!bar) return;
  const btn = el('button', { type: 'button', id: 'memctx-open', title: 'Chèn ngữ cảnh từ bộ nhớ', 'aria-label': 'Chèn ngữ cảnh từ bộ nhớ' }, 'Ngữ cảnh');
  btn.addEventListener('click', openPreview);
  const send = document.getElementById('prompt-send');
  if (send && send.parentNode === bar) bar.insertBefore(btn, send);
  else bar.append(btn);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
