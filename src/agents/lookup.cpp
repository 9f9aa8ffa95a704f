/*
 * Turns a program name into a path and supplies the native find, verify, install and uninstall
 * steps used around that. A name is matched against the catalogue first; the entry, the platform
 * and the hooks that are set then decide between a probed search inside the resolver and a plain
 * stored-path and PATH resolution. The native operations each build a fresh NativeSetup through
 * one helper and differ in label, lookup and time limit. Remembered outcomes live in two places,
 * the resolver and the PATH cache, so they are dropped together.
 */
#include "agents/lookup.h"

#include "platform/process.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::agents {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 5s;

Result<std::string> plainPathSearch(const std::string& name) {
  return platform::lookPath(name, platform::currentEnviron());
}

std::optional<agentsetup::Entry> entryByBinary(std::string_view name) {
  for (auto& e : agentsetup::Catalogue())
    if (e.Binary == name) return std::move(e);
  return std::nullopt;
}

}  // namespace

AgentLookup::AgentLookup(LookupDeps d)
    : st_(d.store), base_ctx_(std::move(d.base_ctx)), log_(d.logger ? std::move(d.logger) : Logger::discard()) {
  // Own instances are built only for what the caller left null. The raw pointers are then used
  // everywhere, so a borrowed resolver or cache has to outlive this object.
  if (!d.resolver) own_resolver_ = std::make_unique<session::NativeBinaryResolver>();
  if (!d.path_cache) own_cache_ = std::make_unique<session::LookPathCache>();
  resolver_ = d.resolver ? d.resolver : own_resolver_.get();
  cache_ = d.path_cache ? d.path_cache : own_cache_.get();
}

Ctx AgentLookup::lifetime() const { return base_ctx_ ? base_ctx_ : background(); }

Result<std::string> AgentLookup::lookPathWithin(const std::string& name, bool forPoll) const {
  // A replaced `look` bypasses the PATH cache, so `forPoll` has no effect on that search.
  const agentsetup::LookPathFunc plain = look ? agentsetup::LookPathFunc(look) : cache_->wrap(plainPathSearch, forPoll);
  auto entry = entryByBinary(name);
  if (!entry) return session::resolveAgentBinaryUnprobed(st_, plain, "", name);
  // Replacing `look`, `findNativeSetup` or `verifyNativeSetup` alone turns the probed way off,
  // even for an entry with a recipe for this system. Setting `resolveNativeSetup` turns it on,
  // even for an entry without one.
  const bool probed = resolveNativeSetup || (entry->Native.contains(std::string(agentsetup::kRunningOS)) && !look &&
                                             !findNativeSetup && !verifyNativeSetup);
  if (!probed) return session::resolveAgentBinaryUnprobed(st_, plain, entry->ID, name);

  const Ctx ctx = lifetime();
  session::VerifyFn verify = [this](const Ctx& c, const std::string& path, const agentsetup::Entry& e) {
    return verifyWith(c, e, path);
  };
  session::FindFn find = [this](const Ctx& c, const agentsetup::Entry& e, Error& err) {
    NativeFound f = resolveNativeSetup ? resolveNativeSetup(c, e) : realResolveNativeSetup(c, e);
    err = f.err;
    return agentsetup::NativeSetup::Found{f.path, f.found};
  };
  const agentsetup::Entry& e = *entry;
  // The closure refers to locals of this call, so it is valid only until resolveWith returns. The
  // agent's id is the key, which makes this lookup share its slot with verifyNativeCandidate.
  return resolver_->resolveWith(ctx, e.ID, forPoll, [&] {
    return session::resolveNativeAgentBinaryWithin(ctx, st_, verify, find, kProbeLimit, e);
  });
}

Error AgentLookup::verifyWith(const Ctx& ctx, const agentsetup::Entry& e, const std::string& path) const {
  return verifyNativeSetup ? verifyNativeSetup(ctx, e, path) : realVerifyNativeSetup(ctx, e, path);
}

void AgentLookup::forgetRemembered() const {
  cache_->forget();
  resolver_->forget();
}

NativeFound AgentLookup::findNativeCandidate(const agentsetup::Entry& e) const {
  return findNativeSetup ? findNativeSetup(e) : realFindNativeSetup(e);
}

Result<std::string> AgentLookup::verifyNativeCandidate(const Ctx& ctx, const std::string& path,
                                                       const agentsetup::Entry& e) const {
  const Ctx c = ctx ? ctx : background();
  // Passes false for `forPoll`, as an ordinary lookup does. On success the answer is the path that
  // was handed in.
  return resolver_->resolveWith(c, e.ID, false, [&]() -> Result<std::string> {
    if (Error err = verifyWith(c, e, path); !err.ok()) return fail(err);
    return path;
  });
}

agentsetup::NativeSetup AgentLookup::nativeSetup(const agentsetup::Entry& e, std::string_view label,
                                                 bool withLook) const {
  // Optional parts stay unset: an empty label gives no Kill, a null store no Setting. Look
  // captures this object and Setting the raw store pointer, so the returned setup must not outlive
  // either; the logger is shared and may.
  agentsetup::NativeSetup ns;
  if (withLook) ns.Look = [this](const std::string& name) { return lookPath(name); };
  if (!label.empty()) {
    std::shared_ptr<Logger> log = log_;
    std::string tree = std::string(label) + e.ID;
    ns.Kill = [log, tree](pid_t pid) { return platform::killPidTree(pid, tree, *log); };
  }
  if (st_) {
    store::Store* st = st_;
    ns.Setting = [st](std::string_view key, std::string_view fallback) {
      return store::Settings(*st).Setting(key, fallback);
    };
  }
  return ns;
}

Result<std::string> AgentLookup::realRunNativeSetup(const Ctx& ctx, const agentsetup::Entry& e, bool uninstall,
                                                    const std::string& /*path*/, const Progress& progress) const {
  agentsetup::NativeSetup ns = nativeSetup(e, "agent-native-setup:", true);
  ns.Progress = progress;
  if (uninstall) {
    if (Error err = ns.Uninstall(ctx, e); !err.ok()) return fail(err);
    return std::string();
  }
  agentsetup::NativeSetup::InstallResult r = ns.Install(ctx, e);
  if (!r.error.ok()) return fail(r.error);
  return r.path;
}

Error AgentLookup::realVerifyNativeSetup(const Ctx& ctx, const agentsetup::Entry& e, const std::string& path) const {
  return nativeSetup(e, "agent-native-probe:", true).VerifyInstalled(ctx, e, path);
}

NativeFound AgentLookup::realFindNativeSetup(const agentsetup::Entry& e) const {
  // Three outcomes are kept apart: the search failed (error), nothing is installed (not found, no
  // error), or a path was found.
  auto got = nativeSetup(e, "", true).FindInstalled(e);
  if (!got) return NativeFound{"", false, got.error()};
  if (!*got) return NativeFound{};
  return NativeFound{**got, true, Error()};
}

NativeFound AgentLookup::realResolveNativeSetup(const Ctx& ctx, const agentsetup::Entry& e) const {
  agentsetup::NativeSetup ns = nativeSetup(e, "agent-native-lookup:", false);
  // Using lookPath here would also enter the resolver again for the agent whose slot is running
  // this search.
  ns.Look = plainPathSearch;  // no cache: a probe must see the disk as it is now
  ns.Timeout = kProbeLimit;
  Error err;
  agentsetup::NativeSetup::Found f = ns.FindHealthyInstalled(ctx, e, err);
  return NativeFound{f.path, f.found, err};
}

}  // namespace tv::agents
