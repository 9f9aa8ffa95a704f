/*
 * Supplies the fixed content of the prompt preset library and turns a submitted library into the
 * form that is stored. One table, kRoleForm, drives the form rows, the keys that survive cleaning
 * and the paragraph order of a composed role text, so a changed row reaches all three. In
 * cleanPromptPresets a role preset goes through cleanRoleFields and then roleText, while a plain
 * preset keeps its own trimmed text. The first refusal ends the pass, so a caller gets a whole
 * cleaned library or an error.
 */
#include "presets/library.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tv::presets {

namespace {

// Counted in code points, not bytes. Eight full fields make 7200, and the labels, separators and
// lead add about 200, so a composed role text stays under kTextRunes; longer labels or more rows
// use up that margin.
constexpr size_t kTitleRunes = 80, kTextRunes = 8000, kFieldRunes = 900;

struct RoleRow {
  std::string_view key, label, hint;
  bool big;
};

// Row order is paragraph order in roleText. Saved presets hold these keys, so renaming one makes
// cleanRoleFields and roleText pass over values stored under the old name.
constexpr RoleRow kRoleForm[] = {
    {"dauviec", "Đầu việc chuyên trách", "ví dụ: viết nội dung cho fanpage", false},
    {"kinhnghiem", "Số năm kinh nghiệm", "ví dụ: 5 năm", false},
    {"linhvuc", "Lĩnh vực thành thạo", "ví dụ: quảng cáo, thương hiệu cá nhân", false},
    {"congcu", "Có sẵn những công cụ", "công cụ nào được dùng, công cụ nào không", false},
    {"muctieu", "Mục tiêu cần đạt được", "cái gì xong thì coi là làm tốt", true},
    {"quytrinh", "Quy trình công việc", "làm theo mấy bước nào, thứ tự ra sao", true},
    {"giongvan", "Giọng văn giao tiếp", "ví dụ: ngắn gọn, xưng em, không dùng từ Anh", true},
    {"themvao", "Dặn thêm", "điều cấm kỵ, thói quen riêng, gì cũng được", true},
};

// Cut to `n` code points, then trimmed again.
std::string cutRunes(std::string_view s, size_t n) {
  // Text within the limit comes back untrimmed, so callers trim first. A cut can end just after a
  // space, hence the second trim.
  if (runeCount(s) <= n) return std::string(s);
  return trimmed(firstRunes(s, n));
}

// The endpoint, headers, body fields and five kinds are written out again in kMemoryWrite; change
// both texts together.
constexpr std::string_view kMemoryIntro =
    "[BỘ NHỚ TELLVANE — GIỚI THIỆU]\n"
    "Dự án này có một kho tri thức nằm trên đĩa. Việc của mày là đề xuất những gì đáng giữ lại; người vận hành sẽ "
    "duyệt từng đề xuất rồi mới đưa vào kho.\n"
    "\n"
    "Vì sao phải qua hàng chờ: đề xuất nằm ở một hàng chờ ngoài mọi thư mục mà agent đọc được. Nếu agent ghi thẳng "
    "vào kho thì sau này nó có thể tự trích chính mình làm nguồn.\n"
    "\n"
    "Cách đề xuất một trang: gọi HTTP, không chạy lệnh shell.\n"
    "POST $TELLVANE_HOST_URL/hooks/kb/propose/$TELLVANE_SESSION_ID\n"
    "Header:\n"
    "  Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN\n"
    "  Content-Type: application/json\n"
    "Body là JSON với các trường:\n"
    "  name: tên trang, ngắn và rõ nghĩa\n"
    "  kind: đúng một trong sources, entities, concepts, topics, analyses\n"
    "  short: một câu tóm tắt trang nói gì\n"
    "  body: nội dung trang (markdown)\n"
    "  tags: danh sách nhãn để tìm lại\n"
    "\n"
    "Mày không chọn đường dẫn: hệ thống tự xếp trang vào đúng chỗ theo kind.\n"
    "\n"
    "Đọc kho: dùng công cụ tìm và đọc tệp thông thường trong thư mục tri thức của dự án. Trả lời dựa trên những gì "
    "đã đọc được, nêu tên trang đã dùng. Kho không có thông tin thì nói thẳng là kho không có.\n"
    "\n"
    "Bây giờ chưa cần làm gì cả. Đoạn này chỉ là bối cảnh.";

// Must stay within kTextRunes like any preset text, or it is cut when the starter library is saved
// back.
constexpr std::string_view kMemoryWrite =
    "[BỘ NHỚ TELLVANE — GHI NGAY]\n"
    "Ghi lại những gì cuộc trò chuyện đã chốt, mà không làm gián đoạn việc chính:\n"
    "\n"
    "1. Mở một sub-agent để làm việc này, việc chính cứ tiếp tục.\n"
    "2. Đọc lại cuộc trò chuyện từ lần ghi trước; bỏ qua những gì đã lưu rồi.\n"
    "3. Giữ lại: quyết định kèm lý do, sự thật kiểm chứng được, quy trình đã thống nhất, thông tin về một người hay "
    "tổ chức sẽ cần dùng lại. Bỏ đi: chuyện phiếm, chi tiết chỉ dùng trong một lượt, những gì kho đã có. Điều gì còn "
    "nghi ngờ thì bỏ.\n"
    "4. Mỗi ý là một đề xuất, với kind là một trong:\n"
    "   sources: tài liệu, nguồn gốc thông tin\n"
    "   entities: người, tổ chức, sản phẩm\n"
    "   concepts: khái niệm, định nghĩa\n"
    "   topics: chủ đề tổng hợp nhiều ý\n"
    "   analyses: phân tích, so sánh, kết luận\n"
    "5. Câu mang tính quyết định, con số và tên riêng thì chép nguyên văn; phần còn lại thì chắt lọc. Đánh dấu rõ "
    "phần nào là nguyên văn.\n"
    "6. Gửi từng đề xuất bằng HTTP:\n"
    "   POST $TELLVANE_HOST_URL/hooks/kb/propose/$TELLVANE_SESSION_ID\n"
    "   Header:\n"
    "     Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN\n"
    "     Content-Type: application/json\n"
    "   Body JSON:\n"
    "     name: tên trang\n"
    "     kind: một trong năm kind ở trên\n"
    "     short: một câu tóm tắt\n"
    "     body: nội dung trang\n"
    "     tags: danh sách nhãn\n"
    "7. Cuối cùng báo ngắn gọn: đã đề xuất bao nhiêu trang, tên các trang, và những gì mày chọn bỏ qua — người vận "
    "hành cần thấy đúng điều đó.\n"
    "\n"
    "Không cần hỏi lại trước khi làm.";

}  // namespace

