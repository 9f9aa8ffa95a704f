// The texts of a write batch and the context fill read from a Claude Code
// transcript.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "ipc/codec.h"
#include "memory/journal_text.h"
#include "session/claude_transcripts.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::memory {
namespace {

// Checks the texts and measurements behind a write batch: its id, source digest, header and
// prompt, then the context fill read from a transcript. The text tests call plain functions on
// literal values, with journalTree supplying a one-topic tree for the prompts. The transcript
// tests write JSONL files into a temporary folder and read them back through tailFile or
// readClaudeContext. The two halves share no state, and each fixture test gets its own folder.
std::vector<store::MemTopic> journalTree() {
  auto tree = ipc::decodeList<store::MemTopic>(R"([{"name":"Giá","mode":"raw"}])");
  EXPECT_TRUE(tree);
  // After a failed decode the tree is empty, and memJournalPrompt answers an empty tree with an
  // empty string, so the prompt tests would fail as well.
  return tree ? *tree : std::vector<store::MemTopic>{};
}

TEST(MemJournalText, BatchIDsCarrySessionCountAndEightHexDigits) {
  EXPECT_TRUE(std::regex_match(newMemBatchID("1234", 20), std::regex("1234-20-[0-9a-f]{8}")));
  // Session and count are equal in both calls, so only the random suffix can tell the ids apart.
  EXPECT_NE(newMemBatchID("1234", 20), newMemBatchID("1234", 20));
  // Without entropy the id loses its suffix and its dash, but a batch still gets an id.
  auto broken = [](unsigned char*, size_t) { return Error("no entropy"); };
  EXPECT_EQ(newMemBatchID("1234", 20, broken), "1234-20");
}

TEST(MemJournalText, DigestCoversEveryFieldOfTheSource) {
  store::MemChatBatch src{"b", "1234", "conv", "/w", 10, 90, ""};
  const std::string d = memJournalSourceDigest(src);
  EXPECT_TRUE(std::regex_match(d, std::regex("[0-9a-f]{64}")));
  // The batch id is not part of it; every other field is.
  store::MemChatBatch other = src;
  other.batch = "c";
  EXPECT_EQ(memJournalSourceDigest(other), d);
  // Each change is applied to a fresh copy of src, so exactly one field differs from the digest in
  // d.
  for (auto change : std::vector<std::function<void(store::MemChatBatch&)>>{
           [](auto& s) { s.sid = "1235"; }, [](auto& s) { s.conv = "conw"; }, [](auto& s) { s.cwd = "/x"; },
           [](auto& s) { s.first_off = 11; }, [](auto& s) { s.last_off = 91; }}) {
    store::MemChatBatch c = src;
    change(c);
    EXPECT_NE(memJournalSourceDigest(c), d);
  }
  // NUL separation: moving a character between fields changes the digest.
  store::MemChatBatch shifted{"b", "1234c", "onv", "/w", 10, 90, ""};
  // Joined without a separator, "1234" + "conv" and "1234c" + "onv" would both read "1234conv" and
  // hash alike.
  EXPECT_NE(memJournalSourceDigest(shifted), d);
}

TEST(MemJournalText, HeadersPerTrigger) {
  // "count" and the unknown reason "other" expect the same text, so an unrecognised trigger falls
  // back to the automatic header. That header is also the one checked here for carrying the count,
  // 7.
  struct Case {
    std::string why;
    std::string opens;
  } cases[] = {
      {"close", "[BỘ NHỚ TELLVANE — ĐỢT GHI CUỐI, CUỘC CHAT ĐANG ĐÓNG] "},
      {"manual", "[BỘ NHỚ TELLVANE — NGƯỜI TRỰC BẤM GHI NGAY] "},
      {"context", "[BỘ NHỚ TELLVANE — ĐỢT GHI TRƯỚC KHI TRÀN NGỮ CẢNH] "},
      {"precompact", "[BỘ NHỚ TELLVANE — AGENT BÁO SẮP NÉN NGỮ CẢNH] "},
      {"count", "[BỘ NHỚ TELLVANE — ĐỢT GHI TỰ ĐỘNG] Đã 7 lượt kể từ đợt ghi trước."},
      {"other", "[BỘ NHỚ TELLVANE — ĐỢT GHI TỰ ĐỘNG] Đã 7 lượt kể từ đợt ghi trước."},
  };
  for (const Case& c : cases) {
    std::string h = memJournalHeader(7, c.why);
    EXPECT_TRUE(h.starts_with(c.opens)) << c.why << ": " << h;
    EXPECT_EQ(h.find('\n'), std::string::npos) << c.why;
  }
  EXPECT_TRUE(kJournalRedeliveryHeader.starts_with("[BỘ NHỚ TELLVANE — GIAO LẠI ĐỢT CHƯA XÁC NHẬN] "));
  // A compacted chat gets the warning whatever the trigger.
  for (const char* why : {"count", "close", "manual"}) {
    std::string p = memJournalPrompt(journalTree(), 3, "b", why, true, "http://127.0.0.1:1", "1234");
    EXPECT_TRUE(p.starts_with("[BỘ NHỚ TELLVANE — CẢNH BÁO: NGỮ CẢNH ĐÃ BỊ NÉN] ")) << p;
  }
}

TEST(MemJournalText, PromptHasItsTwentyThreeLinesAroundTheTree) {
  const std::string tree = store::memTopicTree(journalTree());
  std::string p = memJournalPrompt(journalTree(), 20, "1234-20-0a1b2c3d", "count", false, "http://127.0.0.1:8770",
                                   "1234");
  // The tree closes the prompt after one blank line, so cutting off its length leaves just the
  // fixed part.
  ASSERT_TRUE(p.ends_with("\n\n" + tree)) << p;
  const std::string head = p.substr(0, p.size() - tree.size());
  auto lines = split(head, "\n");
  // The head ends in two newlines, so splitting yields two empty entries at the end: 21 is the
  // blank line and 22 is what follows the last newline.
  ASSERT_EQ(lines.size(), 23u) << p;
  EXPECT_EQ(lines[0], memJournalHeader(20, "count"));
  EXPECT_EQ(lines[4], "    GET http://127.0.0.1:8770/hooks/memory/brief/1234");
  EXPECT_EQ(lines[5], "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN");
  EXPECT_EQ(lines[11], "MÃ ĐỢT NÀY: 1234-20-0a1b2c3d");
  EXPECT_EQ(lines[16], "    POST http://127.0.0.1:8770/hooks/memory/complete/1234");
  EXPECT_EQ(lines[17], "    Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN");
  EXPECT_EQ(lines[18], R"(    {"job_id":"1234-20-0a1b2c3d"})");
  for (size_t blank : {1, 3, 6, 10, 14, 21}) EXPECT_EQ(lines[blank], "") << blank;
  EXPECT_EQ(lines[22], "");
  // With no topics there is nothing to write to, so no prompt is made at all.
  EXPECT_EQ(memJournalPrompt({}, 20, "b", "count", false, "http://127.0.0.1:8770", "1234"), "");
}

TEST(MemJournalText, ContextWindowByModelName) {
  // The large window is recognised by a 1m marker in the model name, bracketed or as a "-1M"
  // ending, in either case. A name without it, even an empty one, gets 200000.
  struct Case {
    std::string model;
    int64_t window;
  } cases[] = {{"claude-sonnet-4-5", 200000},     {"claude-opus-4-1[1m]", 1000000}, {"CLAUDE-SONNET-4[1M]", 1000000},
               {"claude-sonnet-4-5-1M", 1000000}, {"", 200000}};
  for (const Case& c : cases) EXPECT_EQ(claudeContextWindow(c.model), c.window) << c.model;
}

TEST(MemJournalText, TailDropsThePartialFirstLine) {
  test::TempDir dir;
  const std::string path = dir.join("t");
  test::writeFile(path, "aaaa\nbbbb\ncccc\n");
  // The limit of 100 exceeds the 15 bytes of the file, so nothing is cut and the first line is
  // kept.
  auto whole = tailFile(path, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "aaaa\nbbbb\ncccc\n");
  // The last 7 bytes are "b\ncccc\n"; everything up to the first newline is dropped as a partial
  // line.
  auto cut = tailFile(path, 7);  // starts inside "bbbb"
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "cccc\n");
  // The last 10 bytes are "bbbb\ncccc\n". The first line is dropped although it is whole, so a
  // reader may lose a complete line but never gets a broken one.
  auto exact = tailFile(path, 10);  // starts right at "bbbb": still a cut start
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "cccc\n");
  EXPECT_FALSE(tailFile(dir.join("missing"), 10));
}

