/*
 * Serves the factory's HTTP routes and runs its speech, render, repair and script work as
 * background jobs. A handler checks the request, creates a job with its own folder, starts a task
 * and answers 202 with the job's current record; the client then follows the job by id. The tasks
 * report through FactoryState, whose mutex guards the job table and the mark for a running engine
 * repair. Finished voice and video files are also entered in a media library that is opened on
 * first use. Handlers either return a client error or write the answer themselves and return an
 * empty Error.
 */
#include "factory/feature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agentsetup/markers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "factory/clones.h"
#include "factory/images.h"
#include "factory/narration.h"
#include "factory/subtitles.h"
#include "factory/whiteboard.h"
#include "http/handler.h"
#include "http/multipart.h"
#include "platform/process.h"
#include "session/names.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

// Shared by the JSON bodies: speech, render, subtitles and script requests.
constexpr std::size_t kSpeakBodyMax = 1u << 20;
// Leaves 4 MiB above the 20 MiB sample limit for the multipart framing and the text fields, so a
// sample slightly over the limit still reaches AddClone and gets its more exact message.
constexpr std::size_t kCloneBodyMax = 24u << 20;
// Counted in characters, not bytes, as handleFactorySpeak measures with runeCount.
constexpr std::size_t kSpeakTextMax = 20000;
constexpr std::size_t kImageBodyMax = 10u << 20;
constexpr std::size_t kMaxRenderScenes = 30;

// The lookup used when the dependencies supply none. Engine checks for status, render and speech
// call it directly, while agent jobs go through FactoryFeature::lookPath.
Result<std::string> plainLookPath(const std::string& name) { return platform::lookPath(name, {}); }

// factorySpeakReq.
struct SpeakRequest {
  std::string title;
  std::string text;
  std::string voice;
  double speed = 0;
  std::string origin;
};

std::string jsonTypeName(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

// One field of a request record, decoded like the portal's encoder writes
// it: a type mismatch names the record and the field.
Error typeMismatch(const nlohmann::ordered_json& v, std::string_view record, std::string_view key,
                   std::string_view type) {
  // The wording follows Go's encoding/json. A number sent as "Text" in a speech request reads
  // "json: cannot unmarshal number into Go struct field factorySpeakReq.text of type string".
  return Error("json: cannot unmarshal " + jsonTypeName(v) + " into Go struct field " + std::string(record) + "." +
               toLowerASCII(key) + " of type " + std::string(type));
}

Error decodeText(const nlohmann::ordered_json& v, std::string_view record, std::string_view key, std::string& out) {
  if (!v.is_string()) return typeMismatch(v, record, key, "string");
  out = v.get<std::string>();
  return Error();
}

Error decodeNumber(const nlohmann::ordered_json& v, std::string_view record, std::string_view key, double& out) {
  // Integers are accepted as well as fractions, so both 1 and 1.5 decode into the double.
  if (!v.is_number()) return typeMismatch(v, record, key, "float64");
  out = v.get<double>();
  return Error();
}

// The text field among `fields` that `key` names, decoded; nullopt when none does.
using TextFields = std::initializer_list<std::pair<std::string_view, std::string*>>;
// The result has three states: nullopt means the key is not one of these fields and the caller may
// try others, an ok Error means it was stored, and a failing Error means it matched but had the
// wrong type.
std::optional<Error> decodeTextField(const std::string& key, const nlohmann::ordered_json& v, std::string_view record,
                                     TextFields fields) {
  for (const auto& [name, out] : fields)
    if (equalFoldASCII(key, name)) return decodeText(v, record, key, *out);
  return std::nullopt;
}

// The first JSON value of the body as an object of `record`: unknown keys
// are ignored, keys matched without regard to ASCII case, null leaves a
// field alone. `field` decodes one known key, or returns false for an
// unknown one.
using FieldDecoder = std::function<std::optional<Error>(const std::string&, const nlohmann::ordered_json&)>;
Error decodeRecord(std::string_view body, std::string_view record, const FieldDecoder& field) {
  auto j = parseJSONLenient(body);
  if (!j) return j.error();
  if (!j->is_object())
    return Error("json: cannot unmarshal " + jsonTypeName(*j) + " into Go value of type " + std::string(record));
  // Keys that differ only in case are separate entries here, visited in the order sent, so with
  // "text" followed by "TEXT" the later value wins.
  for (const auto& [key, v] : j->items()) {
    if (v.is_null()) continue;
    // An unknown key (nullopt) and a decoded one (ok) both go on to the next key. The first real
    // failure ends the decoding.
    if (auto e = field(key, v); e && !e->ok()) return *e;
  }
  return Error();
}

Result<SpeakRequest> decodeSpeakRequest(std::string_view body) {
  SpeakRequest r;
  constexpr std::string_view rec = "factorySpeakReq";
  Error e = decodeRecord(body, rec, [&](const std::string& key, const nlohmann::ordered_json& v) -> std::optional<Error> {
    if (auto e = decodeTextField(key, v, rec,
                                 {{"title", &r.title}, {"text", &r.text}, {"voice", &r.voice}, {"origin", &r.origin}}))
      return e;
    // Reached only when no text field matched, because a matched one returns above even when it
    // decoded well.
    if (equalFoldASCII(key, "speed")) return decodeNumber(v, rec, key, r.speed);
    return std::nullopt;
  });
  if (!e.ok()) return fail(e);
  return r;
}

// factoryRenderReq.
struct RenderRequest {
  std::string title;
  std::string aspect;
  std::vector<RemotionScene> scenes;
  std::string engine;
  std::string voice;
  std::string origin;
};

Error decodeScene(const nlohmann::ordered_json& v, RemotionScene& s) {
  constexpr std::string_view rec = "factoryRenderReq.scenes";
  if (!v.is_object())
    return Error("json: cannot unmarshal " + jsonTypeName(v) + " into Go struct field factoryRenderReq.scenes of type "
                 "main.factoryScene");
  for (const auto& [key, f] : v.items()) {
    if (f.is_null()) continue;
    std::optional<Error> e = decodeTextField(key, f, rec, {{"text", &s.text}, {"image", &s.image}});
    // The number is tried only if no text field claimed the key; otherwise a text error would be
    // lost.
    if (!e && equalFoldASCII(key, "sec")) e = decodeNumber(f, rec, key, s.sec);
    if (e && !e->ok()) return *e;
  }
  return Error();
}

Result<RenderRequest> decodeRenderRequest(std::string_view body) {
  RenderRequest r;
  constexpr std::string_view rec = "factoryRenderReq";
  Error e = decodeRecord(body, rec, [&](const std::string& key, const nlohmann::ordered_json& v) -> std::optional<Error> {
    if (auto e = decodeTextField(key, v, rec,
                                 {{"title", &r.title}, {"aspect", &r.aspect}, {"engine", &r.engine},
                                  {"voice", &r.voice}, {"origin", &r.origin}}))
      return e;
    if (!equalFoldASCII(key, "scenes")) return std::nullopt;
    if (!v.is_array()) return typeMismatch(v, rec, key, "[]main.factoryScene");
    // A second key such as "Scenes" after "scenes" replaces the earlier list instead of adding to
    // it.
    r.scenes.clear();
    for (const auto& item : v) {
      RemotionScene& s = r.scenes.emplace_back();
      // A null item still takes a place in the list, which keeps the numbering of later scenes.
      // The scene it leaves has neither text nor image, and handleFactoryRender refuses such a
      // scene for both engines.
      if (!item.is_null())
        if (Error se = decodeScene(item, s); !se.ok()) return se;
    }
    return Error();
  });
  if (!e.ok()) return fail(e);
  return r;
}

Result<std::string> decodeSRTRequest(std::string_view body) {
  std::string srt;
  constexpr std::string_view rec = "factorySRTReq";
  Error e = decodeRecord(body, rec, [&](const std::string& key, const nlohmann::ordered_json& v) -> std::optional<Error> {
    return decodeTextField(key, v, rec, {{"srt", &srt}});
  });
  if (!e.ok()) return fail(e);
  return srt;
}

// factoryScriptReq.
struct ScriptRequest {
  std::string brief;
  std::string aspect;
  int64_t scenes = 0;
};

Result<ScriptRequest> decodeScriptRequest(std::string_view body) {
  ScriptRequest r;
  constexpr std::string_view rec = "factoryScriptReq";
  Error e = decodeRecord(body, rec, [&](const std::string& key, const nlohmann::ordered_json& v) -> std::optional<Error> {
    if (auto e = decodeTextField(key, v, rec, {{"brief", &r.brief}, {"aspect", &r.aspect}})) return e;
    if (!equalFoldASCII(key, "scenes")) return std::nullopt;
    if (!v.is_number()) return typeMismatch(v, rec, key, "int");
    // The count must be a whole number written as one, so 6.0 is refused along with 6.5. An
    // unsigned value above INT64_MAX is refused here because it would not survive the conversion
    // below.
    if (v.is_number_float() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
      return Error("json: cannot unmarshal number " + v.dump() + " into Go struct field " + std::string(rec) + "." +
                   toLowerASCII(key) + " of type int");
    r.scenes = v.get<int64_t>();
    return Error();
  });
  if (!e.ok()) return fail(e);
  return r;
}

// Shared by the job records and the subtitle answer, so clients get scenes in one shape from both.
nlohmann::ordered_json scriptScenesJSON(const std::vector<ScriptScene>& scenes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ScriptScene& sc : scenes) list.push_back({{"text", sc.text}, {"sec", sc.sec}});
  return list;
}

bool validAspect(std::string_view aspect) { return aspect == "9:16" || aspect == "16:9" || aspect == "1:1"; }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a shorter string the subtraction would wrap around to a
  // huge offset.
  return s.size() >= suffix.size() && equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// ---- The job table.

void FactoryState::put(FactoryJob job) {
  std::lock_guard lk(mu_);
  // The key is copied out first, since the job that holds it is about to be moved into the map. A
  // job already stored under the same id is replaced.
  std::string id = job.id;
  jobs_[id] = std::move(job);
}

std::optional<FactoryJob> FactoryState::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  // Callers get a copy, so they can read it without the lock but do not see later updates.
  return it->second;
}

