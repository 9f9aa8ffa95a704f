/*
 * Gathers the pieces of every contributor into one LaunchPieces, list by list, in the order of
 * adding.
 */
#include "session/launch_pieces.h"

#include <iterator>
#include <utility>

namespace tv::session {

namespace {

void launchPiecesAppend(std::vector<std::string>& to, std::vector<std::string>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// `more` is taken by value, so its strings can be moved out without touching the caller's lists.
void LaunchPieces::add(LaunchPieces more) {
  launchPiecesAppend(brief_openers, more.brief_openers);
  launchPiecesAppend(texts, more.texts);
  launchPiecesAppend(env, more.env);
  launchPiecesAppend(args, more.args);
}

void LaunchContributors::add(LaunchContributor fn) {
  // Calling an empty std::function in collect would throw.
  if (fn) fns_.push_back(std::move(fn));
}

LaunchPieces LaunchContributors::collect(const LaunchFacts& facts) const {
  LaunchPieces out;
  for (const LaunchContributor& fn : fns_) out.add(fn(facts));
  return out;
}

}  // namespace tv::session
