// The subscription proxy: the outside program cli-proxy-api run in its serve
// mode as one shared server for every account of the token folder and one
// isolated server per account without a model-name prefix (a token folder of
// its own holding a hard link to that account's token file), and what the
// gateway makes of them: one call candidate per enabled account, resolved to
// an OpenAI-kind provider row aimed at the right server with models chosen
// from that server's catalogue.
//
// Each server is one process tree (platform/tree.h) with a pid file in the
// home, so that the next daemon kills what a daemon that died left running.
// Locks: every CpaServe has its own, held for a whole start, probe or stop
// (up to the 20 s readiness wait); the isolated servers' map has one that is
// never held while a server's lock is taken. No operation holds two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "llm/accounts.h"
#include "llm/cpa_config.h"
#include "http/feature.h"
#include "llm/gateway.h"
#include "platform/tree.h"

namespace tv::store {
class Store;
}

namespace tv::llm {

// The state of one server process; every field but `mu` is guarded by it.
struct CpaServe {
  std::mutex mu;
  std::unique_ptr<platform::ProcessTree> proc;  // null: no server runs
  int port = 0;
  std::string key;
  std::vector<ModelCPA> catalogue;  // the last successful probe's models
  Time last_probe;                  // when readiness was last decided
  bool ready = false;
  std::string reason;  // the shared server's last failure
  // Isolated servers only: their configuration file, pid file and the
  // removal of their token folder.
  std::string config_path;
  std::string pid_name;  // empty: the shared pid file
  std::function<void()> auth_cleanup;
  // Isolated servers only: dropped from the map by a stop; nothing starts
  // in it again (a start still waiting for it would leave a server that no
  // stop reaches).
  bool retired = false;

  // http://127.0.0.1:<port>; empty when the port is 0.
  std::string baseURL() const;
};

// Timings, fixed in the daemon; tests shorten them.
struct CpaTimings {
  std::chrono::milliseconds fresh{10000};       // a successful probe is trusted this long
  std::chrono::milliseconds probe_limit{4000};  // one probe
  std::chrono::milliseconds ready_wait{20000};  // a new server's readiness
  std::chrono::milliseconds ready_tick{300};
};

struct CpaProxyDeps {
  store::Store* store = nullptr;
  std::string home;
  std::shared_ptr<Logger> log;
  // A free loopback port; unset: the daemon's own finder.
  std::function<Result<int>()> free_port;
  std::function<Time()> now;  // unset: the system clock
  CpaTimings timings;
};

// One probe of a server: GET <base>/v1/models with the bearer key.
Result<std::vector<ModelCPA>> probeCPA(const Ctx& ctx, const std::string& base, const std::string& key,
                                       std::chrono::milliseconds limit);

// Kills the servers an earlier daemon left (by their pid files, only when
// the live process is the one recorded) and, when every refusal was clean,
// removes the isolated servers' configuration files and token folders.
void ReapCPAServe(const std::string& home, Logger& log);

class CpaProxy final : public SubProxy {
 public:
  explicit CpaProxy(CpaProxyDeps deps);
  ~CpaProxy() override;

