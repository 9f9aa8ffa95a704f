#include "coord/feature.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::coord {

namespace {

constexpr std::string_view kBookUnreadable = "Không đọc được sổ Điều phối";
constexpr std::string_view kTaskNotFound = "Không tìm thấy việc";

// The states the daemon may be delivering a task from, or a turn of it run.
bool coordinatorInFlight(std::string_view state) {
  return state == kTaskDispatching || state == kTaskWorking || state == kTaskReviewDispatching ||
         state == kTaskReviewing;
}

bool coordinatorCancellable(std::string_view state) {
  return state == kTaskQueued || state == kTaskWaiting || state == kTaskNeedsReview ||
         state == kTaskReviewQueued || state == kTaskReviewWaiting || state == kTaskAwaitingResult;
}

}  // namespace

size_t recoverCoordinatorTasks(CoordinatorBook& book) {
  size_t changed = 0;
  for (CoordinatorTask& t : book.tasks) {
    if (!coordinatorInFlight(t.state)) continue;
    t.state = std::string(kTaskNeedsReview);
    t.note = std::string(kRecoveryNote);
    ++t.revision;
    ++changed;
  }
  return changed;
}

CoordinatorFeature::CoordinatorFeature(CoordinatorDeps deps)
    : deps_(std::move(deps)), st_(deps_.book->store()), pump_(*deps_.registry, deps_.log) {}

Error CoordinatorFeature::recover() {
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) {
    deps_.log->error("coordinator recovery", {kv("error", book.error())});
    return Error();
  }
  if (recoverCoordinatorTasks(*book) == 0) return Error();
  if (Error e = deps_.book->saveCoordinators(*book); !e.ok()) deps_.log->error("coordinator recovery", {kv("error", e)});
  return Error();
}

Error CoordinatorFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<CoordinatorFeature> kRoutes[] = {
      {"GET /coordinators", "handleCoordinators", &CoordinatorFeature::handleCoordinatorBook},
      {"PUT /coordinators/{sid}", "handleCoordinators", &CoordinatorFeature::handleCoordinatorPut},
      {"POST /coordinators/tasks/{id}/cancel", "handleCoordinatorCancel", &CoordinatorFeature::handleCoordinatorCancel},
      {"GET /hooks/coordinator/{sid}/{action}", "handleCoordinatorHook", &CoordinatorFeature::handleCoordinatorHookGet},
      {"POST /hooks/coordinator/{sid}/{action}", "handleCoordinatorHook",
       &CoordinatorFeature::handleCoordinatorHookPost},
  };
  return routes.add(this, kRoutes);
}

void CoordinatorFeature::start(Tasks& tasks) {
  tasks_ = &tasks;
  Error e = tasks.run("coordinator watcher", [this](const Ctx& ctx) {
    while (sleepFor(ctx, timings.tick_every).ok()) tickCoordinators(ctx);
  });
  if (!e.ok()) deps_.log->warn("coordinator: start watcher", {kv("err", e)});
}

Error CoordinatorFeature::handleCoordinatorBook(http::Exchange& ex) {
  if (!ex.queryValues("zalo_slot").empty()) return handleCoordinatorZaloSources(ex);
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) return http::internalError(std::string(kBookUnreadable), book.error());
  ex.setHeader("Cache-Control", "no-store");
  ex.writeJSON(200, ipc::toJSON(*book));
  return Error();
}

