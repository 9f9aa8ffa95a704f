/*
 * Finds the executable behind an agent id in two ways: a probed one that runs candidates, and a
 * plain one that checks a stored path and then does a lookup. The last function picks between them
 * and wraps the probing work in a callback, so the resolver can share one run among concurrent
 * callers and keep its outcome. Both ways try the path stored under the agent's setting key first
 * and carry its failure into the final error. Kept outcomes live in maps behind a mutex, which is
 * released before a probe, a wait or a lookup starts.
 */
#include "session/resolver.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agentsetup/markers.h"
#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kResolverTTL = 60s;
// Applies to failures only; a kept success in LookPathCache has no age limit and is checked
// against the disk on each hit.
constexpr auto kLookFailureTTL = 30s;
constexpr auto kDefaultProbeLimit = 5s;

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "%w; %v": the first error kept for matching, the second as text only.
Error joinCauses(const Error& kept, const Error& also) {
  return Error::withCause(kept.message() + "; " + also.message(), kept);
}

}  // namespace

std::string agentPathKey(std::string_view id) { return "agent.path." + std::string(id); }

Time NativeBinaryResolver::clock() const { return now ? now() : Time::now(); }
bool NativeBinaryResolver::stillAFile(const std::string& path) const { return stat ? stat(path) : regularFile(path); }

Result<std::string> NativeBinaryResolver::resolveWith(const Ctx& ctx, const std::string& id, bool poll,
                                                      const Probe& probe) {
  std::shared_ptr<Resolution> mine;
  {
    std::unique_lock lk(mu_);
    // Refusals come first, so neither a kept success nor a running probe can get past one.
    if (auto b = blocked_.find(id); b != blocked_.end()) return fail(b->second);
    if (auto h = ok_.find(id); h != ok_.end()) {
      // Age counts from the end of the probe: an outcome stored at 0 s still answers at 59 s and
      // is erased at 60 s. A younger failure met by a caller that is not polling stays in the map
      // but does not answer, so that caller goes on to join or start a probe.
      if (clock().sub(h->second.at) < kResolverTTL) {
        if (h->second.err.ok()) {
          if (stillAFile(h->second.path)) return h->second.path;
          ok_.erase(h);
        } else if (poll) {
          return fail(h->second.err);
        }
      } else {
        ok_.erase(h);
      }
    }
    if (auto in = inflight_.find(id); in != inflight_.end()) {
      // The shared pointer keeps the outcome readable after the probing caller has erased the map
      // entry.
      std::shared_ptr<Resolution> theirs = in->second;
      lk.unlock();
      // Each waiter waits under its own context, so one that gives up gets its own error and
      // leaves the probe running for the others.
      if (Error e = theirs->done.wait(ctx ? ctx : background()); !e.ok()) return fail(e);
      if (!theirs->err.ok()) return fail(theirs->err);
      return theirs->path;
    }
    mine = std::make_shared<Resolution>();
    inflight_[id] = mine;
  }

  // Runs without the lock, so a slow probe does not hold up callers asking for other agents.
  auto got = probe();
  std::string path = got ? *got : std::string();
  Error err = got ? Error() : got.error();
  const bool unsettled = !err.ok() && agentsetup::SetupProcessSettlementUnknown(err);
  if (unsettled)
    err = Error::withCause(fmt::format("không thể xác nhận cây tiến trình kiểm tra {} đã dừng; khởi động lại TellVane "
                                       "trước khi thử Agent này lần nữa: {}",
                                       id, err.message()),
                           err);
  {
    // Removing the in-flight entry and storing the outcome under one hold leaves no gap in which a
    // newcomer finds neither and starts a second probe. The result fields must be filled before
    // the event fires, since waiters read them without the lock.
    std::lock_guard lk(mu_);
    mine->path = path;
    mine->err = err;
    inflight_.erase(id);
    if (unsettled) {
      blocked_[id] = err;
    } else if (!err.ok() || !path.empty()) {
      ok_[id] = Hit{path, err, clock()};
    } else {
      ok_.erase(id);  // an empty outcome keeps nothing, nor an older one
    }
    mine->done.set();
  }
  if (!err.ok()) return fail(err);
  return path;
}

