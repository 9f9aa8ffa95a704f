/*
 * Builds the console's health cards, each from a fresh reading of its own source. A card function
 * queries a HealthSources callback, the vault folders or the store, reduces the answer to ok, warn
 * or error with a Vietnamese summary, and lets healthCard add the name and link. A failed read of
 * the Zalo slots or the schedules becomes an error card, so the other cards still appear.
 * operationsHealth collects them in display order under one UTC timestamp.
 */
#include "ops/health.h"

#include <fmt/format.h>

#include "base/text.h"
#include "kb/vault.h"
#include "store/operations.h"
#include "store/schedules.h"
#include "store/store.h"

namespace tv::ops {

namespace {

OperationHealthComponent healthCard(std::string_view code, std::string state, std::string summary) {
  OperationHealthComponent c;
  c.code = std::string(code);
  c.state = std::move(state);
  c.summary = std::move(summary);
  if (code == "llm") {
    c.name = "LLM";
    c.link = "/?open=llm";
  } else if (code == "zalo") {
    c.name = "Zalo";
    c.link = "/app/zalo";
  } else if (code == "kb") {
    c.name = "Knowledge Base";
    c.link = "/app/kb";
  } else if (code == "scheduler") {
    c.name = "Lịch";
    c.link = "/";
  } else {
    // The "update" card lands here, as would a code without a branch of its own.
    c.name = "Cập nhật";
    c.link = "/";
  }
  return c;
}

}  // namespace

OperationHealthComponent operationsHealthLLM(const HealthSources& src) {
  // Calling an empty std::function throws, so a source that was cleared counts as zero
  // credentials; the other callbacks are guarded alike.
  LLMCredentialCount n = src.llm_credentials ? src.llm_credentials() : LLMCredentialCount{};
  if (n.api_keys + n.sub_accounts == 0) return healthCard("llm", "warn", "chưa có tài khoản hoặc API key");
  return healthCard("llm", "ok", fmt::format("{} API key, {} tài khoản gói", n.api_keys, n.sub_accounts));
}

OperationHealthComponent operationsHealthZalo(const HealthSources& src) {
  auto slots = src.zalo_slots ? src.zalo_slots() : Result<std::vector<HealthZaloSlot>>(std::vector<HealthZaloSlot>{});
  if (!slots) return healthCard("zalo", "error", "không đọc được cấu hình tài khoản");
  int64_t connected = 0, wanted = 0, failing = 0, unreadable = 0;
  for (const HealthZaloSlot& slot : *slots) {
    HealthBridgeState live = src.bridge_state ? src.bridge_state(slot.id) : HealthBridgeState{};
    if (live.connected) ++connected;
    // Unreadable lines count for each slot, wanted or not, while a bridge error counts just for
    // slots meant to be on.
    unreadable += live.unreadable;
    if (slot.desired_on) {
      ++wanted;
      if (!live.err.empty()) ++failing;
    }
  }
  // Every unreadable line is a message or reply that reached no one.
  std::string lost = unreadable > 0 ? fmt::format("; {} dòng cầu nối không đọc được", unreadable) : "";
  // An error on a wanted slot outranks the connection count; the lost lines are appended to either
  // summary.
  if (failing > 0) return healthCard("zalo", "error", fmt::format("{} tài khoản đang báo lỗi{}", failing, lost));
  std::string summary = fmt::format("{}/{} tài khoản đã kết nối{}", connected, slots->size(), lost);
  // With three slots, two wanted and those two connected, the card reads 2/3 and is ok; one
  // unreadable line turns it to warn. With no wanted slot it is warn too.
  bool ok = wanted >= 1 && connected >= wanted && unreadable == 0;
  return healthCard("zalo", ok ? "ok" : "warn", std::move(summary));
}

OperationHealthComponent operationsHealthKB(const HealthSources& src) {
  kb::KBVault vault = kb::resolveKBVault(src.home);
  bool readable = false;
  // One existing space is enough, but the pending and reference spaces don't count as something
  // the agent can read.
  for (const kb::KBSpace& space : vault.spaces)
    if (space.exists && space.name != kb::kPendingSpace && space.name != kb::kReferenceSpace) readable = true;
  if (!readable) return healthCard("kb", "warn", "chưa có vault để agent đọc");
  HealthKBCounts n = src.kb_counts ? src.kb_counts() : HealthKBCounts{};
  // Warns when turns took place and none was served: 0/4 is warn, 1/4 is ok, and 0/0 is ok because
  // nothing has been tried.
  return healthCard("kb", n.turns() >= 1 && n.served == 0 ? "warn" : "ok",
                    fmt::format("{}/{} lượt Zalo có tri thức", n.served, n.turns()));
}

OperationHealthComponent operationsHealthScheduler(store::Store& st) {
  auto jobs = store::Schedules(st).List();
  if (!jobs) return healthCard("scheduler", "error", "không đọc được lịch");
  int64_t enabled = 0, failed = 0;
  for (const store::ScheduleJob& job : *jobs) {
    if (job.enabled) ++enabled;
    // Counts schedules whose last status is failed, not failed runs, and includes disabled ones.
    if (job.last_status == "failed") ++failed;
  }
  store::OperationFilter running;
  running.source_kind = "schedule_run";
  running.state = "running";
  // Just page->total is used below, so a single row is requested.
  running.limit = 1;
  auto page = store::Operations(st).List(running);
  if (!page) return healthCard("scheduler", "error", "không đọc được sổ lượt chạy");
  // The running count is shown while nothing has failed; otherwise the failure count takes its
  // place.
  if (failed == 0) return healthCard("scheduler", "ok", fmt::format("{} lịch bật; {} đang chạy", enabled, page->total));
  return healthCard("scheduler", "warn", fmt::format("{} lịch bật; {} lần lỗi gần nhất", enabled, failed));
}

OperationHealthComponent operationsHealthUpdate(const ipc::UpdateStatus& status) {
  // The checks go from most to least pressing and the first match wins, so a failed check hides an
  // update that is also pending or available.
  if (!trimSpace(status.error).empty() || !trimSpace(status.check_error).empty())
    return healthCard("update", "warn", "lần kiểm/cài gần nhất có lỗi");
  if (!trimSpace(status.pending).empty()) return healthCard("update", "warn", "có bản đang chờ mở lại ứng dụng");
  if (status.available) return healthCard("update", "warn", "có bản mới sẵn sàng");
  return healthCard("update", "ok", "không có cập nhật đang chờ");
}

OperationsHealth operationsHealth(store::Store& st, const HealthSources& src) {
  OperationsHealth h;
  h.at = Time::now().utc();
  h.components.push_back(operationsHealthLLM(src));
  h.components.push_back(operationsHealthZalo(src));
  h.components.push_back(operationsHealthKB(src));
  h.components.push_back(operationsHealthScheduler(st));
  h.components.push_back(operationsHealthUpdate(src.update_status ? src.update_status() : ipc::UpdateStatus{}));
  return h;
}

}  // namespace tv::ops
