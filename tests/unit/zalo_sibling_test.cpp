// The guard between the daemon's own accounts, with two slots of the real
// bridge over the zca-js stand-in: recognition by message id within ten
// minutes and by learned uid (also after a restart), the log-once drops, the
// background global-id lookups with their limits and negative answers, and
// the stored document of learned pairs with its repairs and removals.
#include "zalo/sibling.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"
#include "support/zca_rig.h"

namespace tv::zalo::sibling_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

const std::string kSlotB = "za-0123456789abcdef01234567";

// Slot "default" is account 100 (global id GA); slot B is account 200, which
// sees account 100 as uid 7.
const std::string kScenarioA = R"({"ownId":"100","profiles":{"100":{"displayName":"A","globalId":"GA"}}})";
std::string scenarioB(int lookup_delay_ms) {
  json s = {{"ownId", "200"},
            {"profiles",
             {{"200", {{"displayName", "B"}, {"globalId", "GB"}}},
              {"7", {{"globalId", "GA"}}},
              {"8", {{"globalId", "G-stranger"}}},
              {"10", {{"globalId", ""}}}}}};
  // The login's own lookup answers at once; later ones after the delay.
  if (lookup_delay_ms > 0) s["calls"] = {{"getUserInfo", json::array({json::object(), {{"delay_ms", lookup_delay_ms}}})}};
  return s.dump();
}

ZcaMessage incoming(const std::string& slot, const std::string& uid, const std::string& msg_id,
                    const std::string& thread = "g1") {
  ZcaMessage m;
  m.slot_id = slot;
  m.from_uid = uid;
  m.msg_id = msg_id;
  m.thread_id = thread;
  m.is_group = true;
  return m;
}

class ZaloSibling : public test::StoreFixture {
 protected:
  ZcaSiblingDeps deps(test::ZcaRunnerRig* a, test::ZcaRunnerRig* b) {
    ZcaSiblingDeps d;
    d.store = store_.get();
    d.log = log_.logger;
    d.base_ctx = background();
    d.runner_of = [a, b](std::string_view slot) -> std::shared_ptr<ZcaRunner> {
      if (slot == "default" && a) return a->runner;
      if (slot == kSlotB && b) return b->runner;
      return nullptr;
    };
    d.hub_slots = [] { return std::vector<std::string>{kSlotB}; };
    d.clock = [this] { return t0_ + offset_.load(); };
    return d;
  }
  std::string stored() { return store::Settings(*store_).Setting(kZcaSiblingUIDsKey, "").value(); }
  std::vector<std::string> storedPairs() {
    auto doc = ipc::decode<ZcaSiblingUIDRegistry>(stored());
    EXPECT_TRUE(doc.has_value()) << stored();
    std::vector<std::string> out;
    if (doc)
      for (const auto& e : doc->entries) out.push_back(e.recv_slot + "/" + e.from_uid + ">" + e.send_slot);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::CapturedLog log_;
  const Clock::time_point t0_ = Clock::now();
  std::atomic<Clock::duration> offset_{Clock::duration(0)};
};

TEST_F(ZaloSibling, AnotherSlotsMessageIsKnownByItsIdThenByItsSender) {
  test::ZcaRunnerRig a(kScenarioA, "100");
  auto guard = std::make_unique<ZcaSiblingGuard>(deps(&a, nullptr));
  auto sent = a.runner->ask("send", json{{"thread_id", "g1"}, {"message", "chào cả nhóm"}, {"group", true}}, 20s);
  ASSERT_OK(sent);
  std::string id = json::parse(*sent).value("msg_id", "");
  ASSERT_FALSE(id.empty()) << *sent;
  guard->note(id, "default");

  // The sending slot sees its own id: no sibling by id.
  EXPECT_FALSE(guard->siblingVerdictFor(incoming("default", "100", id)).has_value());
  offset_ = Clock::duration(600s);
  auto by_id = guard->siblingVerdictFor(incoming(kSlotB, "7", id));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->slot, "default");
  EXPECT_EQ(by_id->rule, "msg_id");
  EXPECT_EQ(storedPairs(), std::vector<std::string>{kSlotB + "/7>default"});

  auto by_uid = guard->siblingVerdictFor(incoming(kSlotB, " 7 ", "another"));
  ASSERT_TRUE(by_uid.has_value());
  EXPECT_EQ(by_uid->rule, "uid");
  // A pair naming the receiving slot itself is no sibling's.
  guard->learnZcaSiblingUID("default", "5", "default");
  EXPECT_FALSE(guard->siblingVerdictFor(incoming("default", "5", "x")).has_value());