  // SubProxy
  std::vector<ModelCPA> sharedCatalogue() const override;
  AccountCatalogue accountCatalogue(const SubAccount& account) const override;
  Result<std::vector<ModelCPA>> loadAccountCatalogue(const Ctx& ctx, const SubAccount& account) override;
  int countUsableSubs(const Ctx& ctx) override;
  std::vector<std::string> subChain() override;
  Result<SubCandidate> realSubProvider(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<std::string>> visionModelsForSubID(const Ctx& ctx, const std::string& id, std::string_view task,
                                                        std::string_view tier) override;

  struct Endpoint {
    std::string base, key;
  };
  // Starts or reuses the shared server.
  Result<Endpoint> ensureCPAServe(const Ctx& ctx);
  // Starts or reuses the account's isolated server.
  Result<Endpoint> ensureAccountCPAServe(const Ctx& ctx, const SubAccount& account);
  // The shared server's readiness, probing a stale decision; never starts it.
  struct Readiness {
    bool ready = false;
    std::string reason;
  };
  Readiness cpaReady(const Ctx& ctx);

  // Stops every server, then starts the shared one again when some account
  // is enabled (after a login or an account change).
  void restartCPAServe(const Ctx& ctx);
  // The start-up task: the shared server when some account is enabled, the
  // prewarm of the isolated ones, then, at the context's end, every server
  // stopped.
  void restoreCPAServe(const Ctx& ctx);
  void stopCPAServe();
  void stopAccountCPAServes();
  // Loads the catalogue of every enabled account without a prefix, at most
  // three at a time.
  void prewarmLLMSubAccountCatalogues(const Ctx& ctx);

  // The model of a candidate: the account's override, the provider's, else
  // the choice from the catalogue.
  std::string subModelForCandidate(bool is_account, const std::vector<ModelCPA>& catalogue, bool strong,
                                   const SubProvider& sub, const SubAccount& account) const;
  // The image-capable models of a candidate over `catalogue`: its model by
  // tier and task first, then the account's or the provider's choices; an
  // account's prefix leads every name.
  std::vector<std::string> visionModelsForSubCandidate(bool is_account, const std::vector<ModelCPA>& catalogue,
                                                       std::string_view task, std::string_view tier,
                                                       const SubProvider& sub, const SubAccount& account) const;
  // The proxy's token folder and its accounts as they are now.
  std::string tokenFolder() const;

  // The isolated server's record of an account, null when it has none yet.
  std::shared_ptr<CpaServe> accountRecord(const SubAccount& account) const;
  CpaServe& shared() { return cpa_; }

 private:
  Result<Endpoint> ensureCPALocked(const Ctx& ctx);
  Result<Endpoint> ensureAccountCPALocked(const Ctx& ctx, CpaServe& rec, const SubAccount& account,
                                          const std::string& id);
  // Starts or reuses the account's isolated server and, under the same hold
  // of its record, copies the catalogue into `catalogue` when given.
  Result<Endpoint> ensureAccountServeFor(const Ctx& ctx, const SubAccount& account,
                                         std::vector<ModelCPA>* catalogue);
  Error recordReason(const std::string& text);
  // A running, fresh or freshly probed server answers at once; a failed
  // probe stops it. True when the record is ready.
  bool reuseLocked(const Ctx& ctx, CpaServe& rec);
  Error waitCPAReadyFor(const Ctx& ctx, CpaServe& rec, std::string_view log_name, bool shared);
  void stopCPAForLocked(CpaServe& rec);
  struct AuthDir {
    std::string path;
    std::function<void()> cleanup;
  };
  Result<AuthDir> accountAuthDir(const SubAccount& account) const;
  // Starts the program on `config` with its output to `log_fd`, which it closes.
  Result<std::unique_ptr<platform::ProcessTree>> startServer(const CpaLocation& where, const std::string& config,
                                                             int log_fd);
  std::vector<ModelCPA> catalogueCopy(CpaServe& rec) const;
  // The prewarm, given up once `superseded` says a newer restart will do it.
  void prewarmCatalogues(const Ctx& ctx, const std::function<bool()>& superseded);
  CpaSettings cpaSettings() const;
  Time now() const;

  store::Store& store_;
  std::string home_;
  std::shared_ptr<Logger> log_;
  std::function<Result<int>()> free_port_;
  std::function<Time()> now_;
  CpaTimings timings_;
  GatewaySettings settings_;  // reads the overrides and the proxy's settings

  mutable CpaServe cpa_;  // the shared server ("cpa")
  // The isolated servers by account candidate id ("cpaAccounts").
  mutable std::mutex accounts_mu_;
  std::map<std::string, std::shared_ptr<CpaServe>> accounts_;
  std::atomic<uint64_t> restarts_{0};  // restarts asked for so far
};

// The proxy's place among the daemon's background tasks: its restore task,
// and the stop of every server it or a request started at shutdown.
class CpaRestoreFeature final : public http::Feature {
 public:
  explicit CpaRestoreFeature(std::shared_ptr<CpaProxy> proxy) : proxy_(std::move(proxy)) {}
  std::string_view name() const override { return "cpa"; }
  void start(Tasks& tasks) override;
  void stop() override;

 private:
  std::shared_ptr<CpaProxy> proxy_;
};

}  // namespace tv::llm
