// The journal prompt of a Zalo memory job, its source material and the
// acknowledgement instructions.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zalo/memory_prompt.h"

namespace tv::zalo::memory_prompt_test {
namespace {

using ::testing::HasSubstr;

// The tests build one sample job and compare the text made from it: first its material and
// acknowledgement blocks alone, then the whole prompt that embeds them. Line positions in the
// prompt are computed from those same blocks, so a block that gains a line shifts the expected
// numbers with it. This helper splits at every line break and keeps empty pieces: "a\n" gives "a"
// and "", and an empty string gives one empty line. The counts below rely on that.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The sample covers the awkward cases: quotes in the project name that the prompt must escape, a
// user without a name, and a bot line whose name must not appear in the label.
store::ZaloMemoryJob sampleJob() {
  store::ZaloMemoryJob job;
  job.id = "zmem-abc";
  job.project = "Dự án \"A\"";
  job.thread_id = "g7";
  store::ZaloMemoryEvent e1;
  e1.id = 4;
  e1.lines = {{"user", "Lan", "Giá bao nhiêu?"}, {"user", "", "có ai không"}, {"bot", "", "Dạ 100k ạ"}};
  store::ZaloMemoryEvent e2;
  e2.id = 9;
  e2.lines = {{"bot", "ignored", "Cảm ơn"}};
  job.events = {e1, e2};
  return job;
}

TEST(ZaloMemoryPrompt, MaterialLabelsEveryLineAndEndsWithALineBreak) {
  EXPECT_EQ(zcaMemoryMaterial(sampleJob()),
            "--- Lô nguồn #4 ---\n"
            "NGƯỜI DÙNG (Lan): Giá bao nhiêu?\n"
            "NGƯỜI DÙNG: có ai không\n"
            "BOT: Dạ 100k ạ\n"
            "--- Lô nguồn #9 ---\n"
            "BOT: Cảm ơn\n");
  // With no events there is not even a header, which lets the prompt treat such a job as having
  // nothing to record.
  EXPECT_EQ(zcaMemoryMaterial(store::ZaloMemoryJob{}), "");
}

// The job id contains a quote, so both forms must escape it inside their quoted value.
TEST(ZaloMemoryPrompt, AcknowledgementBlockPerAgent) {
  struct Case {
    std::string agent;
    std::string want;
  } cases[] = {
      {"yarrowgate",
       "GỌI TOOL memory_complete với job_id=\"zmem-\\\"x\". ĐỪNG gõ curl — tool đó là cửa duy nhất của bạn."},
      {"claude",
       "POST $TELLVANE_HOST_URL/hooks/memory/complete/$TELLVANE_SESSION_ID\n"
       "Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN\n"
       "Content-Type: application/json; charset=utf-8\n"
       "{\"job_id\":\"zmem-\\\"x\"}"},
      {"Yarrowgate", ""},  // only the exact name gets the tool line
  };
  for (const Case& c : cases) {
    std::string got = zcaMemoryAckBlock("zmem-\"x", c.agent);
    if (c.want.empty()) {
      // A name that differs only in case falls back to the HTTP form, recognised here by its four
      // lines.
      EXPECT_EQ(splitLines(got).size(), 4u) << c.agent;
    } else {
      EXPECT_EQ(got, c.want) << c.agent;
    }
  }
}

// Either lack alone is enough: a job with events but no tree to file them under, or a tree with no
// events.
TEST(ZaloMemoryPrompt, EmptyTreeOrNoEventsGivesNothing) {
  EXPECT_EQ(zcaMemoryJournalPrompt("", "", "claude", sampleJob()), "");
  store::ZaloMemoryJob empty = sampleJob();
  empty.events.clear();
  EXPECT_EQ(zcaMemoryJournalPrompt("- a\n", "", "claude", empty), "");
}

TEST(ZaloMemoryPrompt, JournalPromptHasItsThirtyOneEntries) {
  const std::string tree = "1. Bán hàng\n   ↳ GOM: giá";
  const std::string distill = "CÁCH CHẮT LỌC — lời dặn của người trực, áp cho CẢ đợt này:\nngắn gọn";
  struct Case {
    std::string agent;
    std::string distill;
  } cases[] = {{"claude", distill}, {"yarrowgate", ""}};
  // The two rows cover both acknowledgement forms, and the prompt with and without a distilling
  // note.
  for (const Case& c : cases) {
    const store::ZaloMemoryJob job = sampleJob();
    const std::string prompt = zcaMemoryJournalPrompt(tree, c.distill, c.agent, job);
    ASSERT_FALSE(prompt.empty());
    EXPECT_NE(prompt.back(), '\n');
    // Entries that span several lines, counted back to single entries.
    const size_t material_lines = splitLines(zcaMemoryMaterial(job)).size() - 1;  // its last break ends entry 8
    // This is the number of lines beyond one per entry. For "claude" it is 6 for the material, 1
    // for the tree, 1 for the note and 3 for the acknowledgement, so 31 + 11 = 42 lines. For
    // "yarrowgate" it is 6 + 1 + 0 + 0, so 38.
    const size_t extra = (material_lines) + (splitLines(tree).size() - 1) +
                         (c.distill.empty() ? 0 : splitLines(c.distill).size() - 1) +
                         (splitLines(zcaMemoryAckBlock(job.id, c.agent)).size() - 1);
    const std::vector<std::string> lines = splitLines(prompt);
    ASSERT_EQ(lines.size(), 31 + extra) << c.agent;
    EXPECT_EQ(lines[0], "[BỘ NHỚ TELLVANE — ZALO] Chốt đợt zmem-abc cho project \"Dự án \\\"A\\\"\", thread \"g7\".");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "DỮ LIỆU ĐÃ NHẬN:");
    EXPECT_EQ(lines[7], "--- Lô nguồn #4 ---");
    // With six material lines this is 7 + 6 + 1 = 14: the material fills 7 to 12, its closing
    // break leaves 13 empty, and the header follows.
    const size_t tree_at = 7 + material_lines + 1;  // the empty line after the material, then the header
    EXPECT_EQ(lines[7 + material_lines], "");
    EXPECT_EQ(lines[tree_at], "CÂY MEMORY CỦA PROJECT:");
    EXPECT_EQ(lines[tree_at + 1], "1. Bán hàng");
    EXPECT_THAT(prompt, HasSubstr("\n\nMỗi bản ghi gọi:\nPOST $TELLVANE_HOST_URL/hooks/memory/record/$TELLVANE_SESSION_ID\n"
                                  "Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN\n"
                                  "Content-Type: application/json; charset=utf-8\n"
                                  "{\"topic\":\"<tên nhánh chính xác>\",\"title\":\"<một câu ngắn gọi tên bản ghi>\","
                                  "\"prompt\":\"<phía người dùng>\",\"answer\":\"<điều đã chốt>\",\"tags\":\"<từ khoá>\","
                                  "\"batch\":\"zmem-abc\"}\n\n"));
    // An empty note keeps its place as an empty entry. That is why four line breaks stand in a row
    // here and why the count starts from 31 in both cases.
    if (c.distill.empty()) {
      EXPECT_THAT(prompt, HasSubstr("Chọn nhánh cụ thể nhất."));
      EXPECT_THAT(prompt, HasSubstr("thì không ghi gì.\n\n\n\nMỗi bản ghi gọi:"));
    } else {
      EXPECT_THAT(prompt, HasSubstr("thì không ghi gì.\n\n" + c.distill + "\n\nMỗi bản ghi gọi:"));
    }
    // The acknowledgement has to come after the instructions for records and be followed by the
    // rule to call it last, so the order of these pieces is compared as one string.
    EXPECT_THAT(prompt, HasSubstr("kể cả khi không có bản ghi nào:\n" + zcaMemoryAckBlock(job.id, c.agent) +
                                  "\nKhông gọi cửa xác nhận trước khi mọi bản ghi của đợt này đã trả kết quả thành công."
                                  "\nKết thúc ngắn gọn trong terminal: số bản đã ghi, nhánh đã dùng và phần cố ý bỏ."));
    EXPECT_EQ(lines.back(), "Kết thúc ngắn gọn trong terminal: số bản đã ghi, nhánh đã dùng và phần cố ý bỏ.");
  }
}

}  // namespace
}  // namespace tv::zalo::memory_prompt_test
