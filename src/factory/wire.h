// The wire records of the media factory: jobs, engines, voices, clones and
// the media library's records. Each record's field list, in key order, is in
// wire.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "factory/clones.h"
#include "factory/subtitles.h"
#include "factory/voices.h"
#include "ipc/codec.h"

namespace tv::factory {

// One step of the plan an agent declared.
struct PlanStep {
  std::string name;
  int64_t sec = 0;
};

// One factory job. `local`, `whiteboard` and `origin` are not on the wire;
// `scenes` goes on it last, through factoryJobJSON.
struct FactoryJob {
  std::string id;     // kind + "-" + Unix nanoseconds
  std::string kind;   // "video", "voice", "script" or "repair"
  std::string title;
  std::string state;  // "queued", "running", "done" or "failed"
  std::string step;
  int64_t percent = 0;
  std::string error;
  std::string warn;
  std::string file;  // base name of the output inside the job folder
  int64_t bytes = 0;
  Time at;  // the last change
  std::vector<PlanStep> plan;
  int64_t done = 0;
  std::vector<ScriptScene> scenes;  // what a script job wrote
  bool local = false;
  bool whiteboard = false;
  std::string origin;
};

// One engine's readiness in the status report.
struct Engine {
  bool ready = false;
  std::string path;
  std::string error;
  std::vector<std::string> fix;  // command lines to run by hand
  std::string hint;
};

// An agent that can run headless for the factory, and whether its program is here.
struct FactoryExecutor {
  std::string id;
  std::string name;
  bool ready = false;
};

// One finished output in the media library.
struct FactoryMediaRecord {
  std::string id;
  std::string kind;
  std::string title;
  Time finished_at;
  int64_t bytes = 0;
  std::string relative_file;  // below the factory folder, "/"-separated
  std::string warn;
  std::string origin;
  bool available = false;  // computed when listing; stored as false
};

// media.json.
struct FactoryMediaDocument {
  int64_t version = 0;
  std::vector<FactoryMediaRecord> records;
};

}  // namespace tv::factory

namespace tv::ipc {

template <>
const RecordDesc& describe<factory::PlanStep>();
template <>
const RecordDesc& describe<factory::FactoryJob>();
template <>
const RecordDesc& describe<factory::Engine>();
template <>
const RecordDesc& describe<factory::FactoryExecutor>();
template <>
const RecordDesc& describe<factory::Voice>();
template <>
const RecordDesc& describe<factory::Clone>();
template <>
const RecordDesc& describe<factory::FactoryMediaRecord>();
template <>
const RecordDesc& describe<factory::FactoryMediaDocument>();

}  // namespace tv::ipc
