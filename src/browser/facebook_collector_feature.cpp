/*
 * Exposes the Facebook group collector in two ways: HTTP routes for a client, and a session hook
 * that runs the chat tool. Both list the operator's open group tabs through the bridge, settle on
 * one and go through fbCollectorCreate, which checks the search options, stores the job, saves the
 * options and starts the runner. The other handlers read jobs back from the store, steer the
 * runner or stream an export. The store and hub pointers may be null: handlers that need the store
 * answer 503 without it, and a null hub gives an empty invoker that the tab listing turns into an
 * error.
 */
#include "browser/facebook_collector_feature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/json.h"
#include "base/text.h"
#include "browser/feature.h"
#include "browser/skills.h"
#include "http/handler.h"
#include "http/routes.h"
#include "http/static_content.h"
#include "session/hook_auth.h"
#include "session/registry.h"
#include "store/facebook.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<browser::FacebookCollectorTab>() {
  using T = browser::FacebookCollectorTab;
  // Built on the first call, with thread-safe initialisation, and kept for the life of the
  // program, so the returned reference stays valid. The quoted names are the JSON keys.
  static const RecordDesc d("facebookCollectorTab",
                            {field<&T::id>("id"), field<&T::title>("title"), field<&T::url>("url")});
  return d;
}

template <>
const RecordDesc& describe<browser::FacebookCollectorSearchRequest>() {
  using S = browser::FacebookCollectorSearchRequest;
  static const RecordDesc d("facebookCollectorSearchRequest",
                            {field<&S::enabled>("enabled"), field<&S::oldest_month>("oldest_month"),
                             field<&S::keywords>("keywords")});
  return d;
}

template <>
const RecordDesc& describe<browser::FacebookCollectorCreateRequest>() {
  using C = browser::FacebookCollectorCreateRequest;
  // historical_search goes in through object<> because it is a record with a description of its
  // own; the others are plain fields.
  static const RecordDesc d("facebookCollectorCreateRequest",
                            {field<&C::action>("action"), field<&C::tab_id>("tab_id"), field<&C::limit>("limit"),
                             field<&C::format>("format"), object<&C::historical_search>("historical_search")});
  return d;
}

template <>
const RecordDesc& describe<browser::FacebookGroupPostsResult>() {
  using R = browser::FacebookGroupPostsResult;
  static const RecordDesc d("facebookGroupPostsResult",
                            {field<&R::job_id>("job_id"), field<&R::state>("state"), field<&R::group_url>("group_url"),
                             field<&R::limit>("limit"), field<&R::format>("format")});
  return d;
}

}  // namespace tv::ipc

namespace tv::browser {

// The defaults promised here are filled in by toolFacebookGroupPosts, so a change to one needs a
// change to the other.
const std::string_view kFacebookGroupPostsToolDesc =
    "Thu thập bài viết từ Facebook Group bằng Browser Bridge đã đăng nhập. Chỉ dùng khi người dùng yêu cầu trực tiếp. "
    "Action collect nhận limit? (mặc định 10), format? (csv mặc định hoặc json), tab_id?, historical_search? (sau "
    "feed, tìm theo tháng × từ khóa: enabled, oldest_month YYYY-MM, keywords); tự dùng Group tab duy nhất. Nếu có "
    "nhiều Group, hãy hỏi người dùng chọn tab; chỉ đọc, không đăng/like/comment/message/join.";

// Only action is required; a zero limit or tab_id and an empty format are resolved in
// toolFacebookGroupPosts. The month pattern checks the shape alone: 2024-99 matches it. The raw
// strings join into one JSON text, so the commas at the seams must stay.
const std::string_view kFacebookGroupPostsToolSchema =
    R"({"type":"object","properties":{"action":{"type":"string","enum":["collect"]},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":1000},"format":{"type":"string","enum":["csv","json"]},)"
    R"("tab_id":{"type":"integer"},"historical_search":{"type":"object","properties":{"enabled":{"type":"boolean"},)"
    R"("oldest_month":{"type":"string","pattern":"^[0-9]{4}-[0-9]{2}$"},)"
    R"("keywords":{"type":"array","items":{"type":"string"},"maxItems":30}}}},"required":["action"]})";

