// Notices to the coordinators: what changed in the sessions they manage and
// the tasks they gave, typed into the coordinator's own idle session at most
// every 30 seconds. What a coordinator was told stays in its config as seen
// fingerprints, so each change is told once and none is lost while it works.
#include <fmt/format.h>

#include "coord/feature.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::coord {

namespace {

constexpr size_t kNoticeLinesMax = 30;
constexpr std::string_view kSetupLine =
    "Vai trò/cấu hình Điều phối đã cập nhật. Đọc coordinator status; chờ mục tiêu của chủ máy, không tự bịa việc.";

// The returned view points into the map's own value, so it holds only while that entry is left
// alone. found tells a missing key from a stored empty value.
std::string_view seenValue(const std::map<std::string, std::string>& seen, const std::string& key, bool& found) {
  auto it = seen.find(key);
  found = it != seen.end();
  return found ? std::string_view(it->second) : std::string_view();
}

}  // namespace

std::string coordinatorNotice(std::vector<std::string> lines) {
  // With 34 lines the first 30 stay and a closing pointer makes 31. The fingerprints of the
  // dropped lines are still in pending, so they are not told later; the pointer to the status
  // stands in for them.
  if (lines.size() > kNoticeLinesMax) {
    lines.resize(kNoticeLinesMax);
    lines.push_back("Còn thay đổi khác: đọc coordinator status để xem toàn bộ.");
  }
  std::string out = "THÔNG BÁO ĐIỀU PHỐI (dữ liệu hệ thống, không phải yêu cầu mới)\n";
  for (const std::string& l : lines) out += l + "\n";
  return out + "Đọc chi tiết và tổng hợp ngắn. Không tự giao thêm việc chỉ vì có thông báo.";
}

// Compares the present state with cfg.seen and saves nothing itself: pending collects the new
// fingerprints, lines the texts to tell. A change worth remembering but not telling goes into
// pending alone. notifyCoordinators calls this with the book lock held and decides whether pending
// is stored.
void CoordinatorFeature::coordinatorNoticeLines(const CoordinatorBook& book, const CoordinatorConfig& cfg,
                                                std::map<std::string, std::string>& pending,
                                                std::vector<std::string>& lines) {
  Coordinators& b = *deps_.book;
  bool found = false;
  const std::string setup = std::to_string(cfg.revision);
  if (seenValue(cfg.seen, "setup", found) != setup || !found) {
    pending["setup"] = setup;
    lines.emplace_back(kSetupLine);
  }

  store::Sessions sessions(st_);
  for (const CoordinatorRef& m : cfg.managed) {
    const std::string key = "session:" + m.id;
    if (!b.coordinatorValid(m)) {
      if (seenValue(cfg.seen, key, found) == "identity-changed") continue;
      pending[key] = "identity-changed";
      lines.push_back("#" + m.id + " đã đổi danh tính hoặc bị xóa; cấu hình cần cập nhật");
      continue;
    }
    auto row = sessions.Session(m.id);
    // A running session leaves no fingerprint, so the comparison waits until it has stopped and
    // then runs against the last stopped state.
    if (!row || row->status == "running") continue;
    const std::string print = row->status + "|" + formatRFC3339Nano(row->updated_at.utc());
    const std::string_view before = seenValue(cfg.seen, key, found);
    if (found && before == print) continue;
    pending[key] = print;
    // The first sight of a session is only a baseline. After that, idle|T1 to idle|T2 moves the
    // fingerprint silently, while idle|T1 to waiting-input|T2 adds a line.
    if (!found || (row->status == "idle" && before.starts_with("idle|"))) continue;
    lines.push_back(fmt::format("Session #{} ({}): {}; dùng status --session {} để đọc lời gần nhất", row->id,
                                row->name, row->status, row->id));
  }

  const Time now = Time::now().utc();
  const auto overdue_after = std::chrono::minutes(cfg.overdue_minutes);
  for (const CoordinatorTask& t : book.tasks) {
    if (t.manager.id != cfg.session.id || !b.coordinatorValid(t.manager)) continue;
    const bool overdue = !finalCoordinatorState(t.state) && now.sub(t.updated) > overdue_after;
    const std::string key = "task:" + t.id;
    // The overdue mark is part of the fingerprint, so a task at revision 4 that goes from "4" to
    // "4|overdue" is told again although its revision did not move.
    const std::string print = std::to_string(t.revision) + (overdue ? "|overdue" : "");
    const std::string_view before = seenValue(cfg.seen, key, found);
    if (found && before == print) continue;
    pending[key] = print;
    // Normal progress is recorded without a line unless it is overdue. Unlike a session, a task
    // seen for the first time in another state is told at once.
    if (!overdue && (t.state == kTaskQueued || t.state == kTaskDispatching || t.state == kTaskWorking)) continue;
    lines.push_back(fmt::format(
        "{} → #{} · {} · {}; đọc coordinator task {} để xem note/kết quả. Quá hạn={} (không chứng minh agent treo).",
        t.id, t.target.id, t.title, t.state, t.id, overdue ? "true" : "false"));
    if (!t.source || reviewCoordinatorState(t.state)) continue;
    // With a reviewer set, the reply instruction waits until the task is done, failed or waiting.
    if (t.reviewer && t.state != kTaskDone && t.state != kTaskFailed && t.state != kTaskWaiting) continue;
    lines.push_back(fmt::format(
        "{} có nguồn Zalo đã lưu. Khi hoàn tất, chỉ gửi một câu trả lời tự nhiên, rõ kết quả; không kèm mã việc/số "
        "session/nhãn trạng thái, không sao chép mẫu báo cáo kỹ thuật hoặc cắt ngang câu. Đọc biên nhận trước; đã gửi "
        "kết quả thì không gửi lại. Tổng hợp rồi dùng coordinator reply {} --result-file <file>; không dùng cửa gửi "
        "thẳng, không tự chọn nơi nhận. Nếu reply đang sending/needs_review thì kiểm tra thủ công, không gửi lại.",
        t.id, t.id));
  }
}

