// The operations console's alert panel, published as
// window.TellVaneOperationsReliability: a scope (all projects or one), three
// minute thresholds, the alerts with their links and the two hide buttons,
// the hidden count and notes, a preview of the diagnostics bundle and the link
// to the Zalo routing rehearsal. Alert texts come from chats, tasks and
// operations: they go in as text only.
(() => {
  'use strict';

  const T = () => window.TellVaneProjectTools;
  const REFRESH_MS = 30000;
  const THRESHOLDS = [
    ['task_minutes', 'Việc bàn giao (phút)', 10],
    ['operation_minutes', 'Lô chờ/chạy (phút)', 5],
    ['takeover_minutes', 'Tiếp quản (phút)', 60],
  ];

  // A threshold field's value when it is a whole number from 1 to 1440, else its default.
  function threshold(input, fallback) {
    const n = Number(input.value);
    return Number.isInteger(n) && n >= 1 && n <= 1440 ? n : fallback;
  }

  function mount(host, { chosenOperation = () => '' } = {}) {
    const { el, request, setStatus, formatTime } = T();
    const scope = el('select', { id: 'alert-scope', 'aria-label': 'Phạm vi' }, el('option', { value: '', text: 'Mọi dự án' }));
    const fields = THRESHOLDS.map(([key, label, def]) => {
      const input = el('input', { type: 'number', min: '1', max: '1440', step: '1', id: `alert-${key}`, value: String(def) });
      return { key, def, input, node: el('label', { class: 'ops-threshold' }, el('span', { text: label }), input) };
    });
    const list = el('div', { id: 'alerts-list', class: 'ops-alerts-list' });
    const status = el('div', { id: 'alerts-status', class: 'ops-status', role: 'status' });
    const notes = el('div', { class: 'ops-alert-notes' });
    const preview = el('pre', { id: 'diagnostics-preview', class: 'ops-input', hidden: true });
    const rehearsal = el('a', { id: 'rehearsal-link', href: '/app/zalo-rehearsal', text: 'Diễn tập định tuyến Zalo' });
    const previewButton = el('button', { type: 'button', text: 'Xem trước gói chẩn đoán' });
    host.replaceChildren(
      el('div', { class: 'ops-alerts-head' }, el('h2', { text: 'Cảnh báo' }), scope, ...fields.map((f) => f.node)),
      status, list, notes,
      el('div', { class: 'ops-links' }, previewButton, rehearsal),
      preview,
    );

    const query = () => {
      const p = new URLSearchParams({ project: scope.value });
      for (const f of fields) p.set(f.key, String(threshold(f.input, f.def)));
      return p.toString();
    };

    function render(reply) {
      const alerts = reply.alerts || [];
      setStatus(status, `${alerts.length} cảnh báo · đang ẩn ${reply.hidden || 0}`);
      status.dataset.hidden = String(reply.hidden || 0);
      list.replaceChildren(...(alerts.length ? [] : [el('p', { class: 'muted', text: 'Không có cảnh báo.' })]),
        ...alerts.map((a) => el('article', { class: 'ops-alert', dataset: { id: a.id, kind: a.kind } },
          el('strong', { class: 'ops-alert-title', text: a.title }),
          el('p', { class: 'ops-alert-detail', text: a.detail }),
          el('div', { class: 'ops-alert-foot' },
            el('span', { class: 'muted', text: formatTime(a.at) }),
            el('a', { href: a.url, text: a.action }),
            el('button', { type: 'button', text: 'Nhắc sau 30 phút', onclick: () => hide(a, true) }),
            el('button', { type: 'button', text: 'Ẩn tới khi thay đổi', onclick: () => hide(a, false) })))));
      notes.replaceChildren(...(reply.notes || []).map((n) => el('p', { class: 'muted', text: n })), el('p', { class: 'muted', text: reply.note || '' }));
    }

    // One read at a time; a change that comes while one is on its way reads
    // again once it is back, and only the newest answer is shown. A hiding's
    // answer is a fresh list too: a read sent before it came back is stale.
    let loading = false;
    let again = false;
    let hidings = 0;
    async function load() {
      if (loading) {
        again = true;
        return;
      }
      loading = true;
      try {
        do {
          again = false;
          const asked = hidings;
          try {
            const reply = await request('GET', `/operations/alerts?${query()}`);
            if (!again && asked === hidings) render(reply);
          } catch (err) {
            if (!again && asked === hidings) setStatus(status, err.message, 'error');
          }
        } while (again);
      } finally {
        loading = false;
      }
    }

    async function hide(alert, snooze) {
      try {
        const reply = await request('POST', `/operations/alerts?${query()}`, { id: alert.id, fingerprint: alert.fingerprint, snooze });
        hidings += 1;
        render(reply);
      } catch (err) {
        setStatus(status, err.message, 'error');
        load();
      }
    }

    previewButton.addEventListener('click', async () => {
      const p = new URLSearchParams();
      if (scope.value) p.set('project', scope.value);
      if (chosenOperation()) p.set('operation', chosenOperation());
      preview.hidden = false;
      preview.textContent = 'Đang tạo…';
      try {
        preview.textContent = JSON.stringify(await request('GET', `/diagnostics?${p}`), null, 2);
      } catch (err) {
        preview.textContent = err.message;
      }
    });

    const scopeChanged = () => {
      rehearsal.href = scope.value ? `/app/zalo-rehearsal?${new URLSearchParams({ project: scope.value })}` : '/app/zalo-rehearsal';
      load();
    };
    scope.addEventListener('change', scopeChanged);
    for (const f of fields) f.input.addEventListener('change', load);
    request('GET', '/projects').then((projects) => {
      for (const p of Array.isArray(projects) ? projects : []) scope.append(el('option', { value: p.id, text: p.name }));
    }).catch((err) => setStatus(status, err.message, 'error'));

    // Read again REFRESH_MS after the last read, while the page is shown.
    import('/assets/portal-poll.js').then(({ pollWhileVisible }) => pollWhileVisible(load, REFRESH_MS, { now: false }));
    return load();
  }

  window.TellVaneOperationsReliability = Object.freeze({ mount });
})();