void FactoryState::update(const std::string& id, const std::function<void(FactoryJob&)>& change) {
  // The callback runs with mu_ held, so it should be short and must not call back into this table.
  std::lock_guard lk(mu_);
  updateLocked(id, change);
}

void FactoryState::updateLocked(const std::string& id, const std::function<void(FactoryJob&)>& change) {
  auto it = jobs_.find(id);
  // An unknown id is ignored without a report, and the callback is not run.
  if (it == jobs_.end()) return;
  change(it->second);
  // Each applied change also moves the job's time forward, so list() orders by latest activity and
  // not by creation.
  it->second.at = session::localNow();
}

void FactoryState::updateEndingRepair(const std::string& id, const std::function<void(FactoryJob&)>& change) {
  // One lock covers both steps, so no other thread can see the repair job finished while its mark
  // still blocks, or the mark gone while the job still looks active.
  std::lock_guard lk(mu_);
  updateLocked(id, change);
  repairing_.clear();
}

std::optional<std::string> FactoryState::repairBlockedLocked(const std::string& engine) const {
  // One repair at a time, whichever engine it is for. The caller must hold mu_.
  if (!repairing_.empty()) return std::string("đang có một lượt cài engine chạy dở; chờ nó xong đã");
  // Running renders do not hold back a repair of the video engine; only another repair does.
  if (engine == "video") return std::nullopt;
  const bool whiteboard = engine == "whiteboard";
  for (const auto& [id, j] : jobs_) {
    // Queued jobs count as well as running ones, since they may start while the repair is under
    // way. A whiteboard video read by a local voice carries both flags and so blocks both kinds of
    // repair.
    if (j.state != "queued" && j.state != "running") continue;
    if (whiteboard && j.whiteboard)
      return std::string("đang dựng dở một video bảng trắng; chờ nó xong rồi cài, vì cài đè lên lúc bộ dựng đang chạy "
                         "sẽ làm hỏng thêm");
    if (!whiteboard && j.local)
      return std::string("engine tại máy đang đọc dở một lượt; chờ nó xong rồi cài, vì cài đè lên lúc engine đang chạy "
                         "sẽ làm hỏng thêm");
  }
  return std::nullopt;
}

std::optional<std::string> FactoryState::repairBlocked(const std::string& engine) const {
  // The answer may be out of date as soon as the lock is released. Use admitRepair to start a
  // repair, since it checks and sets the mark under one lock.
  std::lock_guard lk(mu_);
  return repairBlockedLocked(engine);
}

std::optional<std::string> FactoryState::admitRepair(const std::string& engine) {
  std::lock_guard lk(mu_);
  if (auto reason = repairBlockedLocked(engine)) return reason;
  repairing_ = engine;
  return std::nullopt;
}

void FactoryState::setRepairing(const std::string& engine) {
  std::lock_guard lk(mu_);
  // An empty engine name clears the mark, which is how a refused or abandoned repair gives it
  // back.
  repairing_ = engine;
}

std::vector<FactoryJob> FactoryState::list() const {
  std::vector<FactoryJob> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, j] : jobs_) out.push_back(j);
  }
  // Sorted after the lock is released, which is possible because the jobs were copied out. The
  // newest change comes first.
  std::sort(out.begin(), out.end(), [](const FactoryJob& a, const FactoryJob& b) { return a.at > b.at; });
  return out;
}

