/*
 * Answers GET /diagnostics with one JSON object put together from the store, the health callback
 * and the running process. The handler resolves the optional project filter, draws an alias key,
 * then counts sessions, lists operations and, when one operation is named, adds the tail of its
 * events. Stored words pass through fixed tables before they are written, and ids through a hash
 * under that key. The key must be drawn before the first id is written and stay the same to the
 * end, or the aliases within one bundle would not match each other.
 */
#include "daemon/diagnostics.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "http/handler.h"
#include "http/routes.h"
#include "platform/proc.h"
#include "store/insights.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::daemon {

namespace {

// Every object of the bundle is a sorted map, so that its members are
// written in ascending byte order of their keys at every level.
using DiagnosticsObject = nlohmann::json;

constexpr std::array<std::string_view, 7> kDiagnosticsStates = {"starting", "running", "idle", "waiting-input",
                                                                "exited", "failed", "orphaned"};
constexpr std::array<std::string_view, 5> kDiagnosticsAgents = {"claude-code", "codex", "opencode", "hermes",
                                                                "yarrowgate"};
constexpr std::array<std::string_view, 2> kDiagnosticsSources = {"zalo_batch", "schedule_run"};
constexpr std::array<std::string_view, 6> kDiagnosticsOpStates = {"queued", "running", "completed",
                                                                  "failed", "interrupted", "skipped"};
constexpr std::array<std::string_view, 6> kDiagnosticsOutcomes = {"sent", "no_reply", "completed",
                                                                  "failed", "interrupted", "skipped"};
constexpr std::array<std::string_view, 13> kDiagnosticsEventKinds = {
    "created",    "started", "reply_sent", "completed",  "failed",     "interrupted",           "skipped",
    "kb_served", "kb_dry",  "kb_noterms", "kb_novault", "handoff_report_attempt", "handoff_reply_sent"};

constexpr std::array<std::string_view, 3> kDiagnosticsPrivacy = {
    "Chỉ dữ liệu liệt kê trong bản xem trước; mã định danh là bí danh mới riêng gói này.",
    "Không kèm raw log, prompt, tin nhắn, nội dung file, đường dẫn, tên dự án/khách, tài khoản, token, credential "
    "hoặc biến môi trường.",
    "Không tự upload hoặc gửi gói chẩn đoán. Nhật ký chỉ gồm loại sự kiện và thời điểm; không gồm nội dung."};

// Matches exactly and with regard to case, so "Running" is not "running" and gives `otherwise`.
// The result is a view of the table's literal or of `otherwise`, not of `s`; since the callers
// here pass literals, it stays valid after the stored record is gone.
template <size_t N>
std::string_view diagnosticsWord(const std::array<std::string_view, N>& words, std::string_view s,
                                 std::string_view otherwise) {
  for (std::string_view w : words)
    if (w == s) return w;
  return otherwise;
}

bool diagnosticsContains(std::string_view text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string_view::npos || text.find(b) != std::string_view::npos;
}

// The bundle's times: RFC 3339 in UTC with the shortest fraction.
std::string diagnosticsTime(const Time& t) { return formatRFC3339Nano(t.utc()); }

}  // namespace

// RAND_bytes takes its length as an int, so a larger `n` is refused before the cast could change
// it; 1 is its one success value.
Error opensslAliasKey(unsigned char* buf, size_t n) {
  if (n > INT_MAX || RAND_bytes(buf, static_cast<int>(n)) != 1) return Error("no random bytes for the alias key");
  return Error();
}

std::string_view diagnosticsSessionState(std::string_view s) { return diagnosticsWord(kDiagnosticsStates, s, "unknown"); }
std::string_view diagnosticsAgentKind(std::string_view s) { return diagnosticsWord(kDiagnosticsAgents, s, "custom"); }
std::string_view diagnosticsOperationSource(std::string_view s) {
  return diagnosticsWord(kDiagnosticsSources, s, "other");
}
std::string_view diagnosticsOperationState(std::string_view s) {
  return diagnosticsWord(kDiagnosticsOpStates, s, "other");
}
std::string_view diagnosticsOperationOutcome(std::string_view s) {
  return diagnosticsWord(kDiagnosticsOutcomes, s, "unrecorded");
}
std::string_view diagnosticsEventKind(std::string_view s) { return diagnosticsWord(kDiagnosticsEventKinds, s, "other"); }

