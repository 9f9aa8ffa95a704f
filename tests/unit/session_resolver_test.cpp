// Resolution of agent programs: the shared resolver's single flight, its
// 60 s outcomes and refusals on an injected clock, the lookup cache, and the
// probed and unprobed ways over a real store.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agentsetup/catalogue.h"
#include "session/resolver.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/proc_helpers.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Time t = Time::fromUnix(1'700'000'000);
  ClockFn fn() {
    return [this] { return t; };
  }
};

TEST(NativeResolver, OneProbeForCallersAtOnce) {
  NativeBinaryResolver r;
  Event release;
  std::atomic<int> probes{0};
  auto probe = [&]() -> Result<std::string> {
    ++probes;
    (void)release.wait(background());
    return std::string("/bin/sh");
  };
  Result<std::string> a, b;
  std::thread ta([&] { a = r.resolveWith(background(), "claude-code", false, probe); });
  ASSERT_TRUE(test::eventually([&] { return probes.load() == 1; }));
  // A caller that gives up stops waiting; the probe goes on for the others.
  auto [gone, cancel] = withCancel(background());
  std::thread tc([&, ctx = gone] {
    auto c = r.resolveWith(ctx, "claude-code", false, probe);
    EXPECT_TRUE(!c && c.error().is(ErrCanceled));
  });
  std::thread tb([&] { b = r.resolveWith(background(), "claude-code", false, probe); });
  cancel();
  tc.join();
  release.set();
  ta.join();
  tb.join();
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(*a, "/bin/sh");
  EXPECT_EQ(*b, "/bin/sh");
}

TEST(NativeResolver, KeptOutcomesOnAClock) {
  FakeClock clock;
  bool there = true;
  NativeBinaryResolver r;
  r.now = clock.fn();
  r.stat = [&](const std::string&) { return there; };
  int probes = 0;
  Result<std::string> answer = std::string("/x/claude");
  auto probe = [&]() -> Result<std::string> {
    ++probes;
    return answer;
  };
  auto run = [&](bool poll) { return r.resolveWith(background(), "claude-code", poll, probe); };

  (void)run(false);
  clock.t = clock.t.add(59s);
  (void)run(false);
  EXPECT_EQ(probes, 1) << "a success is kept under 60 s";
  there = false;
  (void)run(false);
  EXPECT_EQ(probes, 2) << "not once its file is gone";
  there = true;
  clock.t = clock.t.add(60s);
  answer = fail(Error("probe failed"));
  (void)run(false);
  EXPECT_EQ(probes, 3) << "60 s old is stale";
  auto polled = run(true);
  EXPECT_EQ(probes, 3) << "a poll takes the kept failure";
  EXPECT_EQ(polled.error().message(), "probe failed");
  (void)run(false);
  EXPECT_EQ(probes, 4) << "a launch probes again";

  answer = std::string();
  (void)run(false);
  (void)run(true);
  EXPECT_EQ(probes, 6) << "an empty outcome is not kept";

  answer = std::string("/x/claude");
  (void)run(false);
  r.forget();
  (void)run(false);
  EXPECT_EQ(probes, 8);
}

TEST(NativeResolver, UnsettledProbeBlocksTheAgentForGood) {
  NativeBinaryResolver r;
  int probes = 0;
  auto probe = [&]() -> Result<std::string> {
    ++probes;
    return fail(agentsetup::nativeError(Error("cut"), {false, true, agentsetup::unsettledProcess()}));
  };
  auto first = r.resolveWith(background(), "codex", false, probe);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with(
      "không thể xác nhận cây tiến trình kiểm tra codex đã dừng; khởi động lại TellVane trước khi thử Agent này lần "
      "nữa: cut"));
  r.forget();
  auto again = r.resolveWith(background(), "codex", true, probe);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(r.resolveWith(background(), "hermes", false, [] { return Result<std::string>("/h"); }).has_value());
}

TEST(LookPathCacheTest, SuccessesUntilGoneFailuresOnlyForPolls) {
  FakeClock clock;
  bool there = true;
  LookPathCache c;
  c.now = clock.fn();
  c.stat = [&](const std::string&) { return there; };
  int calls = 0;
  Result<std::string> answer = std::string("/usr/bin/git");
  auto look = [&](const std::string&) -> Result<std::string> {
    ++calls;
    return answer;
  };
  auto plain = c.wrap(look, false), poll = c.wrap(look, true);
  (void)plain("git");
  clock.t = clock.t.add(24h);
  (void)plain("git");
  EXPECT_EQ(calls, 1);
  there = false;
  answer = fail(Error("gone"));
  (void)poll("git");
  EXPECT_EQ(calls, 2);
  clock.t = clock.t.add(29s);
  (void)poll("git");
  EXPECT_EQ(calls, 2) << "a failure under 30 s serves polls";
  (void)plain("git");
  EXPECT_EQ(calls, 3) << "never plain lookups";
  clock.t = clock.t.add(30s);
  (void)poll("git");
  EXPECT_EQ(calls, 4);
  (void)poll("");
  (void)poll("");
  EXPECT_EQ(calls, 6) << "an empty name skips the cache";
}

class AgentPathResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(t_.join("tellvane.db"));
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    std::filesystem::create_directories(t_.join("bin"));
    test::writeFile(t_.join("bin/claude"), "x");
    std::filesystem::create_directories(t_.join("dir/claude"));
    entry_ = *agentsetup::catalogueEntry("claude-code");
  }
  void TearDown() override { (void)st_->Close(); }
  std::string setting() { return *store::Settings(*st_).Setting("agent.path.claude-code", "?"); }
  void remember(const std::string& p) { ASSERT_TRUE(store::Settings(*st_).SetSetting("agent.path.claude-code", p).ok()); }

  test::TempDir t_;
  std::unique_ptr<store::Store> st_;
  agentsetup::Entry entry_;
};

TEST_F(AgentPathResolution, ProbedReplacesABadRememberedPath) {
  struct Case {
    std::string stored, why;
  };
  const std::string good = t_.join("bin/claude");
  for (const auto& c : std::vector<Case>{{t_.join("dir/claude"), "là thư mục"},
                                        {t_.join("gone/claude"), "không đọc được"},
                                        {t_.join("tellvane.db"), "không phải binary"}}) {
    remember(c.stored);
    bool found = true;
    FindFn find = [&](const Ctx&, const agentsetup::Entry&, Error&) {
      return agentsetup::NativeSetup::Found{good, found};
    };
    VerifyFn verify = [](const Ctx&, const std::string&, const agentsetup::Entry&) { return Error(); };
    auto got = resolveNativeAgentBinaryWithin(background(), st_.get(), verify, find, 0s, entry_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, good);
    EXPECT_EQ(setting(), good);

    remember(c.stored);
    found = false;
    auto none = resolveNativeAgentBinaryWithin(background(), st_.get(), verify, find, 0s, entry_);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("không tìm thấy binary \"claude\" chạy được; đường dẫn đã lưu"))
        << none.error().message();
    EXPECT_NE(none.error().message().find(c.why), std::string::npos) << none.error().message();
    EXPECT_EQ(setting(), "") << "the bad path is emptied";
  }
}

TEST_F(AgentPathResolution, ProbedVerifyFailuresOfBothKinds) {
  const std::string good = t_.join("bin/claude");
  int finds = 0;
  FindFn find = [&](const Ctx&, const agentsetup::Entry&, Error&) {
    ++finds;
    return agentsetup::NativeSetup::Found{};
  };
  remember(good);
  VerifyFn hung = [](const Ctx&, const std::string&, const agentsetup::Entry&) {
    return agentsetup::nativeError(Error("timed out"), {false, false, std::make_shared<Event>()});
  };
  auto a = resolveNativeAgentBinaryWithin(background(), st_.get(), hung, find, 0s, entry_);
  EXPECT_TRUE(a.error().message().starts_with("không xác minh được đường dẫn đã lưu")) << a.error().message();
  EXPECT_EQ(setting(), good) << "kept when the probe may still run";
  EXPECT_EQ(finds, 0);

  VerifyFn broken = [](const Ctx&, const std::string&, const agentsetup::Entry&) {
    return agentsetup::nativeError(Error("exit status 3"), {true, false, nullptr});
  };
  auto b = resolveNativeAgentBinaryWithin(background(), st_.get(), broken, find, 0s, entry_);
  EXPECT_NE(b.error().message().find("không chạy được: exit status 3"), std::string::npos) << b.error().message();
  EXPECT_EQ(setting(), "");
  EXPECT_EQ(finds, 1);
}

TEST_F(AgentPathResolution, UnprobedChecksTheAskedName) {
  auto look = [](const std::string& n) -> Result<std::string> { return fail(errorf("{} not on PATH", n)); };
  remember(t_.join("bin/claude"));
  EXPECT_EQ(*resolveAgentBinaryUnprobed(st_.get(), look, "claude-code", "claude"), t_.join("bin/claude"));
  // Asked by another name, the remembered file is checked against that name.
  auto other = resolveAgentBinaryUnprobed(st_.get(), look, "claude-code", "claude-beta");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("claude-beta not on PATH; đường dẫn đã lưu"));
  EXPECT_EQ(setting(), t_.join("bin/claude")) << "never cleared here";
  // The dispatch goes unprobed for such a name: nothing runs, the lookup answers.
  auto d = resolveAgentBinaryWithTimeout(background(), nullptr, st_.get(), look, "claude-code", "claude-beta", nullptr, 1s);
  EXPECT_FALSE(d);
}

}  // namespace
}  // namespace tv::session