std::string FactoryState::nextID(const std::string& kind) {
  std::lock_guard lk(mu_);
  // Keeps ids strictly increasing even when the clock stands still or steps back: if the last
  // value was 100 and the clock says 98, the next one is 101. The counter is shared by the job
  // kinds.
  last_ns_ = std::max(Time::now().unixNano(), last_ns_ + 1);
  return kind + "-" + std::to_string(last_ns_);
}

// ---- Small texts.

std::string firstWords(std::string_view text, std::size_t n) {
  std::string s(text);
  // Newlines become spaces before trimming, so the result is a single line that suits a title.
  std::replace(s.begin(), s.end(), '\n', ' ');
  const std::string t = trimmed(s);
  // The limit counts characters, not words, and the ellipsis comes on top of it: "xin chào" with n
  // = 3 gives "xin…".
  if (runeCount(t) <= n) return t;
  return std::string(firstRunes(t, n)) + "…";
}

nlohmann::ordered_json factoryJobJSON(const FactoryJob& job) {
  nlohmann::ordered_json out = ipc::toJSON(job);
  // The key is added only when there are scenes, so its absence means the job has none to offer.
  if (!job.scenes.empty()) out["scenes"] = scriptScenesJSON(job.scenes);
  return out;
}

std::string factoryMediaOrigin(std::string_view origin) {
  const std::string t = trimmed(origin);
  // Up to 160 characters the text is only trimmed. A longer one goes through firstWords, which
  // also turns its newlines into spaces and adds the ellipsis, giving at most 161.
  if (runeCount(t) > 160) return firstWords(t, 160);
  return t;
}

std::string appendFactoryWarning(std::string_view existing, std::string_view extra) {
  const std::string a = trimmed(existing), b = trimmed(extra);
  // An empty side adds no separator: "a" with "" stays "a", while "a" with "b" becomes "a. b".
  if (b.empty()) return a;
  if (a.empty()) return b;
  return a + ". " + b;
}

// ---- The feature.

FactoryFeature::FactoryFeature(FactoryDeps d) : d_(std::move(d)), tasks_(d_.base_ctx ? d_.base_ctx : background()) {}

void FactoryFeature::stop() { tasks_.stop(); }

std::string FactoryFeature::factoryDir() const { return (fs::path(d_.home) / "factory").string(); }

Error FactoryFeature::routes(http::Routes& routes) {
  using F = FactoryFeature;
  static const http::Routes::Method<F> kRoutes[] = {
      {"GET /factory/status", "handleFactoryStatus", &F::handleFactoryStatus},
      {"GET /factory/jobs", "handleFactoryJobs", &F::handleFactoryJobs},
      {"GET /factory/media", "handleFactoryMedia", &F::handleFactoryMedia},
      {"DELETE /factory/media/{id}", "handleFactoryMediaDelete", &F::handleFactoryMediaDelete},
      {"POST /factory/image", "handleFactoryImageAdd", &F::handleFactoryImageAdd},
      {"POST /factory/srt", "handleFactorySRT", &F::handleFactorySRT},
      {"POST /factory/render", "handleFactoryRender", &F::handleFactoryRender},
      {"POST /factory/speak", "handleFactorySpeak", &F::handleFactorySpeak},
      {"POST /factory/repair", "handleFactoryRepair", &F::handleFactoryRepair},
      {"POST /factory/script", "handleFactoryScript", &F::handleFactoryScript},
      {"GET /factory/clones", "handleFactoryClones", &F::handleFactoryClones},
      {"POST /factory/clone", "handleFactoryCloneAdd", &F::handleFactoryCloneAdd},
      {"DELETE /factory/clone/{id}", "handleFactoryCloneDelete", &F::handleFactoryCloneDelete},
      {"GET /factory/job/{id}", "handleFactoryJob", &F::handleFactoryJob},
      {"GET /factory/file/{id}", "handleFactoryFile", &F::handleFactoryFile},
  };
  return routes.add(this, kRoutes);
}

Result<std::pair<FactoryJob, std::string>> FactoryFeature::newFactoryJob(const std::string& kind,
                                                                         const std::string& title) {
  FactoryJob job;
  job.id = factory_.nextID(kind);
  const std::string dir = (fs::path(factoryDir()) / job.id).string();
  // The folder is made before the job enters the table, so a failure here leaves no job behind and
  // a listed job has had its folder created.
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(e);
  job.kind = kind;
  job.title = trimSpace(title).empty() ? "Chưa đặt tên" : title;
  job.state = "queued";
  job.at = session::localNow();
  // The table gets its own copy. The returned job is a snapshot from this moment, so later changes
  // must go through update with its id.
  factory_.put(job);
  return std::make_pair(std::move(job), dir);
}

void FactoryFeature::writeFactoryAccepted(http::Exchange& ex, const std::string& id) {
  // Read again from the table so that the answer carries what was set after creation. A job whose
  // task could not start is also answered with 202, its record then showing "failed".
  auto job = factory_.get(id);
  if (!job) {
    ex.writeErr(500, "lượt việc biến mất ngay sau khi tạo: " + id);
    return;
  }
  ex.writeJSON(202, factoryJobJSON(*job));
}

Result<FactoryMediaLibrary*> FactoryFeature::factoryMediaLibraryFor() {
  std::lock_guard lk(media_library_mu_);
  // Opened on first use, under the lock so that two requests cannot open it twice. A failed
  // attempt stores nothing, so the next call tries again.
  if (!media_library_) {
    auto lib = FactoryMediaLibrary::open(factoryDir());
    if (!lib) return fail(lib.error());
    media_library_ = std::move(*lib);
  }
  // The feature keeps ownership; callers borrow the pointer.
  return media_library_.get();
}

void FactoryFeature::finishFactoryJob(const std::string& id, const std::string& path, const Error& err) {
  if (!err.ok()) {
    factory_.update(id, [&](FactoryJob& j) {
      j.state = "failed";
      j.error = err.message();
      j.percent = 0;
    });
    // Failed jobs stop here: they get no file name, and nothing goes to the library.
    return;
  }
  struct stat st {};
  // A size that cannot be read is recorded as 0 and does not turn a finished job into a failed
  // one.
  const int64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  factory_.update(id, [&](FactoryJob& j) {
    j.state = "done";
    j.step = "Xong";
    j.percent = 100;
    // Only the bare name is kept. handleFactoryFile builds the relative path again from the job's
    // id and this name.
    j.file = fs::path(path).filename().string();
    j.bytes = size;
  });
  // Fetched after the update because the library is to be given the finished record, with its file
  // and size set.
  auto job = factory_.get(id);
  if (!job || (job->kind != "voice" && job->kind != "video") || job->file.empty()) return;
  Error failed;
  if (auto lib = factoryMediaLibraryFor(); !lib) {
    failed = lib.error();
  } else if (auto rec = (*lib)->saveCompleted(*job, path, job->origin); !rec) {
    failed = rec.error();
  }
  // From here on the library entry failed, but the file exists, so the job stays done and only
  // gains a warning.
  if (failed.ok()) return;
  factory_.update(id, [&](FactoryJob& j) {
    // Appended and not assigned, so a warning left by the narration step is kept.
    j.warn = appendFactoryWarning(j.warn, "đã tạo file nhưng chưa ghi được vào thư viện media: " + failed.message());
  });
  d_.log->warn("ghi thư viện media", {kv("job", id), kv("vì", failed.message())});
}

