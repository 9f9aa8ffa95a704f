// Which writer writes memory batches and how it reaches its model: the
// writer settings as read and checked, their part of the memory
// configuration, and the LLM writer's API key, kept protected at rest in
// memory-llm.key of the home folder. The key reaches no log, reply, version
// or error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/log.h"
#include "memory/wire.h"

namespace tv::store {
class Store;
}

namespace tv::memory {

inline constexpr std::string_view kMemLLMKeyFile = "memory-llm.key";
inline constexpr std::string_view kMemLLMKeyPurpose = "memory-llm";

// The polling lookup of a program (may answer from a failure found shortly
// before); the agents feature gives it.
using LookPathForPoll = std::function<Result<std::string>(const std::string& name)>;

struct MemWriterDeps {
  store::Store* store = nullptr;
  std::string home;
  std::shared_ptr<Logger> log;
  std::map<std::string, agent::Profile> profiles;
  LookPathForPoll look_path_for_poll;
};

// The host (with its port) of the trimmed base address, or "không đọc được".
std::string llmHost(std::string_view base_url);

class MemWriterSettings {
 public:
  explicit MemWriterSettings(MemWriterDeps deps);

  // "llm" or "agent" as stored (trimmed), anything else "session".
  std::string memWriter() const;
  std::string memWriterAgentName() const;
  // mem.llm_base_url and mem.llm_model, trimmed.
  std::string memLLMBaseURL() const { return setting("mem.llm_base_url", ""); }
  std::string memLLMModel() const { return setting("mem.llm_model", ""); }
  // Profiles with an executable name that the polling lookup finds, by name.
  std::vector<std::string> memWriterAgentChoices() const;
  // The writer fields of a configuration reply.
  void memWriterConfig(MemConfig& cfg) const;
  // The writer fields of a configuration save; the error text is the 400.
  Error validateMemWriter(const MemConfig& body) const;
  // The stored base address is set and differs from `base_url` (both trimmed).
  bool memLLMBaseURLChanged(std::string_view base_url) const;

  // The stored key, trimmed; "" when there is none or it does not open. A
  // file that does not open is warned about once, until its content changes.
  std::string memLLMKey() const;
  // Stores the trimmed key protected (0600); an empty one deletes the file.
  Error setMemLLMKey(std::string_view key) const;
  std::string keyPath() const;

 private:
  std::string setting(std::string_view key, std::string_view warning) const;

  MemWriterDeps d_;
  // The hash of the damaged key file last warned about; none while the key
  // opens or is missing.
  mutable Guarded<std::optional<std::size_t>> warned_damaged_;
};

}  // namespace tv::memory
