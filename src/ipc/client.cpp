#include "ipc/client.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "ipc/client_owner.h"

namespace tv::ipc {

const Error ErrStreamEndedEarly = Error::sentinel("stream ended without done event (daemon died mid-turn?)");
const Error ErrPromptJoinedTurn = Error::sentinel("prompt typed into the running turn");

namespace {

constexpr auto kStopLimit = std::chrono::seconds(45);

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendPct(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The port of a base URL that names the loopback host, or 0.
int loopbackPort(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return 0;
  std::string_view rest = base.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  if (colon == std::string_view::npos) return base.starts_with("https") ? 443 : 80;
  int port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

template <class R>
Result<R> decodeReply(const HttpReply& r) {
  R out{};
  if (Error e = decodeTextInto(r.body, out); !e.ok()) return fail(wrap(e, "decode response"));
  return out;
}

template <class R>
Result<std::vector<R>> decodeListReply(const HttpReply& r) {
  auto v = decodeList<R>(r.body);
  if (!v) return fail(wrap(v.error(), "decode response"));
  return std::move(*v);
}

// Splits a prompt stream into lines and hands each decoded event on.
class EventReader {
 public:
  explicit EventReader(const StreamEventFn& on_event) : on_event_(on_event) { buf_.reserve(kMaxStreamLine); }

  // Returns false once reading must stop (a final event or a failure).
  bool feed(std::string_view chunk) {
    seen_ += chunk.size();
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (buf_.size() + part.size() > kMaxStreamLine) {
        err_ = errorf("read stream: line longer than {} bytes", kMaxStreamLine);
        return false;
      }
      buf_.append(part);
      if (nl == std::string_view::npos) return true;
      chunk.remove_prefix(nl + 1);
      if (!line()) return false;
    }
    return true;
  }

  // After the body ended: a last line without "\n" counts too.
  void finish() {
    if (finished_ || !err_.ok()) return;
    if (!buf_.empty() && !line()) return;
    if (!finished_) err_ = seen_ == 0 ? ErrPromptJoinedTurn : ErrStreamEndedEarly;
  }

  bool finished_ = false;
  StreamEvent last_;
  Error err_;
  size_t seen_ = 0;  // body bytes received

 private:
  bool line() {
    std::string_view l = buf_;
    if (l.ends_with('\r')) l.remove_suffix(1);
    StreamEvent ev;
    auto j = parseJSONStrict(l);
    Error e = j ? (j->is_object() ? decodeInto(*j, ev) : Error("json: cannot unmarshal a non-object into StreamEvent"))
                : j.error();
    buf_.clear();
    if (!e.ok()) {
      err_ = wrap(e, "decode stream line");
      return false;
    }
    if (ev.type == "done") {
      last_ = std::move(ev);
      finished_ = true;
      return false;
    }
    if (ev.type == "error") {
      last_ = ev;
      err_ = errorf("daemon: {}", ev.data);
      return false;
    }
    if (on_event_) on_event_(ev);
    return true;
  }

  const StreamEventFn& on_event_;
  std::string buf_;
};

}  // namespace

struct Client::State {
  std::string base;
  std::string token;
  HttpLimits limits;
  int port = 0;  // loopback port of the base, 0 when the base is elsewhere

  std::mutex owner_mu;  // guards owner_checked
  bool owner_checked = false;
};

std::string escapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      appendPct(out, c);
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      appendPct(out, c);
  }
  return out;
}

Client::Client(std::string base, std::string token) : state_(std::make_shared<State>()) {
  while (base.ends_with('/')) base.pop_back();
  state_->port = loopbackPort(base);
  state_->base = std::move(base);
  state_->token = std::move(token);
}

const std::string& Client::Token() const { return state_->token; }
const std::string& Client::Base() const { return state_->base; }
void Client::setLimits(const HttpLimits& l) { state_->limits = l; }

Client NewClient(std::string base, std::string token) { return Client(std::move(base), std::move(token)); }

std::string Client::AttachURL(std::string_view sid) const {
  const std::string& b = state_->base;
  std::string url = b.starts_with("http") ? "ws" + b.substr(4) : "ws" + b;
  return url + "/sessions/" + escapeSegment(sid) + "/attach";
}