// A probe under way is not interrupted and still stores its outcome afterwards.
void NativeBinaryResolver::forget() {
  std::lock_guard lk(mu_);
  ok_.clear();
}

Time LookPathCache::clock() const { return now ? now() : Time::now(); }
bool LookPathCache::stillThere(const std::string& path) const { return stat ? stat(path) : regularFile(path); }

std::optional<LookPathCache::Entry> LookPathCache::hit(const std::string& name, bool poll) {
  // Copied out under the lock so that the file test runs without it; forgetOne takes the same
  // mutex and could not be called while holding it.
  std::optional<Entry> e;
  {
    std::lock_guard lk(mu_);
    if (auto it = ent_.find(name); it != ent_.end()) e = it->second;
  }
  if (!e) return std::nullopt;
  if (e->err.ok()) {
    if (stillThere(e->path)) return e;
    forgetOne(name);
    return std::nullopt;
  }
  // A failure looked up at 0 s answers a poll at 29 s but not at 30 s. Any other caller looks
  // again, so a newly installed binary is found at once.
  if (poll && clock().sub(e->at) < kLookFailureTTL) return e;
  return std::nullopt;
}

void LookPathCache::remember(const std::string& name, std::string path, Error err) {
  Time at = clock();
  std::lock_guard lk(mu_);
  ent_[name] = Entry{std::move(path), std::move(err), at};
}

void LookPathCache::forgetOne(const std::string& name) {
  std::lock_guard lk(mu_);
  ent_.erase(name);
}

void LookPathCache::forget() {
  std::lock_guard lk(mu_);
  ent_.clear();
}

// The returned function holds a pointer to this cache, which must outlive it. The lock is not held
// during the lookup, so two callers missing together both look and the later one's result stays.
LookPathCache::Lookup LookPathCache::wrap(Lookup look, bool poll) {
  return [this, look = std::move(look), poll](const std::string& name) -> Result<std::string> {
    // An empty name bypasses the cache in both directions.
    if (name.empty()) return look(name);
    if (auto e = hit(name, poll)) {
      if (!e->err.ok()) return fail(e->err);
      return e->path;
    }
    auto got = look(name);
    remember(name, got ? *got : std::string(), got ? Error() : got.error());
    return got;
  };
}

Result<std::string> resolveNativeAgentBinaryWithin(const Ctx& parent, store::Store* st, const VerifyFn& verify,
                                                   const FindFn& find, std::chrono::nanoseconds limit,
                                                   const agentsetup::Entry& e) {
  // The limit applies to the stored path's check and to the search separately: with 5 s each, one
  // call may take about 10 s.
  if (limit <= std::chrono::nanoseconds::zero()) limit = kDefaultProbeLimit;
  const Ctx ctx = parent ? parent : background();
  Error storedErr;
  const std::string key = agentPathKey(e.ID);
  if (st) {
    auto stored = store::Settings(*st).Setting(key, "");
    if (!stored) {
      storedErr = wrap(stored.error(), "đọc đường dẫn đã lưu");
    } else if (!stored->empty()) {
      const std::string& path = *stored;
      // This check comes before anything is run. A path that fails it, or fails its run in a way
      // that permits falling back, has its setting emptied before the search.
      if (Error v = agentsetup::VerifyBinary(path, e); !v.ok()) {
        storedErr = wrap(v, "đường dẫn đã lưu {} không còn dùng được", quote(path));
      } else {
        auto [vctx, cancel] = withTimeout(ctx, limit);
        Error run = verify(vctx, path, e);
        cancel();
        if (run.ok()) return path;
        // When falling back is not safe, the call ends here: no other candidate is run and the
        // stored path is left in place.
        if (!agentsetup::AssistedFallbackSafe(run))
          return fail(wrap(run, "không xác minh được đường dẫn đã lưu {}", quote(path)));
        storedErr = wrap(run, "đường dẫn đã lưu {} không chạy được", quote(path));
      }
      (void)store::Settings(*st).SetSetting(key, "");
    }
  }
  auto [fctx, cancel] = withTimeout(ctx, limit);
  Error searchErr;
  agentsetup::NativeSetup::Found f = find(fctx, e, searchErr);
  cancel();
  if (f.found) {
    if (st) (void)store::Settings(*st).SetSetting(key, f.path);
    return f.path;
  }
  // The search may report neither a binary nor an error, and the caller still needs a reason.
  if (searchErr.ok()) searchErr = errorf("không tìm thấy binary {} chạy được", quote(e.Binary));
  if (storedErr.ok()) return fail(searchErr);
  // The search error stays the one callers can match on; the stored path's failure is added as
  // text.
  return fail(joinCauses(searchErr, storedErr));
}

