/*
 * Hands the HTTP layer one table that maps request patterns to handler members, and supplies small
 * pieces around them: outcome counters, a per-chat batch count and the lookup of a chat's project.
 * The constructor copies the store, home folder, logger and registry out of the dependencies, then
 * moves the struct into deps_. routes() passes `this` with the table, so the feature must outlive
 * dispatch through those routes. Counts live in memory and start from zero with each new object.
 */
#include "knowledge/feature.h"

#include <utility>

#include "base/text.h"
#include "session/registry.h"
#include "session/session_project.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::knowledge {

void KBZcaStat::record(std::string_view outcome) {
  std::lock_guard lock(mu_);
  if (outcome == kb::kKBServed) {
    ++c_.served;
  } else if (outcome == kb::kKBDry) {
    ++c_.dry;
  } else if (outcome == kb::kKBNoTerms) {
    ++c_.noterms;
  } else {
    ++c_.novault;
  }
}

KBCoverage KBZcaStat::snapshot() const {
  std::lock_guard lock(mu_);
  KBCoverage out = c_;
  // Worked out on the copy, so c_.turns stays 0: 3 served and 1 dry give turns 4.
  out.turns = out.served + out.dry + out.noterms + out.novault;
  return out;
}

bool KBNudgeBook::tick(std::string_view sid) {
  std::lock_guard lock(mu_);
  auto it = n_.find(sid);
  if (it == n_.end()) it = n_.emplace(std::string(sid), 0).first;
  const int64_t n = ++it->second;
  // True for batches 1, 5, 10, 15 of one chat; other chats have their own count.
  return n == 1 || n % 5 == 0;
}

// Members initialise in declaration order, so deps_ must stay declared after the four copied here;
// moved earlier, it would leave them reading an emptied struct.
KnowledgeFeature::KnowledgeFeature(KnowledgeDeps deps)
    : st_(deps.store), home_(deps.home), log_(deps.log), registry_(deps.registry), deps_(std::move(deps)) {}

std::string KnowledgeFeature::sessionProject(std::string_view sid) const {
  if (!st_) return "";
  // The registry is optional: without it only the stored row is consulted, and a chat with no row
  // yields an empty project.
  if (registry_) return session::sessionProject(*st_, *registry_, sid);
  auto row = store::Sessions(*st_).Session(sid);
  return row ? trimmed(row->project) : "";
}

Error KnowledgeFeature::routes(http::Routes& routes) {
  using F = KnowledgeFeature;
  static const http::Routes::Method<F> kRoutes[] = {
      {"GET /kb/reads", "handleKBReads", &F::handleKBReads},
      {"POST /kb/check", "handleKBCheck", &F::handleKBCheck},
      {"GET /kb/session", "handleSessionKBGet", &F::handleSessionKBGet},
      {"PUT /kb/session", "handleSessionKBPut", &F::handleSessionKBPut},
      {"GET /kb/session/source", "handleSessionKBSource", &F::handleSessionKBSource},
      {"GET /kb/spaces", "handleKBSpaces", &F::handleKBSpaces},
      {"GET /kb/children", "handleKBChildren", &F::handleKBChildren},
      {"GET /kb/node", "handleKBNodeGet", &F::handleKBNodeGet},
      {"GET /kb/subtree", "handleKBSubtree", &F::handleKBSubtree},
      {"GET /kb/refs", "handleKBRefs", &F::handleKBRefs},
      {"GET /kb/search", "handleKBSearch", &F::handleKBSearch},
      {"GET /kb/view", "handleKBView", &F::handleKBView},
      {"GET /kb/pending", "handleKBPending", &F::handleKBPending},
      {"GET /kb/history", "handleKBHistory", &F::handleKBHistory},
      {"POST /kb/node", "handleKBNodeCreate", &F::handleKBNodeCreate},
      {"PUT /kb/node/{id}", "handleKBNodeUpdate", &F::handleKBNodeUpdate},
      {"DELETE /kb/node/{id}", "handleKBNodeDelete", &F::handleKBNodeDelete},
      {"POST /kb/node/{id}/status", "handleKBNodeStatus", &F::handleKBNodeStatus},
      {"POST /hooks/kb/propose/{sid}", "handleKBProposeHook", &F::handleKBProposeHook},
      {"GET /kb/compare", "handleKBCompare", &F::handleKBCompare},
      {"POST /kb/review", "handleKBReview", &F::handleKBReview},
      {"GET /kb/learn-config", "handleKBLearnConfig", &F::handleKBLearnConfig},
      {"POST /kb/learn", "handleKBLearn", &F::handleKBLearn},
      {"POST /memory-context/preview", "handleMemoryContextPreview", &F::handleMemoryContextPreview},
  };
  return routes.add(this, kRoutes);
}

}  // namespace tv::knowledge