// A Claude Code transcript of conversation "conv" for folder /w under a data folder.
class ClaudeContextFixture : public ::testing::Test {
 protected:
  std::string path() const {
    return dir_.path() + "/projects/" + session::claudeTranscriptDir("/w") + "/conv.jsonl";
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    test::writeFile(path(), text);
  }
  // The other three counts add up to 60, so a line measures as in + 60 tokens.
  static std::string usage(int64_t in, const std::string& model = "claude-sonnet-4-5", bool side = false) {
    nlohmann::json j{{"type", "assistant"},
                     {"isSidechain", side},
                     {"message",
                      {{"model", model},
                       {"usage",
                        {{"input_tokens", in}, {"cache_creation_input_tokens", 10}, {"cache_read_input_tokens", 20},
                         {"output_tokens", 30}}}}}};
    return j.dump() + "\n";
  }
  test::TempDir dir_;
};

TEST_F(ClaudeContextFixture, LastMainChainUsageAnswers) {
  // Of the two main-chain lines the later one wins: 159940 + 60 = 160000. The sidechain line after
  // it is passed over, and so is the user line, which merely contains the words "usage" and
  // "assistant".
  write(usage(1000) + usage(159940) + usage(5, "x", true) +
        R"({"type":"user","message":{"content":"usage assistant"}})" "\n");
  auto c = readClaudeContext(dir_.path(), "/w", "conv");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tokens, 160000);
  EXPECT_EQ(c->window, 200000);

  write(usage(100, "claude-opus-4-1[1m]"));
  c = readClaudeContext(dir_.path(), "/w", "conv");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->window, 1000000);
}

