// The routing rehearsal: a casebook of sample messages per project, kept in
// settings under "zalo.rehearsal.v1.<project id>", replayed against the
// saved rules with nothing live (no agent, hook, download, send or recorded
// evidence): which rules take a sample, which session each reaches, the
// knowledge pages and the prompt it would get, checked against the case's
// expectations and its saved baseline. One request at a time in the whole
// daemon; a second is refused, never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "ipc/codec.h"
#include "kb/audit.h"
#include "store/projects.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

struct RehearsalBaseline {
  std::string hash;
  Time at;
  std::vector<std::string> rules;
  std::vector<std::string> sources;
};

struct RehearsalCase {
  std::string id;
  std::string name;
  std::string slot;
  std::string thread;
  bool group = false;
  std::string text;
  std::vector<std::string> expected_rules;
  std::vector<std::string> expected_sources;
  std::optional<RehearsalBaseline> baseline;
};

struct RehearsalBook {
  int64_t revision = 0;
  std::vector<RehearsalCase> cases;
};

struct RehearsalMatch {
  std::string rule;
  std::string session;
  std::string prompt;
  std::vector<std::string> sources;
  std::string kb;
  bool hook_skipped = false;
  std::vector<std::string> notes;
};

struct RehearsalResult {
  std::vector<RehearsalMatch> matches;
  std::vector<std::string> rules;
  std::vector<std::string> sources;
  std::string hash;
  bool pass = true;
  std::vector<std::string> checks;
  bool changed = false;
  std::optional<RehearsalBaseline> baseline;
};

struct RehearsalRequest {
  std::string action;
  int64_t revision = 0;
  std::optional<RehearsalCase> case_;  // key "case"
  std::string id;
  std::string hash;
};

struct RehearsalRoute {
  std::string id;
  std::string slot;
  std::string session;
  std::optional<std::vector<std::string>> groups;
  bool all_dm = false;
};

struct RehearsalView {
  int64_t revision = 0;
  std::vector<RehearsalCase> cases;
  std::vector<RehearsalRoute> routing;
};

inline constexpr size_t kRehearsalBookMax = 512 * 1024;
inline constexpr size_t kRehearsalCasesMax = 40;
inline constexpr size_t kRehearsalMatchesMax = 20;
inline constexpr size_t kRehearsalExpectationsMax = 20;
inline constexpr size_t kRehearsalPromptMax = 64 * 1024;
inline constexpr size_t kRehearsalRetrievalMax = 4096;
inline constexpr std::string_view kRehearsalBatchID = "REHEARSAL-NOT-LIVE";

// What the rehearsal takes from the projects and the knowledge base.
struct RehearsalDoors {
  // The registered project by id, else by name.
  std::function<Result<store::Project>(std::string_view ref)> select_project;
  // The roots searched for the chat `sid` under the project, with notes.
  std::function<Result<std::pair<std::vector<std::string>, std::vector<std::string>>>(std::string_view sid,
                                                                                        const store::Project& p)>
      kb_roots;
  // The knowledge block and its audit for `text` in `roots`; records nothing.
  std::function<std::pair<std::string, kb::KBZcaAudit>(const std::vector<std::string>& roots, std::string_view text,
                                                       const std::vector<std::string>& scopes)>
      kb_block;
};

// The first 16 bytes of SHA-256 over the compact JSON of the matches (<, >
// and & escaped as \u003c, \u003e, \u0026), in hex.
std::string rehearsalHash(const std::vector<RehearsalMatch>& matches);
// A case for saving, trimmed and defaulted; the error is the 400 text.
Result<RehearsalCase> cleanRehearsal(RehearsalCase c);

class ZaloRehearsal {
 public:
  ZaloRehearsal(store::Store& st, std::shared_ptr<Logger> log, RehearsalDoors doors);

  // GET (`write` false) and POST /zalo/rehearsal.
  Error handleZaloRehearsal(http::Exchange& ex, bool write);
  // Runs a case of the project against the saved rules.
  Result<RehearsalResult> runRehearsal(const store::Project& project, const RehearsalCase& c);
  void setDoors(RehearsalDoors doors) { doors_ = std::move(doors); }

 private:
  Result<RehearsalBook> readRehearsal(const store::Project& project);

  store::Store& st_;
  std::shared_ptr<Logger> log_;
  RehearsalDoors doors_;
  std::mutex rehearsal_mu_;  // rehearsalMu: only ever tried
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::RehearsalBaseline>();
template <>
const RecordDesc& describe<zalo::RehearsalCase>();
template <>
const RecordDesc& describe<zalo::RehearsalBook>();
template <>
const RecordDesc& describe<zalo::RehearsalMatch>();
template <>
const RecordDesc& describe<zalo::RehearsalResult>();
template <>
const RecordDesc& describe<zalo::RehearsalRequest>();
template <>
const RecordDesc& describe<zalo::RehearsalRoute>();
template <>
const RecordDesc& describe<zalo::RehearsalView>();

}  // namespace tv::ipc