FactoryMediaLibrary* FactoryFeature::libraryOrAnswer(http::Exchange& ex) {
  auto lib = factoryMediaLibraryFor();
  if (lib) return *lib;
  // Null tells the handler that the answer has already been written. It must then return an empty
  // Error and write nothing more.
  ex.writeErr(500, "mở thư viện media: " + lib.error().message());
  return nullptr;
}

// ---- Status, jobs and files.

Error FactoryFeature::handleFactoryStatus(http::Exchange& ex) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["whiteboard"] = ipc::toJSON(whiteboardEngine(d_.home, std::string(kSystemPython), plainLookPath, [this](const Error& e) {
    d_.log->warn("bung bộ dựng whiteboard", {kv("err", e)});
  }));
  out["video"] = ipc::toJSON(videoEngine());
  Engine voice;
  // The voice engine is ready as soon as its program is found. Otherwise the answer carries two
  // alternative install commands.
  if (auto bin = FindTTS(d_.home, plainLookPath)) {
    voice.ready = true;
    voice.path = *bin;
  } else {
    voice.error = bin.error().message();
    voice.fix = {joinStrings(InstallTTSCommand(d_.home, ""), " "), joinStrings(InstallTTSPipCommand(d_.home), " ")};
  }
  out["voice"] = ipc::toJSON(voice);
  Engine local;
  auto python = FindLocalTTS(d_.home);
  // Finding the interpreter is not enough: an environment that looks empty is also reported as not
  // ready, with the reason and the install commands.
  if (!python || ttsVenvLooksEmpty(*python).empty) {
    local.error = LocalTTSNotReadyReason(d_.home);
    local.fix = InstallLocalTTSCommand(d_.home);
    local.hint = std::string(kOmniVoiceHomeHint);
  } else {
    local.ready = true;
    local.path = "OmniVoice";
  }
  out["local"] = ipc::toJSON(local);
  out["voices"] = ipc::toJSON(AllVoices(d_.home));
  std::vector<Clone> clones;
  // A failure to read the clones leaves an empty list, so the rest of the status still gets
  // through. handleFactoryClones reports the same failure as a 500.
  if (auto c = ListClones(d_.home)) clones = std::move(*c);
  out["clones"] = ipc::toJSON(clones);
  out["executors"] = ipc::toJSON(d_.executors ? d_.executors() : std::vector<FactoryExecutor>{});
  ex.writeJSON(200, out);
  return Error();
}

Error FactoryFeature::handleFactoryJobs(http::Exchange& ex) {
  // Created as an array up front so that an empty table is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FactoryJob& j : factory_.list()) list.push_back(factoryJobJSON(j));
  ex.writeJSON(200, list);
  return Error();
}

Error FactoryFeature::handleFactoryJob(http::Exchange& ex) {
  auto job = factory_.get(ex.pathValue("id"));
  if (!job) return http::clientError(404, "không có lượt việc nào mang mã đó");
  ex.writeJSON(200, factoryJobJSON(*job));
  return Error();
}

Error FactoryFeature::handleFactoryFile(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  std::string rel, kind;
  // The job table is asked first, and only a bare file name without any folder part is accepted
  // from it. Otherwise the library is asked, which can know files whose jobs are not in the table.
  if (auto job = factory_.get(id); job && !job->file.empty() && fs::path(job->file).filename() == job->file) {
    rel = job->id + "/" + job->file;
    kind = job->kind;
  } else {
    FactoryMediaLibrary* lib = libraryOrAnswer(ex);
    if (lib == nullptr) return Error();
    auto found = lib->findFile(id);
    if (!found) return http::clientError(404, "chưa có tệp cho lượt việc đó");
    // The file as the library resolved it: a record reached through a link
    // inside the folder is served from where the link leads, as it is listed.
    rel = fs::path(found->first).lexically_relative(lib->factoryDir()).generic_string();
    kind = found->second.kind;
  }
  // The checks above looked at paths; what is served is a descriptor opened
  // beneath the factory folder without following links, checked again, so a
  // link swapped in since cannot lead outside.
  auto media = openBeneathFactory(factoryDir(), trimSpace(rel));
  if (!media) return http::clientError(404, "chưa có tệp cho lượt việc đó");
  std::string type = "video/mp4";
  // Anything that is not a voice keeps the MP4 type. Voices may be WAV or MP3, so the file's
  // ending decides, without regard to case.
  if (kind == "voice") type = endsWithFold(rel, ".wav") ? "audio/wav" : "audio/mpeg";
  ex.setHeader("Content-Type", type);
  ex.setHeader("X-Content-Type-Options", "nosniff");
  // Held by a shared pointer so that the descriptor stays open for as long as any copy of the
  // reader does, even after this handler has returned.
  auto fd = std::make_shared<platform::DirFd>(std::move(media->fd));
  http::ContentReader read = [fd](uint64_t offset, char* buf, std::size_t n) -> Result<std::size_t> {
    return platform::readAt(*fd, offset, buf, n);
  };
  // Size and time come from the opened file, so they describe the same file that the reader
  // delivers.
  ex.serveContent(fs::path(rel).filename().string(), media->size, read, media->mod_time);
  return Error();
}

Error FactoryFeature::handleFactoryMedia(http::Exchange& ex) {
  FactoryMediaLibrary* lib = libraryOrAnswer(ex);
  if (lib == nullptr) return Error();
  ex.writeJSON(200, ipc::toJSON(lib->list()));
  return Error();
}

Error FactoryFeature::handleFactoryMediaDelete(http::Exchange& ex) {
  FactoryMediaLibrary* lib = libraryOrAnswer(ex);
  if (lib == nullptr) return Error();
  auto removed = lib->remove(ex.pathValue("id"));
  // Two kinds of failure: an error while removing is a 500, while a successful call that found
  // nothing to remove is a 404 below.
  if (!removed) {
    ex.writeErr(500, "xóa mục thư viện media: " + removed.error().message());
    return Error();
  }
  if (!*removed) return http::clientError(404, "không có mục media đó");
  ex.writeEmpty(204);
  return Error();
}

