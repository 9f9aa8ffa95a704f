// The texts that show agents a memory tree and the doors of their session.
#include <gtest/gtest.h>

#include "base/text.h"
#include "ipc/codec.h"
#include "store/mem_topics.h"

namespace tv::store {
namespace {

TEST(MemTopicText, NotesKeepTheirNonEmptyLines) {
  struct Case {
    int64_t depth;
    std::string note, out;
  } cases[] = {
      {0, "", ""},
      {0, " \n\t\n", ""},
      {0, "  một dòng  ", "  ↳ GOM: một dòng\n"},
      {2, "a\n\n  b  \n", "      ↳ GOM:\n          a\n          b\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Appends to out. The label is indented by 2 * (depth + 1) spaces, so 2 at depth 0 and 6 at
    // depth 2. A single remaining line follows the label directly; several go below it, trimmed
    // and four spaces deeper.
    writeTopicNote(out, c.depth, "GOM", c.note);
    EXPECT_EQ(out, c.out) << c.note;
  }
}

TEST(MemTopicText, ParentsAndLeavesOfTheTree) {
  auto tree = ipc::decodeList<MemTopic>(R"([
    {"name":"Cha","mode":"raw","snap_on":true,"snap_note":"Tóm gọn.","note":"Ghi."},
    {"name":"Con","depth":1,"snap_on":true,"snap_note":"không hiện"},
    {"name":"Lá","mode":"distill","read":"Đọc kỹ."}])");
  ASSERT_TRUE(tree);
  // Cha is a parent because Con follows it one level deeper. Its raw mode is not printed on its
  // own line but shows up on Con, which sets none. Con gets the [SNAP] mark, yet its own snap note
  // is left out, while Cha's note is written.
  EXPECT_EQ(memTopicTree(*tree),
            "- Cha  (nhánh cha — ghi vào nhánh con bên dưới)\n"
            "  ↳ LUẬT GHI: Ghi.\n"
            "  ↳ LUẬT VIẾT SNAP: Tóm gọn.\n"
            "  - \"Con\"  [NGUYÊN VĂN]  [SNAP]\n"
            "- \"Lá\"  [CHẮT LỌC]\n"
            "  ↳ LUẬT ĐỌC: Đọc kỹ.\n");
  EXPECT_EQ(memTopicTree({}), "");
}

TEST(MemTopicText, DoorListNeedsBothAddressAndSession) {
  EXPECT_EQ(memDoorsText("", "1234"), "");
  // A session of blanks counts as missing.
  EXPECT_EQ(memDoorsText("http://127.0.0.1:8770", " "), "");
  std::string text = memDoorsText("http://127.0.0.1:8770/", "1234");
  // The slash at the end of the address is dropped, so the paths do not get a double one.
  EXPECT_EQ(text, memDoorsText("http://127.0.0.1:8770", "1234"));
  auto lines = split(text, "\n");
  // Must stop the test on a mismatch, since the checks below index into the lines.
  ASSERT_EQ(lines.size(), 23u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], quickNoteBrief());
  EXPECT_EQ(lines[8], "  GET  http://127.0.0.1:8770/hooks/memory/counter/1234   còn bao nhiêu lượt nữa tới đợt ghi");
  EXPECT_EQ(lines[9], "  GET  http://127.0.0.1:8770/hooks/memory/tree/1234      chính bảng này");
  EXPECT_EQ(lines[14], "  PUT  http://127.0.0.1:8770/hooks/memory/snap/1234      ghi đè SNAP của MỘT nhánh — chỉ nhánh "
                       "nào cây trên");
  EXPECT_EQ(quickNoteBrief(),
            "Người dùng ghi chú nhanh bằng cách gõ @note trong một lượt bất kỳ; daemon tự lưu câu đó vào nhánh "
            "\"quickNOTE\". Họ hỏi lại kiểu \"tuần rồi tôi note gì\", \"còn việc gì chưa làm\" thì đọc nhánh đó — "
            "?topic=quickNOTE — và nhắc đúng những gì đã ghi kèm thời gian.");
}

}  // namespace
}  // namespace tv::store