Error CoordinatorFeature::handleCoordinatorPut(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) return http::internalError(std::string(kBookUnreadable), book.error());
  store::Sessions sessions(st_);
  auto row = sessions.Session(sid);
  if (!row) {
    if (row.error().is(store::ErrNotFound)) return http::clientError(404, "Không tìm thấy session Điều phối");
    return http::internalError(row.error().message(), row.error());
  }
  CoordinatorConfigRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (req.managed.size() > kCoordinatorManagedMax || req.overdue_minutes < 1 || req.overdue_minutes > 1440)
    return http::clientError(400, "Tối đa 30 session; quá hạn từ 1 đến 1440 phút");

  auto found = std::find_if(book->configs.begin(), book->configs.end(),
                            [&sid](const CoordinatorConfig& c) { return c.session.id == sid; });
  const bool exists = found != book->configs.end();
  if (exists ? found->revision != req.revision : req.revision != 0)
    return http::clientError(409, "Cấu hình đã đổi; đọc lại trước khi lưu");
  if (!exists && book->configs.size() >= kCoordinatorConfigsMax)
    return http::clientError(409, "Tối đa 4 session Điều phối");

  CoordinatorConfig next;
  next.session = coordinatorRefOf(*row);
  next.revision = req.revision + 1;
  next.enabled = req.enabled;
  next.observe_all = req.observe_all;
  next.assign = req.assign;
  next.notify = req.notify;
  next.overdue_minutes = req.overdue_minutes;
  if (exists && deps_.book->coordinatorValid(found->session)) {
    next.seen = found->seen;
    next.last_notice = found->last_notice;
    next.zalo = found->zalo;
    next.alerts = found->alerts;
    next.alert_log = found->alert_log;
  }
  if (req.zalo) {
    auto cleaned = cleanCoordinatorZalo(*req.zalo, deps_.zalo_slots);
    if (!cleaned) return http::clientError(400, cleaned.error().message());
    next.zalo = std::move(*cleaned);
  }
  if (req.alerts) {
    auto cleaned = cleanCoordinatorAlerts(*req.alerts, deps_.zalo_slots);
    if (!cleaned) return http::clientError(400, cleaned.error().message());
    if (!next.alerts || *next.alerts != *cleaned) {
      next.alert_log.initialized = false;
      next.alert_log.seen.clear();
    }
    next.alerts = std::move(*cleaned);
  }
  if (req.alerts_reviewed && next.alert_log.receipt && next.alert_log.receipt->state != "sent")
    next.alert_log.receipt->state = "reviewed";

  if (next.zalo && next.zalo->enabled)
    for (const CoordinatorConfig& other : book->configs)
      if (other.session.id != sid && other.zalo && other.zalo->enabled && other.zalo->slot == next.zalo->slot &&
          other.zalo->thread_id == next.zalo->thread_id && other.zalo->is_group == next.zalo->is_group)
        return http::clientError(409, "Cuộc chat đã thuộc một Điều phối khác");

  for (const std::string& id : req.managed) {
    auto managed = sessions.Session(id);
    bool repeated = std::any_of(next.managed.begin(), next.managed.end(),
                                [&id](const CoordinatorRef& m) { return m.id == id; });
    if (!managed || id == sid || repeated) return http::clientError(400, "Session quản lý không hợp lệ hoặc trùng");
    next.managed.push_back(coordinatorRefOf(*managed));
  }
  for (const CoordinatorConfig& other : book->configs) {
    if (other.session.id == sid) continue;
    if (other.enabled && std::find(req.managed.begin(), req.managed.end(), other.session.id) != req.managed.end())
      return http::clientError(409, "Không giao việc cho session Điều phối khác để tránh vòng lặp");
    if (next.enabled && std::any_of(other.managed.begin(), other.managed.end(),
                                    [&sid](const CoordinatorRef& m) { return m.id == sid; }))
      return http::clientError(409, "Session này đang là worker của Điều phối khác");
  }

  if (exists)
    *found = next;
  else
    book->configs.push_back(next);
  if (Error e = deps_.book->saveCoordinators(*book); !e.ok()) return http::internalError(e.message(), e);
  ex.writeJSON(200, ipc::toJSON(next));
  return Error();
}

bool CoordinatorFeature::coordinatorTurnsFree(const CoordinatorTask& task) const {
  auto free = [this](const std::string& id) {
    std::shared_ptr<session::Live> live = deps_.registry->Get(id);
    if (!live) return true;
    if (!live->TryAcquireTurn()) return false;
    live->ReleaseTurn();
    return true;
  };
  return free(task.target.id) && (!task.reviewer || free(task.reviewer->id));
}

Result<CoordinatorBook> CoordinatorFeature::cancelCoordinatorTaskAt(const CoordinatorBook& book, size_t index,
                                                                    std::string_view note, const Time& now) const {
  const CoordinatorTask& task = book.tasks.at(index);
  if (finalCoordinatorState(task.state))
    return fail(http::clientError(409, "Việc đã kết thúc (" + task.state + "); không hủy lại"));
  if (!coordinatorCancellable(task.state))
    return fail(
        http::clientError(409, "Chỉ hủy việc chưa chạy hoặc đã kết thúc lượt; không dừng session đang chạy"));
  if (!coordinatorTurnsFree(task))
    return fail(http::clientError(409, "Session thực thi hoặc nghiệm thu vẫn đang bận; chờ lượt kết thúc"));
  CoordinatorBook next = book;
  CoordinatorTask& t = next.tasks[index];
  t.state = std::string(kTaskCancelled);
  t.note = std::string(note);
  ++t.revision;
  t.updated = now;
  return next;
}

Error CoordinatorFeature::commitCoordinatorCancel(http::Exchange& ex, const CoordinatorBook& book, size_t index,
                                                  std::string_view from, std::string_view actor) {
  if (Error e = deps_.book->saveCoordinators(book); !e.ok()) return http::internalError(e.message(), e);
  const CoordinatorTask& t = book.tasks[index];
  deps_.log->info("coordinator task cancelled", {kv("id", t.id), kv("by", std::string(actor)),
                                                 kv("from", std::string(from)), kv("manager", t.manager.id),
                                                 kv("target", t.target.id)});
  ex.writeJSON(200, ipc::toJSON(t));
  return Error();
}

Error CoordinatorFeature::handleCoordinatorCancel(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) return http::internalError("Không đọc được sổ", book.error());
  auto it = std::find_if(book->tasks.begin(), book->tasks.end(), [&id](const CoordinatorTask& t) { return t.id == id; });
  if (it == book->tasks.end()) return http::clientError(404, std::string(kTaskNotFound));
  const size_t index = static_cast<size_t>(it - book->tasks.begin());
  const std::string from = it->state;
  auto next = cancelCoordinatorTaskAt(*book, index, kOperatorCancelNote, Time::now().utc());
  if (!next) return next.error();
  return commitCoordinatorCancel(ex, *next, index, from, "operator");
}

}  // namespace tv::coord
