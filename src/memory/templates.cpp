/*
 * Holds the built-in memory tree and the default distillation guidance as compile-time tables, and
 * turns them into the values callers receive. The tree is a flat table whose row order and depth
 * together give the nesting, so memTemplates copies it row by row without sorting. The guidance is
 * kept one line per entry and joined on request. Nothing here is shared mutable state: each call
 * builds a fresh result.
 */
#include "memory/templates.h"

#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace tv::memory {
namespace {

// An empty entry becomes a blank line and so separates paragraphs; removing one merges its two
// neighbours. The text is guidance for a writer, in the user's language, and its wording is data.
constexpr std::string_view kMemDistillLines[] = {
    "Giữ ĐÚNG NGUYÊN số liệu, tên riêng, thuật ngữ và ngày tháng như trong nguồn: \"2,5 triệu\" không được thành \"khoảng 2 triệu\".",
    "Không dịch tên sản phẩm, tên dịch vụ, tên lệnh; để nguyên như người nói đã dùng.",
    "Một quyết định phải kèm thời điểm nó được chốt (ngày, hoặc \"từ buổi nào\"), để sau này biết cái nào mới hơn.",
    "",
    "Ghi điều đã CHỐT, không ghi quá trình bàn bạc: ai đề xuất gì, cãi qua lại thế nào không cần giữ.",
    "Nếu chưa chốt được thì ghi đúng một câu: vấn đề gì còn treo và đang chờ ai.",
    "",
    "Bỏ vụn vặt. Ý lặp lại nhiều lần thì gộp thành MỘT bản ghi, đừng chép mỗi lần một bản.",
    "Khi một ý được nói lại và đổi đi, giữ câu nói SAU CÙNG — đó là ý đang có hiệu lực.",
    "",
    "Không ghi chuyện lặt vặt của phiên làm việc: lệnh đã chạy, tệp đã mở, lỗi đã sửa xong mà không để lại bài học gì.",
    "Chỉ ghi thứ mà một lần chat sau, với người khác hoặc agent khác, vẫn cần biết.",
    "",
    "HAI LỖI HAY GẶP, đừng mắc:",
    "1) Nhét chuyện đời tư của người dùng (ăn uống, đi chơi, bạn bè) vào một nhánh kỹ thuật — chuyện nào về nhánh nấy, không có nhánh hợp thì bỏ qua.",
    "2) Xé một câu nói bình thường thành nhiều bản ghi rải khắp cây — một ý chỉ một bản ghi, ở một nhánh đúng nhất.",
};

// One row of a template. The views point at string literals, which live as long as the program.
struct TemplateBranch {
  std::string_view name;
  int64_t depth;
  std::string_view mode, desc, note;
};
// Rows are in pre-order: a row belongs to the nearest earlier row with a smaller depth. "Món ăn"
// (2) falls under "Sở thích" (1), which falls under the first row (0). Moving a row or changing
// its depth can therefore reparent the rows after it. An empty mode means the template names none;
// the modes used are "distill" and "raw".
constexpr TemplateBranch kOwnerAndGuestBranches[] = {
    {"Admin — chủ tài khoản", 0, "", "Những gì bot cần biết về chủ máy này để nói chuyện như người quen, không như tổng đài.", ""},
    {"Sở thích", 1, "", "Chủ thích gì, ghét gì — đủ cụ thể để lần sau nhắc lại được.", ""},
    {"Môn thể thao", 2, "", "", ""},
    {"Món ăn", 2, "distill", "Món chủ thích và món chủ tránh, những quán hay ghé.", "Chắt lọc thành câu ngắn: tên món, thích hay tránh, lý do nếu chủ có nói."},
    {"Phong cách sống", 2, "raw", "Nhịp sống, thói quen, cách chủ tự mô tả mình.", "Giữ NGUYÊN VĂN lời chủ tự tả mình — diễn đạt lại là mất giọng của họ."},
    {"Tính cách", 1, "", "Chủ phản ứng thế nào, điều gì làm chủ khó chịu, điều gì chủ coi trọng.", ""},
    {"Khách hàng", 0, "", "Bot đang nói chuyện với ai.", "Bản ghi ở đây để bot xưng hô và cư xử cho đúng. TUYỆT ĐỐI không đọc lại nội dung của nó ra hội thoại: trả lời \"người này là ai\" từ đây là rò dữ liệu, kể cả ngay trong nhóm của chính người đó."},
    {"Cá nhân", 1, "", "Từng người một, không ghi theo nhóm.", "Mở đầu mỗi bản ghi bằng tên người đó. CHỈ ghi điều chính họ NÓI ra, không đoán. Không bao giờ ghi số điện thoại, địa chỉ, ngày sinh đầy đủ, doanh số hay thu nhập."},
    {"Sự kiện trong đời", 2, "", "Cưới hỏi, sinh con, đổi việc, ốm đau, thi cử: những chuyện để sau này hỏi thăm.", "Ghi SỰ KIỆN kèm MỐC THỜI GIAN tương đối, đủ để hỏi thăm lại. Không ghi ngày sinh đầy đủ."},
    {"Quan điểm & lối sống", 2, "", "Niềm tin, cách tiêu tiền, những điều họ ngại.", "CHỈ ghi điều chính họ nói ra, không đoán. Danh sách dữ liệu không bao giờ ghi vẫn như nhánh Cá nhân."},
    {"Kỷ niệm với chủ", 2, "raw", "Chuyện đã xảy ra giữa khách và chủ.", "Chép NGUYÊN VĂN lời cả hai bên: tóm tắt thì giữ được sự việc nhưng mất kỷ niệm."},
    {"Ảnh kỷ niệm", 2, "", "Những tấm ảnh có ý nghĩa giữa khách và chủ.", "Ghi ĐƯỜNG DẪN ảnh kèm một câu bối cảnh (dịp gì, có ai), vì tệp ảnh Zalo hết hạn sau 7 ngày."},
    {"Ranh giới đùa", 2, "", "Chuyện gì được đem ra đùa, chuyện gì không bao giờ.", "Theo sổ tay nhận diện: chỉ đùa về điều họ TỰ HÀO và khoe ra công khai. Biết chủ đề cấm thì ghi lại. Chưa chắc thì để trống, để bot giữ khoảng cách."},
    {"Doanh nghiệp", 1, "", "Khách là một tổ chức: quy mô, ngành nghề, người quyết định, lịch sử làm việc với nhau.", ""},
};

}  // namespace

std::vector<MemTemplate> memTemplates() {
  MemTemplate t;
  t.name = "Chủ và khách";
  t.note =
      "Mẫu trong tài liệu buổi ra mắt: bộ nhớ về cá nhân chủ tài khoản, và về từng khách. Nhánh khách mang sẵn lời dặn chống rò — bản ghi về người là để bot NÓI CHO ĐÚNG, không phải để đọc lại ra hội thoại.";
  // Table order is kept because it carries the nesting. The id is left unset, and the snap door
  // refuses a branch in that state.
  for (const TemplateBranch& b : kOwnerAndGuestBranches) {
    store::MemTopic topic;
    topic.name = b.name;
    topic.depth = b.depth;
    topic.mode = b.mode;
    topic.desc = b.desc;
    topic.note = b.note;
    t.topics.push_back(std::move(topic));
  }
  return {std::move(t)};
}

// The separator goes between entries, so the text does not end in a newline.
std::string memDistillDefaultText() {
  std::vector<std::string> lines(std::begin(kMemDistillLines), std::end(kMemDistillLines));
  return joinStrings(lines, "\n");
}

}  // namespace tv::memory
