// The five health cards from live sources: a real store for the schedules
// and runs, a real home folder for the knowledge vault, and the slot,
// bridge, counter and update states each subsystem reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fmt/format.h>

#include "ops/health.h"
#include "store/operations.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::ops {
namespace {

namespace fs = std::filesystem;

// Builds the health report from a real store and a set of replaceable callbacks, then compares the
// state and summary of its cards. Each test changes the callbacks in src_, the rows in the store
// or the folders under the home directory, and asks for a card again to see the effect. The update
// card's rules are checked apart, since they need nothing but an update status.
class OpsHealth : public test::StoreFixture {
 protected:
  // The home is the fixture's own directory, so the knowledge card sees just the folders a test
  // creates there.
  void SetUp() override {
    StoreFixture::SetUp();
    src_.home = dir_.path();
  }
  // Values are pasted into the SQL between quotes, so an argument must not hold a single quote. An
  // empty last_status stands for a job that has no result yet.
  void addJob(const std::string& id, bool enabled, const std::string& last_status) {
    exec(fmt::format("INSERT INTO scheduler_job(id, name, target_sid, enabled, schedule_kind, action_mode, timezone, "
                     "prompt, last_status, created_at, updated_at) VALUES('{}', 'n', '1234', {}, 'daily', 'inject', "
                     "'UTC', 'p', '{}', '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')",
                     id, enabled ? 1 : 0, last_status));
  }
  // The operation is tied to no job row: the card's running count comes from operations of kind
  // schedule_run, apart from the job table. It must exist before it can be started. A failed
  // ASSERT here leaves only this helper, and the test goes on.
  void addRunningRun(const std::string& run) {
    store::Operation op;
    op.id = store::OperationID("schedule_run", run);
    op.source_kind = "schedule_run";
    op.source_id = run;
    ASSERT_TRUE(store::Operations(*store_).EnsureOperation(op).has_value());
    ASSERT_OK(store::Operations(*store_).StartOperation(op.id, Time::now()));
  }
  // Builds the whole report anew on each call, so it reflects the latest change to src_ or the
  // store. ASSERT cannot be used in a function that returns a value; an unknown code therefore
  // records a failure and returns an empty card for the caller to compare.
  OperationHealthComponent card(const std::string& code) {
    for (const auto& c : operationsHealth(*store_, src_).components)
      if (c.code == code) return c;
    ADD_FAILURE() << "no component " << code;
    return {};
  }

