/*
 * Answers the shell's completion requests by asking the daemon for sessions or projects and
 * returning tab-separated candidates. Both callbacks take the same path: open a client with a time
 * limit, make one list call, release the limit, then keep the entries that start with the typed
 * prefix. A failure to load the configuration or to list gives an empty result, not an error.
 */
#include "cli/cmd_complete.h"

#include "config/config.h"
#include "projects/client.h"
#include "session/client.h"

namespace tv::cli {

Result<CompletionClient> completionClient(const Ctx& ctx) {
  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error());
  auto [limited, release] = withTimeout(ctx, kCompletionLimit);
  return CompletionClient{ipc::NewClient(config::BaseURL(*cfg), cfg->Token), limited, release};
}

bool liveish(std::string_view status) {
  return status == "starting" || status == "running" || status == "idle" || status == "waiting-input";
}

CompleteFn completeSessions(bool live_only) {
  return [live_only](const Command&, const std::vector<std::string>& args, std::string_view prefix) {
    Completion comp;  // never falls back to file names
    // The first positional argument alone is completed, so a later one costs no request.
    if (!args.empty()) return comp;
    auto cc = completionClient(background());
    if (!cc) return comp;
    auto sessions = session::listSessions(cc->client, cc->ctx);
    // Released before the result is checked, so the failure return below needs no release of its
    // own.
    cc->release();
    if (!sessions) return comp;
    for (const auto& s : *sessions) {
      if (live_only && !liveish(s.status)) continue;
      if (!std::string_view(s.id).starts_with(prefix)) continue;
      comp.candidates.push_back(s.id + "\t" + s.status + " " + s.project);
    }
    return comp;
  };
}

CompleteFn completeProjects() {
  return [](const Command&, const std::vector<std::string>& args, std::string_view prefix) {
    Completion comp;
    if (!args.empty()) return comp;
    auto cc = completionClient(background());
    if (!cc) return comp;
    auto projects = projects::listProjects(cc->client, cc->ctx);
    cc->release();
    if (!projects) return comp;
    for (const auto& p : *projects)
      if (std::string_view(p.name).starts_with(prefix)) comp.candidates.push_back(p.name + "\t" + p.path);
    return comp;
  };
}

}  // namespace tv::cli