std::vector<RoleField> roleForm() {
  std::vector<RoleField> out;
  for (const RoleRow& r : kRoleForm) out.push_back({std::string(r.key), std::string(r.label), std::string(r.hint), r.big});
  return out;
}

// The third preset is a plain text with blanks to fill in, not a role preset: its `fields` are
// empty. Its headings are written here by hand, so a new row in kRoleForm does not appear in it.
std::vector<PromptPreset> defaultPromptPresets() {
  std::string role = std::string(kRoleLead) + " ";
  for (std::string_view line : {"Tên gọi:", "Số năm kinh nghiệm:", "Lĩnh vực thành thạo:", "Có sẵn những công cụ:",
                                "Mục tiêu cần đạt được:", "Quy trình công việc:", "Giọng văn giao tiếp:"}) {
    role += "\n\n";
    role += line;
  }
  return {
      {"Hướng dẫn agent dùng bộ nhớ", std::string(kMemoryIntro), {}},
      {"Ghi bộ nhớ ngay", std::string(kMemoryWrite), {}},
      {"Phân vai cho agent", role, {}},
  };
}

std::map<std::string, std::string> cleanRoleFields(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  // Walks the table rather than the input, which is how unknown keys fall out without an error.
  for (const RoleRow& r : kRoleForm) {
    auto it = in.find(std::string(r.key));
    if (it == in.end()) continue;
    std::string v = trimmed(it->second);
    if (v.empty()) continue;
    out[std::string(r.key)] = cutRunes(v, kFieldRunes);
  }
  return out;
}

std::string roleText(const std::map<std::string, std::string>& fields) {
  std::string out;
  // Table order, not the map's alphabetical order: with both filled, "linhvuc" comes before
  // "congcu". A lone "kinhnghiem" of "5 năm" gives kRoleLead, a blank line, then "Số năm kinh
  // nghiệm: 5 năm".
  for (const RoleRow& r : kRoleForm) {
    auto it = fields.find(std::string(r.key));
    if (it == fields.end()) continue;
    std::string_view v = trimSpace(it->second);
    if (v.empty()) continue;
    out += "\n\n";
    out += r.label;
    out += ": ";
    out += v;
  }
  // A lead with nothing after it would look like content; the empty string lets cleanPromptPresets
  // refuse the preset.
  if (out.empty()) return "";
  return std::string(kRoleLead) + out;
}

Result<std::vector<PromptPreset>> cleanPromptPresets(const std::vector<PromptPreset>& in) {
  if (static_cast<int64_t>(in.size()) > kMaxPresets)
    return fail(Error(fmt::format("tối đa {} mẫu, nhận được {}", kMaxPresets, in.size())));
  std::vector<PromptPreset> out;
  for (size_t i = 0; i < in.size(); ++i) {
    const PromptPreset& p = in[i];
    PromptPreset c;
    c.title = trimmed(p.title);
    c.fields = cleanRoleFields(p.fields);
    // Tests the submitted fields, not the cleaned ones. A role preset with only blank or unknown
    // fields is therefore refused instead of falling back to its submitted text, which is ignored
    // here.
    if (!p.fields.empty()) {
      c.text = roleText(c.fields);
      if (c.text.empty()) return fail(Error(fmt::format("mẫu phân vai thứ {} chưa điền ô nào", i + 1)));
    } else {
      c.text = trimmed(p.text);
      if (c.text.empty()) return fail(Error(fmt::format("mẫu thứ {} không có nội dung", i + 1)));
    }
    // An untitled preset takes the first line of its text; without a newline, find gives npos and
    // substr takes everything. For a role preset that line is kRoleLead.
    if (c.title.empty()) c.title = trimmed(std::string_view(c.text).substr(0, c.text.find('\n')));
    c.title = cutRunes(c.title, kTitleRunes);
    c.text = cutRunes(c.text, kTextRunes);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tv::presets