  HealthSources src_;
};

TEST_F(OpsHealth, AFreshHomeInTheFixedOrder) {
  // The one slot is switched off and no bridge source is set, which gives 0/1 and a warning.
  src_.zalo_slots = [] { return Result<std::vector<HealthZaloSlot>>(std::vector<HealthZaloSlot>{{"default", false}}); };
  OperationsHealth h = operationsHealth(*store_, src_);
  struct Want {
    std::string code, name, state, summary, link;
  };
  const std::vector<Want> want = {
      {"llm", "LLM", "warn", "chưa có tài khoản hoặc API key", "/?open=llm"},
      {"zalo", "Zalo", "warn", "0/1 tài khoản đã kết nối", "/app/zalo"},
      {"kb", "Knowledge Base", "warn", "chưa có vault để agent đọc", "/app/kb"},
      {"scheduler", "Lịch", "ok", "0 lịch bật; 0 đang chạy", "/"},
      {"update", "Cập nhật", "ok", "không có cập nhật đang chờ", "/"},
  };
  // The loop indexes both lists by the same i, so a wrong size has to stop the test here.
  ASSERT_EQ(h.components.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(h.components[i].code, want[i].code);
    EXPECT_EQ(h.components[i].name, want[i].name);
    EXPECT_EQ(h.components[i].state, want[i].state);
    EXPECT_EQ(h.components[i].summary, want[i].summary);
    EXPECT_EQ(h.components[i].link, want[i].link);
  }
  EXPECT_EQ(h.at.offset(), 0);
}

TEST_F(OpsHealth, LLMCountsKeysAndAccounts) {
  // The first number is the API keys and the second the accounts, as the summary shows.
  src_.llm_credentials = [] { return LLMCredentialCount{2, 1}; };
  EXPECT_EQ(card("llm").state, "ok");
  EXPECT_EQ(card("llm").summary, "2 API key, 1 tài khoản gói");
}

TEST_F(OpsHealth, ZaloFromSlotsAndTheirBridges) {
  struct Case {
    std::string name;
    std::vector<HealthZaloSlot> slots;
    std::map<std::string, HealthBridgeState> live;
    std::string state, summary;
  };
  // The total counts all slots, switched on or not, but "ok" asks only that the switched-on ones
  // be connected: one on and connected plus one off gives 1/2 and "ok", while two on with one
  // connected gives 1/2 and "warn". Unreadable lines add up over the bridges, including that of a
  // switched-off slot: 2 + 1 = 3. They turn "ok" into "warn" but leave "error" as it is.
  const std::vector<Case> cases = {
      {"one on and connected, one off", {{"default", true}, {"za-1", false}}, {{"default", {true, true, ""}}},
       "ok", "1/2 tài khoản đã kết nối"},
      {"every slot off", {{"default", false}}, {}, "warn", "0/1 tài khoản đã kết nối"},
      {"wanted but not connected", {{"default", true}, {"za-1", true}}, {{"default", {true, true, ""}}}, "warn",
       "1/2 tài khoản đã kết nối"},
      {"a switched-on slot reporting an error wins over connections",
       {{"default", true}, {"za-1", true}},
       {{"default", {true, true, ""}}, {"za-1", {true, false, "login expired"}}},
       "error",
       "1 tài khoản đang báo lỗi"},
      {"an error of a switched-off slot does not count", {{"default", false}}, {{"default", {false, false, "old"}}},
       "warn", "0/1 tài khoản đã kết nối"},
      {"lines a bridge could not read take the card down to a warning",
       {{"default", true}, {"za-1", false}},
       {{"default", {true, true, "", 2}}, {"za-1", {true, true, "", 1}}},
       "warn",
       "2/2 tài khoản đã kết nối; 3 dòng cầu nối không đọc được"},
      {"and are told next to errors", {{"default", true}}, {{"default", {true, false, "login expired", 1}}}, "error",
       "1 tài khoản đang báo lỗi; 1 dòng cầu nối không đọc được"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both callbacks hold c by reference; card() calls them within the same pass of the loop,
    // while the case is still there.
    src_.zalo_slots = [&c] { return Result<std::vector<HealthZaloSlot>>(c.slots); };
    src_.bridge_state = [&c](const std::string& slot) {
      auto it = c.live.find(slot);
      // A slot with no entry reports a default state, which counts as not connected and without
      // error.
      return it == c.live.end() ? HealthBridgeState{} : it->second;
    };
    EXPECT_EQ(card("zalo").state, c.state);
    EXPECT_EQ(card("zalo").summary, c.summary);
  }
  // A registry that cannot be read makes the card an error with a fixed text; the message of the
  // underlying error is not put in the summary.
  src_.zalo_slots = [] { return Result<std::vector<HealthZaloSlot>>(fail(Error("unsupported Zalo account registry version 2"))); };
  EXPECT_EQ(card("zalo").state, "error");
  EXPECT_EQ(card("zalo").summary, "không đọc được cấu hình tài khoản");
}

TEST_F(OpsHealth, KnowledgeBaseNeedsAReadableSpace) {
  fs::create_directories(dir_.join("kb-pending"));  // the pending space alone is nothing to read
  EXPECT_EQ(card("kb").summary, "chưa có vault để agent đọc");
  // The reference folder alone does not count as a vault; the card turns "ok" once brain/wiki
  // exists, even though it is empty.
  fs::create_directories(dir_.join("brain/reference"));
  EXPECT_EQ(card("kb").summary, "chưa có vault để agent đọc");
  fs::create_directories(dir_.join("brain/wiki"));
  EXPECT_EQ(card("kb").state, "ok");
  EXPECT_EQ(card("kb").summary, "0/0 lượt Zalo có tri thức");
  // The first count is the turns that had knowledge and the total is the sum of all four: 0 + 6 +
  // 3 + 1 = 10. No hit in ten turns is a warning, whereas 0/0 above was not, and a single hit
  // below (1 of 11) is enough for "ok".
  src_.kb_counts = [] { return HealthKBCounts{0, 6, 3, 1}; };
  EXPECT_EQ(card("kb").state, "warn");
  EXPECT_EQ(card("kb").summary, "0/10 lượt Zalo có tri thức");
  src_.kb_counts = [] { return HealthKBCounts{1, 6, 3, 1}; };
  EXPECT_EQ(card("kb").state, "ok");
  EXPECT_EQ(card("kb").summary, "1/11 lượt Zalo có tri thức");
}

TEST_F(OpsHealth, SchedulerFromJobsAndRunningRuns) {
  // Both jobs count as enabled, and the empty status of the second is not taken for a failure.
  addJob("a", true, "completed");
  addJob("b", true, "");
  addRunningRun("r1");
  addRunningRun("r2");
  EXPECT_EQ(card("scheduler").state, "ok");
  EXPECT_EQ(card("scheduler").summary, "2 lịch bật; 2 đang chạy");
  // The disabled job leaves the enabled count at 2 but its failure still counts. The failure text
  // takes the place of the running count, although r1 and r2 are still running.
  addJob("c", false, "failed");  // disabled, yet its last run failed
  EXPECT_EQ(card("scheduler").state, "warn");
  EXPECT_EQ(card("scheduler").summary, "2 lịch bật; 1 lần lỗi gần nhất");
  // Without the table the job query fails, which must show as an error card and not as zero
  // schedules.
  exec("DROP TABLE scheduler_job");
  EXPECT_EQ(card("scheduler").state, "error");
  EXPECT_EQ(card("scheduler").summary, "không đọc được lịch");
}

TEST(OpsHealthUpdate, TheFirstRuleThatApplies) {
  struct Case {
    std::string name;
    ipc::UpdateStatus status;
    std::string state, summary;
  };
  // Matches two rules at once, so it shows that an error outranks a pending update.
  ipc::UpdateStatus both;
  both.pending = "1.2.0";
  both.check_error = "timeout";
  ipc::UpdateStatus applyErr;
  applyErr.error = "swap failed";
  // Also marked available, which shows that a pending update outranks an available one.
  ipc::UpdateStatus pending;
  pending.pending = "1.2.0";
  pending.available = true;
  ipc::UpdateStatus available;
  available.available = true;
  const std::vector<Case> cases = {
      {"a pending update and a check error", both, "warn", "lần kiểm/cài gần nhất có lỗi"},
      {"an apply error", applyErr, "warn", "lần kiểm/cài gần nhất có lỗi"},
      {"pending", pending, "warn", "có bản đang chờ mở lại ứng dụng"},
      {"available", available, "warn", "có bản mới sẵn sàng"},
      {"nothing", {}, "ok", "không có cập nhật đang chờ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationHealthComponent got = operationsHealthUpdate(c.status);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.summary, c.summary);
  }
}

}  // namespace
}  // namespace tv::ops
