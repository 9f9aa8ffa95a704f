// The media factory's routes: the job table that every factory task reports
// into, the engine status report, finished files, the media library, voice
// clones, speech jobs, scene pictures, subtitles and video renders (slide shows and whiteboard drawings). Jobs live in memory for the daemon's life; their
// folders ({home}/factory/{id}, 0700) and the media library outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentsetup/assisted.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "factory/library.h"
#include "factory/repair.h"
#include "factory/remotion.h"
#include "factory/voices.h"
#include "factory/wire.h"
#include "http/exchange.h"
#include "http/feature.h"

namespace tv::factory {

// The job table. The table owns the records; callers see copies.
class FactoryState {
 public:
  void put(FactoryJob job);
  std::optional<FactoryJob> get(const std::string& id) const;
  // Runs `change` on the record under the lock and stamps `at`; an unknown
  // id changes nothing.
  void update(const std::string& id, const std::function<void(FactoryJob&)>& change);
  // Every record, latest change first.
  std::vector<FactoryJob> list() const;
  // A new id for `kind`: its Unix nanoseconds are now, or one past the last
  // id's when the clock has not moved on, so no two jobs share an id.
  std::string nextID(const std::string& kind);

  // Why a repair of `engine` may not start now (a repair under way, or a
  // running job using that engine), or nullopt.
  std::optional<std::string> repairBlocked(const std::string& engine) const;
  // The refusal, or nullopt once `engine` is marked as being repaired: the
  // check and the mark are one hold of the lock.
  std::optional<std::string> admitRepair(const std::string& engine);
  // Marks the engine under repair; "" clears the mark.
  void setRepairing(const std::string& engine);
  // update, and the repair mark cleared in the same hold of the lock.
  void updateEndingRepair(const std::string& id, const std::function<void(FactoryJob&)>& change);

 private:
  std::optional<std::string> repairBlockedLocked(const std::string& engine) const;
  void updateLocked(const std::string& id, const std::function<void(FactoryJob&)>& change);

  mutable std::mutex mu_;  // guards jobs_, last_ns_ and repairing_
  std::map<std::string, FactoryJob> jobs_;
  int64_t last_ns_ = 0;
  std::string repairing_;  // the engine id of the repair under way, "" when none
};

// An agent that runs headless for the factory's repair and script jobs.
struct AgentExecutor {
  std::string id;
  std::string binary;  // its program's base name
  bool supports_plan = false;
  agentsetup::ArgvFn argv;  // empty: ExecutorArgv
  agentsetup::ScanFn scan;  // empty: the OpenCode event reader
};

struct FactoryDeps {
  std::string home;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the daemon's lifetime; engines die with it
  // The agents that can run headless: opencode, claude-code, codex.
  std::function<std::vector<FactoryExecutor>()> executors;
  // The executor a request's `executor` names (absent or empty: the
  // default); nullopt for an id that is no executor.
  std::function<std::optional<AgentExecutor>(const http::Exchange&)> chosen_executor;
  // The daemon's program lookup; empty: a plain PATH search.
  LookPathFunc look_path;
};

class FactoryFeature final : public http::Feature {
 public:
  explicit FactoryFeature(FactoryDeps d);

  std::string_view name() const override { return "factory"; }
  Error routes(http::Routes& routes) override;
  void stop() override;

  Error handleFactoryStatus(http::Exchange& ex);
  Error handleFactoryJobs(http::Exchange& ex);
  Error handleFactoryJob(http::Exchange& ex);
  Error handleFactoryFile(http::Exchange& ex);
  Error handleFactoryMedia(http::Exchange& ex);
  Error handleFactoryMediaDelete(http::Exchange& ex);
  Error handleFactoryClones(http::Exchange& ex);
  Error handleFactoryCloneAdd(http::Exchange& ex);
  Error handleFactoryCloneDelete(http::Exchange& ex);
  Error handleFactorySpeak(http::Exchange& ex);
  Error handleFactoryImageAdd(http::Exchange& ex);
  Error handleFactorySRT(http::Exchange& ex);
  Error handleFactoryRender(http::Exchange& ex);
  Error handleFactoryRepair(http::Exchange& ex);
  Error handleFactoryScript(http::Exchange& ex);