TEST_F(ClaudeContextFixture, UsageOutsideTheLastHalfMebibyteIsNotSeen) {
  std::string filler;
  const std::string line = R"({"type":"user","message":{"content":")" + std::string(1000, 'x') + "\"}}\n";
  while (filler.size() < 600 * 1024) filler += line;
  // The filler is at least 614400 bytes and the half mebibyte is 524288, so a usage line in front
  // of it is out of reach. Behind the filler the same line is found, even though the tail then
  // begins amid filler.
  write(usage(1000) + filler);
  EXPECT_FALSE(readClaudeContext(dir_.path(), "/w", "conv"));
  write(filler + usage(1000));
  EXPECT_TRUE(readClaudeContext(dir_.path(), "/w", "conv"));
}

TEST_F(ClaudeContextFixture, NoUsageOrBadConversationIsNotMeasured) {
  // -60 + 60 = 0, and an empty context is reported as not measured rather than as a fill of zero.
  write(usage(-60));  // a sum of 0 does not count
  EXPECT_FALSE(readClaudeContext(dir_.path(), "/w", "conv"));
  write(usage(1000));
  // The transcript for "conv" is valid from here on, so the failures below come from the
  // arguments: an empty id, an id with a path in it, and a folder that has no transcript.
  EXPECT_FALSE(readClaudeContext(dir_.path(), "/w", ""));
  EXPECT_FALSE(readClaudeContext(dir_.path(), "/w", "../conv"));
  EXPECT_FALSE(readClaudeContext(dir_.path(), "/other", "conv"));
}

}  // namespace
}  // namespace tv::memory
