// The conversation routes of sessions: the Claude Code conversations of a
// session's or a project's folder, adopting one for a session, and the
// checks on a spawn that reopens an old agent conversation.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "session/agent_data.h"
#include "session/claude_transcripts.h"
#include "session/conversations.h"
#include "session/discovery.h"
#include "session/routes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

std::string whyConversationIsTaken(store::Store& st, const std::string& holder) {
  std::string msg = "hội thoại này đã thuộc cuộc chat " + holder;
  auto row = store::Sessions(st).Session(holder);
  if (!row) return msg;
  if (row->status == "exited" || row->status == "orphaned") {
    return msg + " — cuộc chat đó đã dừng. Bấm ▶ Chat tiếp trên chính nó để vào lại hội thoại " +
           "này, thay vì mở thêm một cuộc chat thứ hai trên cùng hội thoại.";
  }
  if (row->status == "failed") {
    return msg + " — mà cuộc chat đó ở trạng thái LỖI, tức một lần mở trước không dựng được. " +
           "Xoá nó khỏi danh sách rồi thử lại.";
  }
  return msg + " và đang chạy — mở thêm một cái nữa thì hai bên ghi đè lượt của nhau.";
}

std::optional<ResumeFault> checkResumeTarget(store::Store& st, const std::string& cwd, const SpawnRequest& req,
                                             const agent::Profile& profile, Logger& logger) {
  if (profile.ResumeArgs.empty())
    return ResumeFault{400, fmt::format("agent {} không vào lại được hội thoại cũ của nó", quote(profile.Name))};
  if (!trimSpace(req.initial_prompt).empty())
    return ResumeFault{400,
                       "không gửi được lượt đầu tiên khi mở lại hội thoại cũ: hội thoại phát lại xong mới sẵn sàng, "
                       "và chưa có gì chứng minh prompt bơm lúc đó tới được. Mở hội thoại trước, rồi gõ."};
  if (profile.Name == "claude-code") {
    bool found = false;
    for (const auto& c : claudeSessionCandidates("", cwd)) found = found || c.id == req.resume_id;
    if (!found)
      return ResumeFault{400,
                         "không thấy hội thoại này trong thư mục transcript của dự án — nó thuộc thư mục khác, hoặc "
                         "chưa có lượt nào nên Claude chưa ghi gì"};
  }
  if (std::string holder = claimedBy(st, req.resume_id, "", logger); !holder.empty())
    return ResumeFault{409, whyConversationIsTaken(st, holder)};
  return std::nullopt;
}

namespace {

// The prompt prefix and suffix texts of the project and of its stored
// sessions: what the daemon may have typed around the operator's words in
// the project's conversations. A store that cannot be read gives fewer.
std::vector<std::string> conversationInjectedTexts(store::Store& st, const std::string& project) {
  std::vector<std::string> out;
  auto add = [&out](const store::PromptTuning& t) {
    for (const std::string* text : {&t.prompt_prefix, &t.prompt_suffix}) {
      std::string clean = trimmed(*text);
      if (!clean.empty() && std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
    }
  };
  if (auto p = store::Projects(st).Project(project)) add(p->tuning);
  if (auto rows = store::Sessions(st).List())
    for (const auto& row : *rows)
      if (row.project == project) add(row.tuning);
  // The longest first, so that a text that begins another is tried last.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

Error SessionRoutes::handleClaudeProbeList(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  auto row = claudeProbeSession(sid);
  if (!row) return row.error();
  auto list = claudeSessionCandidates("", row->cwd, conversationInjectedTexts(*st_, row->project));
  for (auto& c : list) {
    c.current = c.id == row->claude_session_id;
    if (!c.current) c.claimed = claimedBy(*st_, c.id, sid, *logger_);
  }
  ex.writeJSON(200, ipc::toJSON(list));
  return Error();
}

Error SessionRoutes::handleClaudeProbeAdopt(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  ClaudeAdoptRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  auto row = claudeProbeSession(sid);
  if (!row) return row.error();
  bool found = false;
  for (const auto& c : claudeSessionCandidates("", row->cwd)) found = found || c.id == req.id;
  if (!found || req.id.empty())
    return http::clientError(400, "không thấy hội thoại này trong thư mục transcript của cuộc chat — hãy bấm Dò lại");
  if (std::string holder = claimedBy(*st_, req.id, sid, *logger_); !holder.empty())
    return http::clientError(409, fmt::format("hội thoại này đã thuộc cuộc chat {}", holder));
  if (Error e = store::Sessions(*st_).SetSessionAgentID(sid, req.id); !e.ok()) {
    return http::internalError("failed to record Claude session",
                               wrap(e, "ghi id phiên Claude {} {}", sid, quote(req.id)));
  }
  reg_->claims().hold(sid, req.id);
  std::string previous = row->claude_session_id;
  if (auto live = reg_->Get(sid)) previous = live->adoptClaudeSession(req.id);
  logger_->warn("người trực chọn phiên Claude khác", {kv("sid", sid), kv("id_cu", previous), kv("id_moi", req.id)});
  nlohmann::ordered_json reply;
  reply["id"] = req.id;
  ex.writeJSON(200, reply);
  return Error();
}

Error SessionRoutes::handleProjectClaudeSessions(http::Exchange& ex) {
  const std::string name = ex.pathValue("name");
  auto project = store::Projects(*st_).Project(name);
  if (!project) {
    if (project.error().is(store::ErrNotFound))
      return http::clientError(404, fmt::format("project {} not found", quote(name)));
    return http::internalError("failed to load project", wrap(project.error(), "load project {}", quote(name)));
  }
  auto list = claudeSessionCandidates("", project->path, conversationInjectedTexts(*st_, project->name));
  for (auto& c : list) c.claimed = claimedBy(*st_, c.id, "", *logger_);
  ex.writeJSON(200, ipc::toJSON(list));
  return Error();
}

Result<store::Session> SessionRoutes::claudeProbeSession(const std::string& sid) const {
  auto row = store::Sessions(*st_).Session(sid);
  if (row) return row;
  if (row.error().is(store::ErrNotFound)) return fail(http::clientError(404, fmt::format("session {} not found", quote(sid))));
  return fail(http::internalError("failed to read session", wrap(row.error(), "load session {}", sid)));
}

}  // namespace tv::session
