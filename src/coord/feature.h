// The coordinator feature: one session may coordinate up to 30 others. The
// operator reads the book and saves a coordinator's config
// (GET /coordinators, PUT /coordinators/{sid}) and cancels tasks
// (POST /coordinators/tasks/{id}/cancel); the agents reach it through their
// hook door /hooks/coordinator/{sid}/{action}. At start the tasks an earlier
// daemon left in flight are set aside for the operator ("needs_review"),
// then the watcher ticks every 5 seconds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/timer_seam.h"
#include "coord/book.h"
#include "coord/policy.h"
#include "coord/wire.h"
#include "coord/zalo.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "session/pump.h"

namespace tv::session {
class Live;
class Registry;
}  // namespace tv::session
namespace tv::store {
struct Session;
}

namespace tv::coord {

inline constexpr auto kCoordinatorTickEvery = std::chrono::seconds(5);
// The shortest time between two notices to one coordinator.
inline constexpr auto kCoordinatorNoticeEvery = std::chrono::seconds(30);
// The shortest time between two Zalo alert messages of one coordinator.
inline constexpr auto kCoordinatorAlertEvery = std::chrono::seconds(60);
inline constexpr std::string_view kRecoveryNote = "Daemon dừng giữa giao việc; đối soát trước, không tự gửi lại";

// A session's conversation as turns, oldest first, and whether its agent's
// transcript can be read as turns at all.
struct CoordinatorBubble {
  bool supported = false;
  std::vector<CoordinatorTurn> turns;
};
using CoordinatorBubbleReader = std::function<CoordinatorBubble(const store::Session&)>;

struct CoordinatorDeps {
  std::shared_ptr<Coordinators> book;
  std::shared_ptr<session::Registry> registry;
  std::shared_ptr<Logger> log;
  CoordinatorBubbleReader bubble;
  CoordinatorZaloSlots zalo_slots;
  // What goes around every prompt before an agent gets it (the coordinator
  // role in front of a coordinator's); unset: the prompt as it is.
  std::function<std::string(session::Live&, std::string_view prompt)> decorate;
  // The Zalo bridges, for the guarded reply, the alerts and the pickers;
  // unset: none of them reaches Zalo.
  CoordinatorZaloDoors zalo;
};

// How often the watcher ticks and how far apart one coordinator's notices
// and Zalo alerts are at least: the product's values above, unless the
// daemon's environment has TELLVANE_TEST_COORDINATOR_TICK_MS,
// TELLVANE_TEST_COORDINATOR_NOTICE_MS or TELLVANE_TEST_COORDINATOR_ALERT_MS
// (base/timer_seam.h), read once when the feature is made.
struct CoordinatorTimings {
  Clock::duration tick_every = timerSeam("COORDINATOR_TICK", kCoordinatorTickEvery);
  Clock::duration notice_every = timerSeam("COORDINATOR_NOTICE", kCoordinatorNoticeEvery);
  std::chrono::nanoseconds alert_every = timerSeam("COORDINATOR_ALERT", kCoordinatorAlertEvery);
};

// The prompt that hands a task to its worker, the reviewer block included
// when the task has a reviewer.
std::string coordinatorDispatchPrompt(const CoordinatorTask& task);
// The prompt that asks a task's reviewer for a decision.
std::string coordinatorReviewPrompt(const CoordinatorTask& task);
// The notice of `lines` (more than 30: the first 30 and a pointer to the rest).
std::string coordinatorNotice(std::vector<std::string> lines);

// The in-flight tasks of `book` set to "needs_review" with the recovery note
// and one revision more (their update time kept); how many changed.
size_t recoverCoordinatorTasks(CoordinatorBook& book);

class CoordinatorFeature final : public http::Feature {
 public:
  explicit CoordinatorFeature(CoordinatorDeps deps);

  std::string_view name() const override { return "coordinator"; }
  // Start-up recovery; its failures are logged, never fatal.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // The watcher: a tick every 5 seconds, the first 5 seconds after start.
  // The deliveries the ticks start run as tasks of `tasks` too.
  void start(Tasks& tasks) override;

  // GET /coordinators and PUT /coordinators/{sid} (handleCoordinators).
  Error handleCoordinatorBook(http::Exchange& ex);
  Error handleCoordinatorPut(http::Exchange& ex);
  Error handleCoordinatorCancel(http::Exchange& ex);
  // The hook door, GET and POST /hooks/coordinator/{sid}/{action}.
  Error handleCoordinatorHookGet(http::Exchange& ex) { return handleCoordinatorHook(ex, false); }
  Error handleCoordinatorHookPost(http::Exchange& ex) { return handleCoordinatorHook(ex, true); }
  Error handleCoordinatorHook(http::Exchange& ex, bool post);

