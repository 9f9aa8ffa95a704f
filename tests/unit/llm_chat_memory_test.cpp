// The gateway agent's chat memory over a real home folder: the chat file's
// form and modes, the recall window and its byte budget, a restarted memory
// reading the file back, and forgetting (the deletion's failure included).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/chat_file.h"
#include "llm/chat_memory.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

using json = nlohmann::json;

class ChatMemoryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& sid) const { return chatStorePath(home(), sid); }
  std::string home() const { return tmp_.path(); }
  json file(const std::string& sid) const { return json::parse(test::readFile(path(sid))); }
  static std::string texts(const std::vector<Turn>& turns) {
    std::string out;
    for (const Turn& t : turns) out += t.role + ":" + t.text + " ";
    return out;
  }
  test::TempDir tmp_;
};

TEST_F(ChatMemoryTest, FileKeepsTheFirstSystemTextThenPairsWithTheLatestModel) {
  ChatMemory mem(home());
  EXPECT_TRUE(mem.recall("1234", 6).empty());
  mem.record("1234", "be brief", "m-1", "q1", "a1");
  mem.record("1234", "another system", "", "q2", "a2");
  mem.record("1234", "", "m-3", "q3", "a3");
  EXPECT_EQ(test::readFile(path("1234")),
            R"({"__yarrow__":1,"model":"m-3","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"q1"},{"role":"assistant","content":"a1"},)"
            R"({"role":"user","content":"q2"},{"role":"assistant","content":"a2"},)"
            R"({"role":"user","content":"q3"},{"role":"assistant","content":"a3"}]})");
  struct stat st{};
  ASSERT_EQ(::stat(path("1234").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(chatStoreDir(home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path("1234") + ".tmp"));

  // Without system text the file opens with the question; a session's file is its own.
  mem.record("5678", "", "", "only", "one");
  EXPECT_EQ(file("5678"), json::parse(R"({"__yarrow__":1,"messages":[{"role":"user","content":"only"},)"
                                      R"({"role":"assistant","content":"one"}]})"));
  EXPECT_EQ(texts(mem.recall("1234", 6)), "nguoi:q1 may:a1 nguoi:q2 may:a2 nguoi:q3 may:a3 ");
}

TEST_F(ChatMemoryTest, RecallIsTheNewestTurnsWithinTheByteBudgetOpeningWithAQuestion) {
  ChatMemory mem(home());
  for (int i = 0; i < 30; ++i) mem.record("1000", "", "", "q" + std::to_string(i), "a" + std::to_string(i));
  auto window = mem.recall("1000", 6);
  ASSERT_EQ(window.size(), 12u);
  EXPECT_EQ(window.front().text, "q24");
  EXPECT_EQ(window.back().text, "a29");
  EXPECT_TRUE(mem.recall("1000", 0).empty());
  EXPECT_EQ(mem.recall("1000", 100).size(), ChatMemory::keptTurns());

  // Texts past the budget: the oldest go, then an answer left at the front.
  ChatMemory big(home());
  const std::string k10(10000, 'x');
  big.record("2000", "", "", "small-q", k10);       // 10,007 bytes
  big.record("2000", "", "", "q-two", k10);         // 10,005 bytes
  big.record("2000", "", "", k10, "a-three");       // 10,007 bytes
  auto fit = big.recall("2000", 6);
  // 30,019 bytes: dropping "small-q" leaves 30,012, dropping its answer 20,012:
  // the window then begins with "q-two".
  ASSERT_EQ(fit.size(), 4u) << texts(fit).substr(0, 80);
  EXPECT_EQ(fit.front().text, "q-two");
  EXPECT_EQ(fit.front().role, std::string(kRoleUser));

  const std::string k13(13000, 'y');
  big.record("3000", "", "", "q-first", "short");
  big.record("3000", "", "", k13, k13);  // one exchange of 26,000 bytes
  auto lone = big.recall("3000", 6);
  EXPECT_TRUE(lone.empty()) << texts(lone).substr(0, 80);

  // Dropping a question to the budget can leave its answer first, which goes too.
  big.record("4000", "", "", std::string(1000, 'w'), std::string(23000, 'z'));
  big.record("4000", "", "", "q2", "a2");
  auto cut = big.recall("4000", 6);
  EXPECT_EQ(texts(cut), "nguoi:q2 may:a2 ");
}

TEST_F(ChatMemoryTest, ARestartedMemoryRecallsTheNewestTurnsOfTheFile) {
  {
    ChatMemory mem(home());
    for (int i = 0; i < 15; ++i) mem.record("1111", "sys", "m", "q" + std::to_string(i), "a" + std::to_string(i));
  }
  ChatMemory again(home());
  auto window = again.recall("1111", 100);
  ASSERT_EQ(window.size(), 24u);
  EXPECT_EQ(window.front().text, "q3");
  EXPECT_EQ(window.back().text, "a14");
  // The file keeps every exchange; memory the newest 24 turns.
  EXPECT_EQ(file("1111")["messages"].size(), 31u);

  // A file changed behind the memory's back is read again before the next exchange goes in.
  again.record("1111", "", "", "q15", "a15");
  ChatMemory other(home());
  other.record("1111", "", "", "elsewhere", "too");
  again.record("1111", "", "", "q16", "a16");
  json msgs = file("1111")["messages"];
  ASSERT_EQ(msgs.size(), 37u);
  EXPECT_EQ(msgs[33]["content"], "elsewhere");
  EXPECT_EQ(msgs[35]["content"], "q16");
  EXPECT_EQ(file("1111")["model"], "m");

  // A damaged file recalls nothing and is replaced by the next exchange.
  test::writeFile(path("2222"), "{not json");
  ChatMemory fresh(home());
  EXPECT_TRUE(fresh.recall("2222", 6).empty());
  fresh.record("2222", "", "", "q", "a");
  EXPECT_EQ(file("2222")["messages"].size(), 2u);
}

TEST_F(ChatMemoryTest, ForgetDeletesTheFileAndDoesNotReadItBackAndReportsAFailedDeletion) {
  ChatMemory mem(home());
  mem.record("1234", "", "", "q", "a");
  ASSERT_TRUE(std::filesystem::exists(path("1234")));
  ASSERT_OK(mem.forget("1234"));
  EXPECT_FALSE(std::filesystem::exists(path("1234")));
  EXPECT_TRUE(mem.recall("1234", 6).empty());
  EXPECT_OK(mem.forget("1234"));  // nothing left to delete is no failure

  // A file written behind the memory's back after the forget is not recalled.
  {
    ChatMemory other(home());
    other.record("1234", "", "", "stale", "stale");
  }
  EXPECT_TRUE(mem.recall("1234", 6).empty());

  // A chat path that cannot be deleted: the failure is the error.
  std::filesystem::create_directories(path("9999") + "/inside");
  Error e = mem.forget("9999");
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find(path("9999")), std::string::npos) << e.message();
}

TEST_F(ChatMemoryTest, WithoutAHomeOrWithAnUnsafeIdNoFileIsTouched) {
  ChatMemory mem("");
  mem.record("1234", "", "", "q", "a");
  EXPECT_EQ(mem.recall("1234", 6).size(), 2u);
  EXPECT_OK(mem.forget("1234"));
  ChatMemory homed(home());
  homed.record("../escape", "", "", "q", "a");
  EXPECT_FALSE(std::filesystem::exists(tmp_.join("yarrowgate/escape.json")));
  EXPECT_TRUE(chatStorePath(home(), "a/b").empty());
}

}  // namespace
}  // namespace tv::llm
