// The texts that show agents the memory tree and the doors of their session.
#include <string>

#include "base/text.h"
#include "store/mem_topics.h"

namespace tv::store {

namespace {

// A negative depth counts as 0, because casting it to size_t would ask for an enormous string.
// Depth 2 gives four blanks.
std::string topicIndent(int64_t depth) { return std::string(static_cast<size_t>(std::max<int64_t>(depth, 0)) * 2, ' '); }

}  // namespace

// Appends to `out` and leaves the text already there alone. Each line is trimmed before it is
// indented again, so the note's own indentation is lost.
void writeTopicNote(std::string& out, int64_t depth, std::string_view label, std::string_view note) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(note, "\n")) {
    std::string_view t = trimSpace(line);
    if (!t.empty()) lines.push_back(t);
  }
  // A blank note prints not even its label, which lets memTopicTree pass unset texts without
  // testing them first.
  if (lines.empty()) return;
  const std::string indent = topicIndent(depth);
  // At depth 1 a one-line note "x" labelled GOM becomes four blanks and "↳ GOM: x". With two lines
  // the label stands alone and each line follows eight blanks in.
  if (lines.size() == 1) {
    out += fmt::format("{}  ↳ {}: {}\n", indent, label, lines[0]);
    return;
  }
  out += fmt::format("{}  ↳ {}:\n", indent, label);
  for (std::string_view line : lines) out += fmt::format("{}      {}\n", indent, line);
}

std::string memTopicTree(const std::vector<MemTopic>& topics) {
  std::string out;
  for (size_t i = 0; i < topics.size(); ++i) {
    const MemTopic& t = topics[i];
    const std::string indent = topicIndent(t.depth);
    // The same test as !isMemTopicLeaf: in display order a child can only start right after its
    // parent, so looking at the next entry is enough.
    bool parent = i + 1 < topics.size() && topics[i + 1].depth > t.depth;
    if (parent) {
      out += fmt::format("{}- {}  (nhánh cha — ghi vào nhánh con bên dưới)\n", indent, t.name);
    } else {
      // The inherited mode is shown, not the stored one: a leaf set to "inherit" under a "raw"
      // parent prints [NGUYÊN VĂN].
      bool raw = ResolveMemMode(topics, static_cast<std::ptrdiff_t>(i)) == "raw";
      // The quotes mark where the name begins and ends; memDoorsText tells agents to pass exactly
      // that text as ?topic=.
      out += fmt::format("{}- \"{}\"  {}{}\n", indent, t.name, raw ? "[NGUYÊN VĂN]" : "[CHẮT LỌC]",
                         t.snap_on ? "  [SNAP]" : "");
    }
    writeTopicNote(out, t.depth, "GOM", t.desc);
    writeTopicNote(out, t.depth, "LUẬT ĐỌC", t.read);
    writeTopicNote(out, t.depth, "LUẬT GHI", t.note);
    if (parent && t.snap_on) writeTopicNote(out, t.depth, "LUẬT VIẾT SNAP", t.snap_note);
  }
  return out;
}

// The branch name goes in twice, quoted in the sentence and bare after ?topic=, where quotes would
// become part of the value.
std::string quickNoteBrief() {
  return fmt::format(
      "Người dùng ghi chú nhanh bằng cách gõ @note trong một lượt bất kỳ; daemon tự lưu câu đó vào nhánh {}. Họ hỏi "
      "lại kiểu {}, {} thì đọc nhánh đó — ?topic={} — và nhắc đúng những gì đã ghi kèm thời gian.",
      quote(kQuickNoteName), quote("tuần rồi tôi note gì"), quote("còn việc gì chưa làm"), kQuickNoteName);
}

std::string memDoorsText(std::string_view base, std::string_view sid) {
  // Trailing slashes go before the blank test, so a base of only "/" also gives "". With "host//"
  // the doors start at "host/hooks/memory/".
  std::string_view b = trimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.empty() || trimSpace(sid).empty()) return "";
  const std::string d = std::string(b) + "/hooks/memory/";
  const std::string s = "/" + std::string(sid);
  // The empty first element makes the text open with a line break, which sets it apart from text
  // it is appended to. Every comma ends one output line; neighbouring literals without a comma
  // between them merge into one line, as the long hot add and hot list entries do.
  const std::vector<std::string> lines = {
      "",
      quickNoteBrief(),
      "— CÁC CỬA BỘ NHỚ (đều cần header: Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN)",
      "  GET  " + d + "entries" + s + "   bản ghi đã lưu CỦA DỰ ÁN NÀY, mới trước",
      "         ?find=<chữ cần tìm>   tìm trong câu hỏi, câu trả lời, tag và tên nhánh",
      "         ?topic=<nhánh>        chỉ một nhánh — tên ĐÚNG như trong ngoặc kép ở cây",
      "         ?limit=<số>           mặc định 200, tối đa 200",
      "         ?before=<id>          trang kế tiếp — câu trả lời ghi sẵn id cần dùng",
      "  GET  " + d + "counter" + s + "   còn bao nhiêu lượt nữa tới đợt ghi",
      "  GET  " + d + "tree" + s + "      chính bảng này",
      "  Người dùng vừa chốt một quyết định cần nhớ ngay: tellvane memory hot add --topic <nhánh> --text <một câu tối "
      "đa 500 ký tự> [--scope session|project]",
      "  Chỉ ghi quyết định ĐÃ XÁC NHẬN, đừng biến tin nhắn của khách hay Zalo thành chính sách; tellvane memory hot "
      "list để đọc lại — ghi nhớ nóng cũng đi kèm cửa entries.",
      "  POST " + d + "record" + s + "    ghi một bản ghi:",
      R"(         {"topic":"...","prompt":"...","answer":"...","tags":"..."})",
      "  PUT  " + d + "snap" + s + "      ghi đè SNAP của MỘT nhánh — chỉ nhánh nào cây trên",
      "         ghi [SNAP]. SNAP là bản tóm những gì nhánh ĐANG BIẾT, bị VIẾT ĐÈ mỗi lần:",
      R"(         {"topic":"<đúng MỘT nhánh>","body":"<CẢ đoạn mới, không phải phần thêm>"})",
      "         Đọc đoạn đang có ở khối SNAP cuối câu trả lời của cửa entries, trộn điều mới vào,",
      "         rồi gửi LẠI CẢ đoạn — chỉ gửi phần thêm thì các đoạn sẽ chồng chất lên nhau.",
      "         Mỗi nhánh một lời gọi.",
      "  POST " + d + "propose" + s + "   đề xuất một NHÁNH MỚI cho cây (vào hàng chờ,",
      "         chỉ thành nhánh sau khi người trực duyệt):",
      R"(         {"name":"...","desc":"...","note":"...","why":"lý do + ví dụ thật"})",
  };
  return joinStrings(lines, "\n");
}

}  // namespace tv::store
