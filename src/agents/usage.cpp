// GET /agents/{id}/usage: the figures Claude Code caches in its configuration
// file, or those of a Codex conversation's rollout (the account's newest
// rollout when the session has none yet). Every request reads the files
// afresh.
#include "agents/feature.h"
#include "base/text.h"
#include "http/handler.h"
#include "ipc/codec.h"
#include "session/agent_data.h"
#include "session/agent_usage.h"
#include "session/discovery.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::agents {

namespace {

constexpr int kUsageOK = 200;

constexpr std::string_view kUsageWhichChat =
    "Cần biết là cuộc chat nào: codex ghi số token vào tệp của từng hội thoại, không phải một chỗ chung như Claude.";
constexpr std::string_view kUsageFirstTurn =
    "Cuộc chat này chưa có hội thoại codex nào. Codex tự sinh id và chỉ ghi tệp sau lượt trả lời ĐẦU TIÊN, nên số "
    "của cuộc chat chỉ có sau khi bạn gõ một lượt. Số dư bên dưới là của cả tài khoản.";

session::CodexUsage codexWithoutData(std::string_view note) {
  session::CodexUsage u;
  u.usage.agent = "codex";
  u.usage.note = std::string(note);
  return u;
}

}  // namespace

Error AgentsFeature::handleAgentUsage(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  if (id == "codex") return serveCodexUsage(ex);
  if (id == "claude-code") {
    auto path = session::claudeConfigPath();
    if (!path) {
      log_->warn("hạn mức: không xác định được thư mục home", {kv("err", path.error())});
      return http::statusError(500, "không đọc được hạn mức");
    }
    auto u = session::readClaudeUsage(*path);
    if (!u) {
      log_->warn("hạn mức: đọc cache Claude thất bại", {kv("err", u.error())});
      return http::statusError(503, "chưa đọc được hạn mức từ Claude Code");
    }
    ex.writeJSON(kUsageOK, ipc::toJSON(*u));
    return Error();
  }
  session::ClaudeUsage none;
  none.agent = id;
  none.note = "Agent này không báo hạn mức ở chỗ nào TellVane đọc được.";
  ex.writeJSON(kUsageOK, ipc::toJSON(none));
  return Error();
}

Error AgentsFeature::serveCodexUsage(http::Exchange& ex) {
  const std::string sid = ex.queryValue("sid");
  if (sid.empty()) {
    ex.writeJSON(kUsageOK, ipc::toJSON(codexWithoutData(kUsageWhichChat)));
    return Error();
  }
  auto row = store::Sessions(*st_).Session(sid);
  if (!row) {
    if (row.error().is(store::ErrNotFound)) return http::clientError(404, fmt::format("session {} not found", quote(sid)));
    log_->error("hạn mức codex: đọc session", {kv("sid", sid), kv("err", row.error())});
    return http::statusError(500, "không đọc được hạn mức");
  }
  // The id comes from the row, where hooks put it: it names a file only when
  // it has the shape of a Codex conversation id.
  const std::string conv = trimmed(row->claude_session_id);
  auto codex = profiles_.find("codex");
  const bool usable = !conv.empty() && codex != profiles_.end() && codex->second.CheckSessionID(conv).ok();
  if (usable) {
    if (auto u = session::readCodexUsage(session::codexRolloutPath("", conv))) {
      ex.writeJSON(kUsageOK, ipc::toJSON(*u));
      return Error();
    }
  }
  session::CodexUsage out = codexWithoutData(kUsageFirstTurn);
  if (auto account = session::codexAccountUsage("")) {
    out = std::move(*account);
    out.usage.note = std::string(kUsageFirstTurn);
  }
  ex.writeJSON(kUsageOK, ipc::toJSON(out));
  return Error();
}

}  // namespace tv::agents