  // A job of `kind` with its folder made; nothing is stored when the folder fails.
  Result<std::pair<FactoryJob, std::string>> newFactoryJob(const std::string& kind, const std::string& title);
  void writeFactoryAccepted(http::Exchange& ex, const std::string& id);
  // The library opened earlier, or opened now; a failure is tried again next time.
  Result<FactoryMediaLibrary*> factoryMediaLibraryFor();
  // Ends a job: failed with the error, or done with its file recorded in
  // the media library (a library failure only adds a warning).
  void finishFactoryJob(const std::string& id, const std::string& path, const Error& err);

  FactoryState& jobs() { return factory_; }

  // A line sink for an agent's output into the job: marker lines move its
  // plan, done count and percent (at most 99), any other line is its step.
  std::function<void(const std::string&)> progress(const std::string& id);

 private:
  void runFactorySpeakJob(const Ctx& ctx, const std::string& id, const std::string& dir, Speaker speaker,
                          std::string text, std::string voice, double speed);
  void runFactoryRenderJob(const Ctx& ctx, const std::string& id, const std::string& dir, const std::string& aspect,
                           const std::string& engine, const std::string& voice, std::vector<RemotionScene> scenes);
  // Reads the scenes' texts aloud and lays them into the silent video; any
  // failure only becomes the job's warning, and the silent video is kept.
  std::string narrateFactoryVideo(const Ctx& ctx, const std::string& id, const std::string& dir,
                                  const std::string& silent, const ProgressFunc& progress, const std::string& voice,
                                  const std::vector<RemotionScene>& scenes);
  void runFactoryRepairJob(const Ctx& ctx, const std::string& id, const AgentExecutor& x, const std::string& exe,
                           const std::string& dir, const RepairSpec& spec);
  void runFactoryScriptJob(const Ctx& ctx, const std::string& id, const AgentExecutor& x, const std::string& exe,
                           const std::string& dir, const std::string& brief, const std::string& aspect, int count);
  // One headless run of the executor's program `exe` in `dir`, reporting into the job.
  agentsetup::SetupRun runFactoryAgent(const Ctx& ctx, const std::string& id, const AgentExecutor& x,
                                       const std::string& exe, const std::string& dir,
                                       std::chrono::nanoseconds limit, const std::string& label,
                                       const std::string& prompt);
  // The path of the executor's program: its catalogue Binary, else its id.
  Result<std::string> executorProgram(const AgentExecutor& x) const;
  LookPathFunc lookPath() const;
  // The slide-show engine's status entry; writes the project out while it is not installed.
  Engine videoEngine();
  std::string factoryDir() const;
  // The library, or nullptr once the 500 of a library that cannot be opened is written.
  FactoryMediaLibrary* libraryOrAnswer(http::Exchange& ex);

  FactoryDeps d_;
  FactoryState factory_;
  std::mutex media_library_mu_;  // guards media_library_
  std::unique_ptr<FactoryMediaLibrary> media_library_;
  Tasks tasks_;  // the jobs' tasks, under the daemon's lifetime
};

// The job as the wire carries it, its script scenes last.
nlohmann::ordered_json factoryJobJSON(const FactoryJob& job);

// The origin label trimmed, cut to 160 code points by firstWords.
std::string factoryMediaOrigin(std::string_view origin);
// Line feeds as spaces, trimmed; past n code points the first n and "…".
std::string firstWords(std::string_view text, std::size_t n);
std::string appendFactoryWarning(std::string_view existing, std::string_view extra);

}  // namespace tv::factory