Error Client::ownerCheck() const {
  if (state_->port == 0) return Error();
  std::lock_guard lk(state_->owner_mu);
  if (state_->owner_checked) return Error();
  if (Error e = checkListenerOwner(state_->port); !e.ok()) return e;
  state_->owner_checked = true;
  return Error();
}

Result<HttpReply> Client::send(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                               const std::string* body, bool auth, const BodySink& sink,
                               const std::vector<std::pair<std::string, std::string>>& extra) const {
  HttpRequest req;
  req.method = method;
  req.url = state_->base + path;
  req.transport = t;
  if (body) {
    req.has_body = true;
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (auth) {
    if (Error e = ownerCheck(); !e.ok()) return fail(e);
    req.headers.emplace_back("Authorization", "Bearer " + state_->token);
  }
  for (const auto& h : extra) req.headers.push_back(h);
  auto r = httpDo(ctx, req, sink, state_->limits);
  if (!r) return fail(wrap(r.error(), "call daemon"));
  return r;
}

std::optional<std::string> ErrorMessage(const HttpReply& r) {
  ErrorResponse er;
  if (!decodeTextInto(r.body, er).ok() || er.error.empty()) return std::nullopt;
  return er.error;
}

Error apiErrorOf(const HttpReply& r) {
  APIError e;
  e.status_code = r.status;
  auto msg = ErrorMessage(r);
  e.message = msg ? *msg : r.status_line;
  return e.toError();
}

Result<HttpReply> Client::call(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                               const std::string* body) const {
  auto r = send(ctx, t, method, path, body, true);
  if (!r) return r;
  // Only 2xx is success: a redirect is never followed and never taken as done.
  if (r->status < 200 || r->status >= 300) return fail(apiErrorOf(*r));
  return r;
}

template <class R>
Result<R> Client::getJSON(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                          const std::string* body) const {
  auto r = call(ctx, t, method, path, body);
  if (!r) return fail(r.error());
  return decodeReply<R>(*r);
}

Result<StatusResponse> Client::Status(const Ctx& ctx) const {
  auto r = send(ctx, Transport::kOrdinary, "GET", "/status", nullptr, false);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status >= 300) return fail(apiErrorOf(*r));
  return decodeReply<StatusResponse>(*r);
}

Result<std::vector<Project>> Client::Projects(const Ctx& ctx) const {
  auto r = call(ctx, Transport::kOrdinary, "GET", "/projects", nullptr);
  if (!r) return fail(r.error());
  return decodeListReply<Project>(*r);
}

Result<Project> Client::AddProject(const Ctx& ctx, const std::string& name, const std::string& path) const {
  Project p;
  p.name = name;
  p.path = path;
  p.tuning.smart_remind = true;
  std::string body = encode(p);
  return getJSON<Project>(ctx, Transport::kOrdinary, "POST", "/projects", &body);
}

Error Client::RemoveProject(const Ctx& ctx, const std::string& name) const {
  auto r = call(ctx, Transport::kOrdinary, "DELETE", "/projects/" + escapeSegment(name), nullptr);
  return r ? Error() : r.error();
}

Result<std::vector<AgentInfo>> Client::Agents(const Ctx& ctx) const {
  auto r = call(ctx, Transport::kOrdinary, "GET", "/agents", nullptr);
  if (!r) return fail(r.error());
  return decodeListReply<AgentInfo>(*r);
}

Result<std::vector<Session>> Client::Sessions(const Ctx& ctx) const {
  auto r = call(ctx, Transport::kOrdinary, "GET", "/sessions", nullptr);
  if (!r) return fail(r.error());
  return decodeListReply<Session>(*r);
}

Result<Session> Client::Spawn(const Ctx& ctx, const SpawnRequest& req) const {
  std::string body = encode(req);
  return getJSON<Session>(ctx, Transport::kOrdinary, "POST", "/sessions", &body);
}

Error Client::Continue(const Ctx& ctx, const std::string& sid) const {
  auto r = call(ctx, Transport::kOrdinary, "POST", "/sessions/" + escapeSegment(sid) + "/continue", nullptr);
  return r ? Error() : r.error();
}

std::string Client::stopPath(std::string_view sid, bool force, bool purge) {
  std::string q;
  if (force) q = "force=1";
  if (purge) q += std::string(q.empty() ? "" : "&") + "purge=1";
  return "/sessions/" + escapeSegment(sid) + (q.empty() ? "" : "?" + q);
}