namespace {

constexpr std::string_view kCollectorUnavailable = "Facebook Collector is unavailable";
// Sent for an unknown job and for an unknown action alike.
constexpr std::string_view kCollectorNotFound = "404 page not found";
constexpr std::string_view kHookUnavailable = "Browser Bridge hoặc gói Facebook Group chưa sẵn sàng";
// Sent when the body itself cannot be read; a body that reads but does not decode gets the tool's
// own message.
constexpr std::string_view kHookUnreadable = "không đọc được yêu cầu Facebook Group";

// Owns the export's descriptor so that each early return in serveExport closes it. A negative
// value, from a failed open, is left alone.
struct FbCollectorFile {
  int fd = -1;
  explicit FbCollectorFile(int f) : fd(f) {}
  ~FbCollectorFile() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in between.
  FbCollectorFile(const FbCollectorFile&) = delete;
  FbCollectorFile& operator=(const FbCollectorFile&) = delete;
};

// The job's search options in the form the store checks, under `job_id`.
store::FacebookCollectorSearchOptions fbCollectorOptions(const FacebookCollectorSearchRequest& req,
                                                         std::string_view job_id) {
  // Filled by position, so the order must match the store's struct: job id, enabled, oldest month,
  // keywords.
  return {std::string(job_id), req.enabled, req.oldest_month, req.keywords};
}

// The extension of an output path: from its last dot when no slash or
// backslash follows it, else "".
std::string fbCollectorExtension(std::string_view path) {
  // "/h/out/a.csv" gives ".csv". In "/h/a.b/c" the last dot belongs to a folder and a slash
  // follows it, so the result is "".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(path.substr(dot));
}

// The text after the last slash; the whole path when there is none, and "" when the path ends in a
// slash.
std::string fbCollectorBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The job and the names the tool and the route share: a new job for `tab`
// from the request, its options checked first and saved after.
struct FbCollectorCreation {
  // Listed in the order the steps run; Done, the default, means none failed. Both callers switch
  // over this to choose their status or message, so a new step needs a case in each.
  enum class Step { Options, Create, Save, Start, Done } failed_at = Step::Done;
  Error err;
  // Set once the store has created the job, so it is also filled when Save or Start fails.
  store::FacebookCollectorJob job;
};

}  // namespace

// Asks the bridge for the open tabs and keeps those with a positive id and a group URL, so callers
// can take any tab in the result as a group. The whole answer is decoded before filtering: one
// malformed tab fails the call, even if it is no group.
Result<std::vector<FacebookCollectorTab>> facebookCollectorTabs(const Ctx& ctx, const BridgeInvoke& invoke) {
  if (!invoke) return fail(Error("Browser Bridge is unavailable"));
  BridgeReply reply = invoke(ctx, "list_tabs", "{}");
  if (!reply.error.ok()) return fail(reply.error);
  std::vector<FacebookCollectorTab> listed;
  auto doc = parseJSONLenient(reply.result.data);
  if (!doc) return fail(wrap(doc.error(), "decode Browser Bridge tabs"));
  if (!doc->is_object()) return fail(Error("decode Browser Bridge tabs: answer is not an object"));
  // A missing or null "tabs" counts as no open tabs and gives an empty list; any other non-list
  // value is an error.
  if (auto it = doc->find("tabs"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("decode Browser Bridge tabs: tabs is not a list"));
    for (const auto& t : *it) {
      FacebookCollectorTab tab;
      if (Error e = ipc::decodeInto(t, tab); !e.ok()) return fail(wrap(e, "decode Browser Bridge tabs"));
      listed.push_back(std::move(tab));
    }
  }
  std::vector<FacebookCollectorTab> out;
  for (FacebookCollectorTab& t : listed) {
    // Trimmed before the URL test, and kept trimmed because this URL becomes the job's group_url.
    t.title = trimmed(t.title);
    t.url = trimmed(t.url);
    if (t.id > 0 && store::IsFacebookCollectorGroupURL(t.url)) out.push_back(std::move(t));
  }
  return out;
}