// The first match wins, so the order decides mixed texts: "connect timeout" holds both words and
// gives "timeout". The text is lower-cased first because the search words are lower case, English
// and Vietnamese alike. The error text itself does not leave this function.
std::string_view diagnosticsErrorCategory(std::string_view last_error) {
  if (last_error.empty()) return "none";
  const std::string lower = toLowerUnicode(last_error);
  if (diagnosticsContains(lower, "timeout", "hết hạn")) return "timeout";
  if (diagnosticsContains(lower, "connect", "kết nối")) return "connection";
  if (diagnosticsContains(lower, "quota", "hạn mức")) return "quota";
  return "other";
}

// Key and id are joined with no separator; the handler's key has a fixed length, so two different
// ids cannot give the same input. The same id gives the same alias under one key, which lets a
// reader see that two operations share a session. An empty id is hashed too and gives the alias of
// the key alone.
std::string diagnosticsAlias(std::string_view key, std::string_view id) {
  std::string input(key);
  input += id;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), 6));
}

std::string_view diagnosticsPlatform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "linux/ppc64le";
#elif defined(__s390x__)
  return "linux/s390x";
#else
  return "linux/unknown";
#endif
}

// Clang is tested first because it defines __VERSION__ as well. Adjacent literals are joined at
// compile time, so the view points at static storage.
std::string_view diagnosticsRuntimeVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#else
  return "g++ " __VERSION__;
#endif
}

DiagnosticsFeature::DiagnosticsFeature(DiagnosticsDeps deps) : d_(std::move(deps)) {}

Error DiagnosticsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<DiagnosticsFeature> kRoutes[] = {
      {"GET /diagnostics", "handleDiagnostics", &DiagnosticsFeature::handleDiagnostics},
  };
  return routes.add(this, kRoutes);
}

