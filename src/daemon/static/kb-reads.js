// The read evidence of knowledge retrieval: what a chat's retrieval searched
// and found, and whether the found excerpts were in the text the agent got.
// Built from text nodes only: nothing in the data is ever read as markup.

const KB_READ_TITLE = {
  served: 'Có đoạn phù hợp',
  dry: 'Không tìm thấy đoạn',
  noterms: 'Không có từ khoá',
  novault: 'Không có nguồn đọc được',
  unreachable: 'Có nguồn không truy cập được',
};
const KB_READ_DELIVERY = {
  prepared: 'Đã chuẩn bị · chưa xác nhận giao',
  delivered: 'Đã giao prompt',
  not_delivered: 'Chưa giao prompt',
  unknown: 'Chưa xác nhận giao',
  returned: 'Kết quả công cụ tra KB',
  preview: 'Chỉ xem trước',
};

function kbReadNode(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

function kbReadTime(t) {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? String(t || '') : d.toLocaleString('vi-VN');
}

function kbReadUse(delivery, included) {
  if (delivery === 'delivered') return included ? 'Có trong prompt đã giao' : 'Không còn nguyên đoạn trong prompt cuối sau bộ lọc';
  if (delivery === 'returned') return 'Đoạn trong kết quả công cụ · không suy ra lô sử dụng';
  if (delivery === 'not_delivered') return 'Chưa giao vào session';
  if (delivery === 'preview') return 'Đoạn ứng viên của phép thử';
  return 'Đoạn đã chuẩn bị; chưa xác nhận giao';
}

function kbReadCard(read) {
  const card = kbReadNode('details', 'kb-read-card');
  card.dataset.outcome = read.outcome || '';
  const summary = kbReadNode('summary', 'kb-read-summary');
  summary.append(kbReadNode('strong', 'kb-read-title', KB_READ_TITLE[read.outcome] || 'Kết quả tra KB'));
  const via = read.channel === 'zalo_batch' ? 'Tra tự động · ' : read.channel === 'check' ? 'Phép thử · ' : 'Công cụ của Agent · ';
  summary.append(kbReadNode('span', 'kb-read-sub', via + kbReadTime(read.created_at)));
  summary.append(kbReadNode('span', 'kb-read-badge', KB_READ_DELIVERY[read.delivery] || 'Chưa xác nhận'));
  card.append(summary);
  const body = kbReadNode('div', 'kb-read-body');
  body.append(kbReadNode('p', 'kb-read-reason', read.reason || 'Không lưu lý do.'));
  if (read.operation_id) body.append(kbReadNode('p', 'kb-read-op', `Lô: ${read.operation_id}`));
  if ((read.terms || []).length) body.append(kbReadNode('p', 'kb-read-terms', `Từ khoá: ${read.terms.join(', ')}`));
  const roots = read.roots || [];
  const rootBox = kbReadNode('details', 'kb-read-roots');
  rootBox.append(kbReadNode('summary', '', `Phạm vi tra (${roots.length})`));
  for (const r of roots) rootBox.append(kbReadNode('div', 'kb-read-root', r));
  body.append(rootBox);
  for (const u of read.unreachable || []) body.append(kbReadNode('p', 'kb-read-unreachable', `Không truy cập được: ${u}`));
  const excerpts = read.excerpts || [];
  if (!excerpts.length) body.append(kbReadNode('p', 'kb-read-none', 'Lượt này không lưu đoạn trích nào.'));
  for (const x of excerpts) {
    const block = kbReadNode('div', 'kb-read-excerpt');
    block.append(kbReadNode('code', 'kb-read-path', x.path || ''));
    block.append(kbReadNode('div', 'kb-read-use', kbReadUse(read.delivery, !!x.included)));
    if (x.warning) block.append(kbReadNode('div', 'kb-read-warning', x.warning));
    block.append(kbReadNode('pre', 'kb-read-text', x.text || ''));
    block.append(kbReadNode('div', 'kb-read-sha', `SHA-256 đoạn trích: ${x.sha256 || 'Không lưu'}`));
    body.append(block);
  }
  card.append(body);
  return card;
}

// The section for `reads`; with `error` only that text.
function renderKBReadEvidence(reads, error) {
  const list = Array.isArray(reads) ? reads : [];
  const preview = list.length > 0 && list.every((r) => r.channel === 'check');
  const section = kbReadNode('section', 'kb-read-evidence');
  section.append(kbReadNode('h3', 'kb-read-heading', preview ? 'Kết quả tra thử' : 'Bằng chứng Knowledge Base'));
  section.append(kbReadNode('p', 'kb-read-lead', preview
    ? 'Các đoạn ứng viên của phép thử; chưa gửi vào Agent và không ghi vào thống kê lượt đọc.'
    : 'Ghi nhận nội dung được chuẩn bị hoặc cung cấp cho Agent; không khẳng định mô hình đã đọc hay dùng để trả lời.'));
  if (error) {
    section.append(kbReadNode('p', 'kb-read-error', error));
    return section;
  }
  if (!list.length) {
    section.append(kbReadNode('p', 'kb-read-empty', 'Chưa có ảnh chụp tra cứu được lưu. Lượt cũ hoặc đã hết thời gian lưu không được dựng lại từ tài liệu hiện tại.'));
  }
  for (const r of list) section.append(kbReadCard(r));
  if (!preview) {
    section.append(kbReadNode('p', 'kb-read-foot', 'Tối đa 20 lượt gần nhất trong phạm vi này. Lưu cục bộ tối đa 2.000 lượt cho toàn ứng dụng; lượt mới sẽ thay lượt cũ.'));
  }
  return section;
}

window.renderKBReadEvidence = renderKBReadEvidence;