// Members initialise in declaration order and tasks_ reads deps_.base_ctx, so deps_ must stay
// declared before tasks_. The runner is made in the body because it holds a reference to tasks_
// and needs the invoker.
FacebookCollectorFeature::FacebookCollectorFeature(FacebookCollectorDeps deps)
    : deps_(std::move(deps)), tasks_(deps_.base_ctx) {
  // The hook handler dereferences the logger without a test, so a null one is replaced here.
  if (!deps_.log) deps_.log = Logger::discard();
  runner_ = std::make_unique<FacebookCollectorRunner>(deps_.store, invoker(), deps_.dir, tasks_, deps_.delay);
}

// Stops the jobs' tasks while runner_, whose code they run, still exists; members are destroyed
// only after this body.
FacebookCollectorFeature::~FacebookCollectorFeature() { tasks_.stop(); }

BridgeInvoke FacebookCollectorFeature::invoker() const {
  if (!deps_.hub) return {};
  // Captures a copy of the hub pointer rather than `this`, so the invoker the runner keeps does
  // not reach back into the feature.
  return [hub = deps_.hub](const Ctx& ctx, std::string_view action, std::string_view args) {
    return hub->Invoke(ctx, action, args);
  };
}

// For start-up, before any job is started: a job still marked running at that point has no task
// behind it in this process.
Error FacebookCollectorFeature::recover() { return runner_->PauseLeftRunning(); }

// The handlers capture `this`, so the feature must outlive the routes. Registration does not stop
// at the first failure: all routes are tried and their errors joined. Several patterns share one
// handler, which tells them apart by method or pattern.
Error FacebookCollectorFeature::routes(http::Routes& routes) {
  auto tabs = [this](http::ResponseWriter& w, http::Request& r) { handleFacebookCollectorTabs(w, r); };
  auto jobs = [this](http::ResponseWriter& w, http::Request& r) { handleFacebookCollectorJobs(w, r); };
  auto action = [this](http::ResponseWriter& w, http::Request& r) { handleFacebookCollectorJobAction(w, r); };
  auto hook = [this](http::ResponseWriter& w, http::Request& r) { handleFacebookGroupPostsHook(w, r); };
  std::vector<Error> errs = {
      routes.addRaw("GET /facebook-collector/tabs", "handleFacebookCollectorTabs", tabs),
      routes.addRaw("GET /facebook-collector/jobs", "handleFacebookCollectorJobs", jobs),
      routes.addRaw("POST /facebook-collector/jobs", "handleFacebookCollectorJobs", jobs),
      routes.addRaw("GET /facebook-collector/jobs/{id}", "handleFacebookCollectorJobAction", action),
      routes.addRaw("GET /facebook-collector/jobs/{id}/export", "handleFacebookCollectorJobAction", action),
      routes.addRaw("POST /facebook-collector/jobs/{id}/pause", "handleFacebookCollectorJobAction", action),
      routes.addRaw("POST /facebook-collector/jobs/{id}/resume", "handleFacebookCollectorJobAction", action),
      routes.addRaw("POST /facebook-collector/jobs/{id}/cancel", "handleFacebookCollectorJobAction", action),
      routes.addRaw("POST /hooks/browser/facebook-group-posts/{sid}", "handleFacebookGroupPostsHook", hook),
  };
  return Error::join(errs);
}

// The pointer tests come first because the later terms use them. The answer holds only for the
// moment: if the bridge drops afterwards, listing the tabs reports the error.
bool FacebookCollectorFeature::toolAvailable() {
  return deps_.store != nullptr && deps_.hub && deps_.hub->Status().connected &&
         browserPackageInstalled(deps_.store, "facebook.collector.installed");
}

