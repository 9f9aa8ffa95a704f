/*
 * Reads the marker lines that agents print, checks a reported program path and keeps the progress
 * record of a job. During Status::Run each line the job reports goes to publish: ApplyMarker
 * merges a marker line into the current plan and Percent weighs the result, while another line
 * becomes the shown step. Complete or Fail then replaces the record. The parsing functions hold no
 * state; the record is guarded by the lock in Status, so it can be polled while the job runs.
 */
#include "agentsetup/markers.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentsetup/native.h"
#include "base/text.h"

namespace tv::agentsetup {

namespace {

constexpr size_t kMaxPlanSteps = 40;
constexpr size_t kMaxStepName = 80;

// Each trimmed line holding the marker, as the trimmed rest after its first occurrence.
std::vector<std::string_view> markerValues(std::string_view text, std::string_view marker) {
  // Views into `text`, which must outlive them. The marker may stand anywhere in a line, so ">
  // TELLVANE_STEP=3" also yields "3".
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, "\n")) {
    line = trimSpace(line);
    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    out.push_back(trimSpace(line.substr(at + marker.size())));
  }
  return out;
}

const nlohmann::json* keyFolded(const nlohmann::json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) return &it.value();
  return nullptr;
}

// The steps of one plan value, or nullopt when it is not a list of steps.
std::optional<Plan> decodePlan(std::string_view value) {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  Plan raw;
  for (const auto& item : j) {
    // One malformed step rejects the whole plan. A missing or null name or sec is no error: it
    // keeps its default, and sanitisePlan drops the nameless step or raises the weight to 1.
    if (!item.is_object()) return std::nullopt;
    PlanStep s;
    if (const auto* n = keyFolded(item, "name"); n && !n->is_null()) {
      if (!n->is_string()) return std::nullopt;
      s.name = n->get<std::string>();
    }
    if (const auto* v = keyFolded(item, "sec"); v && !v->is_null()) {
      if (!v->is_number_integer()) return std::nullopt;
      // Unsigned values above INT64_MAX are capped before the cast, which would otherwise turn
      // them negative.
      s.sec = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                      : v->get<int64_t>();
    }
    raw.push_back(std::move(s));
  }
  return raw;
}

Plan sanitisePlan(const Plan& raw) {
  Plan out;
  for (const auto& s : raw) {
    if (out.size() >= kMaxPlanSteps) break;
    std::string_view name = s.name;
    if (auto nl = name.find('\n'); nl != std::string_view::npos) name = name.substr(0, nl);
    name = trimSpace(name);
    if (name.empty()) continue;
    // The clamp gives each step a positive weight and bounds the sum at 40 * 3600 = 144000, so
    // Percent cannot overflow on such a plan when it multiplies by 100.
    out.push_back({std::string(firstRunes(name, kMaxStepName)), std::clamp<int64_t>(s.sec, 1, 3600)});
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view v) {
  // from_chars does not accept a leading plus sign. The whole value must be used up, so "3/5" is
  // no number, and neither is one too large for int64_t.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

}  // namespace

Plan ParsePlan(std::string_view text) {
  Plan result;
  for (auto v : markerValues(text, kPlanMarker)) {
    auto raw = decodePlan(v);
    if (!raw) continue;
    Plan clean = sanitisePlan(*raw);
    // A later line that is broken, or empty after cleaning, leaves the earlier plan in place.
    if (!clean.empty()) result = std::move(clean);
  }
  return result;
}

int64_t ParseStep(std::string_view text) {
  int64_t best = 0;
  for (auto v : markerValues(text, kStepMarker))
    if (auto n = parseInt(v); n && *n >= 1) best = std::max(best, *n);
  return best;
}

bool IsProgressMarker(std::string_view line) {
  line = trimSpace(line);
  return line.find(kPlanMarker) != std::string_view::npos || line.find(kStepMarker) != std::string_view::npos;
}

int Percent(const Plan& plan, int64_t done) {
  if (plan.empty() || done <= 0) return 0;
  int64_t total = 0, part = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    total += plan[i].sec;
    // With weights 10, 30 and 60 and two steps done, part is 40 of 100 and the result 40; with all
    // three done the clamp holds it at 99.
    if (static_cast<int64_t>(i) < done) part += plan[i].sec;
  }
  if (total <= 0) return 0;
  return static_cast<int>(std::clamp<int64_t>(part * 100 / total, 0, 99));
}

