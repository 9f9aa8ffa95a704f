// The coordinator tick's order over live sessions: a worker (or reviewer)
// whose turn is busy when the pass reaches its earliest task keeps every
// task of it back for that tick, even when the turn comes free before the
// pass reaches a later one.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coord/book.h"
#include "coord/feature.h"
#include "session_registry_fixture.h"

namespace tv::coord {
namespace {

using session::testing::RegistryWithAgent;

class CoordinatorDispatchOrder : public RegistryWithAgent {
 protected:
  void SetUp() override {
    RegistryWithAgent::SetUp();
    if (HasFatalFailure()) return;
    book_ = std::make_shared<Coordinators>(*st_);
    CoordinatorDeps deps;
    deps.book = book_;
    deps.registry = reg_;
    deps.log = Logger::discard();
    feature_ = std::make_unique<CoordinatorFeature>(std::move(deps));
    // The first look at each session finds its turn taken, as when its
    // previous turn is still ending; every later look finds it free.
    feature_->take_turn = [this](const std::string& sid) -> std::shared_ptr<session::Live> {
      if (looks_[sid]++ == 0) return nullptr;
      auto live = reg_->Get(sid);
      return live && live->TryAcquireTurn() ? live : nullptr;
    };
  }
  void TearDown() override {
    feature_.reset();
    RegistryWithAgent::TearDown();
  }

  CoordinatorRef refOf(const store::Session& s) { return coordinatorRefOf(s); }
  CoordinatorTask task(int n, const store::Session& manager, const store::Session& target, const std::string& state) {
    CoordinatorTask t;
    t.id = fmt::format("C-{:024x}", n);
    t.key = t.id;
    t.manager = refOf(manager);
    t.target = refOf(target);
    t.title = "việc " + std::to_string(n);
    t.request = "::report done x";
    t.state = state;
    t.revision = 1;
    t.created = t.updated = Time::now().utc();
    return t;
  }
  void save(const CoordinatorBook& book) {
    std::lock_guard<std::mutex> lock(book_->mu());
    ASSERT_OK(book_->saveCoordinators(book));
  }
  CoordinatorBook stored() {
    std::lock_guard<std::mutex> lock(book_->mu());
    auto book = book_->readCoordinators();
    EXPECT_OK(book);
    return book ? *book : CoordinatorBook{};
  }
  // The states of the book's last two tasks.
  std::vector<std::string> states() {
    const CoordinatorBook book = stored();
    std::vector<std::string> out;
    for (size_t i = book.tasks.size() < 2 ? 0 : book.tasks.size() - 2; i < book.tasks.size(); ++i)
      out.push_back(book.tasks[i].state);
    return out;
  }

  std::shared_ptr<Coordinators> book_;
  std::unique_ptr<CoordinatorFeature> feature_;
  std::map<std::string, int> looks_;
};

TEST_F(CoordinatorDispatchOrder, ATurnFreedDuringThePassGoesToTheEarliestTaskAtTheNextTick) {
  const store::Session manager = spawnIdle(), worker = spawnIdle(), reviewer = spawnIdle();
  ASSERT_FALSE(HasFailure());
  CoordinatorConfig cfg;
  cfg.session = refOf(manager);
  cfg.revision = 1;
  cfg.enabled = true;
  cfg.assign = true;
  cfg.managed = {refOf(worker), refOf(reviewer)};

  struct Case {
    const char* name;
    std::string queued;       // the state both tasks wait in
    std::string dispatched;   // the state the one that goes out takes
    bool reviewed;            // the two tasks share a reviewer, not only a worker
  };
  const std::vector<Case> cases = {
      {"two tasks of one worker", std::string(kTaskQueued), std::string(kTaskDispatching), false},
      {"two reviews of one reviewer", std::string(kTaskReviewQueued), std::string(kTaskReviewDispatching), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    looks_.clear();
    // Each case adds its two tasks to the book the ones before left.
    CoordinatorBook book = stored();
    if (book.configs.empty()) book.configs = {cfg};
    for (int k = 0; k < 2; ++k) {
      CoordinatorTask t = task(++n, manager, worker, c.queued);
      if (c.reviewed) {
        t.reviewer = refOf(reviewer);
        t.attempt = 1;
        t.result = "xong";
      }
      book.tasks.push_back(t);
    }
    ASSERT_NO_FATAL_FAILURE(save(book));

    // The first tick finds the session busy at the earlier task and gives
    // it nothing, though its turn is free by the later one.
    feature_->tickCoordinators(background());
    EXPECT_EQ(states(), (std::vector<std::string>{c.queued, c.queued}));
    // The next goes out in book order.
    feature_->tickCoordinators(background());
    EXPECT_EQ(states(), (std::vector<std::string>{c.dispatched, c.queued}));
  }
}

}  // namespace
}  // namespace tv::coord