void FacebookCollectorFeature::handleFacebookCollectorTabs(http::ResponseWriter& w, http::Request& r) {
  auto tabs = facebookCollectorTabs(r.ctx, invoker());
  if (!tabs) {
    http::writePlainError(w, 503, "list Facebook group tabs: " + tabs.error().message());
    return;
  }
  nlohmann::ordered_json out = {{"tabs", ipc::toJSON(*tabs)}};
  writeBrowserBridgeJSON(w, 200, out);
}

void FacebookCollectorFeature::handleFacebookCollectorJobs(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return createJob(w, r);
  if (r.method != "GET") {
    w.header().set("Allow", "GET, POST");
    http::writePlainError(w, 405, "method not allowed");
    return;
  }
  if (!deps_.store) {
    http::writePlainError(w, 503, kCollectorUnavailable);
    return;
  }
  store::FacebookCollector fb(*deps_.store);
  auto jobs = fb.FacebookCollectorJobs();
  if (!jobs) {
    http::writePlainError(w, 500, "list Facebook Collector jobs: " + jobs.error().message());
    return;
  }
  // Made an array up front so that no jobs are answered as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The full list is built before anything is written, so a failed checkpoint or options read for
  // one job can still turn the whole answer into a 500.
  for (const store::FacebookCollectorJob& job : *jobs) {
    auto cp = fb.FacebookCollectorCheckpointOf(job.id);
    if (!cp) {
      http::writePlainError(w, 500, "read Facebook Collector checkpoint: " + cp.error().message());
      return;
    }
    auto opts = fb.FacebookCollectorSearchOptionsOf(job.id);
    if (!opts) {
      http::writePlainError(w, 500, "read Facebook Collector search settings: " + opts.error().message());
      return;
    }
    nlohmann::ordered_json view = ipc::toJSON(job);
    // These two keys are added only in the list; the single-job route answers the bare job.
    view["checkpoint"] = ipc::toJSON(*cp);
    view["historical_search"] = ipc::toJSON(*opts);
    list.push_back(std::move(view));
  }
  writeBrowserBridgeJSON(w, 200, nlohmann::ordered_json{{"jobs", std::move(list)}});
}

namespace {

// Creates, saves and starts a job for `tab`; the step that failed, if one did.
FbCollectorCreation fbCollectorCreate(store::Store& st, FacebookCollectorRunner& runner,
                                      const FacebookCollectorCreateRequest& req, const FacebookCollectorTab& tab) {
  FbCollectorCreation out;
  // A dry run under the placeholder id "pending", since the job has no id yet. Its normalised
  // result is dropped and only the error counts. Checking first keeps bad options from leaving a
  // job behind in the store.
  auto checked = store::normalizeFacebookCollectorSearchOptions(fbCollectorOptions(req.historical_search, "pending"));
  if (!checked) {
    out.failed_at = FbCollectorCreation::Step::Options;
    out.err = checked.error();
    return out;
  }
  auto token = newBridgeToken();
  if (!token) {
    out.failed_at = FbCollectorCreation::Step::Create;
    out.err = token.error();
    return out;
  }
  store::FacebookCollectorJob job;
  // A token "ab12" gives the id "facebook-ab12"; this id later forms part of the route path and
  // the download name.
  job.id = "facebook-" + *token;
  job.tab_id = tab.id;
  job.group_url = tab.url;
  // The tool has filled in its default limit and format by now; the HTTP route passes on what it
  // decoded.
  job.limit = req.limit;
  job.format = req.format;
  job.state = std::string(store::kFacebookCollectorQueued);
  store::FacebookCollector fb(st);
  auto created = fb.CreateFacebookCollectorJob(job);
  if (!created) {
    out.failed_at = FbCollectorCreation::Step::Create;
    out.err = created.error();
    return out;
  }
  out.job = *created;
  // Saved before Start, because the job's task may run at once and the options must be there for
  // it to find. A failure here leaves the job stored but not started.
  if (Error e = fb.SaveFacebookCollectorSearchOptions(fbCollectorOptions(req.historical_search, created->id));
      !e.ok()) {
    out.failed_at = FbCollectorCreation::Step::Save;
    out.err = e;
    return out;
  }
  // On failure the job and its options stay in the store, and the resume route calls this same
  // Start.
  if (Error e = runner.Start(created->id); !e.ok()) {
    out.failed_at = FbCollectorCreation::Step::Start;
    out.err = e;
    return out;
  }
  // A failed read-back leaves the job as created.
  if (auto again = fb.FacebookCollectorJobByID(created->id)) out.job = *again;
  return out;
}

}  // namespace

