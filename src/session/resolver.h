// Turning an agent's executable name into an absolute path before it runs.
// An agent with a native recipe for this system is probed: a remembered path
// (setting agent.path.<id>) counts only once its verification command has
// run, else the recipe's folders and the PATH are searched and each candidate
// run. Probes go through one NativeBinaryResolver per daemon: one probe per
// agent at a time, outcomes kept 60 s. Every other agent is resolved without
// running anything. LookPathCache keeps plain PATH lookups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentsetup/catalogue.h"
#include "agentsetup/native.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {
class Store;
}

namespace tv::session {

using ClockFn = std::function<Time()>;
using FileTest = std::function<bool(const std::string& path)>;

class NativeBinaryResolver {
 public:
  using Probe = std::function<Result<std::string>()>;

  // Hooks for tests; empty: the system clock, and "a regular file, links followed".
  ClockFn now;
  FileTest stat;

  // The outcome of `probe` for the agent, shared with every caller asking
  // for it at the same time; a success younger than 60 s whose file is still
  // there, or (for a poll) a failure younger than 60 s, is answered at once.
  // An agent whose probe left a process tree that may still run is refused
  // for the rest of the daemon's life.
  Result<std::string> resolveWith(const Ctx& ctx, const std::string& id, bool poll, const Probe& probe);
  // Drops every kept outcome (not the refusals).
  void forget();

 private:
  struct Resolution {
    Event done;
    std::string path;  // written before done fires
    Error err;
  };
  struct Hit {
    std::string path;
    Error err;
    Time at;
  };
  Time clock() const;
  bool stillAFile(const std::string& path) const;

  std::mutex mu_;  // guards inflight_, blocked_, ok_
  std::map<std::string, std::shared_ptr<Resolution>> inflight_;
  std::map<std::string, Error> blocked_;
  std::map<std::string, Hit> ok_;
};

class LookPathCache {
 public:
  using Lookup = std::function<Result<std::string>(const std::string& name)>;

  ClockFn now;
  FileTest stat;

  // A lookup that answers from the cache: a success while its file is still
  // there, a failure younger than 30 s only to a poll.
  Lookup wrap(Lookup look, bool poll);
  void forgetOne(const std::string& name);
  void forget();

 private:
  struct Entry {
    std::string path;
    Error err;
    Time at;
  };
  std::optional<Entry> hit(const std::string& name, bool poll);
  void remember(const std::string& name, std::string path, Error err);
  Time clock() const;
  bool stillThere(const std::string& path) const;

  std::mutex mu_;  // guards ent_
  std::map<std::string, Entry> ent_;
};

// "agent.path.<id>"
std::string agentPathKey(std::string_view id);

using VerifyFn = std::function<Error(const Ctx&, const std::string& path, const agentsetup::Entry&)>;
using FindFn = std::function<agentsetup::NativeSetup::Found(const Ctx&, const agentsetup::Entry&, Error& err)>;

// Probed resolution over one catalogue entry (limit <= 0: 5 s).
Result<std::string> resolveNativeAgentBinaryWithin(const Ctx& ctx, store::Store* st, const VerifyFn& verify,
                                                   const FindFn& find, std::chrono::nanoseconds limit,
                                                   const agentsetup::Entry& e);
// Unprobed resolution: a remembered path that names one of the agent's files,
// else the lookup.
Result<std::string> resolveAgentBinaryUnprobed(store::Store* st, const agentsetup::LookPathFunc& look,
                                               const std::string& id, const std::string& name);
// Probed for a catalogue agent with a recipe for this system asked for by its
// own Binary, unprobed otherwise.
Result<std::string> resolveAgentBinaryWithTimeout(const Ctx& ctx, NativeBinaryResolver* r, store::Store* st,
                                                  const agentsetup::LookPathFunc& look, const std::string& id,
                                                  const std::string& name, std::function<Error(pid_t)> kill,
                                                  std::chrono::nanoseconds limit);

}  // namespace tv::session
