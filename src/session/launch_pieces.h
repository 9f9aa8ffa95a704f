// What features add to an agent's launch: one seam the composition root fills,
// read once per launch. Each contributor is given the launch's facts and
// answers with its pieces: texts that open the brief file, texts that join
// the launch instruction (and the brief after the openers), environment
// entries and extra agent arguments. The pieces of every contributor are
// joined in the order the contributors were added; an empty answer adds
// nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tv::session {

// What a contributor knows of the launch it adds to.
struct LaunchFacts {
  std::string agent;            // the profile's name ("claude-code", "opencode", …)
  std::string sid;              // the session id, drawn or revived
  std::string project;
  std::string cwd;
  std::string conversation_id;  // the agent's conversation, "" when it chooses its own
  std::string host_url;         // the daemon's base URL, no trailing "/"
  bool safe = false;            // safe mode
  bool fresh = true;            // a new agent conversation (not a resume)
};

struct LaunchPieces {
  std::vector<std::string> brief_openers;  // open the brief file, before every text
  std::vector<std::string> texts;          // the launch instruction and the brief
  // "NAME=value", each in place of the profile's entry of that name (one
  // without a name is dropped); the daemon's own TELLVANE_* entries win.
  std::vector<std::string> env;
  std::vector<std::string> args;           // after the launch instruction arguments

  // Appends `more` to each list.
  void add(LaunchPieces more);
};

using LaunchContributor = std::function<LaunchPieces(const LaunchFacts&)>;

// The contributors in the order added. Filled before the registry is shared
// and only read afterwards.
class LaunchContributors {
 public:
  // An unset function is not added.
  void add(LaunchContributor fn);
  // Every contributor's pieces, joined in order.
  LaunchPieces collect(const LaunchFacts& facts) const;

 private:
  std::vector<LaunchContributor> fns_;
};

}  // namespace tv::session