void CoordinatorFeature::notifyCoordinators(const Ctx& /*ctx*/) {
  // One lock covers the read, the changes and each save, because saveCoordinators writes the whole
  // book.
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) return;
  for (size_t i = 0; i < book->configs.size(); ++i) {
    const CoordinatorConfig cfg = book->configs[i];
    if (!cfg.enabled || !cfg.notify || !deps_.book->coordinatorValid(cfg.session)) continue;
    std::map<std::string, std::string> pending;
    std::vector<std::string> lines;
    coordinatorNoticeLines(*book, cfg, pending, lines);
    CoordinatorConfig& stored = book->configs[i];
    if (lines.empty()) {
      if (pending.empty()) continue;
      // A silent baseline needs no idle session and leaves last_notice alone, so it does not delay
      // the next real notice.
      for (auto& [k, v] : pending) stored.seen[k] = v;
      if (Error e = deps_.book->saveCoordinators(*book); !e.ok()) {
        // The entry goes back to its copy, or a later coordinator's save in this loop would write
        // the failed change too.
        stored = cfg;
        deps_.log->error("coordinator baseline save", {kv("error", e)});
      }
      continue;
    }
    const Time now = Time::now().utc();
    // Skipping here drops pending unsaved, so the next pass finds the same differences again. A
    // zero last_notice means no wait.
    if (!cfg.last_notice.isZero() && now.sub(cfg.last_notice) < timings.notice_every) continue;
    std::shared_ptr<session::Live> live = idleTurn(cfg.session.id);
    if (!live) continue;
    // Fingerprints are saved before the notice is sent. If the save fails, nothing is sent and the
    // turn taken by idleTurn must be given back.
    for (auto& [k, v] : pending) stored.seen[k] = v;
    stored.last_notice = now;
    if (!deps_.book->saveCoordinators(*book).ok()) {
      stored = cfg;
      live->ReleaseTurn();
      continue;
    }
    // The turn passes to the task with live. The id and the text are captured by value because cfg
    // and lines end with this loop step.
    startTurnTask("coordinator notice " + cfg.session.id, std::move(live),
                  [this, sid = cfg.session.id, notice = coordinatorNotice(std::move(lines))](
                      const Ctx& ctx, session::Live& l) { runCoordinatorNotice(ctx, l, sid, notice); });
  }
}

void CoordinatorFeature::runCoordinatorNotice(const Ctx& ctx, session::Live& live, const std::string& sid,
                                              const std::string& notice) {
  if (Error e = pump_.pumpPromptContextHeld(ctx, live, sid, decorated(live, notice)); !e.ok())
    deps_.log->warn("coordinator notification ended; inspect ledger", {kv("sid", sid), kv("err", e)});
}

}  // namespace tv::coord