Engine FactoryFeature::videoEngine() {
  Engine video;
  if (RemotionReady(d_.home)) {
    video.ready = true;
    video.path = "Remotion";
    return video;
  }
  // A failure to set up the project is only logged. The status still reports the engine as missing
  // and offers what it can.
  if (Error e = EnsureProject(d_.home); !e.ok()) d_.log->warn("bung project remotion", {kv("err", e)});
  // Without npm the setup command could not run, so this branch explains what to install and
  // leaves the fix list empty.
  if (!plainLookPath("npm")) {
    video.error =
        "chưa cài Remotion, và máy cũng chưa có npm. Cài Node.js và npm (Debian: apt-get install nodejs npm) rồi "
        "KHỞI ĐỘNG LẠI TellVane — tiến trình đang chạy không thấy PATH mới.";
    return video;
  }
  video.error = "chưa cài Remotion";
  // The quotes keep a home path with spaces together as one argument when the command is pasted
  // into a shell.
  video.fix = {"npm --prefix \"" + remotionHome(d_.home) + "\" run setup"};
  return video;
}

// ---- Scene pictures and subtitles.

Error FactoryFeature::handleFactoryImageAdd(http::Exchange& ex) {
  auto body = ex.readBody(kImageBodyMax);
  if (!body) return http::clientError(400, "đọc ảnh: " + body.error().message());
  auto form = http::parseMultipartForm(ex.header("Content-Type"), *body);
  if (!form) return http::clientError(400, "đọc ảnh: " + form.error().message());
  const http::FormPart* image = form->file("image");
  if (image == nullptr) return http::clientError(400, "thiếu tệp ảnh");
  auto path = AddImage(d_.home, image->data);
  if (!path) return http::clientError(400, path.error().message());
  ex.writeJSON(200, nlohmann::ordered_json{{"path", *path}});
  return Error();
}

Error FactoryFeature::handleFactorySRT(http::Exchange& ex) {
  auto body = ex.readBody(kSpeakBodyMax);
  if (!body) return http::clientError(400, "đọc phụ đề: " + body.error().message());
  auto srt = decodeSRTRequest(*body);
  if (!srt) return http::clientError(400, "đọc phụ đề: " + srt.error().message());
  if (trimSpace(*srt).empty()) return http::clientError(400, "chưa có nội dung phụ đề");
  // Converted within the request: no job is created and no folder is made. Text that cannot be
  // turned into scenes is the client's error.
  auto scenes = SRTToScenes(*srt);
  if (!scenes) return http::clientError(400, scenes.error().message());
  ex.writeJSON(200, nlohmann::ordered_json{{"scenes", scriptScenesJSON(*scenes)}});
  return Error();
}

// ---- Render jobs.

Error FactoryFeature::handleFactoryRender(http::Exchange& ex) {
  auto body = ex.readBody(kSpeakBodyMax);
  if (!body) return http::clientError(400, "đọc kịch bản: " + body.error().message());
  auto req = decodeRenderRequest(*body);
  if (!req) return http::clientError(400, "đọc kịch bản: " + req.error().message());
  // The checks from here to newFactoryJob come before anything is created, so a refused request
  // leaves neither a job nor a folder. A fault in the request is a 400, a missing engine a 409.
  if (req->scenes.empty()) return http::clientError(400, "kịch bản chưa có cảnh nào");
  if (req->scenes.size() > kMaxRenderScenes) return http::clientError(400, "tối đa 30 cảnh một video");
  if (!validAspect(req->aspect))
    return http::clientError(400, "khổ hình không hợp lệ: " + req->aspect);
  // An absent engine means the Remotion video. The default is filled in before the check so that
  // the code below can rely on one of two names.
  if (req->engine.empty()) req->engine = "video";
  if (req->engine != "video" && req->engine != "whiteboard")
    return http::clientError(400, "loại video không hợp lệ: " + req->engine);
  const bool whiteboard = req->engine == "whiteboard";
  for (std::size_t i = 0; i < req->scenes.size(); ++i) {
    const RemotionScene& sc = req->scenes[i];
    // Both ends are allowed, so 0 and 120 pass. The messages count scenes from 1, hence i + 1.
    if (sc.sec < 0 || sc.sec > 120)
      return http::clientError(400, fmt::format("cảnh {}: thời lượng phải trong khoảng 0–120 giây", i + 1));
    // The engines need different things: a Remotion scene may have text or a picture, while a
    // whiteboard scene must have a picture because the drawing follows it.
    if (!whiteboard && trimSpace(sc.text).empty() && sc.image.empty())
      return http::clientError(400, fmt::format("cảnh {} trống", i + 1));
    if (whiteboard && sc.image.empty())
      return http::clientError(400, fmt::format("cảnh {} chưa có ảnh: video kiểu bảng trắng vẽ theo nét của ảnh, nên "
                                                "mỗi cảnh đều phải có Ảnh nền",
                                                i + 1));
  }
  const bool narrated = !trimSpace(req->voice).empty();
  if (narrated) {
    if (!ValidVoice(req->voice)) return http::clientError(400, "giọng không hợp lệ: " + req->voice);
    if (!whiteboard) return http::clientError(400, "hiện chỉ video kiểu bảng trắng mới ghép được lời đọc");
    // Single scenes may stay silent, but a voice with no text at all would have nothing to read.
    if (std::none_of(req->scenes.begin(), req->scenes.end(),
                     [](const RemotionScene& sc) { return !trimSpace(sc.text).empty(); }))
      return http::clientError(400, "đã chọn giọng đọc nhưng không cảnh nào có chữ để đọc");
    // The voice decides which engine must be present: a local one needs the engine on this
    // machine, any other the one that FindTTS looks for.
    if (VoiceNeedsLocalEngine(req->voice)) {
      if (!FindLocalTTS(d_.home))
        return http::clientError(409, "giọng này cần engine tại máy, mà máy chưa cài — xem phần trạng thái engine");
    } else if (!FindTTS(d_.home, plainLookPath)) {
      return http::clientError(409, "chưa cài engine giọng nói — xem phần trạng thái engine");
    }
  }
  if (whiteboard && !WhiteboardReady(d_.home))
    return http::clientError(409, "chưa cài bộ dựng bảng trắng — xem phần trạng thái engine");
  if (!whiteboard && !RemotionReady(d_.home))
    return http::clientError(409, "chưa cài Remotion — xem phần trạng thái engine");
  auto made = newFactoryJob("video", req->title);
  if (!made) {
    ex.writeErr(500, "dựng thư mục job: " + made.error().message());
    return Error();
  }
  const std::string id = made->first.id;
  // Written to the table and not to made->first, which is a separate copy that nobody reads after
  // the id is taken.
  factory_.update(id, [&](FactoryJob& j) { j.origin = factoryMediaOrigin(req->origin); });
  // This flag and the next are set before the task starts, so that repairBlockedLocked can already
  // count the job while it is queued.
  if (whiteboard) factory_.update(id, [](FactoryJob& j) { j.whiteboard = true; });
  if (narrated && VoiceNeedsLocalEngine(req->voice)) factory_.update(id, [](FactoryJob& j) { j.local = true; });
  // The request is moved into the task, which outlives this handler, so req must not be read after
  // this line.
  Error started = tasks_.run("factory render " + id, [this, id, dir = made->second, req = std::move(*req)](const Ctx& ctx) {
    runFactoryRenderJob(ctx, id, dir, req.aspect, req.engine, req.voice, req.scenes);
  });
  // If no task started, nobody else would end the job, so it is marked failed here instead of
  // staying queued for good.
  if (!started.ok()) finishFactoryJob(id, "", started);
  writeFactoryAccepted(ex, id);
  return Error();
}