  // The pairs outlive the process; the outbox does not.
  guard.reset();
  ZcaSiblingGuard restarted(deps(nullptr, nullptr));
  auto again = restarted.siblingVerdictFor(incoming(kSlotB, "7", "later"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rule, "uid");
  EXPECT_EQ(again->slot, "default");
}

TEST_F(ZaloSibling, AnIdNotedSixHundredAndOneSecondsAgoIsForgotten) {
  ZcaSiblingGuard guard(deps(nullptr, nullptr));
  guard.note(" m1 ", "default");
  guard.note("", "default");
  offset_ = Clock::duration(601s);
  EXPECT_FALSE(guard.senderOf("m1").has_value());
  EXPECT_FALSE(guard.siblingVerdictFor(incoming(kSlotB, "7", "m1")).has_value());
  // A message without sender uid is known by its id only, and teaches nothing.
  guard.note("m2", "default");
  auto v = guard.siblingVerdictFor(incoming(kSlotB, "", "m2"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->rule, "msg_id");
  EXPECT_EQ(stored(), "");
}

TEST_F(ZaloSibling, TheFirstDropOfAThreadIsAWarningAndLaterOnesInformation) {
  ZcaSiblingGuard guard(deps(nullptr, nullptr));
  ZcaSiblingVerdict v{"default", "uid"};
  guard.logSiblingDecision(v, incoming(kSlotB, "7", "m1", "g1"));
  guard.logSiblingDecision(v, incoming(kSlotB, "7", "m2", "g1"));
  guard.logSiblingDecision(v, incoming(kSlotB, "7", "m3", "g2"));
  std::vector<std::string> levels;
  std::istringstream lines(log_.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("tránh vòng lặp anh em") == std::string::npos) continue;
    levels.push_back(line.find("level=WARN") != std::string::npos ? "WARN" : "INFO");
    EXPECT_THAT(line, HasSubstr("sibling_slot=default"));
    EXPECT_THAT(line, HasSubstr("rule=uid"));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"WARN", "INFO", "WARN"}));
}

TEST_F(ZaloSibling, LookupsLearnFromGlobalIdsAndRememberMissesForAnHour) {
  test::ZcaRunnerRig a(kScenarioA, "100");
  test::ZcaRunnerRig b(scenarioB(0), "200");
  ZcaSiblingGuard guard(deps(&a, &b));
  auto lookups = [&](const std::string& uid) { return b.callsWith("getUserInfo", uid); };
  // Asks about the sender and waits until no lookup runs.
  auto resolve = [&](const std::string& uid) {
    guard.maybeResolveZcaSiblingIdentity(incoming(kSlotB, uid, "m"));
    EXPECT_TRUE(test::eventually([&] { return guard.lookupsInFlight() == 0; }));
  };

  resolve("7");
  EXPECT_EQ(guard.zcaSiblingSenderFor(kSlotB, "7").value_or(""), "default");
  EXPECT_EQ(lookups("7"), 1);
  EXPECT_EQ(a.callsWith("getUserInfo", "7"), 0) << "asked of the receiving slot's own bridge";
  EXPECT_EQ(storedPairs(), std::vector<std::string>{kSlotB + "/7>default"});

  // A global id no slot has: one lookup, then none for an hour.
  resolve("8");
  resolve("8");
  EXPECT_EQ(lookups("8"), 1);
  EXPECT_FALSE(guard.zcaSiblingSenderFor(kSlotB, "8").has_value());
  // userinfo_error (no profile) and an empty global id leave nothing behind.
  for (const std::string uid : {"9", "10", "9", "10"}) resolve(uid);
  EXPECT_EQ(lookups("9"), 2);
  EXPECT_EQ(lookups("10"), 2);

  guard.clearZcaSiblingNegativeCache();  // a slot logged in
  resolve("8");
  resolve("8");
  EXPECT_EQ(lookups("8"), 2);
  offset_ = Clock::duration(1h + 1s);
  resolve("8");
  EXPECT_EQ(lookups("8"), 3) << "the miss expired";

  // No sender uid: never looked up.
  resolve(" ");
  EXPECT_EQ(b.calls("getUserInfo").size(), 1u + 1 + 3 + 2 + 2) << "the login's own and the lookups";
}