Error Client::Stop(const Ctx& ctx, const std::string& sid, bool force, bool purge) const {
  auto [sub, cancel] = withTimeout(ctx, kStopLimit);
  auto r = call(sub, Transport::kLong, "DELETE", stopPath(sid, force, purge), nullptr);
  cancel();
  return r ? Error() : r.error();
}

Result<StreamEvent> Client::Prompt(const Ctx& ctx, const std::string& sid, const std::string& text,
                                   const StreamEventFn& on_event) const {
  return PromptFrom(ctx, sid, text, "", "", on_event);
}

Result<StreamEvent> Client::PromptFrom(const Ctx& ctx, const std::string& sid, const std::string& text,
                                       const std::string& origin_sid, const std::string& origin_cap,
                                       const StreamEventFn& on_event) const {
  PromptRequest pr;
  pr.text = text;
  std::string body = encode(pr);
  std::vector<std::pair<std::string, std::string>> extra;
  if (!origin_sid.empty() && !origin_cap.empty()) {
    extra.emplace_back("X-Tellvane-Origin-Session", origin_sid);
    extra.emplace_back("X-Tellvane-Origin-Capability", origin_cap);
  }
  EventReader reader(on_event);
  long status = 0;
  BodySink sink = [&](std::string_view chunk) { return reader.feed(chunk); };
  auto r = send(ctx, Transport::kStream, "POST", "/sessions/" + escapeSegment(sid) + "/prompt", &body, true, sink,
                extra);
  if (!r) {
    if (!reader.err_.ok() || reader.finished_) {
      // The reader stopped the transfer itself; its verdict stands.
    } else if (ctx->done()) {
      return fail(wrap(ctx->err(), "read stream"));
    } else if (reader.seen_ > 0) {
      Error cause = r.error().cause();
      return fail(wrap(cause, "read stream"));
    } else {
      return fail(r.error());
    }
  } else {
    status = r->status;
    if (status != 200) return fail(apiErrorOf(*r));
    reader.finish();
  }
  if (!reader.err_.ok()) return fail(reader.err_);
  if (reader.finished_) return reader.last_;
  return fail(ErrStreamEndedEarly);
}

Error Client::Logs(const Ctx& ctx, const std::string& sid, bool follow, const ByteSink& out) const {
  Error write_err;
  BodySink sink = [&](std::string_view chunk) {
    write_err = out(chunk);
    return write_err.ok();
  };
  std::string path = "/sessions/" + escapeSegment(sid) + "/logs" + (follow ? "?follow=1" : "");
  auto r = send(ctx, Transport::kStream, "GET", path, nullptr, true, sink);
  if (!write_err.ok()) return wrap(write_err, "read logs");
  if (!r) {
    if (ctx->done()) return Error();
    return r.error();
  }
  if (r->status != 200) return apiErrorOf(*r);
  return Error();
}

Result<std::vector<Run>> Client::Runs(const Ctx& ctx) const {
  auto r = call(ctx, Transport::kOrdinary, "GET", "/runs", nullptr);
  if (!r) return fail(r.error());
  return decodeListReply<Run>(*r);
}

Result<Run> Client::GetRun(const Ctx& ctx, const std::string& id) const {
  return getJSON<Run>(ctx, Transport::kOrdinary, "GET", "/runs/" + escapeSegment(id), nullptr);
}

Result<Run> Client::CreateRun(const Ctx& ctx, const std::string& project, int64_t n, const std::string& prompt) const {
  RunRequest rr;
  rr.project = project;
  rr.n = n;
  rr.prompt = prompt;
  std::string body = encode(rr);
  return getJSON<Run>(ctx, Transport::kLong, "POST", "/runs", &body);
}

Error Client::CleanRun(const Ctx& ctx, const std::string& id) const {
  auto r = call(ctx, Transport::kLong, "DELETE", "/runs/" + escapeSegment(id), nullptr);
  return r ? Error() : r.error();
}

Result<ShutdownResponse> Client::Shutdown(const Ctx& ctx, bool force) const {
  ShutdownRequest sr;
  sr.force = force;
  std::string body = encode(sr);
  return getJSON<ShutdownResponse>(ctx, Transport::kOrdinary, "POST", "/shutdown", &body);
}

