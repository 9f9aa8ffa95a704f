// One thread for every session still looking for its agent's conversation
// id. Each waiting session is an entry with its own due time and back-off;
// the thread sleeps until the earliest one, so hundreds of waiting sessions
// cost one wake-up a second, and none once nothing waits. An entry whose
// finder reads something with a stamp (a file's identity, size and time) is
// looked at again only when that stamp or the claimed ids changed since its
// last look: the answer cannot have changed otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"

namespace tv::session {

struct DiscoveryEntry {
  std::string sid;
  // Runs one look; true when the id was found (the entry leaves).
  std::function<bool()> look;
  // True once the session's agent has ended: three more looks a second
  // apart, then the entry leaves.
  std::function<bool()> ended;
  // Entries with one key share one stamp per round; "" or an unset stamp:
  // every look runs.
  std::string stamp_key;
  std::function<std::string()> stamp;
};

class DiscoveryBoard {
 public:
  // `claims_version` tells when the ids held by sessions changed. The
  // board's one thread starts at the first entry, under a child of `parent`,
  // and is joined when the board goes.
  DiscoveryBoard(const Ctx& parent, std::function<uint64_t()> claims_version);
  ~DiscoveryBoard();
  DiscoveryBoard(const DiscoveryBoard&) = delete;
  DiscoveryBoard& operator=(const DiscoveryBoard&) = delete;

  // Adds an entry; its first look is at once.
  Error add(DiscoveryEntry e);
  // The session's agent ended: its entry looks at once (then, by `ended`,
  // three more times).
  void poke(std::string_view sid);
  // Entries still waiting.
  size_t waiting() const;
  // Looks run and looks skipped because nothing changed, since the start.
  struct Counts {
    uint64_t looks = 0, skipped = 0, rounds = 0;
  };
  Counts counts() const;

 private:
  struct Waiting {
    DiscoveryEntry e;
    Clock::time_point started, due;
    int after_end = 3;
    bool looked = false;
    std::string last_stamp;
    uint64_t last_claims = 0;
  };
  void loop(const Ctx& ctx);
  // The due time `wait` after `now`, put on the board's one-second grid so
  // that entries share their rounds.
  Clock::time_point onGrid(Clock::time_point now, Clock::duration wait) const;

  std::function<uint64_t()> claims_version_;
  const Clock::time_point epoch_ = Clock::now();
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Waiting> entries_;
  size_t in_round_ = 0;  // entries taken out for the running round
  bool added_ = false;
  bool running_ = false;
  Counts counts_;
  // Last: stopped and joined first, while everything the thread uses stands.
  Tasks tasks_;
};

}  // namespace tv::session