void FactoryFeature::runFactoryRenderJob(const Ctx& ctx, const std::string& id, const std::string& dir,
                                         const std::string& aspect, const std::string& engine,
                                         const std::string& voice, std::vector<RemotionScene> scenes) {
  const bool whiteboard = engine == "whiteboard";
  factory_.update(id, [whiteboard](FactoryJob& j) {
    j.state = "running";
    j.step = whiteboard ? "Vẽ bảng trắng" : "Dựng hình";
    j.percent = 0;
  });
  // Takes the id by value and only changes the percentage, leaving the step text as it is.
  auto progress = [this, id](int64_t pct) { factory_.update(id, [pct](FactoryJob& j) { j.percent = pct; }); };
  if (!whiteboard) {
    auto video = RenderRemotion(ctx, d_.home, dir, aspect, progress, std::move(scenes), plainLookPath);
    finishFactoryJob(id, video ? *video : "", video ? Error() : video.error());
    return;
  }
  std::vector<WhiteboardScene> drawn;
  // The drawing needs only the picture and the duration. The scene texts are kept for the
  // narration, which reads them from the original list.
  for (const RemotionScene& sc : scenes) drawn.push_back({sc.image, sc.sec});
  auto video = RenderWhiteboard(ctx, d_.home, dir, aspect, progress, drawn);
  std::string path = video ? *video : "";
  // Narration needs a finished video. When it fails it returns the silent video's path, so the job
  // still ends as done, with a warning.
  if (video && !trimSpace(voice).empty()) path = narrateFactoryVideo(ctx, id, dir, path, progress, voice, scenes);
  finishFactoryJob(id, path, video ? Error() : video.error());
}

std::string FactoryFeature::narrateFactoryVideo(const Ctx& ctx, const std::string& id, const std::string& dir,
                                                const std::string& silent, const ProgressFunc& progress,
                                                const std::string& voice, const std::vector<RemotionScene>& scenes) {
  // Starts a new phase: the percentage goes back to 0 because reading and mixing follow a drawing
  // phase that has already used the same counter.
  auto step = [this, &id](const char* name) {
    factory_.update(id, [name](FactoryJob& j) {
      j.step = name;
      j.percent = 0;
    });
  };
  // Any failure after the drawing ends here: the reason becomes the job's warning and the silent
  // video is returned as the result, so the finished picture is not thrown away.
  auto soft = [&](const Error& e) {
    const std::string why = "video đã dựng xong nhưng chưa ghép được lời: " + e.message();
    factory_.update(id, [&why](FactoryJob& j) { j.warn = why; });
    d_.log->warn("ghép lời đọc", {kv("job", id), kv("vì", why)});
    return silent;
  };
  step("Đọc lời");
  std::vector<NarrationScene> spoken;
  for (const RemotionScene& sc : scenes) spoken.push_back({sc.text, sc.sec});
  Speaker speaker = NewSpeaker(d_.home, plainLookPath);
  Narration narration = NarrateScenes(ctx, speaker, dir, progress, 1.0, voice, spoken);
  if (!narration.err.ok()) return soft(narration.err);
  step("Ghép tiếng");
  auto mux = MuxWhiteboardAudio(ctx, d_.home, dir, silent, narration.tracks);
  if (!mux) return soft(mux.error());
  std::vector<std::string> warnings;
  // Scenes left silent and clips cut to fit are not failures. They are collected and joined with
  // ". " into one warning, so two silent scenes and one cut clip give two sentences.
  if (narration.silent > 0) warnings.push_back(fmt::format("{} cảnh không có lời nên để im", narration.silent));
  if (!mux->notes.empty())
    warnings.push_back(fmt::format("{} đoạn tiếng dài hơn cảnh của nó nên bị cắt bớt (cảnh đó cần thêm giây): {}",
                                   mux->notes.size(), joinStrings(mux->notes, "; ")));
  if (!warnings.empty()) factory_.update(id, [&](FactoryJob& j) { j.warn = joinStrings(warnings, ". "); });
  // The mixed file replaces the silent one as the job's result, and finishFactoryJob records its
  // name and size.
  return mux->path;
}

// ---- Voice clones.

Error FactoryFeature::handleFactoryClones(http::Exchange& ex) {
  auto list = ListClones(d_.home);
  if (!list) {
    ex.writeErr(500, "đọc danh sách giọng: " + list.error().message());
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*list));
  return Error();
}

Error FactoryFeature::handleFactoryCloneAdd(http::Exchange& ex) {
  auto body = ex.readBody(kCloneBodyMax);
  if (!body) return http::clientError(400, "đọc mẫu giọng: " + body.error().message());
  auto form = http::parseMultipartForm(ex.header("Content-Type"), *body);
  if (!form) return http::clientError(400, "đọc mẫu giọng: " + form.error().message());
  const http::FormPart* sample = form->file("sample");
  // Only the file part is checked here. AddClone refuses an empty name, an oversized sample and
  // data that is not WAV, and its message goes out as a 400.
  if (sample == nullptr) return http::clientError(400, "thiếu tệp mẫu giọng");
  auto clone = AddClone(d_.home, form->value("name"), form->value("ref_text"), sample->data);
  if (!clone) return http::clientError(400, clone.error().message());
  ex.writeJSON(200, ipc::toJSON(*clone));
  return Error();
}

Error FactoryFeature::handleFactoryCloneDelete(http::Exchange& ex) {
  if (Error e = RemoveClone(d_.home, ex.pathValue("id")); !e.ok()) return http::clientError(404, e.message());
  ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}});
  return Error();
}

// ---- Speech jobs.

