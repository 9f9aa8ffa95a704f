// The launch seam: every contributor answers once per launch with the
// launch's facts, and the pieces join in the order the contributors were
// added.
#include <gtest/gtest.h>

#include "session/launch_pieces.h"

namespace tv::session {
namespace {

TEST(LaunchContributors, PiecesJoinInTheOrderAddedAndAnEmptyAnswerAddsNothing) {
  LaunchContributors c;
  std::vector<std::string> seen;
  c.add([&](const LaunchFacts& f) {
    seen.push_back("memory " + f.sid);
    LaunchPieces p;
    p.brief_openers = {"intro"};
    p.texts = {"memory rules"};
    p.env = {"A=1"};
    return p;
  });
  c.add([&](const LaunchFacts&) {
    seen.push_back("empty");
    return LaunchPieces{};
  });
  c.add(nullptr);  // an unset contributor is not kept
  c.add([&](const LaunchFacts& f) {
    seen.push_back("zalo " + f.agent);
    LaunchPieces p;
    p.texts = {"zalo rules", "more"};
    p.env = {"B=2"};
    p.args = {"--flag", f.cwd};
    return p;
  });

  LaunchFacts facts;
  facts.agent = "codex";
  facts.sid = "1234";
  facts.cwd = "/w";
  const LaunchPieces got = c.collect(facts);
  EXPECT_EQ(seen, (std::vector<std::string>{"memory 1234", "empty", "zalo codex"}));
  EXPECT_EQ(got.brief_openers, (std::vector<std::string>{"intro"}));
  EXPECT_EQ(got.texts, (std::vector<std::string>{"memory rules", "zalo rules", "more"}));
  EXPECT_EQ(got.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(got.args, (std::vector<std::string>{"--flag", "/w"}));

  // Asked again, every contributor answers again.
  (void)c.collect(facts);
  EXPECT_EQ(seen.size(), 6u);
}

TEST(LaunchContributors, NoContributorGivesNoPieces) {
  const LaunchPieces got = LaunchContributors().collect(LaunchFacts{});
  EXPECT_TRUE(got.brief_openers.empty());
  EXPECT_TRUE(got.texts.empty());
  EXPECT_TRUE(got.env.empty());
  EXPECT_TRUE(got.args.empty());
}

}  // namespace
}  // namespace tv::session
