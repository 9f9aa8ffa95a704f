// Project search as one request at a time, within its time budget: a second
// search is refused while one runs, and a search that reaches its deadline
// says so beside what it found.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "http/handler.h"
#include "projects/insights.h"
#include "store/projects.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::projects::search_test {
namespace {

// Gives the search feature a real store with one project, "shop", and replaces its other sources
// with small functions. By default there are no handoffs and no conversations, and the file walk
// reports one hit. A test replaces the functions it cares about in src before it builds the
// feature from it.
class ProjectSearchTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("shop", dir_.path(), Time::now(), "101")));
    src.store = store_.get();
    src.select_project = [this](std::string_view ref) { return store::Projects(*store_).Project(std::string(ref)); };
    src.handoffs = [] { return Result<std::vector<ProjectHandoff>>(std::vector<ProjectHandoff>{}); };
    src.conversation_file = [](std::string_view, const std::string&, const std::string&) { return std::string(); };
    src.conversation_turns = [](std::string_view, const std::vector<std::string_view>&, size_t) {
      return std::vector<store::OperationTraceTurn>{};
    };
    src.search_files = [](const Ctx&, std::string_view, const std::function<void(const std::string&)>& hit,
                          const std::string&) {
      hit("docs/kiwi.txt");
      return ProjectFileWalk{1, ""};
    };
  }
  // Sends one request through the handler and http::answer, so the tests see the status and body a
  // client would get, refusals included.
  test::FakeExchange search(ProjectInsightsFeature& f, const std::string& q) {
    test::FakeExchange ex;
    ex.query = {{"project", "shop"}, {"q", q}};
    http::answer(ex, f.handleProjectSearch(ex), "test route", *Logger::discard());
    return ex;
  }

  ProjectInsightSources src;
};

TEST_F(ProjectSearchTest, ASecondSearchIsRefusedWhileOneRuns) {
  // Two signals fix the order of the threads: entered says the first search is inside its sources,
  // and release lets it go on.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::once_flag first_call;
  src.handoffs = [&entered, &first_call, go]() {
    // Only the first call may block and signal. The last search of this test calls this function
    // again, and setting the promise a second time would throw.
    std::call_once(first_call, [&] {
      entered.set_value();
      go.wait();
    });
    return Result<std::vector<ProjectHandoff>>(std::vector<ProjectHandoff>{});
  };
  ProjectInsightsFeature f(src);
  test::FakeExchange first;
  std::thread running([&] { first = search(f, "kiwi"); });
  // Without this wait the second search could start before the first and be the one accepted.
  entered.get_future().wait();
  test::FakeExchange second = search(f, "kiwi");
  // These checks are EXPECT and not ASSERT: an early return here would destroy a thread that has
  // not been joined, which ends the whole program.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "Đang tìm kiếm, chờ lượt hiện tại xong");
  // This has to come before the join, because the first search is still blocked on it.
  release.set_value();
  running.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.reply["hits"].size(), 1u);
  EXPECT_EQ(search(f, "kiwi").status, 200);  // free again
}

TEST_F(ProjectSearchTest, TheDeadlineStopsTheWalkAndAddsItsNote) {
  src.search_budget = std::chrono::milliseconds(300);
  // The ledger fails in the same search, to show that a failed source becomes a note and does not
  // fail the request.
  src.handoffs = [] { return Result<std::vector<ProjectHandoff>>(fail(Error("Sổ bàn giao vượt giới hạn"))); };
  src.search_files = [](const Ctx& ctx, std::string_view, const std::function<void(const std::string&)>& hit,
                        const std::string&) {
    hit("docs/kiwi.txt");
    // The hit was reported before this wait, so it must survive the deadline 300 ms later.
    ctx->wait();  // a walk that only the deadline ends
    return ProjectFileWalk{3, "Tên file chỉ gồm 5.000 mục đầu; bỏ qua thư mục dependency/cache và dữ liệu nội bộ."};
  };
  ProjectInsightsFeature f(src);
  test::FakeExchange ex = search(f, "kiwi");
  ASSERT_EQ(ex.status, 200) << ex.reply.dump();
  EXPECT_EQ(ex.reply["hits"].size(), 1u);
  EXPECT_EQ(ex.reply["visited_entries"], 3);
  // The walk returns a note of its own, so the ledger's failure and the deadline's line stand
  // around it, with the deadline last.
  ASSERT_EQ(ex.reply["notes"].size(), 3u) << ex.reply.dump();
  EXPECT_EQ(ex.reply["notes"][0], "Sổ bàn giao vượt giới hạn");  // the ledger's failure comes first
  EXPECT_EQ(ex.reply["notes"][2], "Đã chạm thời hạn tìm kiếm; kết quả có thể còn thiếu.");
}

}  // namespace
}  // namespace tv::projects::search_test