Result<PortalKeyResponse> Client::PortalKey(const Ctx& ctx) const {
  return getJSON<PortalKeyResponse>(ctx, Transport::kOrdinary, "POST", "/portal/key", nullptr);
}

Result<ViewEntry> Client::AddView(const Ctx& ctx, const std::string& path) const {
  ViewRequest vr;
  vr.path = path;
  std::string body = encode(vr);
  return getJSON<ViewEntry>(ctx, Transport::kOrdinary, "POST", "/view", &body);
}

Result<UpdateStatus> Client::GetUpdateStatus(const Ctx& ctx) const {
  return getJSON<UpdateStatus>(ctx, Transport::kOrdinary, "GET", "/update", nullptr);
}

std::string Client::memoryRecordsPath(const std::string& project, const std::string& topic, const std::string& find,
                                      int64_t before, int64_t limit) {
  std::vector<std::string> q;
  if (before > 0) q.push_back("before=" + std::to_string(before));
  if (!find.empty()) q.push_back("find=" + escapeQuery(find));
  if (limit > 0) q.push_back("limit=" + std::to_string(limit));
  q.push_back("project=" + escapeQuery(project));
  if (!topic.empty()) q.push_back("topic=" + escapeQuery(topic));
  std::string out = "/memory-records?";
  for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "") + q[i];
  return out;
}

Result<MemRecordList> Client::MemoryRecords(const Ctx& ctx, const std::string& project, const std::string& topic,
                                            const std::string& find, int64_t before, int64_t limit) const {
  return getJSON<MemRecordList>(ctx, Transport::kOrdinary, "GET",
                                memoryRecordsPath(project, topic, find, before, limit), nullptr);
}

Result<MemRecordResponse> Client::AddMemoryRecord(const Ctx& ctx, const MemRecord& rec) const {
  std::string body = encode(rec);
  return getJSON<MemRecordResponse>(ctx, Transport::kOrdinary, "POST", "/memory-records", &body);
}

Result<KBNode> Client::ProposeKBNode(const Ctx& ctx, const KBNodeRequest& req) const {
  std::string body = encode(req);
  return getJSON<KBNode>(ctx, Transport::kOrdinary, "POST", "/kb/node", &body);
}

Result<KBPendingResult> Client::KBPending(const Ctx& ctx) const {
  return getJSON<KBPendingResult>(ctx, Transport::kOrdinary, "GET", "/kb/pending", nullptr);
}

std::string Client::kbSearchPath(const std::string& space, const std::string& q) {
  return "/kb/search?space=" + escapeQuery(space) + "&q=" + escapeQuery(q);
}

Result<KBSearchResult> Client::KBSearch(const Ctx& ctx, const std::string& space, const std::string& q) const {
  return getJSON<KBSearchResult>(ctx, Transport::kOrdinary, "GET", kbSearchPath(space, q), nullptr);
}

Result<std::vector<ZaloZcaGroup>> Client::ZaloGroups(const Ctx& ctx) const {
  auto list = getJSON<ZaloZcaGroupList>(ctx, Transport::kOrdinary, "GET", "/zalo/zca/groups", nullptr);
  if (!list) return fail(list.error());
  return list->groups.value_or(std::vector<ZaloZcaGroup>{});
}

Result<ZaloPendingMembers> Client::GetZaloPendingMembers(const Ctx& ctx, const std::string& group) const {
  return getJSON<ZaloPendingMembers>(ctx, Transport::kOrdinary, "GET",
                                     "/zalo/zca/groups/" + escapeSegment(group) + "/pending-members", nullptr);
}

Result<ZaloPendingReview> Client::ZaloReviewPendingMembers(const Ctx& ctx, const std::string& group,
                                                           const std::vector<std::string>& members,
                                                           std::optional<bool> approve) const {
  ZaloPendingReviewRequest req;
  req.members = members;
  req.approve = approve;
  std::string body = encode(req);
  return getJSON<ZaloPendingReview>(ctx, Transport::kOrdinary, "POST",
                                    "/zalo/zca/groups/" + escapeSegment(group) + "/pending-members/review", &body);
}

}  // namespace tv::ipc