TEST_F(ZaloSibling, AtMostEightLookupsRunAndOnePerSender) {
  test::ZcaRunnerRig b(scenarioB(3000), "200");
  ZcaSiblingGuard guard(deps(nullptr, &b));
  for (int i = 1; i <= 9; ++i) guard.maybeResolveZcaSiblingIdentity(incoming(kSlotB, "u" + std::to_string(i), "m"));
  guard.maybeResolveZcaSiblingIdentity(incoming(kSlotB, "u1", "again"));
  EXPECT_EQ(guard.lookupsInFlight(), 8u);
  ASSERT_TRUE(test::eventually([&] { return guard.lookupsInFlight() == 0; }, 60s));
  EXPECT_EQ(b.calls("getUserInfo").size(), 9u) << "the login's own and 8";
  EXPECT_EQ(b.callsWith("getUserInfo", "u1"), 1);
  EXPECT_EQ(b.callsWith("getUserInfo", "u9"), 0) << "the ninth sender was skipped, not queued";
  guard.maybeResolveZcaSiblingIdentity(incoming(kSlotB, "u9", "later"));
  ASSERT_TRUE(test::eventually([&] { return guard.lookupsInFlight() == 0; }, 60s));
  EXPECT_EQ(b.callsWith("getUserInfo", "u9"), 1);
}

TEST_F(ZaloSibling, TheStoredPairsAreRepairedAndRemovedAsSlotsChange) {
  ASSERT_OK(store::Settings(*store_).SetSetting(kZcaSiblingUIDsKey, "{not json"));
  {
    ZcaSiblingGuard guard(deps(nullptr, nullptr));
    EXPECT_FALSE(guard.zcaSiblingSenderFor(kSlotB, "7").has_value());
    EXPECT_FALSE(guard.zcaSiblingSenderFor(kSlotB, "7").has_value());
    std::string text = log_.text();
    const std::string broken = "zca: ánh xạ uid anh em đã học hỏng, coi như chưa học gì";
    auto at = text.find(broken);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(broken, at + broken.size()), std::string::npos) << "logged once";
    EXPECT_EQ(stored(), "{not json") << "nothing written until something is learned";

    guard.learnZcaSiblingUID(kSlotB, "u1", "default");
    guard.learnZcaSiblingUID("default", "u2", kSlotB);
    guard.learnZcaSiblingUID("za-ffffffffffffffffffffffff", "u3", kSlotB);
    guard.learnZcaSiblingUID(kSlotB, "u4", "za-ffffffffffffffffffffffff");
    EXPECT_THAT(stored(), HasSubstr("\"version\":1"));

    // Learning a known pair writes nothing: a changed document stays.
    ASSERT_OK(store::Settings(*store_).SetSetting(kZcaSiblingUIDsKey, "{\"version\":1,\"entries\":[]}"));
    guard.learnZcaSiblingUID(kSlotB, " u1 ", "default");
    EXPECT_EQ(stored(), "{\"version\":1,\"entries\":[]}");

    guard.invalidateZcaSiblingUIDsFor(kSlotB);  // B logged into another account
    EXPECT_EQ(storedPairs(), (std::vector<std::string>{kSlotB + "/u1>default",
                                                       kSlotB + "/u4>za-ffffffffffffffffffffffff"}));
    EXPECT_FALSE(guard.zcaSiblingSenderFor("default", "u2").has_value());

    guard.learnZcaSiblingUID("default", "u2", kSlotB);
    guard.purgeZcaSiblingUIDsForDeletedSlot(kSlotB);  // B deleted
    EXPECT_EQ(storedPairs(), std::vector<std::string>{});
    EXPECT_EQ(stored(), "{\"version\":1,\"entries\":[]}");
  }
  // A document with unusable entries keeps only the usable ones.
  ASSERT_OK(store::Settings(*store_).SetSetting(kZcaSiblingUIDsKey,
                  R"({"version":7,"entries":[{"recv_slot":"default","from_uid":" 5 ","send_slot":" za-ffffffffffffffffffffffff "},)"
                  R"({"recv_slot":"","from_uid":"6","send_slot":"default"},{"recv_slot":"default","from_uid":"7","send_slot":""}]})"));
  ZcaSiblingGuard reread(deps(nullptr, nullptr));
  EXPECT_EQ(reread.zcaSiblingSenderFor("default", "5").value_or(""), "za-ffffffffffffffffffffffff");
  EXPECT_FALSE(reread.zcaSiblingSenderFor("", "6").has_value());
  EXPECT_FALSE(reread.zcaSiblingSenderFor("default", "7").has_value());
}

}  // namespace
}  // namespace tv::zalo::sibling_test
