// The knowledge page's tool dialogs: compare and review a proposal, learn a
// page from a chat or a batch, check how a chat's retrieval finds a page, and
// a page's stamps with its old versions. Uses `state`, `api`, `send`, `el`,
// `COMPANY`, `vaultParam` and `refreshPendingCount` of kb.js and renderKBReadEvidence.
// Every text goes in as text, never as markup.

function kbToolElement(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

function kbToolButton(text, primary) {
  const b = kbToolElement('button', primary ? 'kbtn primary' : 'kbtn', text);
  b.type = 'button';
  return b;
}

function kbToolField(parent, text, input) {
  const label = kbToolElement('label', 'kb-tool-field');
  label.append(kbToolElement('span', '', text), input);
  parent.append(label);
  return input;
}

function kbScopeURL(url, project) {
  return `${url}${url.includes('?') ? '&' : '?'}${vaultParam(project)}`;
}

function kbToolSplit(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// A modal dialog titled `title`; `closed` tells whether it has been closed,
// `onClose` registers what closing does.
function kbToolDialog(title) {
  const back = document.activeElement;
  const dlg = kbToolElement('dialog', 'kb-tool-dialog');
  dlg.setAttribute('aria-labelledby', 'kb-tool-heading');
  const head = kbToolElement('header', 'kb-tool-head');
  const heading = kbToolElement('h2', '', title);
  heading.id = 'kb-tool-heading';
  const close = kbToolButton('Đóng');
  close.classList.add('kb-tool-close');
  close.addEventListener('click', () => dlg.close());
  head.append(heading, close);
  const body = kbToolElement('div', 'kb-tool-body');
  dlg.append(head, body);
  const tool = { dlg, body, close, closed: false, handlers: [] };
  dlg.addEventListener('close', () => {
    tool.closed = true;
    dlg.remove();
    for (const f of tool.handlers) f();
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  });
  document.body.append(dlg);
  dlg.showModal();
  return tool;
}

function kbToolFeedback(text) {
  const line = el('kb-session-feedback');
  if (line) line.textContent = text;
}

function kbToolChat() {
  const target = el('kb-session-target');
  return (target && target.dataset.sid) || '';
}

function kbToolCard(title, text, open = false) {
  const card = kbToolElement('details', 'kb-tool-card');
  card.open = open;
  card.append(kbToolElement('summary', '', title));
  if (text !== undefined) card.append(kbToolElement('pre', '', text));
  return card;
}

// The compare-and-review dialog; resolves to the review reply, or to nothing.
function kbReviewProposal(node) {
  return new Promise((resolve) => {
    const tool = kbToolDialog('Đối chiếu và duyệt kiến thức');
    let result;
    tool.handlers.push(() => resolve(result));
    const status = kbToolElement('p', 'kb-tool-status', 'Đang đối chiếu với tài liệu đang dùng…');
    tool.body.append(status);
    const project = state.project;
    api(kbScopeURL(`/kb/compare?id=${encodeURIComponent(node.id)}`, project)).then((reply) => {
      if (tool.closed) return;
      const proposal = reply.proposal || node;
      const rows = reply.items || [];
      tool.body.replaceChildren(kbToolElement('h3', '', proposal.name || proposal.id));
      if (reply.note) tool.body.append(kbToolElement('p', 'kb-tool-note', reply.note));
      tool.body.append(kbToolCard('Nội dung đề xuất', proposal.body || ''));
      const lc = proposal.lifecycle || {};
      if (lc.source) tool.body.append(kbToolElement('p', '', `Nguồn: ${lc.source}`));
      const target = kbToolElement('select', 'kb-tool-target');
      const none = kbToolElement('option', '', '— tạo tài liệu mới —');
      none.value = '';
      target.append(none);
      rows.forEach((row, i) => {
        const n = row.node || {};
        const o = kbToolElement('option', '', `${n.name || n.id}${row.kind === 'duplicate' ? ' · trùng nội dung' : ' · có thể chồng lấn'}`);
        o.value = String(i);
        target.append(o);
      });
      if (rows.length) target.value = '0';
      kbToolField(tool.body, 'Tài liệu hiện có để đối chiếu', target);
      for (const row of rows) {
        const n = row.node || {};
        const card = kbToolCard(`${row.kind === 'duplicate' ? 'Trùng nội dung · ' : 'Cần đối chiếu · '}${n.name || n.id}`);
        card.append(kbToolElement('div', 'kb-tool-meta', `${n.id} · phạm vi ${(n.scopes || []).join(', ')}`));
        card.append(kbToolElement('pre', '', n.body || ''));
        tool.body.append(card);
      }
      if (reply.truncated) tool.body.append(kbToolElement('p', 'kb-tool-note', 'Danh sách đối chiếu có giới hạn; không có gợi ý không đồng nghĩa không có mâu thuẫn.'));
      const action = kbToolElement('select', 'kb-tool-action');
      for (const [value, text] of [['keep_both', 'Giữ riêng / tạo tài liệu mới'], ['append', 'Bổ sung vào tài liệu đã chọn'], ['replace', 'Thay thế tài liệu đã chọn · lưu bản cũ']]) {
        const o = kbToolElement('option', '', text);
        o.value = value;
        action.append(o);
      }
      kbToolField(tool.body, 'Cách duyệt', action);
      const scopes = kbToolElement('input', 'kb-tool-scopes');
      scopes.type = 'text';
      scopes.placeholder = 'sales, support';
      scopes.value = (proposal.scopes && proposal.scopes.length ? proposal.scopes : ['shared']).join(', ');
      kbToolField(tool.body, 'Phạm vi của bản giữ riêng', scopes);
      tool.body.append(kbToolElement('p', 'kb-tool-note', 'Khi giữ cả hai tài liệu liên quan, chọn phạm vi riêng, không dùng shared trùng nhau. Bổ sung/thay thế giữ phạm vi của tài liệu đích.'));
      action.addEventListener('change', () => { scopes.disabled = action.value !== 'keep_both'; });
      const go = kbToolButton('Duyệt theo lựa chọn', true);
      const line = kbToolElement('p', 'kb-tool-status');
      line.setAttribute('aria-live', 'polite');
      tool.body.append(go, line);
      go.addEventListener('click', async () => {
        const picked = target.value === '' ? null : rows[Number(target.value)];
        if (action.value !== 'keep_both' && !picked) {
          line.textContent = 'Chọn tài liệu hiện có trước.';
          return;
        }
        go.disabled = true;
        line.textContent = 'Đang lưu…';
        const t = picked ? picked.node || {} : {};
        try {
          const reply2 = await send('POST', kbScopeURL('/kb/review', project), {
            id: proposal.id, revision: proposal.revision || '', action: action.value,
            target_id: t.id || '', target_revision: t.revision || '', scopes: kbToolSplit(scopes.value),
          });
          if (tool.closed) return;
          result = reply2;
          tool.dlg.close();
        } catch (err) {
          if (tool.closed) return;
          line.textContent = err.message;
          go.disabled = false;
        }
      });
    }).catch((err) => {
      if (!tool.closed) status.textContent = `Không đối chiếu được: ${err.message}`;
    });
  });
}

// The learn dialog for chat `sid`, from batch `operationID` when given.
function kbLearnConversation(sid, operationID) {
  if (!sid) {
    kbToolFeedback('Chọn cuộc chat đích trước.');
    return;
  }
  const tool = kbToolDialog('Rút kiến thức từ hội thoại');
  tool.body.append(kbToolElement('p', '', operationID
    ? `Nguồn: đầu vào và các phản hồi đã gửi của lô ${operationID}`
    : `Nguồn: tối đa 12 lượt gần nhất từ transcript chuẩn của cuộc chat #${sid}`));
  const target = kbToolElement('p', 'kb-tool-writer', 'Đang đọc cấu hình mô hình…');
  tool.body.append(target, kbToolElement('p', 'kb-tool-note', 'Khi bấm, nội dung nguồn được chuyển đến AI ghi hiển thị bên dưới: Agent nền hoặc endpoint LLM. Chỉ tạo đề xuất kèm chứng cứ nguyên văn, không tự đưa vào kho Bot đọc.'));
  const go = kbToolButton('Rút kiến thức và đưa vào Chờ duyệt', true);
  go.disabled = true;
  const line = kbToolElement('p', 'kb-tool-status');
  line.setAttribute('aria-live', 'polite');
  tool.body.append(go, line);
  api('/kb/learn-config').then((cfg) => {
    if (tool.closed) return;
    target.textContent = `Đích xử lý: ${cfg.host || ''} · mô hình ${cfg.model || 'chưa chọn'}`;
    go.disabled = !cfg.configured;
    if (!cfg.configured) {
      line.textContent = 'Trong AI ghi của TLVNMem, chọn Agent nền đã cài hoặc cấu hình endpoint, model và khoá API. Thao tác này không chen prompt vào cuộc chat đang chạy. ';
      const open = kbToolElement('a', 'kb-tool-writer-link', 'Mở AI ghi của TLVNMem');
      open.href = '/app/memory?view=config';
      line.append(open);
    }
  }).catch((err) => {
    if (!tool.closed) target.textContent = err.message;
  });
  go.addEventListener('click', async () => {
    go.disabled = true;
    tool.close.disabled = true;
    line.textContent = 'Đang rút kiến thức…';
    try {
      const reply = await send('POST', '/kb/learn', { sid, operation_id: operationID || '' });
      if (tool.closed) return;
      line.textContent = reply.note || 'Không có kiến thức mới đủ căn cứ.';
      if (reply.id) {
        const viewed = state.projects.find((p) => (p.id || p.name) === state.project);
        if (state.project !== COMPANY && (reply.project === state.project || (viewed && viewed.name === reply.project))) refreshPendingCount();
        const q = `project=${encodeURIComponent(reply.project || '')}&sid=${encodeURIComponent(sid)}&proposal=${encodeURIComponent(reply.id)}`;
        const link = kbToolElement('a', 'kbtn', 'Mở đề xuất để đối chiếu');
        link.href = `/app/kb?${q}`;
        tool.body.append(link);
      }
    } catch (err) {
      if (tool.closed) return;
      line.textContent = err.message;
      go.disabled = false;
    } finally {
      tool.close.disabled = false;
    }
  });
}

// The retrieval check dialog for chat `sid` (else the panel's chosen chat)
// and, when given, the page expected to be found.
function kbCheckRetrieval(sid, node) {
  const chat = sid || kbToolChat();
  if (!chat) {
    kbToolFeedback('Chọn cuộc chat đích trước.');
    return;
  }
  const tool = kbToolDialog('Kiểm tra khả năng tìm lại');
  tool.body.append(kbToolElement('p', '', `Thử câu hỏi bằng nguồn của cuộc chat #${chat}. Không gửi prompt, không gọi mô hình và không tăng số lượt Bot đọc.`));
  if (node) tool.body.append(kbToolElement('p', '', `Tài liệu mong đợi: ${node.name || node.id}`));
  const question = kbToolElement('textarea', 'kb-tool-question');
  question.rows = 3;
  question.maxLength = 4000;
  question.placeholder = 'Khách hoặc Agent sẽ hỏi câu gì để tìm tài liệu này?';
  kbToolField(tool.body, 'Câu hỏi mẫu', question);
  const scopes = kbToolElement('input', 'kb-tool-scopes');
  scopes.type = 'text';
  scopes.value = 'shared';
  kbToolField(tool.body, 'Scope giống quy tắc Bot, cách nhau bằng dấu phẩy', scopes);
  const go = kbToolButton('Tra thử', true);
  const result = kbToolElement('div', 'kb-tool-result');
  result.setAttribute('aria-live', 'polite');
  tool.body.append(go, result);
  question.focus();
  const project = state.project;
  go.addEventListener('click', async () => {
    go.disabled = true;
    result.replaceChildren(kbToolElement('p', '', 'Đang tra…'));
    try {
      const reply = await send('POST', kbScopeURL('/kb/check', project), {
        sid: chat, question: question.value, expected: node ? node.id : '', scopes: kbToolSplit(scopes.value),
      });
      if (tool.closed) return;
      const verdict = node
        ? (reply.matched_expected ? 'Đã tìm lại đúng tài liệu mong đợi.' : 'Chưa tìm thấy tài liệu mong đợi trong các đoạn trả về. Kiểm tra nguồn session, scope, trạng thái và cách diễn đạt.')
        : reply.note || '';
      result.replaceChildren(kbToolElement('p', 'kb-tool-verdict', verdict), renderKBReadEvidence(reply.read ? [reply.read] : []));
    } catch (err) {
      if (!tool.closed) result.replaceChildren(kbToolElement('p', 'kb-tool-error', `Không tra được: ${err.message}`));
    } finally {
      go.disabled = false;
    }
  });
}

function kbHistoryDialog(node) {
  const tool = kbToolDialog(`Phiên bản cũ · ${node.name || node.id}`);
  tool.body.append(kbToolElement('p', '', 'Đang đọc…'));
  api(kbScopeURL(`/kb/history?id=${encodeURIComponent(node.id)}`, state.project)).then((reply) => {
    if (tool.closed) return;
    tool.body.replaceChildren();
    if (reply.note) tool.body.append(kbToolElement('p', 'kb-tool-note', reply.note));
    const versions = reply.versions || [];
    if (!versions.length) tool.body.append(kbToolElement('p', '', 'Chưa có bản cũ được lưu.'));
    for (const v of versions) {
      const card = kbToolCard((v.lifecycle && v.lifecycle.updated_at) || v.revision || '', v.body || '');
      const copy = kbToolButton('Chép nội dung để khôi phục');
      copy.addEventListener('click', async () => {
        try {
          await navigator.clipboard.writeText(v.body || '');
          copy.textContent = 'Đã chép · mở Sửa để khôi phục';
        } catch {
          copy.textContent = 'Không chép được · chọn nội dung phía trên để chép';
        }
      });
      card.append(copy);
      tool.body.append(card);
    }
  }).catch((err) => {
    if (!tool.closed) tool.body.replaceChildren(kbToolElement('p', 'kb-tool-error', err.message));
  });
}

// The stamps panel after a page's toolbar, with the check and history buttons.
function kbToolsDecorate(container, node) {
  const bar = container.querySelector('.ktb');
  if (!bar || !node || node.dir) return;
  const lc = node.lifecycle || {};
  const panel = kbToolElement('div', 'kb-lifecycle');
  for (const [label, key] of [['Tạo', 'created_at'], ['Cập nhật', 'updated_at'], ['Đã kiểm tra', 'reviewed_at'], ['Kiểm tra lại', 'review_due'], ['Nguồn', 'source']]) {
    if (lc[key]) panel.append(kbToolElement('div', '', `${label}: ${lc[key]}`));
  }
  if (!lc.reviewed_at) panel.append(kbToolElement('div', 'kb-tool-note', 'Chưa ghi ngày kiểm tra nội dung.'));
  if (lc.review_due) {
    const due = new Date(lc.review_due);
    if (!Number.isNaN(due.getTime()) && due.getTime() <= Date.now()) panel.append(kbToolElement('div', 'kb-tool-warn', 'Đã đến hạn kiểm tra lại; cần xác nhận tài liệu còn đúng.'));
  }
  bar.after(panel);
  if (node.status === 'proposed') return;
  const check = kbToolButton('Hỏi thử để tìm lại');
  check.addEventListener('click', () => kbCheckRetrieval(kbToolChat(), node));
  const old = kbToolButton('Phiên bản cũ');
  old.addEventListener('click', () => kbHistoryDialog(node));
  bar.append(check, old);
}

window.kbReviewProposal = kbReviewProposal;
window.kbLearnConversation = kbLearnConversation;
window.kbCheckRetrieval = kbCheckRetrieval;
window.kbToolsDecorate = kbToolsDecorate;

document.addEventListener('DOMContentLoaded', () => {
  const q = new URLSearchParams(location.search);
  const from = q.get('learn_from');
  if (from) kbLearnConversation(q.get('sid') || '', from);
});