Error DiagnosticsFeature::handleDiagnostics(http::Exchange& ex) {
  // Set before the early returns below. The reply is a snapshot with aliases of its own, so a
  // cached copy would be out of date.
  ex.setHeader("Cache-Control", "no-store");
  store::Store& st = *d_.store;
  const std::string project_ref = ex.queryValue("project");
  const std::string operation_ref = ex.queryValue("operation");

  // The filter is applied and never written.
  std::string filter;
  // The reference may be an id or a name, but sessions and operations are compared by project
  // name, so the resolved record's name becomes the filter. An unknown project ends the request
  // with 400 instead of widening it to the whole daemon.
  if (!project_ref.empty()) {
    auto p = d_.selected_project(project_ref);
    if (!p) return http::clientError(400, p.error().message());
    filter = p->name;
  }
  const bool filtered = !project_ref.empty();

  // The string is sized first, as the source writes straight into its buffer. A failure ends the
  // request before any id has been aliased.
  std::string key(kDiagnosticsAliasKeyBytes, '\0');
  if (Error e = d_.alias_key(reinterpret_cast<unsigned char*>(key.data()), key.size()); !e.ok())
    return http::internalError("Không tạo được bí danh chẩn đoán", wrap(e, "diagnostics alias key"));
  auto alias = [&key](std::string_view id) { return diagnosticsAlias(key, id); };

  auto sessions = store::Sessions(st).List();
  if (!sessions) return http::internalError("Không đọc được trạng thái session", wrap(sessions.error(), "list sessions"));
  // The keys come from the vocabularies, which bounds the members: seven known states and
  // "unknown" make at most 8 entries, five known agents and "custom" at most 6. Several unlisted
  // agents add up under "custom".
  std::map<std::string, int64_t> states, agents;
  for (const store::Session& s : *sessions) {
    if (filtered && s.project != filter) continue;
    ++states[std::string(diagnosticsSessionState(s.status))];
    ++agents[std::string(diagnosticsAgentKind(s.agent))];
  }

  DiagnosticsObject health = DiagnosticsObject::array();
  // The project filter does not apply here: the callback takes no project. Looping over a member
  // of the returned temporary keeps the whole health value alive until the loop ends.
  for (const ops::OperationHealthComponent& c : d_.health().components)
    health.push_back(DiagnosticsObject{{"component", c.code}, {"state", c.state}});

  // Without a project the filter's name stays empty. The limit bounds the array alone; the count
  // written as "operation_total" is taken from the page's own total.
  store::OperationFilter of;
  of.project = filter;
  of.limit = static_cast<int64_t>(kDiagnosticsOperations);
  auto page = store::Operations(st).List(of);
  if (!page) return http::internalError("Không đọc được sổ vận hành", wrap(page.error(), "list operations"));
  DiagnosticsObject operations = DiagnosticsObject::array();
  for (const store::Operation& op : page->operations) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
    // array; an item of another shape would turn the row into an array.
    operations.push_back(DiagnosticsObject{
        {"id", alias(op.id)},
        {"session", alias(op.sid)},
        {"source", diagnosticsOperationSource(op.source_kind)},
        {"state", diagnosticsOperationState(op.state)},
        {"outcome", diagnosticsOperationOutcome(op.outcome)},
        {"created_at", diagnosticsTime(op.created_at)},
        {"error_category", diagnosticsErrorCategory(op.last_error)},
    });
  }

  DiagnosticsObject events = DiagnosticsObject::array();
  if (!operation_ref.empty()) {
    auto op = store::Operations(st).Operation(operation_ref);
    // A failed lookup and an operation of another project get the same 404, so the reply does not
    // reveal that an id exists outside the chosen project.
    if (!op || (filtered && op->project != filter)) return http::clientError(404, "Không có lô trong phạm vi");
    auto meta = store::Insights(st).OperationEventMetadata(ex.ctx(), operation_ref);
    if (!meta) return http::internalError("Không đọc được nhật ký sự kiện", wrap(meta.error(), "operation events"));
    // Keeps the tail of the list: 250 events give a skip of 50 and write indexes 50 to 249. The
    // size is compared first because the subtraction is unsigned and would wrap for a shorter
    // list.
    const size_t skip = meta->size() > kDiagnosticsEvents ? meta->size() - kDiagnosticsEvents : 0;
    // Made with the same key as the rows above, so it equals the "id" of the operation's row when
    // that row is on the page.
    const std::string op_alias = alias(operation_ref);
    for (size_t i = skip; i < meta->size(); ++i) {
      const store::OperationEvent& ev = (*meta)[i];
      events.push_back(DiagnosticsObject{
          {"operation", op_alias}, {"kind", diagnosticsEventKind(ev.kind)}, {"at", diagnosticsTime(ev.created_at)}});
    }
  }

  // An unreadable or non-positive count is written as 1 and does not fail the request: the process
  // has at least the thread running this code.
  auto threads = platform::threadCount();
  DiagnosticsObject bundle = {
      {"format", kDiagnosticsFormat},
      {"at", diagnosticsTime(Time::now())},
      {"version", d_.version},
      {"platform", diagnosticsPlatform()},
      {"runtime_version", diagnosticsRuntimeVersion()},
      {"runtime",
       {{"heap_bytes", platform::heapInUseBytes()}, {"threads", threads && *threads > 0 ? *threads : int64_t{1}}}},
      {"session_states", states.empty() ? DiagnosticsObject::object() : DiagnosticsObject(states)},
      {"agent_counts", agents.empty() ? DiagnosticsObject::object() : DiagnosticsObject(agents)},
      {"health", std::move(health)},
      {"operations", std::move(operations)},
      {"operation_total", page->total},
      {"event_metadata", std::move(events)},
      {"privacy", kDiagnosticsPrivacy},
  };
  // The sorted object is copied into one that keeps insertion order, so the members stay in
  // ascending key order.
  ex.writeJSON(200, nlohmann::ordered_json(bundle));
  return Error();
}

}  // namespace tv::daemon