void FacebookCollectorFeature::createJob(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.store) {
    http::writePlainError(w, 503, kCollectorUnavailable);
    return;
  }
  FacebookCollectorCreateRequest req;
  // Folds an unreadable or oversized body, bad JSON, a non-object and a field that does not decode
  // into one 400. It fills req by reference, so req is meaningful only after it returns true.
  auto decoded = [&] {
    auto body = r.readBody(kFacebookCollectorBodyLimit);
    if (!body) return false;
    auto doc = parseJSONLenient(*body);
    return doc && doc->is_object() && ipc::decodeInto(*doc, req, ipc::DecodeMode::kLenient).ok();
  };
  if (!decoded()) {
    http::writePlainError(w, 400, "invalid Facebook Collector request");
    return;
  }
  auto tabs = facebookCollectorTabs(r.ctx, invoker());
  if (!tabs) {
    http::writePlainError(w, 503, "list Facebook group tabs: " + tabs.error().message());
    return;
  }
  // Points into *tabs, which must stay alive until the job is created. A tab_id of 0 matches
  // nothing: unlike the tool, this route does not fall back to the only open group.
  const FacebookCollectorTab* tab = nullptr;
  for (const FacebookCollectorTab& t : *tabs)
    if (req.tab_id != 0 && t.id == req.tab_id) tab = &t;
  if (!tab) {
    http::writePlainError(w, 400, "selected tab is not a Facebook group");
    return;
  }
  FbCollectorCreation c = fbCollectorCreate(*deps_.store, *runner_, req, *tab);
  using Step = FbCollectorCreation::Step;
  // Rejected input is a 400, failing to save the options a 500, and a refused start a 409.
  switch (c.failed_at) {
    case Step::Options:
      return http::writePlainError(w, 400, "invalid historical search settings: " + c.err.message());
    case Step::Create:
      return http::writePlainError(w, 400, "create Facebook Collector job: " + c.err.message());
    case Step::Save:
      return http::writePlainError(w, 500, "save historical search settings: " + c.err.message());
    case Step::Start:
      return http::writePlainError(w, 409, "start Facebook Collector job: " + c.err.message());
    case Step::Done:
      break;
  }
  writeBrowserBridgeJSON(w, 201, ipc::toJSON(c.job));
}

void FacebookCollectorFeature::handleFacebookCollectorJobAction(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  const std::string_view prefix = "/facebook-collector/jobs/{id}";
  // The action is taken from the matched pattern, not the request path, so an id cannot be
  // mistaken for one. "POST /facebook-collector/jobs/{id}/pause" loses its method, then the
  // prefix, then the slash, leaving "pause"; the plain job route leaves "". Without a space, npos
  // + 1 wraps to 0 and the whole text is kept.
  std::string_view action = std::string_view(r.pattern).substr(r.pattern.find(' ') + 1);
  // The min keeps substr from throwing when the pattern is shorter than the prefix.
  action = action.substr(std::min(action.size(), prefix.size()));
  if (action.starts_with('/')) action.remove_prefix(1);
  if (action.empty()) {
    if (!deps_.store) {
      http::writePlainError(w, 503, kCollectorUnavailable);
      return;
    }
    auto job = store::FacebookCollector(*deps_.store).FacebookCollectorJobByID(id);
    if (!job) {
      if (job.error().is(store::ErrNotFound)) {
        http::writePlainError(w, 404, kCollectorNotFound);
      } else {
        http::writePlainError(w, 500, "read Facebook Collector job: " + job.error().message());
      }
      return;
    }
    writeBrowserBridgeJSON(w, 200, ipc::toJSON(*job));
    return;
  }
  if (!deps_.store) {
    http::writePlainError(w, 503, kCollectorUnavailable);
    return;
  }
  // Must come before the POST test below, since export is the one named action served by GET.
  if (r.method == "GET" && action == "export") return serveExport(w, r, id);
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    http::writePlainError(w, 405, "method not allowed");
    return;
  }
  // A starting value only: each branch below overwrites it or returns.
  Result<store::FacebookCollectorJob> changed = fail(Error("unknown action"));
  if (action == "pause") {
    changed = runner_->Pause(id);
  } else if (action == "cancel") {
    changed = runner_->Cancel(id);
  } else if (action == "resume") {
    if (Error e = runner_->Start(id); !e.ok()) {
      changed = fail(e);
    } else {
      changed = store::FacebookCollector(*deps_.store).FacebookCollectorJobByID(id);
      if (!changed) changed = store::FacebookCollectorJob{};  // the read-back's failure is not reported
    }
  } else {
    http::writePlainError(w, 404, kCollectorNotFound);
    return;
  }
  if (!changed) {
    // Anything but an unknown job is answered as a conflict with the job's present state.
    http::writePlainError(w, changed.error().is(store::ErrNotFound) ? 404 : 409,
                          "update Facebook Collector job: " + changed.error().message());
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(*changed));
}

