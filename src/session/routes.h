// The session routes of the daemon's HTTP API: spawn, list, update, stop and
// purge, transcripts (copied and followed), continue, the streamed prompt,
// terminal attach, and Claude Code's hooks (prompt, stop, compaction,
// conversation start and the pre-tool guard). Built once by the
// sessions feature; it keeps no state of its own beyond what it is given, the
// work its requests started and what the listing keeps between calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/profile.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/exchange.h"
#include "http/routes.h"
#include "session/claude_hooks.h"
#include "session/listing.h"
#include "session/registry.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::session {

// Whether new sessions of the agent may start: the catalogue's system agents
// always, others when "agent.enabled.<id>" holds exactly "1" (a read failure
// counts as off). The one answer, for the spawn route and the agents routes.
bool agentEnabled(store::Store& st, std::string_view agentID, Logger& logger);

// How POST /shutdown may go on: refused with its status and message, or
// accepted with the number of live sessions (the sessions are then marked to
// be ended rather than kept for a restart).
struct ShutdownVerdict {
  bool ok = false;
  int status = 200;
  std::string message;
  int64_t sessions = 0;
};
ShutdownVerdict shutdownVerdict(Registry& reg, bool force, Logger& logger);

// What other features add to a prompt before the agent gets it, and the
// browser bridge's judgment of the tool calls of its turns. Unset members add
// nothing (no browser skill is installed, no coordinator role) and refuse
// nothing.
struct PromptDecoration {
  struct SkillMatch {
    bool matched = false;
    bool blocks_fallback = false;  // the skill forbids falling back to other browser tools
  };
  // The first installed browser skill whose matcher accepts the prompt.
  std::function<SkillMatch(std::string_view prompt)> browserSkillMatch;
  // The session's coordinator role and a matching skill's instruction put
  // around the prompt.
  std::function<std::string(Live&, std::string_view prompt)> decorateAgentPrompt;

  // Why a tool call of a Facebook-group turn is refused; "" allows it.
  std::function<std::string(std::string_view tool, const nlohmann::json& input)> facebookGroupPostsToolRefusal;

  SkillMatch match(std::string_view prompt) const { return browserSkillMatch ? browserSkillMatch(prompt) : SkillMatch{}; }
  std::string toolRefusal(std::string_view tool, const nlohmann::json& input) const {
    return facebookGroupPostsToolRefusal ? facebookGroupPostsToolRefusal(tool, input) : std::string();
  }
  std::string decorate(Live& live, std::string_view prompt) const {
    return decorateAgentPrompt ? decorateAgentPrompt(live, prompt) : std::string(prompt);
  }
};

// One prompt that another live session sent, as the office follows it: the
// route gives it the prompt's text once, and reports each step it reached.
class PromptExchange {
 public:
  virtual ~PromptExchange() = default;
  virtual void setSpeech(std::string_view prompt) = 0;
  // kind "session_message", step "delivered": typed into the target;
  // "session_response"/"response" or "session_exchange_failed"/"attention",
  // reversed: the turn the route ran itself ended (idle, or otherwise).
  virtual void record(std::string_view kind, std::string_view step, bool reverse) = 0;
};

// Where a prompt request's exchange comes from (the office); unset, or a
// null answer: the prompt is nobody's exchange. It must neither fail nor
// delay the prompt.
struct PromptExchangeSeam {
  std::function<std::shared_ptr<PromptExchange>(const http::Exchange& ex, std::string_view sid,
                                                const std::shared_ptr<Live>& target)>
      officePromptSource;

  std::shared_ptr<PromptExchange> source(const http::Exchange& ex, std::string_view sid,
                                         const std::shared_ptr<Live>& target) const {
    return officePromptSource ? officePromptSource(ex, sid, target) : nullptr;
  }
};

struct SessionRoutesDeps {
  store::Store* st = nullptr;
  std::shared_ptr<Registry> reg;
  std::map<std::string, agent::Profile> profiles;
  std::shared_ptr<Logger> logger;
  Ctx baseCtx;  // the daemon's lifetime: initial prompts outlive their request
  // The rules a stored prompt tuning follows (the projects feature's
  // cleanPromptTuning); without them a tuning is stored as sent.
  std::function<store::PromptTuning(const store::PromptTuning&)> cleanTuning;
  // The prompt tuning that applies to a session (the projects feature's
  // injectionForSession); without it prompts go out as sent.
  InjectionSource injectionFor;
  PromptDecoration decoration;
  PromptExchangeSeam exchange;
};

// Resident memory of agents, read from /proc at most once per
// kResidentSampleAge per process: listings are polled far more often than it
// moves. The read itself happens outside the lock.
inline constexpr Clock::duration kResidentSampleAge = std::chrono::milliseconds(500);
class ResidentSamples {
 public:
  // The resident bytes of `pid`, from a sample younger than kResidentSampleAge
  // or read now; none when the process cannot be read.
  std::optional<uint64_t> bytes(pid_t pid, Clock::time_point now);

