// The pure rules of a memory tree that other features reach without the
// memory routes: ids, and what one chat may read and write through its
// permission table.
#include <gtest/gtest.h>

#include "ipc/codec.h"
#include "store/mem_jobs.h"
#include "store/mem_topics.h"

namespace tv::store {
namespace {

// Decodes in strict mode. A bad literal records a failure that prints the JSON, and the empty
// vector returned instead keeps the helper from reading a value that is not there.
std::vector<MemTopic> topicRulesTree(std::string_view json) {
  auto t = ipc::decodeList<MemTopic>(json, ipc::DecodeMode::kStrict);
  EXPECT_TRUE(t.has_value()) << json;
  return t.value_or(std::vector<MemTopic>{});
}

// Keeps the order of the topics, so comparing the result checks order as well as membership.
std::vector<std::string> topicRulesNames(const std::vector<MemTopic>& topics) {
  std::vector<std::string> out;
  for (const MemTopic& t : topics) out.push_back(t.name);
  return out;
}

// Work (inner) > Code, Ops; Private (inner, hidden) > Diary; Loose (no id).
const char* kChatTree = R"([
  {"id":"work","name":"Work","mode":"raw"},
  {"id":"code","name":"Code","depth":1},
  {"id":"ops","name":"Ops","depth":1,"mode":"distill"},
  {"id":"priv","name":"Private","agent_hidden":true},
  {"id":"diary","name":"Diary","depth":1},
  {"name":"Loose"}])";

TEST(MemTopicRules, TopicsForChatThroughThePermissionTable) {
  auto tree = topicRulesTree(kChatTree);
  using Names = std::vector<std::string>;
  // The table is optional: no value and an empty table both leave the chat unrestricted except for
  // hidden branches, while memPermsDenyAll() is a real restriction.
  struct Case {
    const char* what;
    MemPermTable table;
    Names read, write;
  } cases[] = {
      {"no table: only the hidden subtree goes", std::nullopt, {"Work", "Code", "Ops", "Loose"},
       {"Work", "Code", "Ops", "Loose"}},
      {"an empty table is no table", MemBranchPerms{}, {"Work", "Code", "Ops", "Loose"},
       {"Work", "Code", "Ops", "Loose"}},
      {"deny-all: only the branch without id", memPermsDenyAll(), {"Loose"}, {"Loose"}},
      {"a leaf brings its parent", MemBranchPerms{{"code", "r"}, {"ops", "rw"}}, {"Work", "Code", "Ops", "Loose"},
       {"Work", "Ops", "Loose"}},
      {"an inner-branch entry alone gives nothing", MemBranchPerms{{"work", "rw"}}, {"Loose"}, {"Loose"}},
      {"a readable leaf under a hidden parent stays hidden", MemBranchPerms{{"diary", "rw"}, {"priv", "rw"}},
       {"Loose"}, {"Loose"}},
      {"any entry reads, only rw writes", MemBranchPerms{{"code", "x"}, {"ops", "r"}, {"diary", ""}},
       {"Work", "Code", "Ops", "Loose"}, {"Loose"}},
  };
  for (const Case& c : cases) {
    // The last argument picks the right asked about: false for reading, true for writing. With
    // code "r" and ops "rw", reading gives Work, Code and Ops, while writing drops Code but keeps
    // Work as the parent of Ops. Loose passes either way because a topic without id cannot be
    // named in a table.
    EXPECT_EQ(topicRulesNames(memTopicsForChat(tree, c.table, false)), c.read) << c.what;
    EXPECT_EQ(topicRulesNames(memTopicsForChat(tree, c.table, true)), c.write) << c.what;
  }
  EXPECT_TRUE(memTopicsForChat({}, memPermsDenyAll(), false).empty());
}

TEST(MemTopicRules, WritableNamesIncludeInnerBranchesAndIgnoreHiding) {
  auto tree = topicRulesTree(kChatTree);
  // No value means no restriction, which callers must tell apart from a set holding few names.
  EXPECT_FALSE(memChatWritable(tree, std::nullopt).has_value());
  EXPECT_FALSE(memChatWritable(tree, MemBranchPerms{}).has_value());
  EXPECT_EQ(*memChatWritable(tree, memPermsDenyAll()), (std::set<std::string>{"Loose"}));
  // Unlike memTopicsForChat, this goes by the "rw" entries alone: Work counts though it is an
  // inner branch, Diary counts though its parent is hidden, and Code with "r" is left out.
  EXPECT_EQ(*memChatWritable(tree, MemBranchPerms{{"work", "rw"}, {"diary", "rw"}, {"code", "r"}}),
            (std::set<std::string>{"Diary", "Loose", "Work"}));
}

TEST(MemTopicRules, BranchListNamesEveryLeafWithAnId) {
  auto list = memChatBranchList(WithQuickNoteBranch(topicRulesTree(kChatTree)));
  ASSERT_EQ(list.size(), 4u);  // quickNOTE, Code, Ops, Diary; Loose has no id
  EXPECT_EQ(list[0].id, "quicknote");
  EXPECT_EQ(list[0].mode, "nguyên văn");
  EXPECT_EQ(list[1].path, "Work -> Code");
  EXPECT_EQ(list[1].mode, "nguyên văn");  // inherited from Work
  // The names hold the steps from the root down to the leaf; the path is the same steps joined
  // with " -> ".
  EXPECT_EQ(list[2].names, (std::vector<std::string>{"Work", "Ops"}));
  EXPECT_EQ(list[2].mode, "chắt lọc");
  // Hiding plays no part in this list, so the leaf of Private is present.
  EXPECT_EQ(list[3].path, "Private -> Diary");
}

TEST(MemTopicRules, IdRules) {
  MemTopicIDs taken{"ab12", "n1"};
  EXPECT_EQ(cleanMemTopicID(" AB-1 2x ", {}), "ab12x");
  // The clash is tested after cleaning: "AB12" becomes "ab12", which is taken, and a refusal is an
  // empty string.
  EXPECT_EQ(cleanMemTopicID("AB12", taken), "");
  // Cleans to "quicknote", the id of the quick note branch, and is refused even with no ids taken.
  EXPECT_EQ(cleanMemTopicID("Quick-Note", {}), "");
  EXPECT_EQ(cleanMemTopicID("-- ", {}), "");
  EXPECT_EQ(cleanMemTopicID("abcdefghijklmnop", {}), "abcdefghij");

  RandomSource broken = [](unsigned char*, size_t) { return Error("no entropy"); };
  // Without entropy the id falls back to "n" and a counter; n1 is taken, so the result is n2.
  EXPECT_EQ(newMemTopicID(taken, broken), "n2");
  std::string fresh = newMemTopicID(taken);
  EXPECT_EQ(fresh.size(), 10u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Name ids are stable; a clash with a present id draws a fresh one.
  EXPECT_EQ(memTopicNameID("  Work "), memTopicNameID("Work"));
  // "Other" already holds the id that the name "Code" yields, so the last topic cannot have it.
  // The broken source makes its replacement predictable: n1, as nothing here has taken it.
  auto filled = fillMemTopicIDs(topicRulesTree(R"([{"name":"Work"},{"id":")" + memTopicNameID("Code") +
                                               R"(","name":"Other"},{"name":"Code"}])"),
                                broken);
  EXPECT_EQ(filled[0].id, memTopicNameID("Work"));
  EXPECT_EQ(filled[1].id, memTopicNameID("Code"));
  EXPECT_EQ(filled[2].id, "n1");
}

}  // namespace
}  // namespace tv::store
