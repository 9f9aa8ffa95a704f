// A project's insight routes: search over what the daemon knows of the
// project (GET /project-search), its operating figures over 7 or 30 days
// (GET /project-metrics) and the tokens its Claude Code and Codex sessions
// used as their own transcripts record them (GET /project-usage). Each read
// is bounded; nothing is stored. The hand-off ledger, the agents' turn
// readers and the project file walk belong to other features and come as
// callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ipc/codec.h"
#include "store/operations.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::projects {

// The fields of a hand-off task that search and metrics read.
struct ProjectHandoff {
  struct Version {
    std::string id;
    std::vector<std::string> paths;  // its files' project-relative paths
  };
  std::string id;
  std::string project;
  std::string title;
  std::string request;
  std::string result;
  std::string progress;
  Time created;
  std::vector<Version> versions;  // oldest first
  std::string accepted_version;
};

// What a walk over a project's file names examined.
struct ProjectFileWalk {
  int64_t visited = 0;
  std::string note;  // "" unless the walk was cut short
};

struct ProjectInsightSources {
  store::Store* store = nullptr;
  // The registered project `ref` names (id first, then name); the error's
  // text is the refusal.
  std::function<Result<store::Project>(std::string_view ref)> select_project;
  // The hand-off ledger, read under its lock.
  std::function<Result<std::vector<ProjectHandoff>>()> handoffs;
  // The agent's own conversation file of `conv` for the working folder: the
  // Claude Code transcript or the Codex rollout; "" when there is none or
  // the id is not one plain path element.
  std::function<std::string(std::string_view agent, const std::string& cwd, const std::string& conv)>
      conversation_file;
  // The last `n` turns of transcript lines through the agent's turn reader,
  // as the operations ledger shows them.
  std::function<std::vector<store::OperationTraceTurn>(std::string_view agent,
                                                       const std::vector<std::string_view>& lines, size_t n)>
      conversation_turns;
  // The project folder's file names, breadth first: every relative path
  // ("/"-separated) that contains the lower-cased query goes to `hit`.
  std::function<ProjectFileWalk(const Ctx& ctx, std::string_view lowered_query,
                                const std::function<void(const std::string& rel)>& hit, const std::string& dir)>
      search_files;
  // The time budget of one search.
  std::chrono::milliseconds search_budget{8000};
};

// Calls a context's cancel function when the scope ends.
struct InsightCancel {
  CancelFn fn;
  ~InsightCancel() {
    if (fn) fn();
  }
};

// A conversation id that can stand only for one file name: one plain path
// element without "\\" or ":".
bool plainConversationID(std::string_view id);

// ---- Search

// One search result.
struct ProjectSearchHit {
  std::string kind;  // "task", "session", "conversation", "zalo", "file"
  std::string title;
  std::string text;  // at most 1000 bytes
  std::string url;
};

inline constexpr size_t kSearchHitsMax = 160;
inline constexpr size_t kSearchConversationsMax = 16;
inline constexpr size_t kSearchTurnsPerConversation = 40;
inline constexpr int64_t kSearchTailBytes = 1 << 20;

// The text around the first occurrence of the query (Unicode lower-cased on
// both sides): from 90 characters before it to at most 600 characters on,
// as given; without one, the text cut to 900 bytes.
std::string searchExcerpt(std::string_view text, std::string_view query);

// ---- Metrics

// Statistics of a list of seconds: only `samples` when empty.
struct MetricStats {
  int64_t samples = 0;
  double mean = 0;
  double p50 = 0;
  double p95 = 0;  // nearest rank
};
MetricStats metricStats(std::vector<double> values);

// ---- Usage

struct ProjectTokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t total = 0;
  void add(const ProjectTokenCounts& c) {
    input += c.input;
    output += c.output;
    cache_read += c.cache_read;
    cache_write += c.cache_write;
    total += c.total;
  }
};

struct ProjectUsageRow {
  std::string id;
  std::string name;
  std::string agent;
  std::string status;
  std::string source;
  std::string note;
  std::optional<ProjectTokenCounts> tokens;
  bool partial = false;
  std::string duplicate_of;
};

inline constexpr size_t kUsageSessionsMax = 128;
inline constexpr int64_t kUsageFileMax = 8 << 20;
inline constexpr int64_t kUsageBudget = 64 << 20;
inline constexpr size_t kUsageLineMax = 2 << 20;
inline constexpr size_t kUsageMessageIDsMax = 20000;

// What one session's transcript gave.
struct SessionUsage {
  std::optional<ProjectTokenCounts> tokens;
  std::string source;
  bool partial = false;
  std::string note;
};

// The counts of the bytes of a transcript read for usage: Codex's last
// "token_count" record, or Claude Code's main-chain assistant messages
// summed over their ids. Only lines that hold the agent's marker are decoded.
// `partial` is set where data may be missing; nullopt tokens: none found.
struct UsageScan {
  std::optional<ProjectTokenCounts> tokens;
  bool partial = false;
  bool cancelled = false;
};
UsageScan scanCodexUsage(std::string_view data, const Ctx& ctx);
UsageScan scanClaudeUsage(std::string_view data, const Ctx& ctx);

class ProjectInsightsFeature final : public http::Feature {
 public:
  explicit ProjectInsightsFeature(ProjectInsightSources src);

  std::string_view name() const override { return "project-insights"; }
  Error routes(http::Routes& routes) override;

  Error handleProjectSearch(http::Exchange& ex);
  Error handleProjectMetrics(http::Exchange& ex);
  Error handleProjectUsage(http::Exchange& ex);

  // One session's counts from its transcript, lowering `budget` by what it reads.
  SessionUsage readProjectSessionUsage(const Ctx& ctx, int64_t& budget, const store::Session& s);

 private:
  // The tail of the session's conversation as turns; nullopt when unread.
  std::optional<std::vector<store::OperationTraceTurn>> projectSearchMaterial(const store::Session& s);

  ProjectInsightSources src_;
  // projectSearchMu: one search in the daemon at a time (others refused).
  std::mutex search_mu_;
  // projectUsageMu: one usage read at a time (others wait).
  std::mutex usage_mu_;
};

}  // namespace tv::projects

namespace tv::ipc {
template <>
const RecordDesc& describe<projects::ProjectSearchHit>();
template <>
const RecordDesc& describe<projects::ProjectTokenCounts>();
template <>
const RecordDesc& describe<projects::ProjectUsageRow>();
}  // namespace tv::ipc
