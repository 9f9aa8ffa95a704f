// The five health cards of the operations console (LLM, Zalo, knowledge
// base, scheduler, update), computed on every call from live state; nothing
// is cached or stored. The live state comes through HealthSources, whose
// members the owning subsystems fill; a member left as it is answers what a
// daemon without that subsystem has: no key or account, no slot, no bridge
// running, zero pre-retrieval counters, no update pending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"
#include "ops/wire.h"

namespace tv::store {
class Store;
}

namespace tv::ops {

struct LLMCredentialCount {
  int64_t api_keys = 0;
  int64_t sub_accounts = 0;
};

// One Zalo account slot of the registry.
struct HealthZaloSlot {
  std::string id;
  bool desired_on = false;
};

// The live state of one slot's bridge.
struct HealthBridgeState {
  bool running = false;
  bool connected = false;
  std::string err;
  int64_t unreadable = 0;  // lines of the bridge dropped as unreadable since it started
};

// Outcomes of the Zalo batches' knowledge-base pre-retrieval since the
// daemon started.
struct HealthKBCounts {
  int64_t served = 0;
  int64_t dry = 0;
  int64_t noterms = 0;
  int64_t novault = 0;
  int64_t turns() const { return served + dry + noterms + novault; }
};

struct HealthSources {
  std::string home;  // the daemon's home folder, for the home vault
  std::function<LLMCredentialCount()> llm_credentials = [] { return LLMCredentialCount{}; };
  std::function<Result<std::vector<HealthZaloSlot>>()> zalo_slots = [] {
    return Result<std::vector<HealthZaloSlot>>(std::vector<HealthZaloSlot>{});
  };
  std::function<HealthBridgeState(const std::string& slot)> bridge_state = [](const std::string&) {
    return HealthBridgeState{};
  };
  std::function<HealthKBCounts()> kb_counts = [] { return HealthKBCounts{}; };
  std::function<ipc::UpdateStatus()> update_status = [] { return ipc::UpdateStatus{}; };
};

OperationHealthComponent operationsHealthLLM(const HealthSources& src);
OperationHealthComponent operationsHealthZalo(const HealthSources& src);
OperationHealthComponent operationsHealthKB(const HealthSources& src);
OperationHealthComponent operationsHealthScheduler(store::Store& st);
OperationHealthComponent operationsHealthUpdate(const ipc::UpdateStatus& status);

// The report: the five components in that order, at the current time (UTC).
OperationsHealth operationsHealth(store::Store& st, const HealthSources& src);

}  // namespace tv::ops