Error FactoryFeature::handleFactorySpeak(http::Exchange& ex) {
  auto body = ex.readBody(kSpeakBodyMax);
  if (!body) return http::clientError(400, "đọc yêu cầu: " + body.error().message());
  auto req = decodeSpeakRequest(*body);
  if (!req) return http::clientError(400, "đọc yêu cầu: " + req.error().message());
  if (trimSpace(req->text).empty()) return http::clientError(400, "chưa có chữ để đọc");
  // The untrimmed text is counted, in characters, so surrounding blanks use up part of the limit.
  if (runeCount(req->text) > kSpeakTextMax) return http::clientError(400, "tối đa 20.000 ký tự một lượt");
  if (!ValidVoice(req->voice)) return http::clientError(400, "giọng không hợp lệ: " + req->voice);
  Speaker speaker = NewSpeaker(d_.home, plainLookPath);
  // Without a title the job is named after the first 48 characters of the text.
  const std::string title = trimSpace(req->title).empty() ? firstWords(req->text, 48) : req->title;
  auto made = newFactoryJob("voice", title);
  if (!made) {
    ex.writeErr(500, "dựng thư mục job: " + made.error().message());
    return Error();
  }
  const std::string id = made->first.id;
  const bool local = VoiceNeedsLocalEngine(req->voice);
  factory_.update(id, [&](FactoryJob& j) { j.origin = factoryMediaOrigin(req->origin); });
  // Set before the task starts, so a repair of the local engine is held back while this job is
  // still waiting.
  if (local) factory_.update(id, [](FactoryJob& j) { j.local = true; });
  // The task gets its own copies of the texts, since the request is gone once the handler returns.
  Error started = tasks_.run("factory speak " + id, [this, id, dir = made->second, speaker = std::move(speaker),
                                                     text = req->text, voice = req->voice,
                                                     speed = req->speed](const Ctx& ctx) {
    runFactorySpeakJob(ctx, id, dir, speaker, text, voice, speed);
  });
  if (!started.ok()) finishFactoryJob(id, "", started);
  writeFactoryAccepted(ex, id);
  return Error();
}

void FactoryFeature::runFactorySpeakJob(const Ctx& ctx, const std::string& id, const std::string& dir,
                                        Speaker speaker, std::string text, std::string voice, double speed) {
  const bool local = VoiceNeedsLocalEngine(voice);
  factory_.update(id, [local](FactoryJob& j) {
    j.state = "running";
    j.step = local ? "Đang đọc bằng engine tại máy — chậm ~45 lần thời gian thực" : "Đang đọc";
  });
  // The file name is chosen from the voice, and handleFactoryFile later picks the content type
  // from its ending.
  const std::string out = SpeakOutputName(dir, voice);
  Error err = speaker.Speak(ctx, text, speed, voice, out);
  // The path may be passed even after a failure, because finishFactoryJob does not look at it when
  // there is an error.
  finishFactoryJob(id, out, err);
}

// ---- Engine repair and script jobs, through a headless agent.

namespace {

constexpr auto kRepairLimit = std::chrono::minutes(30);
constexpr auto kScriptLimit = std::chrono::minutes(5);
constexpr std::size_t kBriefMax = 4000;
constexpr std::size_t kAgentWordsMax = 300;
constexpr int64_t kDefaultScenes = 6;

// The failure of an agent job: `message`, then the agent's own words.
std::string agentFailure(std::string message, std::string_view answer) {
  const std::string words = CleanAgentText(answer);
  // The agent's words are cut to 300 characters, since an answer can be long and this text ends up
  // in the job's error. With nothing left after cleaning, the message stands alone.
  if (!words.empty()) message += " — " + firstWords(words, kAgentWordsMax);
  return message;
}

}  // namespace

LookPathFunc FactoryFeature::lookPath() const { return d_.look_path ? d_.look_path : LookPathFunc(plainLookPath); }

Result<std::string> FactoryFeature::executorProgram(const AgentExecutor& x) const {
  // An executor without a program name of its own is looked up under its id.
  return lookPath()(x.binary.empty() ? x.id : x.binary);
}

std::function<void(const std::string&)> FactoryFeature::progress(const std::string& id) {
  return [this, id](const std::string& line) {
    factory_.update(id, [&line](FactoryJob& j) {
      // The agent's output carries two kinds of lines. Ordinary ones become the step text; markers
      // change the plan, the count of finished steps and the percentage but leave the step text
      // alone.
      if (!agentsetup::IsProgressMarker(line)) {
        j.step = line;
        return;
      }
      agentsetup::Plan plan;
      for (const PlanStep& s : j.plan) plan.push_back({s.name, s.sec});
      // The new state is worked out from the job's current plan and count before the plan is
      // cleared below. As this happens inside one update, markers in a row build on each other.
      agentsetup::PlanState next = agentsetup::ApplyMarker(line, plan, j.done);
      j.plan.clear();
      for (const agentsetup::PlanStep& s : next.plan) j.plan.push_back({s.name, s.sec});
      j.done = next.done;
      j.percent = agentsetup::Percent(next.plan, next.done);
    });
  };
}

agentsetup::SetupRun FactoryFeature::runFactoryAgent(const Ctx& ctx, const std::string& id, const AgentExecutor& x,
                                                     const std::string& exe, const std::string& dir,
                                                     std::chrono::nanoseconds limit, const std::string& label,
                                                     const std::string& prompt) {
  agentsetup::Setup s;
  s.Command = agentsetup::ExecutorCommandFor(exe, x.argv, dir, platform::currentEnviron());
  s.Scan = x.scan;
  s.Look = lookPath();
  s.Progress = progress(id);
  // The caller sets the limit: 30 minutes for a repair, 5 for a script.
  s.Timeout = limit;
  s.WithPlan = x.supports_plan;
  std::shared_ptr<Logger> log = d_.log;
  // Captures the logger and the label by value, so the callback depends neither on this object nor
  // on the caller's string. It ends the whole process tree, including what the agent started.
  s.Kill = [log, label](pid_t pid) { return platform::killPidTree(pid, label, *log); };
  return s.Run(ctx, prompt);
}

Error FactoryFeature::handleFactoryRepair(http::Exchange& ex) {
  const std::string engine = ex.queryValue("engine");
  std::optional<RepairSpec> spec = RepairSpecFor(engine, d_.home);
  if (!spec) return http::clientError(400, "engine không hợp lệ: " + engine);
  std::optional<AgentExecutor> x = d_.chosen_executor ? d_.chosen_executor(ex) : std::nullopt;
  if (!x) return http::clientError(400, "executor không hợp lệ: " + ex.queryValue("executor"));
  auto exe = executorProgram(*x);
  if (!exe) return http::clientError(409, "chưa có " + x->id + " trên máy để chạy việc cài — hãy chọn agent khác");
  // Taken last, after the engine, executor and program have been checked, so those refusals have
  // no mark to give back. Check and mark happen in one step, so of two requests at once only one
  // gets through.
  if (auto reason = factory_.admitRepair(spec->ID)) return http::clientError(409, *reason);

  // From here on every refusal gives the mark back.
  auto refuse = [&](const std::string& text) {
    factory_.setRepairing("");
    ex.writeErr(500, text);
    return Error();
  };
  if (spec->Prepare)
    if (Error e = spec->Prepare(d_.home); !e.ok()) return refuse("chuẩn bị trước khi cài: " + e.message());
  auto made = newFactoryJob("repair", "Cài " + spec->Name);
  if (!made) return refuse("dựng thư mục job: " + made.error().message());
  const std::string id = made->first.id;
  // The agent works in a folder that belongs to the engine's repair, not in the job's own folder.
  const std::string dir = RepairWorkDirFor(d_.home, *spec);
  if (Error e = ensureDir(dir, 0700); !e.ok()) {
    const std::string text = "dựng thư mục nháp: " + e.message();
    // The job is already in the table by now, so it must be ended as well as the request refused.
    // The earlier refusals have no job to end.
    finishFactoryJob(id, "", Error(text));
    return refuse(text);
  }
  Error started = tasks_.run("factory repair " + id, [this, id, x = *x, exe = *exe, dir, spec = *spec](const Ctx& ctx) {
    runFactoryRepairJob(ctx, id, x, exe, dir, spec);
  });
  if (!started.ok()) {
    // The repair task would have cleared the mark at its end. As it never ran, the failure and the
    // release are done together here, otherwise later repairs would stay blocked.
    factory_.updateEndingRepair(id, [&](FactoryJob& j) {
      j.state = "failed";
      j.error = started.message();
      j.percent = 0;
    });
  }
  writeFactoryAccepted(ex, id);
  return Error();
}

