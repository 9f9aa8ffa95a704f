// The hand-off ledger's read over a real store: the empty default, the size
// limit at exactly 8 MiB, a document that is no list of tasks, and the
// records decoded in ledger order with their versions and files.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "coord/handoffs.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::coord::handoffs_test {
namespace {

// Reads the hand-off ledger back from a real store. Each test but the first writes raw text under
// kHandoffsKey through the settings store, going round the ledger's own code, and then decodes it
// with readHandoffs. That allows documents the ledger might not write itself, such as one padded
// to the size limit or one that is not JSON.
class HandoffLedgerTest : public test::StoreFixture {
 protected:
  Result<std::vector<HandoffTask>> read() {
    HandoffLedger ledger(*store_);
    // readHandoffs is called with the ledger's mutex held. The ledger is declared before the
    // guard, so the mutex is let go before the ledger is destroyed.
    std::lock_guard<std::mutex> hold(ledger.mu());
    return ledger.readHandoffs();
  }
  void store(const std::string& v) { ASSERT_OK(store::Settings(*store_).SetSetting(kHandoffsKey, v)); }
};

TEST_F(HandoffLedgerTest, AMissingLedgerIsEmpty) {
  auto tasks = read();
  ASSERT_OK(tasks);
  EXPECT_TRUE(tasks->empty());
}

TEST_F(HandoffLedgerTest, TasksInLedgerOrderWithTheirVersions) {
  // H-2 stands before H-1, so sorting by id would show. H-1 leaves out versions, times and report
  // and carries an unknown key; none of this may fail the read.
  store(R"([{"id":"H-2","revision":3,"project":"shop","title":"Báo giá","state":"resolved",
             "created":"2026-03-05T08:00:00Z","updated":"2026-03-05T09:30:00.5Z",
             "versions":[{"id":"v1","number":1,"files":[{"id":"f1","path":"docs/a.pdf","size":12}]},
                         {"id":"v2","number":2,"files":[]}],
             "accepted_version":"v1","report":{"operation":"zalo_batch:b1","attempted_at":"2026-03-05T09:00:00Z"}},
            {"id":"H-1","revision":1,"project":"shop","title":"Cũ","state":"queued","unknown_key":true}])");
  auto tasks = read();
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  const HandoffTask& t = (*tasks)[0];
  EXPECT_EQ(t.id, "H-2");
  EXPECT_EQ(t.revision, 3);
  EXPECT_EQ(t.state, "resolved");
  // The half second survives the round trip and is printed without trailing zeros.
  EXPECT_EQ(formatRFC3339Nano(t.updated), "2026-03-05T09:30:00.5Z");
  ASSERT_EQ(t.versions.size(), 2u);
  ASSERT_EQ(t.versions[0].files.size(), 1u);
  EXPECT_EQ(t.versions[0].files[0].path, "docs/a.pdf");
  EXPECT_EQ(t.accepted_version, "v1");
  ASSERT_TRUE(t.report.has_value());
  EXPECT_TRUE(t.report->attempted_at.has_value());
  EXPECT_EQ((*tasks)[1].id, "H-1");
  EXPECT_FALSE((*tasks)[1].report.has_value());
}

TEST_F(HandoffLedgerTest, TheSizeLimitAndAnUnreadableDocument) {
  const std::string task = R"({"id":"H-1","project":"shop","state":"queued"})";
  // Two brackets, the task and the padding add up to kHandoffLedgerMax. Spaces are legal between a
  // value and the closing bracket, so the list still holds one task.
  std::string exact = "[" + task + std::string(kHandoffLedgerMax - task.size() - 2, ' ') + "]";
  ASSERT_EQ(exact.size(), kHandoffLedgerMax);
  store(exact);
  auto at_limit = read();
  ASSERT_OK(at_limit);
  EXPECT_EQ(at_limit->size(), 1u);

  // A trailing space keeps the JSON valid, so one byte over the limit is the sole reason to refuse
  // it.
  store(exact + " ");
  auto over = read();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Sổ bàn giao vượt giới hạn");

  // An object in place of the list, an element that is no object, a field of the wrong type and
  // plain text end in one message, distinct from the size error.
  for (const std::string& bad : std::vector<std::string>{"{}", "[1]", "[{\"revision\":\"x\"}]", "not json"}) {
    store(bad);
    auto r = read();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "Không đọc được sổ bàn giao") << bad;
  }
}

}  // namespace
}  // namespace tv::coord::handoffs_test
