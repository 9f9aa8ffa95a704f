// The daemon's one way of finding a program: lookPathWithin and its two short
// forms. An agent with a native recipe for this system is found the probed
// way (its stored path or a search, each candidate run) through the shared
// resolver that session launches use too; another catalogue program through
// its stored path, then PATH; any other name by PATH alone. The replaceable
// functions below are empty in normal operation (the default is chosen at
// each call); they are set before the daemon serves and never changed after,
// so an AgentLookup is read-only once shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agentsetup/catalogue.h"
#include "agentsetup/native.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "session/resolver.h"

namespace tv::store {
class Store;
}

namespace tv::agents {

using Progress = std::function<void(const std::string&)>;

// A search for an agent's program: where it is, whether it was found, why not.
struct NativeFound {
  std::string path;
  bool found = false;
  Error err;
};

struct LookupDeps {
  store::Store* store = nullptr;  // the agents' stored paths; may be null
  // The session registry's resolver and PATH cache; null: the lookup's own.
  session::NativeBinaryResolver* resolver = nullptr;
  session::LookPathCache* path_cache = nullptr;
  Ctx base_ctx;  // the daemon's lifetime; empty: a background context
  std::shared_ptr<Logger> logger;
};

class AgentLookup {
 public:
  explicit AgentLookup(LookupDeps deps);

  // ---- Replaceable functions, in this order.
  std::function<Result<std::string>(const std::string& name)> look;
  std::function<Result<std::string>(const Ctx&, const agentsetup::Entry&, bool uninstall, const std::string& path,
                                    const Progress&)>
      runNativeSetup;
  std::function<Error(const Ctx&, const agentsetup::Entry&, const std::string& path)> verifyNativeSetup;
  std::function<NativeFound(const agentsetup::Entry&)> findNativeSetup;
  std::function<NativeFound(const Ctx&, const agentsetup::Entry&)> resolveNativeSetup;
  // The setup jobs' run of an install or uninstall through their executor.
  std::function<Result<std::string>(const Ctx&, const agentsetup::Entry&, bool uninstall, const std::string& path,
                                    const Progress&)>
      runSetup;

  // The program's path. `forPoll` (displays polled often) may be answered
  // with a failure found shortly before instead of a new search.
  Result<std::string> lookPathWithin(const std::string& name, bool forPoll) const;
  Result<std::string> lookPath(const std::string& name) const { return lookPathWithin(name, false); }
  Result<std::string> lookPathForPoll(const std::string& name) const { return lookPathWithin(name, true); }

  // The registry's resolver when there is one, else this lookup's own.
  session::NativeBinaryResolver& sharedNativeResolver() const { return *resolver_; }

  // Drops every remembered outcome: the plain PATH cache's and the shared
  // resolver's, so that the next lookup sees the machine as it is now.
  void forgetRemembered() const;

  NativeFound findNativeCandidate(const agentsetup::Entry& e) const;
  // The candidate once its verification passed, under the agent's slot of the
  // shared resolver (one verification at a time, remembered outcomes).
  Result<std::string> verifyNativeCandidate(const Ctx& ctx, const std::string& path, const agentsetup::Entry& e) const;

  // The defaults of the replaceable functions.
  Result<std::string> realRunNativeSetup(const Ctx& ctx, const agentsetup::Entry& e, bool uninstall,
                                         const std::string& path, const Progress& progress) const;
  Error realVerifyNativeSetup(const Ctx& ctx, const agentsetup::Entry& e, const std::string& path) const;
  NativeFound realFindNativeSetup(const agentsetup::Entry& e) const;
  NativeFound realResolveNativeSetup(const Ctx& ctx, const agentsetup::Entry& e) const;

 private:
  // The setup of native operations: lookups through lookPath, installer
  // pins read from the store, process trees killed under `label` + id.
  agentsetup::NativeSetup nativeSetup(const agentsetup::Entry& e, std::string_view label, bool withLook) const;
  Error verifyWith(const Ctx& ctx, const agentsetup::Entry& e, const std::string& path) const;
  Ctx lifetime() const;

  store::Store* st_;
  Ctx base_ctx_;
  std::shared_ptr<Logger> log_;
  std::unique_ptr<session::NativeBinaryResolver> own_resolver_;
  std::unique_ptr<session::LookPathCache> own_cache_;
  session::NativeBinaryResolver* resolver_;
  session::LookPathCache* cache_;
};

}  // namespace tv::agents
