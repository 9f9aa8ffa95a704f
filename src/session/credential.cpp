#include "session/credential.h"

#include <algorithm>

#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "base/text.h"
#include "store/sessions.h"

namespace tv::session {

bool CredentialVerdicts::note(std::string_view sid, const agent::Profile& profile, bool stopping,
                              std::string_view tail, Logger* logger) {
  if (tail.empty() || stopping) return false;
  agent::CredentialVerdict v = agent::CredentialFailure(tail, profile);
  if (!v.failed) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++seq_;
    verdicts_.insert_or_assign(std::string(sid), CredentialVerdict{profile.Name, v.note, seq_});
    if (verdicts_.size() > kMaxVerdicts) {
      auto oldest = std::min_element(verdicts_.begin(), verdicts_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      verdicts_.erase(oldest);
    }
  }
  if (logger) {
    logger->warn("phiên chết vì agent không đăng nhập được",
                 {kv("sid", std::string(sid)), kv("agent", profile.Name), kv("trich_duoc_nguyen_van", !v.note.empty())});
  }
  return true;
}

std::optional<CredentialVerdict> CredentialVerdicts::verdictFor(std::string_view sid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = verdicts_.find(sid);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void CredentialVerdicts::forget(std::string_view sid) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = verdicts_.find(sid); it != verdicts_.end()) verdicts_.erase(it);
}

void CredentialVerdicts::forgetAgent(std::string_view agent) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(verdicts_, [&](const auto& kv) { return kv.second.agent == agent; });
}

void CredentialVerdicts::annotate(std::vector<store::Session>& rows,
                                  const std::function<bool(std::string_view sid)>& isLive) const {
  for (auto& row : rows) {
    if (isLive && isLive(row.id)) continue;
    if (auto v = verdictFor(row.id)) {
      row.credential_failure = true;
      row.credential_note = v->note;
    }
  }
}

void ExitNotes::note(std::string_view sid, std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.insert_or_assign(std::string(sid), std::pair{++seq_, std::move(text)});
  if (notes_.size() > kMaxNotes) {
    auto oldest = std::min_element(notes_.begin(), notes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    notes_.erase(oldest);
  }
}

std::string ExitNotes::noteFor(std::string_view sid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = notes_.find(sid);
  return it == notes_.end() ? std::string() : it->second.second;
}

void ExitNotes::forget(std::string_view sid) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = notes_.find(sid); it != notes_.end()) notes_.erase(it);
}

void ExitNotes::annotate(std::vector<store::Session>& rows,
                         const std::function<bool(std::string_view sid)>& isLive) const {
  for (auto& row : rows) {
    if (isLive && isLive(row.id)) continue;
    row.exit_note = noteFor(row.id);
  }
}

std::string lastMeaningfulLine(std::string_view tail, const std::vector<agent::Pattern>& causes) {
  std::string text = agent::renderFinalScreen(tail);
  std::string_view rest(text);
  std::string last;
  while (!rest.empty()) {
    size_t start = rest.rfind('\n', rest.size() - 1);
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (agent::carriesWords(line)) {
      if (last.empty()) last = agent::trimNote(line);
      if (causes.empty()) return last;
      const std::string folded = agent::NormalizeForMatch(line);
      for (const auto& c : causes)
        if (agent::matches(c, folded)) return agent::trimNote(line);
    }
    if (start == std::string_view::npos) break;
    rest = rest.substr(0, start);
  }
  return last;
}

std::string exitNote(std::string_view tail, const agent::Profile& profile) {
  // A dialog still on the screen at the end was answered with the choice
  // that ends the agent: the agent itself says nothing more.
  if (const agent::StartupDialog* d = agent::StartupDialogOn(agent::renderFinalScreen(tail), profile);
      d && !d->exitChoice.empty())
    return fmt::format("{} was chosen at its start-up dialog {}", quote(d->exitChoice), quote(d->title));
  return lastMeaningfulLine(tail, profile.ExitCausePatterns);
}

bool noteTrustPrompt(std::string_view sid, std::string_view project, const agent::Profile& profile, bool stopping,
                     std::string_view tail, Logger* logger) {
  if (!logger || tail.empty() || stopping) return false;
  // Only a question the agent shows last: one quoted in redrawn history, or
  // answered before the prompt was drawn, waits for nobody.
  const agent::StartupDialog* dialog = agent::StartupDialogShown(tail, profile);
  if (!dialog || !dialog->folderTrust) return false;
  logger->warn(
      "phiên đang đứng ở hộp thoại tin cậy thư mục của agent — nó sẽ KHÔNG chạy lượt nào cho tới khi có người "
      "trả lời",
      {kv("sid", std::string(sid)), kv("agent", profile.Name), kv("du_an", std::string(project)),
       kv("viec_phai_lam", fmt::format("mở cuộc chat này và chọn \"{}\"", dialog->choice))});
  return true;
}

}  // namespace tv::session
