/*
 * Checks the rules that turn a flat, ordered list of topics into a tree and settle each topic's
 * effective settings. Only order and depth define the tree: a topic's parent is found by looking
 * back through the list, and mode, hidden state and snapshot settings come down that chain when a
 * topic has no usable value of its own. Each test writes its list as JSON, decodes it with tree()
 * and asks about positions by index. The last test covers the built-in quick note topic and how it
 * is added to a list.
 */
#include <gtest/gtest.h>

#include "store/mem_topics.h"

namespace tv::ipc {
namespace {

// Decodes strictly, so a mistyped key in a test's JSON is reported and not silently ignored. A
// failed decode gives an empty list and the test carries on.
std::vector<store::MemTopic> tree(std::string_view json) {
  auto t = decodeList<store::MemTopic>(json, DecodeMode::kStrict);
  EXPECT_TRUE(t.has_value()) << json << ": " << (t ? "" : t.error().message());
  return t.value_or(std::vector<store::MemTopic>{});
}

TEST(MemTopic, ParentIsNearestEarlierShallowerTopic) {
  auto t = tree(R"([{"name":"A"},{"name":"B","depth":1},{"name":"C","depth":2},{"name":"D","depth":1},
                    {"name":"E","depth":-1},{"name":"F","depth":3}])");
  // D at depth 1 looks back past C (2) and B (1) to A (0). E at depth -1 finds nothing shallower
  // and has no parent, while F at depth 3 takes E, directly before it.
  std::ptrdiff_t want[] = {-1, 0, 1, 0, -1, 4};
  for (std::ptrdiff_t i = 0; i < 6; ++i) EXPECT_EQ(store::parentOf(t, i), want[i]) << i;
  EXPECT_EQ(store::parentOf(t, -1), -1);
  EXPECT_EQ(store::parentOf(t, 6), -1);

  // All earlier topics as deep or deeper: no parent, the chain is itself.
  auto orphan = tree(R"([{"name":"X","depth":3,"mode":"distill"},{"name":"Y","depth":4},{"name":"Z","depth":3,"mode":"raw"}])");
  EXPECT_EQ(store::parentOf(orphan, 2), -1);
  EXPECT_EQ(store::ResolveMemMode(orphan, 2), "raw");
  EXPECT_EQ(store::ResolveMemMode(orphan, 1), "distill");
}

TEST(MemTopic, ModeInheritsOnlyExactValues) {
  auto t = tree(R"([{"name":"A","mode":"raw"},{"name":"B","depth":1,"mode":""},{"name":"C","depth":2,"mode":"Raw"},
                    {"name":"D","mode":" raw"}])");
  // C's "Raw" is not an exact value, so the search climbs past B's empty mode to A's "raw". D's "
  // raw" is not trimmed, and with no parent it ends at the default, "distill".
  EXPECT_EQ(store::ResolveMemMode(t, 2), "raw");
  EXPECT_EQ(store::ResolveMemMode(t, 1), "raw");
  EXPECT_EQ(store::ResolveMemMode(t, 3), "distill");
}

TEST(MemTopic, HiddenCoversTheSubtreeOnly) {
  auto t = tree(R"([{"name":"A"},{"name":"B","depth":1,"agent_hidden":true},{"name":"C","depth":2},{"name":"D","depth":1}])");
  EXPECT_FALSE(store::ResolveMemAgentHidden(t, 0));
  EXPECT_TRUE(store::ResolveMemAgentHidden(t, 1));
  // C is hidden through its parent B. D comes later but has depth 1, so its parent is A and it
  // stays visible.
  EXPECT_TRUE(store::ResolveMemAgentHidden(t, 2));
  EXPECT_FALSE(store::ResolveMemAgentHidden(t, 3));
  EXPECT_TRUE(store::MemTreeHasHidden(t));
  EXPECT_FALSE(store::MemTreeHasHidden(tree(R"([{"name":"A"}])")));
}