void FactoryFeature::runFactoryRepairJob(const Ctx& ctx, const std::string& id, const AgentExecutor& x,
                                         const std::string& exe, const std::string& dir, const RepairSpec& spec) {
  // The mark goes with the final update; this guard covers any other way out.
  struct Release {
    FactoryState& f;
    bool armed = true;
    ~Release() {
      if (armed) f.setRepairing("");
    }
  } release{factory_};
  factory_.update(id, [&x](FactoryJob& j) {
    j.state = "running";
    j.step = "Nhờ " + x.id + " cài giúp";
  });
  agentsetup::SetupRun run =
      runFactoryAgent(ctx, id, x, exe, dir, kRepairLimit, "factory-repair:" + spec.ID, RepairPrompt(x.supports_plan, spec));
  // The outcome is the host's own check, whatever the agent said or how its run ended.
  Error verified = spec.Verify ? spec.Verify(ctx, d_.home, lookPath()) : Error("engine không có phép kiểm tra");
  if (!verified.ok())
    d_.log->info("kiểm tra engine sau khi cài", {kv("job", id), kv("engine", spec.ID), kv("err", verified)});
  // When the run itself ended well, the message says that the agent reported success but the
  // engine is still unusable; otherwise it is the run's own error. The agent's words follow in
  // both cases.
  std::string failure;
  if (!verified.ok())
    failure = agentFailure(
        run.err.ok() ? std::string("agent báo xong nhưng máy đo lại thì engine vẫn chưa dùng được") : run.err.message(),
        run.text);
  // Disarmed before the update, which clears the mark itself. Another repair may be admitted right
  // after that, and a guard still armed would then wipe the new repair's mark.
  release.armed = false;
  factory_.updateEndingRepair(id, [&](FactoryJob& j) {
    if (verified.ok()) {
      j.state = "done";
      j.step = "Đã cài xong và chạy được";
      j.percent = 100;
      // Removes any error text already on the job, so a repair that passed the check shows none.
      j.error.clear();
      return;
    }
    j.state = "failed";
    j.error = failure;
    j.percent = 0;
  });
}

Error FactoryFeature::handleFactoryScript(http::Exchange& ex) {
  auto body = ex.readBody(kSpeakBodyMax);
  if (!body) return http::clientError(400, "đọc yêu cầu: " + body.error().message());
  auto req = decodeScriptRequest(*body);
  if (!req) return http::clientError(400, "đọc yêu cầu: " + req.error().message());
  // Trimmed first, so blanks around the idea neither pass as content nor count towards the 4,000
  // characters.
  const std::string brief = trimmed(req->brief);
  if (brief.empty()) return http::clientError(400, "chưa nhập ý tưởng cho video");
  if (runeCount(brief) > kBriefMax) return http::clientError(400, "ý tưởng dài quá — tối đa 4.000 ký tự");
  if (!validAspect(req->aspect)) return http::clientError(400, "khổ hình không hợp lệ: " + req->aspect);
  std::optional<AgentExecutor> x = d_.chosen_executor ? d_.chosen_executor(ex) : std::nullopt;
  if (!x) return http::clientError(400, "executor không hợp lệ: " + ex.queryValue("executor"));
  auto exe = executorProgram(*x);
  if (!exe) return http::clientError(409, "chưa có " + x->id + " trên máy để viết kịch bản — hãy chọn agent khác");
  auto made = newFactoryJob("script", firstWords(brief, 48));
  if (!made) {
    ex.writeErr(500, "dựng thư mục job: " + made.error().message());
    return Error();
  }
  const std::string id = made->first.id;
  // A count outside 1 to 30 is replaced and not refused: a missing value (0), -2 and 31 all give
  // 6, while 30 is kept. The range test also makes the cast to int lossless.
  const int count = static_cast<int>(req->scenes >= 1 && req->scenes <= 30 ? req->scenes : kDefaultScenes);
  Error started = tasks_.run("factory script " + id, [this, id, x = *x, exe = *exe, dir = made->second, brief,
                                                      aspect = req->aspect, count](const Ctx& ctx) {
    runFactoryScriptJob(ctx, id, x, exe, dir, brief, aspect, count);
  });
  if (!started.ok()) finishFactoryJob(id, "", started);
  writeFactoryAccepted(ex, id);
  return Error();
}

void FactoryFeature::runFactoryScriptJob(const Ctx& ctx, const std::string& id, const AgentExecutor& x,
                                         const std::string& exe, const std::string& dir, const std::string& brief,
                                         const std::string& aspect, int count) {
  factory_.update(id, [&x](FactoryJob& j) {
    j.state = "running";
    j.step = "Nhờ " + x.id + " viết kịch bản";
  });
  agentsetup::SetupRun run =
      runFactoryAgent(ctx, id, x, exe, dir, kScriptLimit, "factory-script", ScriptPrompt(brief, aspect, count));
  // Parsed even when the run ended with an error, so a usable script is kept if, say, the agent
  // ran out of time after writing it.
  auto scenes = ParseScript(run.text);
  if (scenes) {
    factory_.update(id, [&](FactoryJob& j) {
      j.state = "done";
      // The count is taken for the step text before the scenes are moved into the job below.
      j.step = fmt::format("Đã viết {} cảnh", scenes->size());
      j.percent = 100;
      j.scenes = std::move(*scenes);
    });
    return;
  }
  // A failed run explains more than the parse error that follows from it, so its message is
  // preferred. The parse error is used when the run itself was fine.
  const std::string failure = agentFailure(run.err.ok() ? scenes.error().message() : run.err.message(), run.text);
  factory_.update(id, [&](FactoryJob& j) {
    j.state = "failed";
    j.error = failure;
    j.percent = 0;
  });
}

}  // namespace tv::factory
