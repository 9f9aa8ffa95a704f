/*
 * Normalises prompt tuning and picks which tuning applies to a session. The store lookup only
 * gathers the two optional records; the choice between them is made without touching the store.
 */
#include "projects/tuning.h"

#include "base/text.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::projects {

store::PromptTuning cleanPromptTuning(const store::PromptTuning& t) {
  store::PromptTuning out = t;
  out.prompt_prefix = std::string(trimSpace(t.prompt_prefix));
  out.prompt_suffix = std::string(trimSpace(t.prompt_suffix));
  // For example, -5 becomes 0 and 250 becomes 100.
  out.remind_every = std::clamp<int64_t>(t.remind_every, 0, kMaxRemindEvery);
  return out;
}

PromptInjection chooseInjection(const std::optional<store::Session>& session,
                                const std::optional<store::Project>& project) {
  // One switch is enough for the session to win outright: with only its prefix on, the project's
  // suffix is not merged in.
  if (session && (session->tuning.prompt_prefix_on || session->tuning.prompt_suffix_on))
    return injectionOf(session->tuning);
  if (project) return injectionOf(project->tuning);
  return PromptInjection{};
}

PromptInjection injectionForSession(store::Store& st, std::string_view sid, std::string_view project) {
  std::optional<store::Session> session;
  // A blank id skips the lookup and a failed one leaves the optional empty, so the choice falls
  // through to the project.
  if (std::string id(trimSpace(sid)); !id.empty())
    if (auto s = store::Sessions(st).Session(id)) session = std::move(*s);
  std::optional<store::Project> proj;
  if (!trimSpace(project).empty())
    if (auto p = store::Projects(st).Project(project)) proj = std::move(*p);
  return chooseInjection(session, proj);
}

}  // namespace tv::projects