  // One tick of the watcher: under coordinatorMu the dispatch pass and the
  // review queue on one working copy of the book, then the notices and the
  // Zalo alerts, each taking the lock itself.
  void tickCoordinators(const Ctx& ctx);
  // The notice pass over every coordinator; takes coordinatorMu itself.
  void notifyCoordinators(const Ctx& ctx);
  // The Zalo alert pass over every coordinator; holds coordinatorMu for the
  // whole pass, its bridge sends included.
  void notifyCoordinatorZaloAlerts(const Ctx& ctx);

  // GET /coordinators with zalo_slot: the received conversations of the
  // slot's account, or with directory its live friends, groups or members.
  Error handleCoordinatorZaloSources(http::Exchange& ex);
  Error handleCoordinatorZaloDirectory(http::Exchange& ex, const std::string& slot);

  // Test seam; the defaults are the product's.
  CoordinatorTimings timings;
  // Test seam: where the tick's passes take a session's turn (a live
  // session whose turn is then held, or null); unset, idleTurn's rule.
  std::function<std::shared_ptr<session::Live>(const std::string& sid)> take_turn;

  // Whether neither the task's worker nor its reviewer is inside a turn:
  // each live one's turn is taken and given back at once.
  bool coordinatorTurnsFree(const CoordinatorTask& task) const;

 private:

  // The hook door's actions; the caller holds coordinatorMu and has read `book`.
  Error hookStatus(http::Exchange& ex, const CoordinatorBook& book, const CoordinatorConfig& cfg);
  Error hookSessionView(http::Exchange& ex, const CoordinatorConfig& cfg, const std::string& target);
  Error hookAssign(http::Exchange& ex, CoordinatorBook& book, const CoordinatorConfig& cfg);
  Error hookReport(http::Exchange& ex, CoordinatorBook& book, const std::string& sid);
  Error hookCancel(http::Exchange& ex, CoordinatorBook& book, const CoordinatorConfig& cfg);
  // The guarded reply into the chat a task came from; holds coordinatorMu
  // across the bridge send.
  Error replyCoordinatorZalo(http::Exchange& ex, CoordinatorBook& book, const CoordinatorConfig& cfg);
  // The reviewer's decision on the task it reviews.
  Error reviewCoordinatorTask(http::Exchange& ex, CoordinatorBook& book, const std::string& sid);

  // The tick's passes over its working copy of the book; the caller holds
  // coordinatorMu. A save that fails puts the task back as it was.
  void dispatchCoordinatorTasks(CoordinatorBook& book);
  void queueCoordinatorReviews(CoordinatorBook& book);
  // The live session of `sid` with its turn taken, when its stored status is
  // "idle" and its turn is free; null otherwise.
  std::shared_ptr<session::Live> idleTurn(const std::string& sid);
  // Starts `fn` as a task that owns `live`'s turn and gives it back last,
  // also when the task cannot start.
  void startTurnTask(std::string name, std::shared_ptr<session::Live> live,
                     std::function<void(const Ctx&, session::Live&)> fn);
  // The deliveries, each in the held turn of its session.
  void runCoordinatorTask(const Ctx& ctx, session::Live& live, const CoordinatorTask& task);
  void runCoordinatorReview(const Ctx& ctx, session::Live& live, const CoordinatorTask& task);
  void runCoordinatorNotice(const Ctx& ctx, session::Live& live, const std::string& sid, const std::string& notice);
  // The lines of the changes `cfg` has not been told of, with the seen
  // entries that record them; the caller holds coordinatorMu.
  void coordinatorNoticeLines(const CoordinatorBook& book, const CoordinatorConfig& cfg,
                              std::map<std::string, std::string>& pending, std::vector<std::string>& lines);
  std::string decorated(session::Live& live, std::string_view prompt) const;

  // Whether the task's reviewer may read and judge it under `book`.
  bool coordinatorReviewAllowed(const CoordinatorBook& book, const CoordinatorTask& task);
  // Whether `sid` is the id of a managed entry whose reference is valid.
  bool validManaged(const CoordinatorConfig& cfg, std::string_view sid);

  // The cancellation rule on the task at `index` of `book`: the changed
  // book, or a 409 refusal.
  Result<CoordinatorBook> cancelCoordinatorTaskAt(const CoordinatorBook& book, size_t index, std::string_view note,
                                                  const Time& now) const;
  // Saves, logs and answers a cancellation.
  Error commitCoordinatorCancel(http::Exchange& ex, const CoordinatorBook& book, size_t index,
                                std::string_view from, std::string_view actor);

  CoordinatorDeps deps_;
  store::Store& st_;
  session::PromptPump pump_;
  Tasks* tasks_ = nullptr;  // set by start(), before the watcher runs
};

}  // namespace tv::coord