PlanState ApplyMarker(std::string_view text, const Plan& plan, int64_t done) {
  PlanState st{plan, done};
  Plan p = ParsePlan(text);
  // Repeating the same plan keeps the progress; a different one starts again at 0. This comes
  // before the step is read, so a step in the same text counts towards the new plan.
  if (!p.empty() && p != st.plan) {
    st.plan = std::move(p);
    st.done = 0;
  }
  st.done = std::max(st.done, ParseStep(text));
  // Step 5 of a three-step plan counts as 3. Without a plan the number stays uncapped.
  if (!st.plan.empty()) st.done = std::min<int64_t>(st.done, static_cast<int64_t>(st.plan.size()));
  return st;
}

std::string StripMarkers(std::string_view text) {
  std::vector<std::string> kept;
  for (auto line : split(text, "\n"))
    if (!IsProgressMarker(line)) kept.emplace_back(line);
  return std::string(trimSpace(joinStrings(kept, "\n")));
}

Result<std::string> ParseBinaryPath(std::string_view text) {
  std::string_view cand;
  for (auto v : markerValues(text, kBinaryPathMarker))
    if (!v.empty()) cand = v;
  if (cand.empty()) return fail(errorf("agent không in ra dòng {}<đường_dẫn>", kBinaryPathMarker));
  // The value is already trimmed, so a blank found here lies inside it, as in "/opt/x
  // (installed)"; it is refused, not cut at the blank.
  if (cand.find_first_of(" \t\"'") != std::string_view::npos)
    return fail(errorf("đường dẫn có khoảng trắng hoặc dấu nháy, không đoán được phần nào là đường dẫn: {}",
                       quote(cand)));
  if (!cand.starts_with("/"))
    return fail(errorf("đường dẫn {} không tuyệt đối; nó sẽ được giải theo cwd của daemon chứ không phải của agent",
                       quote(cand)));
  return std::string(cand);
}

