/*
 * Proposes knowledge pages for approval, lists those still waiting and searches the vault, all
 * through the daemon client. A proposal passes through kbPendingParent, which places it under
 * `_pending/`, and kbReadBody, which supplies its text, before proposeKBNode sends it. Approval
 * happens in the app, not here. The list and search commands print one line per result and treat a
 * missing list like an empty one.
 */
#include "cli/cmd_kb.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "kb/client.h"
#include "platform/console.h"

namespace tv::cli {

namespace {

// Piped page text beyond this is left unread.
constexpr size_t kKBStdinMax = 256u << 10;
// Counted in characters, not bytes, and a minimum only: longer names are not cut.
constexpr size_t kKBPendingNameWidth = 40;

// The page text: the whole --body-file, else standard input up to 256 KiB.
// A console with nothing piped in is refused before anything is read.
Result<std::string> kbReadBody(Invocation& inv, const std::string& body_file) {
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    if (!in) return fail(errorf("đọc {}: {}", body_file, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(errorf("đọc {}: {}", body_file, std::strerror(errno)));
    return text.str();
  }
  // Applies only when the input really is the process's own; another stream passed in as inv.in is
  // read whatever standard input is.
  if (&inv.in == &std::cin && platform::standardInputKind() == platform::InputKind::kConsole)
    return fail(Error("không có nội dung: dùng --body-file, hoặc dẫn nội dung qua stdin"));
  std::string buf(kKBStdinMax, '\0');
  // Cleared so that an older errno cannot be reported as the cause; if the failed read sets none,
  // EIO stands in.
  errno = 0;
  inv.in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // Input shorter than the buffer sets the eof and fail bits, which is normal here; only the bad
  // bit means a real read error.
  if (inv.in.bad()) return fail(errorf("đọc stdin: {}", std::strerror(errno != 0 ? errno : EIO)));
  // Cuts the buffer to what arrived: 1000 piped bytes leave a text of 1000 bytes. Empty input
  // gives an empty text, not an error.
  buf.resize(static_cast<size_t>(inv.in.gcount()));
  return buf;
}

// The name and the parent are checked before the text is read and the client opened, so a bad flag
// neither consumes standard input nor reaches the daemon.
Error runKBPropose(Invocation& inv) {
  const std::string name = trimmed(inv.textValue("name"));
  if (name.empty()) return Error("thiếu --name");
  auto parent = kbPendingParent(inv.textValue("parent"));
  if (!parent) return parent.error();
  auto body = kbReadBody(inv, inv.textValue("body-file"));
  if (!body) return body.error();
  auto c = client(inv.ctx);
  if (!c) return c.error();
  kb::KBNodeRequest req;
  req.parent_id = *parent;
  req.name = name;
  req.kind = trimmed(inv.textValue("kind"));
  req.short_text = trimmed(inv.textValue("short"));
  req.body = std::move(*body);
  auto node = kb::proposeKBNode(*c, inv.ctx, req);
  if (!node) return node.error();
  inv.out << "đã đề xuất " << quote(node->id)
          << ". Nó CHƯA vào kho — mở app Knowledge Base, tab Chờ duyệt, để duyệt.\n";
  return Error();
}

Error runKBPending(Invocation& inv) {
  auto c = client(inv.ctx);
  if (!c) return c.error();
  auto res = kb::listKBPending(*c, inv.ctx);
  if (!res) return res.error();
  if (!res->items || res->items->empty()) {
    inv.out << "hàng chờ rỗng\n";
    if (!res->note.empty()) inv.out << res->note << "\n";
    return Error();
  }
  for (const kb::KBPendingItem& it : *res->items) inv.out << kbPendingLine(it.node.name, it.target_id) << "\n";
  // The list goes out before the note on the error stream, so the two keep their order when both
  // show on one terminal. Keeping the note off standard output leaves only page lines there.
  inv.out.flush();
  if (res->truncated) inv.err << res->note << "\n";
  return Error();
}

Error runKBSearch(Invocation& inv) {
  auto c = client(inv.ctx);
  if (!c) return c.error();
  auto res = kb::searchKB(*c, inv.ctx, inv.textValue("space"), inv.args[0]);
  if (!res) return res.error();
  if (!res->hits || res->hits->empty()) {
    inv.out << "không thấy gì\n";
    if (!res->note.empty()) inv.out << res->note << "\n";
    return Error();
  }
  for (const kb::KBSearchHit& h : *res->hits)
    inv.out << fmt::format("{}:{}  {}\n", escapeControls(h.id), h.line, escapeControls(h.text));
  return Error();
}

}  // namespace

// "wiki/entities" becomes "_pending/wiki/entities", and an empty parent becomes "_pending/wiki".
// The whole first segment must equal "wiki", so "raw/x", "wikis" and "/wiki" are all refused.
Result<std::string> kbPendingParent(std::string_view parent) {
  std::string p = trimmed(parent);
  if (p.empty()) p = "wiki";
  const std::string first = p.substr(0, p.find('/'));
  if (first != "wiki")
    return fail(Error("chỉ đề xuất được vào wiki/, không vào " + quote(first) +
                      " — raw/ là nguồn gốc không sửa, và reference/ là persona"));
  return "_pending/" + p;
}

std::string kbPendingLine(std::string_view name, std::string_view target_id) {
  std::string line = escapeControls(name);
  // Measured after escaping, so the padding fits the text as printed: a name of 10 characters gets
  // 30 spaces, one of 45 gets none.
  const size_t width = runeCount(line);
  if (width < kKBPendingNameWidth) line.append(kKBPendingNameWidth - width, ' ');
  return line + " → " + escapeControls(target_id);
}

std::unique_ptr<Command> newKBProposeCmd() {
  auto cmd = std::make_unique<Command>("propose", "Đề xuất một trang tri thức, chờ người duyệt");
  cmd->long_help =
      "Ghi một trang vào HÀNG CHỜ. Nó KHÔNG vào kho và bot KHÔNG đọc được cho tới khi\n"
      "có người bấm Duyệt trong app Knowledge Base.\n"
      "\n"
      "Nội dung đọc từ --body-file, hoặc từ stdin nếu không có cờ đó.";
  cmd->addText("parent", "wiki", "nhánh đích trong kho, ví dụ wiki/entities");
  // The empty default lets runKBPropose detect a missing name and refuse it.
  cmd->addText("name", "", "tên trang (bắt buộc)");
  cmd->addText("kind", "", "loại: sources, entities, concepts, topics, analyses — hoặc gì bạn muốn");
  cmd->addText("short", "", "một dòng mô tả, hiện trên cây");
  cmd->addText("body-file", "", "đọc nội dung từ tệp; không có thì đọc stdin");
  cmd->run = runKBPropose;
  return cmd;
}

std::unique_ptr<Command> newKBPendingCmd() {
  auto cmd = std::make_unique<Command>("pending", "Liệt kê các trang đang chờ duyệt");
  cmd->run = runKBPending;
  return cmd;
}

std::unique_ptr<Command> newKBSearchCmd() {
  auto cmd = std::make_unique<Command>("search <từ khoá>", "Tìm chữ trong kho tri thức");
  // Guarantees the args[0] that runKBSearch reads; a search for several words has to be quoted as
  // one argument.
  cmd->args = exactArgs(1);
  cmd->addText("space", "wiki", "phân hệ cần tìm");
  cmd->run = runKBSearch;
  return cmd;
}

std::unique_ptr<Command> newKBCmd() {
  auto cmd = std::make_unique<Command>("kb", "Knowledge Base: đề xuất và đọc trang tri thức");
  cmd->add(newKBProposeCmd());
  cmd->add(newKBPendingCmd());
  cmd->add(newKBSearchCmd());
  return cmd;
}

}  // namespace tv::cli
