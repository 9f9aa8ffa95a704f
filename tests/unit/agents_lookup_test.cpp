// The one program lookup: which names are probed, which read a stored path,
// what the poll form may answer from the cache, and verifications sharing the
// agent's slot of the resolver.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agents/feature.h"
#include "agents/lookup.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::agents {
namespace {

class Lookup : public test::StoreFixture {
 protected:
  AgentLookup make() { return AgentLookup(LookupDeps{store_.get(), nullptr, nullptr, background(), nullptr}); }
  std::string program(const std::string& name) {
    std::filesystem::create_directories(dir_.join("bin"));
    const std::string p = dir_.join("bin/" + name);
    test::writeScript(p, "exit 0\n");
    return p;
  }
  void store(const std::string& id, const std::string& path) {
    ASSERT_OK(store::Settings(*store_).SetSetting("agent.path." + id, path));
  }
};

TEST_F(Lookup, WhichWayEachNameIsFound) {
  const std::string stored = program("opencode");
  const std::string other = program("claude");
  store("opencode", stored);
  store("claude-code", other);
  struct Case {
    std::string name;
    bool replaced_look;  // `look` set
    std::string want;    // the path, or "probe" when the probed way ran
  };
  for (const auto& c : std::vector<Case>{
           // No catalogue binary: the plain lookup alone, no stored path.
           {"node", true, "/plain/node"},
           // A catalogue program without a recipe here: its stored path first.
           {"opencode", true, stored},
           // With `look` replaced the probed way is not taken: stored path first.
           {"claude", true, other},
           // With only the healthy search replaced, the probed way runs it.
           {"claude", false, "probe"},
       }) {
    AgentLookup l = make();
    int probes = 0;
    if (c.replaced_look) {
      l.look = [](const std::string& n) -> Result<std::string> { return "/plain/" + n; };
    } else {
      l.resolveNativeSetup = [&](const Ctx&, const agentsetup::Entry&) {
        ++probes;
        return NativeFound{"probe", true, Error()};
      };
      // The stored path fails its run in a way that lets the search go on.
      l.verifyNativeSetup = [](const Ctx&, const agentsetup::Entry&, const std::string&) {
        return agentsetup::nativeError(Error("stored path refused"), {true, false, nullptr});
      };
    }
    auto got = l.lookPath(c.name);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(probes, c.want == "probe" ? 1 : 0) << c.name;
  }
}

TEST_F(Lookup, PollReusesARecentFailureOnly) {
  AgentLookup l = make();
  const std::string name = "tv-no-such-program-" + std::to_string(::getpid());
  EXPECT_FALSE(l.lookPathForPoll(name));
  // A program of that name appears: the poll still answers the failure it
  // found moments ago, a plain lookup searches again.
  const std::string dir = dir_.join("pathdir");
  std::filesystem::create_directories(dir);
  test::writeScript(dir + "/" + name, "exit 0\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
  const bool poll_found = l.lookPathForPoll(name).has_value();
  auto now = l.lookPath(name);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(poll_found);
  ASSERT_OK(now);
  EXPECT_EQ(*now, dir + "/" + name);
}

TEST_F(Lookup, VerificationsOfOneAgentShareOneRun) {
  AgentLookup l = make();
  std::atomic<int> runs{0};
  Event release;
  l.verifyNativeSetup = [&](const Ctx&, const agentsetup::Entry&, const std::string&) {
    ++runs;
    (void)release.wait(background());
    return Error();
  };
  auto e = agentsetup::catalogueEntry("codex");
  ASSERT_TRUE(e);
  const std::string path = program("codex");
  Result<std::string> a = fail(Error("unset")), b = fail(Error("unset"));
  std::thread t1([&] { a = l.verifyNativeCandidate(background(), path, *e); });
  ASSERT_TRUE(test::eventually([&] { return runs.load() == 1; }));
  std::thread t2([&] { b = l.verifyNativeCandidate(background(), path, *e); });
  // The second waits for the first, or takes its remembered answer, instead of running its own.
  release.set();
  t1.join();
  t2.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, path);
  EXPECT_EQ(*b, path);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Executors, ChoicesAndBinaries) {
  std::vector<std::string> ids;
  for (const auto& x : Executors()) ids.emplace_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "claude-code", "codex"}));
  EXPECT_EQ(DefaultExecutor().id, "opencode");
  EXPECT_FALSE(ExecutorByID("hermes"));
  std::map<std::string, std::string> bins;
  for (const auto& x : Executors()) bins[std::string(x.id)] = executorBinary(x);
  EXPECT_EQ(bins, (std::map<std::string, std::string>{{"opencode", "opencode"}, {"claude-code", "claude"}, {"codex", "codex"}}));
}

}  // namespace
}  // namespace tv::agents