std::vector<std::string> binaryAliasesFor(std::string_view os, const Entry& e) {
  const bool windows = os == "windows";
  std::vector<std::string> raw;
  if (windows) {
    std::string b = toLowerASCII(e.Binary);
    raw = {b, b + ".exe", b + ".cmd", b + ".bat", b + ".ps1"};
  } else {
    raw = {e.Binary};
  }
  if (auto it = e.BinaryAliases.find(std::string(os)); it != e.BinaryAliases.end())
    raw.insert(raw.end(), it->second.begin(), it->second.end());
  std::vector<std::string> out;
  for (auto& n : raw) {
    std::string name(trimSpace(n));
    if (windows) name = toLowerASCII(name);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> binaryAliases(const Entry& e) { return binaryAliasesFor(kRunningOS, e); }

Error VerifyBinary(std::string_view path, const Entry& e) {
  if (path.empty()) return Error("đường dẫn rỗng");
  // A path ending in a slash gives an empty name, which matches nothing because binaryAliases
  // drops empty names.
  std::string_view base = path.substr(path.find_last_of("/") == std::string_view::npos ? 0 : path.find_last_of("/") + 1);
  auto names = binaryAliases(e);
  if (std::find(names.begin(), names.end(), base) == names.end())
    return errorf("tệp {} không phải binary của agent {} (mong đợi một trong [{}])", quote(base), e.ID,
                  joinStrings(names, " "));
  struct stat st {};
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) return wrap(errnoError(), "không đọc được {}", quote(p));
  if (S_ISDIR(st.st_mode)) return errorf("{} là thư mục, không phải tệp thực thi", quote(p));
  if (!S_ISREG(st.st_mode)) return errorf("{} không phải tệp thường", quote(p));
  return Error();
}

Error processError(const Error& cause, ProcessError pe) {
  std::string text = cause.ok() ? "setup process is not settled" : cause.message();
  return Error::withPayload(std::move(text), std::move(pe), cause);
}

std::shared_ptr<Event> PendingSetupProcess(const Error& err) {
  // SetupProcessSettlementUnknown uses the same order, NativeError before ProcessError, so signal
  // and flag come from the same error.
  if (const auto* ne = err.as<NativeError>()) return ne->Pending;
  if (const auto* pe = err.as<ProcessError>()) return pe->Pending;
  return nullptr;
}

bool SetupProcessSettlementUnknown(const Error& err) {
  if (const auto* ne = err.as<NativeError>()) return ne->SettlementUnknown;
  if (const auto* pe = err.as<ProcessError>()) return pe->SettlementUnknown;
  return false;
}

nlohmann::ordered_json snapshotJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State;
  if (!s.Step.empty()) j["step"] = s.Step;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Err.empty()) j["error"] = s.Err;
  if (!s.plan.empty()) {
    auto& arr = j["plan"] = nlohmann::ordered_json::array();
    for (const auto& p : s.plan) arr.push_back({{"name", p.name}, {"sec", p.sec}});
  }
  if (s.Done != 0) j["done"] = s.Done;
  if (s.Percent != 0) j["percent"] = s.Percent;
  return j;
}

Snapshot Status::snapshot() const {
  std::shared_lock lk(mu_);
  // An empty State marks a new or reset record; "idle" is put into the returned copy, not into the
  // record.
  if (snap_.State.empty()) return Snapshot{"idle", "", "", "", {}, 0, 0};
  return snap_;
}

void Status::Reset() {
  std::unique_lock lk(mu_);
  snap_ = Snapshot{};
}

void Status::Run(const Ctx& ctx, const Job& job) {
  {
    // Held for this block only: the job calls publish, which takes the same lock and would
    // deadlock otherwise.
    std::unique_lock lk(mu_);
    snap_ = Snapshot{};
    snap_.State = "running";
  }
  auto path = job(ctx, [this](const std::string& line) { publish(line); });
  if (!path) {
    Fail(path.error());
  } else {
    Complete(*path);
  }
}

void Status::publish(const std::string& line) {
  std::unique_lock lk(mu_);
  if (IsProgressMarker(line)) {
    applyMarkerLocked(line);
    return;
  }
  snap_.State = "running";
  snap_.Step = line;
}

void Status::applyMarkerLocked(std::string_view line) {
  // The caller must hold mu_ exclusively, as publish does; locking again here would deadlock.
  snap_.State = "running";
  PlanState st = ApplyMarker(line, snap_.plan, snap_.Done);
  snap_.plan = std::move(st.plan);
  snap_.Done = st.done;
  snap_.Percent = Percent(snap_.plan, snap_.Done);
}

void Status::Complete(const std::string& path) {
  std::unique_lock lk(mu_);
  // Moved out before the record is cleared, so a finished job still shows its plan, with all steps
  // counted as done even if the agent did not report them.
  Plan plan = std::move(snap_.plan);
  snap_ = Snapshot{};
  snap_.State = "done";
  snap_.Path = path;
  snap_.Done = static_cast<int64_t>(plan.size());
  snap_.plan = std::move(plan);
  snap_.Percent = 100;
}

void Status::Fail(const Error& err) {
  std::unique_lock lk(mu_);
  // Clears plan, step and percent as well, so a failed job shows only its error.
  snap_ = Snapshot{};
  snap_.State = "failed";
  snap_.Err = err.ok() ? "setup failed" : err.message();
}

}  // namespace tv::agentsetup
