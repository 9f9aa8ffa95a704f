// The per-chat knowledge sources panel of the knowledge page and the chat's
// read history: choose the target chat, read and save the sources its
// retrieval uses, and use tree nodes as sources (TellVaneKBSources.decorate).
// Uses `state`, `api`, `send`, `el`, `h`, `COMPANY` and `DEFAULT_VAULT` of kb.js; texts go
// in as text only.
(function () {
  const STATUS = {
    starting: 'Đang mở', running: 'Đang chạy', idle: 'Sẵn sàng', 'waiting-input': 'Chờ trả lời',
    exited: 'Đã dừng', failed: 'Lỗi', orphaned: 'Mất kết nối',
  };
  const panel = { sid: '', loaded: null, gen: 0, saving: false, readsGen: 0 };
  const buttons = [];
  let ui;

  function feedback(text) {
    ui.feedback.textContent = text;
  }

  function setBusy(busy) {
    panel.saving = busy;
    for (const b of buttons) if (b.isConnected) b.disabled = busy || (b.dataset.unusable === '1');
  }

  function sourceLabel(s) {
    return `${s.kind === 'company' ? 'Bộ nhớ chung / ' : 'Dự án / '}${s.path}`;
  }

  function modeText(policy) {
    if (!policy || policy.mode !== 'custom') return 'Mặc định: Bộ nhớ chung + kho dự án';
    return (policy.sources || []).length ? 'Nguồn chọn riêng' : 'Không dùng Knowledge Base';
  }

  function drawPolicy(reply) {
    const policy = reply.policy || { mode: 'default' };
    ui.summary.textContent = `#${panel.sid} · ${reply.project || 'Không dự án'} · ${modeText(policy)}`;
    ui.warnings.replaceChildren(...(reply.warnings || []).map((w) => h('div', { class: 'kb-src-warning', text: w })));
    const list = policy.mode === 'custom' ? policy.sources || [] : [];
    ui.sources.replaceChildren(...list.map((s, i) => {
      const drop = kbButton('Bỏ nguồn', () => save('custom', list.filter((_, j) => j !== i)));
      buttons.push(drop);
      return h('div', { class: 'kb-src-item' }, h('span', { text: sourceLabel(s) }), drop);
    }));
  }

  async function load() {
    const sid = panel.sid;
    panel.gen += 1;
    const gen = panel.gen;
    panel.loaded = null;
    if (!sid) {
      ui.summary.textContent = 'Chọn cuộc chat đích để quản lý nguồn.';
      ui.warnings.replaceChildren();
      ui.sources.replaceChildren();
      return;
    }
    ui.summary.textContent = `Đang đọc nguồn của #${sid}…`;
    try {
      const reply = await api(`/kb/session?sid=${encodeURIComponent(sid)}&catalog=0`);
      if (gen !== panel.gen || sid !== panel.sid) return;
      panel.loaded = reply;
      drawPolicy(reply);
    } catch (err) {
      if (gen !== panel.gen || sid !== panel.sid) return;
      ui.summary.textContent = `Không đọc được nguồn: ${err.message}`;
      throw err;
    }
  }

  async function save(mode, sources) {
    const sid = panel.sid;
    if (!panel.loaded) {
      feedback('Chọn và nạp cuộc chat đích trước.');
      return;
    }
    const gen = panel.gen;
    setBusy(true);
    feedback(`Đang lưu cho #${sid}…`);
    try {
      await send('PUT', `/kb/session?sid=${encodeURIComponent(sid)}`, { mode, project: panel.loaded.project || '', sources: mode === 'custom' ? sources : null });
      if (gen !== panel.gen || sid !== panel.sid) return;
      await load().catch(() => {});
      if (sid !== panel.sid) return;
      feedback(`Đã lưu nguồn cho #${sid}. Có hiệu lực từ lượt tra tiếp theo; các session khác giữ nguyên.`);
    } catch (err) {
      if (sid === panel.sid) feedback(`Không lưu được: ${err.message}`);
    } finally {
      setBusy(false);
    }
  }

  const sameSource = (a, b) => a.kind === b.kind && a.vault === b.vault && a.path === b.path;

  // Makes `nodeID` of the viewed vault the only source, or adds it.
  async function useNode(nodeID, add) {
    const sid = panel.sid;
    if (!panel.loaded) {
      feedback('Chọn và nạp cuộc chat đích trước.');
      return;
    }
    const viewed = state.project;
    if (viewed === DEFAULT_VAULT) {
      feedback('Kho mặc định không gắn được làm nguồn của cuộc chat; chọn Bộ nhớ chung hoặc một dự án.');
      return;
    }
    const kind = viewed === COMPANY ? 'company' : 'project';
    const q = new URLSearchParams({ sid, kind, node: nodeID });
    if (kind === 'project') q.set('project', viewed);
    else q.set('company', '1');
    let reply;
    try {
      reply = await api(`/kb/session/source?${q}`);
    } catch (err) {
      if (sid === panel.sid) feedback(`Không dùng được nhánh này: ${err.message}`);
      return;
    }
    if (sid !== panel.sid) return;
    if (viewed !== state.project) {
      feedback('Nguồn đang xem đã thay đổi; chọn lại nhánh.');
      return;
    }
    const policy = panel.loaded.policy || { mode: 'default' };
    if (add && policy.mode !== 'custom') {
      feedback('Nguồn mặc định đã bao gồm nhánh này. Chọn “Dùng nhánh này” nếu muốn giới hạn chỉ nhánh đang xem.');
      return;
    }
    const current = add ? [...(policy.sources || [])] : [];
    if (!current.some((s) => sameSource(s, reply.source))) current.push(reply.source);
    await save('custom', current);
  }

  function usable(node) {
    return !!(node && node.bot_reads && !node.parse_err && (node.dir || !node.status || node.status === 'active'));
  }

  function decorate(container, node) {
    const bar = container.querySelector('.ktb');
    if (!bar || !node) return;
    const ok = usable(node);
    const only = kbButton('Dùng nhánh này', () => useNode(node.id, false));
    const more = kbButton('Thêm vào nguồn', () => useNode(node.id, true));
    only.title = ok ? 'Thay nguồn hiện tại bằng nhánh/tài liệu này' : 'Chỉ dùng nhánh được phép đọc hoặc tài liệu active có metadata hợp lệ';
    more.title = ok ? 'Bổ sung vào nguồn chọn riêng của cuộc chat đích' : only.title;
    for (const b of [only, more]) {
      b.dataset.unusable = ok ? '0' : '1';
      b.disabled = !ok || panel.saving;
      buttons.push(b);
    }
    bar.append(only, more);
  }

  // ---- the chat and its read history ---------------------------------------------

  function setChat(sid) {
    panel.sid = sid;
    ui.target.dataset.sid = sid;
    ui.target.textContent = sid ? `Cuộc chat #${sid}` : 'Chọn cuộc chat đích';
    const url = new URL(location.href);
    if (sid) url.searchParams.set('sid', sid);
    else url.searchParams.delete('sid');
    history.replaceState(null, '', url);
    feedback('');
    panel.readsGen += 1;
    ui.readsBody.replaceChildren(h('p', { class: 'kb-muted', text: sid ? 'Mở hoặc đọc lại lịch sử để xem lượt tra gần nhất.' : 'Chọn cuộc chat đích để xem bằng chứng tra cứu.' }));
    if (ui.reads.open && sid) loadReads();
    return load();
  }

  async function loadReads() {
    const sid = panel.sid;
    if (!sid) return;
    panel.readsGen += 1;
    const gen = panel.readsGen;
    ui.readsBody.replaceChildren(h('p', { class: 'kb-muted', text: 'Đang đọc lịch sử tra KB…' }));
    try {
      const reply = await api(`/kb/reads?sid=${encodeURIComponent(sid)}`);
      if (gen !== panel.readsGen || sid !== panel.sid) return;
      ui.readsBody.replaceChildren(renderKBReadEvidence(reply.reads || []));
    } catch (err) {
      if (gen !== panel.readsGen || sid !== panel.sid) return;
      ui.readsBody.replaceChildren(renderKBReadEvidence([], `Không đọc được lịch sử: ${err.message}`));
    }
  }

  async function pickChat() {
    const dlg = h('dialog', { class: 'kb-tool-dialog kb-chat-picker' });
    const search = h('input', { type: 'search', placeholder: 'Tìm theo tên, id, dự án, agent', 'aria-label': 'Tìm cuộc chat' });
    const list = h('div', { class: 'kb-chat-list' }, h('p', { class: 'kb-muted', text: 'Đang tải…' }));
    dlg.append(h('header', { class: 'kb-tool-head' }, h('h2', { text: 'Chọn cuộc chat đích' }), kbButton('Đóng', () => dlg.close())),
      h('div', { class: 'kb-tool-body' }, search, list));
    dlg.addEventListener('close', () => dlg.remove());
    document.body.append(dlg);
    dlg.showModal();
    let sessions = [];
    const draw = () => {
      const q = search.value.trim().toLowerCase();
      const label = (a) => (window.TellVaneAgentIcons ? window.TellVaneAgentIcons.label(a) : a);
      const rows = sessions.filter((s) => !q || [s.name, s.id, s.project, label(s.agent)].some((v) => String(v || '').toLowerCase().includes(q)));
      list.replaceChildren(...rows.map((s) => h('button', { type: 'button', class: 'kb-chat-row', dataset: { sid: s.id },
        onclick: () => {
          dlg.close();
          setChat(s.id).catch(() => {});
        } },
      window.TellVaneAgentIcons ? window.TellVaneAgentIcons.icon(s.agent) : null,
      h('span', { class: 'kb-chat-name', text: s.name || `#${s.id}` }),
      h('span', { class: 'kb-muted', text: s.project || 'Không dự án' }),
      h('span', { class: 'kb-muted', text: label(s.agent) }),
      h('span', { class: 'kb-badge', text: STATUS[s.status] || s.status || '' }))));
    };
    search.addEventListener('input', draw);
    try {
      const reply = await api('/sessions');
      sessions = Array.isArray(reply) ? reply : (reply && reply.sessions) || [];
      draw();
    } catch (err) {
      list.replaceChildren(h('p', { class: 'kb-error', text: `Không nạp được danh sách cuộc chat: ${err.message}` }));
    }
  }

  function mount() {
    const root = el('kb-session');
    const reads = el('kb-reads');
    if (!root) return;
    ui = {
      target: h('button', { type: 'button', id: 'kb-session-target', class: 'kbtn', text: 'Chọn cuộc chat đích', onclick: pickChat }),
      summary: h('div', { class: 'kb-src-summary', text: 'Chọn cuộc chat đích để quản lý nguồn.' }),
      warnings: h('div', { class: 'kb-src-warnings' }),
      sources: h('div', { class: 'kb-src-list' }),
      feedback: h('div', { id: 'kb-session-feedback', class: 'kb-src-feedback', role: 'status' }),
    };
    const actions = [
      kbButton('Dùng nguồn mặc định', () => save('default', null)),
      kbButton('Không dùng KB', () => save('custom', [])),
      kbButton('Dùng toàn khu vực đang xem', () => (state.space ? useNode(state.space, false) : feedback('Nguồn đang xem đã thay đổi; chọn lại nhánh.'))),
      kbButton('Kiểm tra tìm lại', () => kbCheckRetrieval(panel.sid, null)),
      kbButton('Rút kiến thức từ hội thoại', () => kbLearnConversation(panel.sid, '')),
    ];
    buttons.push(...actions.slice(0, 3));
    root.replaceChildren(h('div', { class: 'kb-src-head' }, h('strong', { text: 'Nguồn Knowledge Base của cuộc chat' }), ui.target),
      ui.summary, ui.warnings, ui.sources, h('div', { class: 'kb-src-actions' }, ...actions), ui.feedback);
    ui.readsBody = h('div', { class: 'kb-reads-body' });
    ui.reads = h('details', { class: 'kb-reads-box' },
      h('summary', { text: 'Lịch sử tra Knowledge Base của cuộc chat đích' }),
      kbButton('Đọc lại lịch sử', () => loadReads()), ui.readsBody);
    ui.reads.addEventListener('toggle', () => {
      if (ui.reads.open) loadReads();
    });
    reads.replaceChildren(ui.reads);
    const sid = new URLSearchParams(location.search).get('sid') || '';
    setChat(sid).catch((err) => {
      if (sid && sid === panel.sid && err.status === 404) feedback('Cuộc chat trong liên kết không còn tồn tại; hãy chọn lại.');
    });
  }

  window.TellVaneKBSources = { decorate };
  document.addEventListener('DOMContentLoaded', mount);
})();