Result<std::string> resolveAgentBinaryUnprobed(store::Store* st, const agentsetup::LookPathFunc& look,
                                               const std::string& id, const std::string& name) {
  Error storedErr;
  if (st && !id.empty()) {
    auto stored = store::Settings(*st).Setting(agentPathKey(id), "");
    if (!stored) {
      storedErr = wrap(stored.error(), "đọc đường dẫn đã lưu");
    } else if (!stored->empty()) {
      auto entry = agentsetup::catalogueEntry(id);
      // With no catalogue entry, or one for another binary, the stored path is checked against the
      // name asked for.
      if (!entry || entry->Binary != name) entry = agentsetup::Entry{id, "", name, {}, {}, false};
      Error v = agentsetup::VerifyBinary(*stored, *entry);
      if (v.ok()) return *stored;
      storedErr = wrap(v, "đường dẫn đã lưu {} không còn dùng được", quote(*stored));
    }
  }
  auto got = look(name);
  if (got) return got;
  // A stored path's failure surfaces only if the lookup fails too; this function never changes the
  // setting.
  if (storedErr.ok()) return got;
  return fail(joinCauses(got.error(), storedErr));
}

Result<std::string> resolveAgentBinaryWithTimeout(const Ctx& ctx, NativeBinaryResolver* r, store::Store* st,
                                                  const agentsetup::LookPathFunc& look, const std::string& id,
                                                  const std::string& name, std::function<Error(pid_t)> kill,
                                                  std::chrono::nanoseconds limit) {
  auto entry = agentsetup::catalogueEntry(id);
  if (!entry || entry->Binary != name || !entry->Native.contains(std::string(agentsetup::kRunningOS)))
    return resolveAgentBinaryUnprobed(st, look, id, name);
  agentsetup::NativeSetup ns;
  ns.Look = look;
  ns.Timeout = limit;
  ns.Kill = std::move(kill);
  // Captures locals by reference, which holds because the probe is called before this function
  // returns.
  auto probe = [&]() -> Result<std::string> {
    VerifyFn verify = [&ns](const Ctx& c, const std::string& path, const agentsetup::Entry& e) {
      return ns.VerifyInstalled(c, e, path);
    };
    FindFn find = [&ns](const Ctx& c, const agentsetup::Entry& e, Error& err) {
      return ns.FindHealthyInstalled(c, e, err);
    };
    return resolveNativeAgentBinaryWithin(ctx, st, verify, find, limit, *entry);
  };
  if (!r) return probe();
  // Passing false for poll means a kept failure never answers here: each new request probes again
  // unless one is running or the agent is refused. Without a resolver, nothing is shared or kept.
  return r->resolveWith(ctx, entry->ID, false, probe);
}

}  // namespace tv::session