// The caller has already tested deps_.store. Any failure to read the job is a 404 here, whereas
// the plain job route keeps 500 for errors other than not found.
void FacebookCollectorFeature::serveExport(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto job = store::FacebookCollector(*deps_.store).FacebookCollectorJobByID(id);
  if (!job) {
    http::writePlainError(w, 404, kCollectorNotFound);
    return;
  }
  // No export is recorded yet. The job does exist, hence 409 and not 404.
  if (job->output_path.empty()) {
    http::writePlainError(w, 409, "Facebook Collector export is not ready");
    return;
  }
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer; O_CLOEXEC keeps
  // the descriptor out of programs the daemon executes.
  FbCollectorFile f(::open(job->output_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.fd < 0) {
    http::writePlainError(w, 404, "open Facebook Collector export");
    return;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type, size and time belong to the very file being
  // read even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    http::writePlainError(w, 500, "read Facebook Collector export");
    return;
  }
  // Job "facebook-ab12" with a ".csv" path downloads as "facebook-collector-facebook-ab12.csv".
  w.header().set("Content-Disposition", "attachment; filename=\"facebook-collector-" + job->id +
                                            fbCollectorExtension(job->output_path) + "\"");
  // The reader copies the bare number and does not own it; f stays in scope until serveContent
  // returns.
  const int fd = f.fd;
  http::ContentReader read = [fd](uint64_t offset, char* buf, std::size_t len) -> Result<std::size_t> {
    for (;;) {
      // pread takes its own offset and moves no file position, so parts can be read in any order.
      // An interrupted call is retried; a short count, or 0 at the end, is passed on as it is.
      ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(errorf("read Facebook Collector export: {}", std::strerror(errno)));
    }
  };
  http::serveContent(w, r, fbCollectorBaseName(job->output_path), static_cast<uint64_t>(st.st_size), read,
                     Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

// Runs the collect action and returns the started job as JSON text without waiting for the posts.
// Errors are mostly worded so that the model can act on them, such as asking the user to open or
// choose a group.
Result<std::string> FacebookCollectorFeature::toolFacebookGroupPosts(const Ctx& ctx, std::string_view args) {
  const std::string tool(kFacebookGroupPostsToolName);
  FacebookCollectorCreateRequest req;
  auto doc = parseJSONLenient(args);
  Error decode_err = doc ? (doc->is_object() ? ipc::decodeInto(*doc, req, ipc::DecodeMode::kLenient)
                                             : Error("arguments are not an object"))
                         : doc.error();
  if (!decode_err.ok()) return fail(Error("tham số " + tool + " không đọc được: " + decode_err.message()));
  // Case and outer spaces are ignored, so " Collect " passes.
  if (toLowerASCII(trimmed(req.action)) != "collect") return fail(Error(tool + " chỉ có action collect"));
  // Only a zero limit and an empty format are replaced; other values go on to the store as given.
  if (req.limit == 0) req.limit = kFacebookGroupPostsDefaultLimit;
  if (req.format.empty()) req.format = "csv";
  if (!deps_.store) return fail(Error("facebook collector is unavailable"));
  auto tabs = facebookCollectorTabs(ctx, invoker());
  if (!tabs) return fail(tabs.error());
  if (tabs->empty()) {
    return fail(Error("không thấy Facebook Group đang mở; hãy yêu cầu người dùng mở đúng group rồi thử lại"));
  }
  const FacebookCollectorTab* tab = nullptr;
  // Below 1 means no tab was named. A single open group is then taken; with several, the error
  // lists them as "12: First; 15: Second" so that the call can be repeated with a tab_id. The
  // empty list was turned away above, which front() relies on.
  if (req.tab_id < 1) {
    if (tabs->size() > 1) {
      std::string list;
      for (const FacebookCollectorTab& t : *tabs) {
        if (!list.empty()) list += "; ";
        list += std::to_string(t.id) + ": " + t.title;
      }
      return fail(Error("có nhiều Facebook Group đang mở (" + list +
                        "); hãy hỏi người dùng chọn group rồi gọi lại với tab_id"));
    }
    tab = &tabs->front();
  } else {
    for (const FacebookCollectorTab& t : *tabs)
      if (t.id == req.tab_id) tab = &t;
    if (!tab) return fail(Error("tab_id " + std::to_string(req.tab_id) + " không phải Facebook Group đang mở"));
  }
  FbCollectorCreation c = fbCollectorCreate(*deps_.store, *runner_, req, *tab);
  using Step = FbCollectorCreation::Step;
  switch (c.failed_at) {
    case Step::Options:
      return fail(Error("cấu hình tìm lịch sử Facebook Group không hợp lệ: " + c.err.message()));
    case Step::Create:
      return fail(Error("tạo lượt thu thập Facebook Group: " + c.err.message()));
    case Step::Save:
      return fail(Error("lưu cấu hình tìm lịch sử Facebook Group: " + c.err.message()));
    case Step::Start:
      return fail(Error("bắt đầu lượt thu thập Facebook Group: " + c.err.message()));
    case Step::Done:
      break;
  }
  // Filled by position: id, state, URL, limit and format must follow the order of the struct's
  // members.
  FacebookGroupPostsResult out{c.job.id, c.job.state, c.job.group_url, c.job.limit, c.job.format};
  return encodeJSON(ipc::toJSON(out));
}

void FacebookCollectorFeature::handleFacebookGroupPostsHook(http::ResponseWriter& w, http::Request& r) {
  http::serveExchange(
      w, r,
      [this, &w](http::Exchange& ex) -> Error {
        if (!deps_.reg) return http::clientError(404, "session not found");
        // Comes before the availability test and the body read, so a caller without a valid
        // session gets that error first.
        auto caller = session::authenticateSessionHook(ex, *deps_.reg, "Facebook Group");
        if (!caller) return caller.error();
        if (!toolAvailable()) return http::clientError(409, std::string(kHookUnavailable));
        auto body = ex.readBody(kFacebookCollectorBodyLimit);
        if (!body) return http::clientError(400, std::string(kHookUnreadable));
        auto text = toolFacebookGroupPosts(ex.ctx(), *body);
        if (!text) return http::clientError(400, text.error().message());
        // The success answer goes straight to the writer, so the headers must be set before
        // writeHeader sends them. The length is in bytes, as the text may hold UTF-8. A failed
        // write is ignored because the status has already gone out.
        w.header().set("Content-Type", "application/json; charset=utf-8");
        w.header().set("Content-Length", std::to_string(text->size()));
        w.writeHeader(201);
        (void)w.write(*text);
        return Error();
      },
      "handleFacebookGroupPostsHook", *deps_.log);
}

}  // namespace tv::browser