// Conflict values are trimmed but keep their case: " merge " counts, while "Merge" is passed over
// for the parent's value or "keep". A snap_max of zero or less defers to the parent in the same
// way, and the result is capped at 20000.
TEST(MemTopic, SnapshotConflictAndLimit) {
  struct Case {
    const char* json;
    std::ptrdiff_t i;
    std::string conflict;
    int64_t max;
  } cases[] = {
      {R"([{"name":"A","snap_conflict":" merge "}])", 0, "merge", 0},
      {R"([{"name":"A","snap_conflict":"Merge"}])", 0, "keep", 0},
      {R"([{"name":"A","snap_conflict":"ask"},{"name":"B","depth":1,"snap_conflict":"Merge"}])", 1, "ask", 0},
      {R"([{"name":"A","snap_max":50000}])", 0, "keep", 20000},
      {R"([{"name":"A","snap_max":700},{"name":"B","depth":1,"snap_max":0}])", 1, "keep", 700},
      {R"([{"name":"A","snap_max":700},{"name":"B","depth":1,"snap_max":-5}])", 1, "keep", 700},
      {R"([{"name":"A","snap_max":700},{"name":"B","depth":1,"snap_max":20}])", 1, "keep", 20},
      {R"([{"name":"A","snap_max":-1}])", 0, "keep", 0},
  };
  for (const auto& c : cases) {
    auto t = tree(c.json);
    EXPECT_EQ(store::ResolveMemSnapConflict(t, c.i), c.conflict) << c.json;
    EXPECT_EQ(store::ResolveMemSnapMax(t, c.i), c.max) << c.json;
  }
  EXPECT_EQ(store::clampSnapMax(-3), 0);
  EXPECT_EQ(store::clampSnapMax(20001), 20000);
  EXPECT_EQ(store::clampSnapMax(123), 123);

  // snap_on is the topic's own and is not inherited.
  auto t = tree(R"([{"name":"A","snap_on":true},{"name":"B","depth":1}])");
  // Takes a single topic and no list, so there is no ancestor to consult.
  EXPECT_TRUE(store::ResolveMemSnapOn(t[0]));
  EXPECT_FALSE(store::ResolveMemSnapOn(t[1]));
}

TEST(MemTopic, PositionsOutsideTheListGiveDefaults) {
  auto t = tree(R"([{"name":"A","mode":"raw","agent_hidden":true,"snap_conflict":"ask","snap_max":9}])");
  // Before the start, one past the end of this one-entry list, and far beyond. Topic A sets a
  // non-default value for each setting, so a lookup that fell back on it would show.
  for (std::ptrdiff_t i : {std::ptrdiff_t{-1}, std::ptrdiff_t{1}, std::ptrdiff_t{100}}) {
    EXPECT_EQ(store::ResolveMemMode(t, i), "distill");
    EXPECT_FALSE(store::ResolveMemAgentHidden(t, i));
    EXPECT_EQ(store::ResolveMemSnapConflict(t, i), "keep");
    EXPECT_EQ(store::ResolveMemSnapMax(t, i), 0);
  }
  EXPECT_EQ(store::ResolveMemMode({}, 0), "distill");
}

TEST(MemTopic, QuickNoteBranch) {
  store::MemTopic q = store::QuickNoteBranch();
  EXPECT_EQ(q.id, "quicknote");
  EXPECT_EQ(q.name, "quickNOTE");
  EXPECT_EQ(q.mode, "raw");
  // Sizes are in bytes, not characters; accented Vietnamese letters take more than one in UTF-8.
  EXPECT_EQ(q.desc.size(), 136u);
  EXPECT_NE(q.desc.find(" @note "), std::string::npos);
  EXPECT_EQ(q.note.size(), 377u);
  EXPECT_NE(q.note.find("\"tuần rồi tôi note gì\""), std::string::npos);
  EXPECT_EQ(q.depth, 0);
  EXPECT_FALSE(q.snap_on || q.agent_hidden);
  EXPECT_EQ(q.snap_max + q.note_max, 0);
  EXPECT_TRUE(q.read.empty() && q.note_conflict.empty() && q.snap_conflict.empty() && q.snap_note.empty());

  auto only = store::WithQuickNoteBranch({});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id, "quicknote");

  auto given = tree(R"([{"name":"work"},{"name":"todo","depth":1}])");
  auto with = store::WithQuickNoteBranch(given);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].name, "quickNOTE");
  EXPECT_EQ(with[1].name, "work");
  EXPECT_EQ(with[2].name, "todo");
  // The branch goes in front of a new list; the caller's list keeps its two entries.
  EXPECT_EQ(given.size(), 2u);

  // An existing topic counts as the quick note branch whatever its case, outer spaces or depth.
  // Nothing is added then, and its name stays as written.
  auto named = tree(R"([{"name":"work"},{"name":" QuickNote ","depth":1}])");
  auto same = store::WithQuickNoteBranch(named);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].name, " QuickNote ");
}

}  // namespace
}  // namespace tv::ipc