 private:
  std::mutex mu_;  // guards samples_ and kept_
  std::map<pid_t, std::pair<uint64_t, Clock::time_point>> samples_;
  size_t kept_ = 0;
};

class SessionRoutes {
 public:
  explicit SessionRoutes(SessionRoutesDeps deps);

  // Registers every route of the feature; this object must outlive the server.
  Error registerRoutes(http::Routes& routes);

  Error handleSpawn(http::Exchange& ex);
  Error handleSessionList(http::Exchange& ex);
  Error handleSessionUpdate(http::Exchange& ex);
  Error handleStop(http::Exchange& ex);
  Error handleLogs(http::Exchange& ex);
  Error handleContinue(http::Exchange& ex);
  Error handlePrompt(http::Exchange& ex);
  Error typeIntoRunningTurn(http::Exchange& ex, Live& live, const std::string& asked, PromptExchange* exchange);
  // `place` in the line behind a first prompt is let go once the prompt is typed.
  Error runOwnTurn(http::Exchange& ex, const std::string& sid, Live& live, const std::string& asked,
                   PromptExchange* exchange, Live::PromptTicket& place);
  // Runs the memory journal's prompt trigger as a task of its own.
  void journalAfterPrompt(const std::string& sid);
  Error handleAttach(http::Exchange& ex);
  // Claude Code's prompt, stop, compaction and conversation-start hooks
  // (claude_hook_routes.cpp).
  Error handleClaudePrompt(http::Exchange& ex);
  Error handleClaudeStop(http::Exchange& ex);
  Error handleClaudePreCompact(http::Exchange& ex);
  Error handleClaudePostCompact(http::Exchange& ex);
  Error handleClaudeSessionStart(http::Exchange& ex);
  // The pre-tool hook: the browser bridge's guard and safe mode
  // (claude_pretool_route.cpp).
  Error handleClaudePreTool(http::Exchange& ex);
  // The Claude Code conversations of a session's or a project's folder, and
  // adopting one as a session's conversation (conversation_routes.cpp).
  Error handleClaudeProbeList(http::Exchange& ex);
  Error handleClaudeProbeAdopt(http::Exchange& ex);
  Error handleProjectClaudeSessions(http::Exchange& ex);

  // Ends the work requests started that outlives them (initial prompts,
  // attach turn watches): cancelled and joined. Later requests start none.
  void stopWork() { work_.stop(); }
  // Where that work runs (a first prompt held again after a restart too).
  Tasks& work() { return work_; }

  // Test seam: runs when a prompt finds the turn taken while the session
  // stands idle, before it waits for the turn's hand-back.
  std::function<void()> promptBeforeHandBackWait;

 private:
  // The stored row; else 404, or a failure to read it.
  Result<store::Session> storedSession(const std::string& sid) const;
  // The stored row; else 404 with the id quoted, or 500 "failed to read session".
  Result<store::Session> claudeProbeSession(const std::string& sid) const;
  // The live session; else 404 (no row) or 409 (not live).
  Result<std::shared_ptr<Live>> liveSession(const std::string& sid) const;
  // 409 "session %s is not live (exited or orphaned) — spawn a new one",
  // then why its agent ended when that is known: its sign-in verdict, else
  // the line its screen ended with.
  Error sessionNotLive(const std::string& sid) const;
  // Why nothing more may be typed into `live`, as the session's state says:
  // 404 once its row is gone, 409 once its agent has ended or while it is
  // being stopped. None while it stands.
  Error endedSession(const std::string& sid, const Live& live) const;
  // The reply to a prompt whose typing failed with `e`: the sign-in verdict,
  // else what the session's state says when it has ended or is stopping,
  // else 500 "failed to send the prompt to the session".
  Error typingFailed(const Live& live, const Error& e, std::string_view what) const;
  // A prompt refused because the agent's start-up did not settle in time.
  Error startupRefusal(const std::string& sid, const Live& live, const Error& e) const;
  // The text typed for a prompt: its rules planned on the session (`plan`,
  // to commit once delivered), then the other features' decoration.
  std::string promptText(Live& live, std::string_view text, InjectionPlan& plan) const;
  // Saves the quick note of a prompt that carries one; the text to send on.
  Result<std::string> takeQuickNote(const std::string& sid, const Live& live, const std::string& text);

  store::Store* st_;
  std::shared_ptr<Registry> reg_;
  std::map<std::string, agent::Profile> profiles_;
  std::shared_ptr<Logger> logger_;
  Ctx base_ctx_;
  std::function<store::PromptTuning(const store::PromptTuning&)> clean_tuning_;
  InjectionSource injection_for_;
  PromptDecoration decoration_;
  PromptExchangeSeam exchange_;
  Tasks work_;  // under base_ctx_
  store::SessionListCache listing_;
  SessionListingText listing_text_;
  ResidentSamples resident_;
};

// A query flag is set only when its first value is exactly "1".
bool queryFlag(const http::Exchange& ex, std::string_view name);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace tv::session
