// The model choice of a provider, an API key or a subscription account in
// the LLM settings: the names the routes offer, automatic (or following the
// provider), free text where the policy allows it, and the reason when the
// choice cannot be changed. Saving answers the new policy, shown at once.
import { apiJSON, el } from '/assets/portal-api.js';
import { busy, noteFor } from '/assets/settings-tools.js';

const OTHER = '\u0000other';

// `policy` is a policy view of the routes (model, model_tu_dong, models,
// cho_nhap_model, and for a key or an account model_ke_thua,
// model_co_the_doi, catalog_chua_nap, ly_do_model); `save(model)` stores a
// name (empty: no pin of its own) and answers the new view; `load()`, when
// given, loads an account's own model list and answers its view.
export function modelControl({ label, policy, save, load, own = false }) {
  const box = el('div', { class: 'llm-model', dataset: { own: own ? '1' : '0' } });
  const note = noteFor('llm-model-note');
  const render = (p) => {
    const current = (p.model || '').trim();
    const select = el('select', { class: 'llm-model-select', 'aria-label': label });
    const emptyText = own ? 'Theo nhà cung cấp' : 'Tự động';
    select.append(el('option', { value: '', text: emptyText }));
    const names = [...(p.models || [])];
    if (current && !names.includes(current)) names.unshift(current);
    for (const n of names) select.append(el('option', { value: n, text: n }));
    if (p.cho_nhap_model) select.append(el('option', { value: OTHER, text: 'Nhập tên khác…' }));
    select.value = current;
    const parts = [el('span', { class: 'llm-model-label', text: 'Model: ' }), select];
    const canChange = p.model_co_the_doi !== false;
    if (!canChange) select.disabled = true;
    // The free text field is made only when asked for, so a row holds no
    // extra input until then.
    let typed = null;
    const saveName = async (name, control) => {
      await busy(control, note, async () => {
        const next = await save(name);
        render(next || { ...p, model: name });
        note.say(name ? `Đã ghim model ${name}.` : own ? 'Đã bỏ model riêng; theo nhà cung cấp.' : 'Đã để tự động.');
      });
    };
    select.addEventListener('change', () => {
      if (select.value === OTHER) {
        if (!typed) {
          typed = el('input', { type: 'text', class: 'llm-model-typed', maxlength: '256', 'aria-label': `${label} — tên tự nhập`,
            placeholder: 'tên model', 'data-keep': `${label}:typed` });
          const ok = el('button', { type: 'button', text: 'Lưu model' });
          ok.addEventListener('click', () => saveName(typed.value.trim(), ok));
          typed.addEventListener('keydown', (e) => {
            if (e.key === 'Enter') ok.click();
          });
          box.querySelector('.llm-model-line').append(typed, ok);
        }
        typed.focus();
        return;
      }
      saveName(select.value, select).then(() => {
        if (note.node.dataset.kind === 'error') select.value = current;
      });
    });
    const line = el('div', { class: 'llm-model-line' }, ...parts);
    if (p.model_tu_dong && !current) line.append(el('span', { class: 'muted', text: ' (gateway tự chọn)' }));
    if (own && p.model_ke_thua) line.dataset.inherited = '1';
    const extra = [];
    if (p.ly_do_model) extra.push(el('p', { class: 'muted llm-model-reason', text: p.ly_do_model }));
    if (p.catalog_chua_nap && load) {
      const loadBtn = el('button', { type: 'button', class: 'llm-model-load', text: 'Nạp danh sách model' });
      loadBtn.addEventListener('click', () => busy(loadBtn, note, async () => {
        loadBtn.textContent = 'Đang nạp…';
        try {
          const next = await load();
          render(next);
          note.say(`Đã nạp ${(next.models || []).length} model.`);
        } finally {
          if (loadBtn.isConnected) loadBtn.textContent = 'Nạp danh sách model';
        }
      }));
      extra.push(el('p', { class: 'muted llm-model-pending' }, 'Danh sách model của tài khoản này chưa nạp. ', loadBtn));
    }
    box.replaceChildren(line, ...extra, note.node);
  };
  render(policy);
  return box;
}

// The controls of the three levels, on their routes.
export const providerModel = (code, name, policy) => modelControl({
  label: `Model của ${name}`,
  policy,
  save: (model) => apiJSON('PUT', '/llm/model', { ma: code, model }),
});

export const keyModel = (code, fingerprint, policy) => modelControl({
  label: `Model của khoá ${fingerprint}`,
  policy,
  own: true,
  save: (model) => apiJSON('PUT', '/llm/account-model', { ma: code, bam: fingerprint, model }),
});

export const accountModel = (code, account, policy) => modelControl({
  label: `Model của tài khoản ${account.ten || account.tep}`,
  policy,
  own: true,
  save: (model) => apiJSON('PUT', '/llm/account-model', { ma: code, tep: account.tep, model }),
  load: () => apiJSON('POST', '/llm/account-models', { ma: code, tep: account.tep }),
});
