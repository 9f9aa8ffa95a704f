#include "browser/feature.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/extension.h"
#include "http/reply.h"
#include "http/routes.h"
#include "session/registry.h"

namespace tv::browser {

namespace {

constexpr std::string_view kForbidden = "Forbidden";
constexpr std::size_t kBridgeBodyLimit = 4096;

// The daemon's local offset for the times of replies.
Time localTime(const Time& t) {
  time_t sec = static_cast<time_t>(t.unix());
  struct tm tm {};
  if (::localtime_r(&sec, &tm) == nullptr) return t;
  return t.in(static_cast<int32_t>(tm.tm_gmtoff));
}

BrowserBridgeState stateOf(const BridgeStatus& s, std::string directory = {}) {
  return {s.connected, s.paused, s.paired, s.detail, std::move(directory)};
}

// The body of a bridge route: at most 4096 bytes, one JSON object read over
// `rec` with other keys ignored.
template <class R>
bool readBridgeObject(http::Request& r, R& rec) {
  auto body = r.readBody(kBridgeBodyLimit);
  if (!body) return false;
  auto parsed = parseJSONStrict(*body);
  return parsed && parsed->is_object() && ipc::decodeInto(*parsed, rec).ok();
}

bool hostCharOK(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// Runs `write` with `limit`: past it the connection is torn down, which
// also fails the write.
Error writeWithin(const CancelFn& teardown, std::chrono::seconds limit, const std::function<Error()>& write) {
  auto [timer, stop] = withTimeout(background(), limit);
  uint64_t id = timer->onCancel(teardown);
  Error e = write();
  timer->removeCallback(id);
  stop();
  return e;
}

}  // namespace

std::optional<std::string> bridgeOriginValue(std::string_view origin) {
  origin = trimSpace(origin);
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || !equalFoldASCII(origin.substr(0, sep), "chrome-extension")) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(host.size());
  if (host.empty() || !(path.empty() || path == "/")) return std::nullopt;
  for (unsigned char c : host)
    if (!hostCharOK(c)) return std::nullopt;  // user information, query, fragment, escapes
  return "chrome-extension://" + std::string(host);
}

bool bridgeRemoteIsLoopback(std::string_view remote_addr) {
  auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string host(remote_addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void writeBrowserBridgeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  http::writeCharsetJSON(w, status, value);
}

BrowserBridgeFeature::BrowserBridgeFeature(BrowserBridgeDeps deps)
    : deps_(std::move(deps)),
      hub_(std::make_shared<BridgeHub>(deps_.dir, deps_.now)),
      log_(deps_.log ? deps_.log : Logger::discard()) {
  if (deps_.enroll_origin.empty()) deps_.enroll_origin = shippedExtensionOrigin();
}

BridgeInvoke BrowserBridgeFeature::invoker() {
  return [hub = hub_](const Ctx& ctx, std::string_view action, std::string_view args) {
    return hub->Invoke(ctx, action, args);
  };
}

Error BrowserBridgeFeature::routes(http::Routes& routes) {
  using Method = void (BrowserBridgeFeature::*)(http::ResponseWriter&, http::Request&);
  static constexpr std::tuple<const char*, const char*, Method> kRoutes[] = {
      {"GET /browser-bridge/connect", "handleBrowserBridgeConnect", &BrowserBridgeFeature::handleBrowserBridgeConnect},
      {"GET /browser-bridge", "handleBrowserBridgeState", &BrowserBridgeFeature::handleBrowserBridgeState},
      {"POST /browser-bridge/extension/install", "handleBrowserBridgeExtensionInstall",
       &BrowserBridgeFeature::handleBrowserBridgeExtensionInstall},
      {"POST /browser-bridge/pair", "handleBrowserBridgePair", &BrowserBridgeFeature::handleBrowserBridgePair},
      {"POST /browser-bridge/enroll", "handleBrowserBridgeEnroll", &BrowserBridgeFeature::handleBrowserBridgeEnroll},
      {"POST /browser-bridge/pause", "handleBrowserBridgePause", &BrowserBridgeFeature::handleBrowserBridgePause},
      {"POST /browser-bridge/revoke", "handleBrowserBridgeRevoke", &BrowserBridgeFeature::handleBrowserBridgeRevoke},
  };
  std::vector<Error> errs;
  for (const auto& [pattern, handler, method] : kRoutes)
    errs.push_back(routes.addRaw(pattern, handler, [this, method](http::ResponseWriter& w, http::Request& r) {
      (this->*method)(w, r);
    }));
  return Error::join(errs);
}

// ---- State routes.

void BrowserBridgeFeature::handleBrowserBridgeState(http::ResponseWriter& w, http::Request&) {
  auto ext = MaterializeExtension(deps_.dir);
  if (!ext) {
    http::writePlainError(w, 500, "prepare browser bridge extension: " + ext.error().message());
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(stateOf(hub_->Status(), ext->directory)));
}

void BrowserBridgeFeature::handleBrowserBridgeExtensionInstall(http::ResponseWriter& w, http::Request&) {
  auto ext = MaterializeExtension(deps_.dir);
  if (!ext) {
    http::writePlainError(w, 500, "install browser bridge extension: " + ext.error().message());
    return;
  }
  struct stat st {};
  if (::stat(ext->directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    http::writePlainError(w, 500, "browser bridge extension directory unavailable");
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(BridgeInstallReply{ext->directory, ext->changed}));
}

void BrowserBridgeFeature::handleBrowserBridgePair(http::ResponseWriter& w, http::Request& r) {
  BridgePairRequest req;
  if (!readBridgeObject(r, req)) {
    http::writePlainError(w, 400, "invalid browser bridge pair request");
    return;
  }
  auto origin = bridgeOriginValue(req.origin);
  if (!origin) {
    http::writePlainError(w, 400, "invalid extension origin");
    return;
  }
  auto grant = hub_->NewPairGrant(*origin, kPairingWindow);
  if (!grant) {
    log_->error("browser bridge pair grant", {kv("err", grant.error())});
    http::writePlainError(w, 500, grant.error().message());
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(BridgePairReply{grant->token, localTime(grant->expires_at)}));
}

void BrowserBridgeFeature::handleBrowserBridgeEnroll(http::ResponseWriter& w, http::Request&) {
  Time until = hub_->OpenEnrollment(kPairingWindow);
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(BridgeEnrollReply{localTime(until)}));
}

void BrowserBridgeFeature::handleBrowserBridgePause(http::ResponseWriter& w, http::Request& r) {
  BridgePauseRequest req;
  if (!readBridgeObject(r, req)) {
    http::writePlainError(w, 400, "invalid browser bridge pause request");
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(stateOf(hub_->Pause(req.paused))));
}

void BrowserBridgeFeature::handleBrowserBridgeRevoke(http::ResponseWriter& w, http::Request&) {
  if (Error e = hub_->Revoke(); !e.ok()) {
    http::writePlainError(w, 500, "revoke browser bridge: " + e.message());
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(stateOf(hub_->Status())));
}

// ---- The link.

// One accepted link: its socket, the write lock every frame goes out under,
// and the teardown that cuts a stalled write off.
struct BrowserBridgeFeature::Link {
  std::unique_ptr<http::WebSocket> ws;
  Ctx conn;  // the socket's context
  CancelFn teardown;
  std::mutex write_mu;  // one frame at a time
  std::mutex close_mu;  // guards closing and closer
  bool closing = false;
  std::thread closer;  // the one close handshake; joined once the link is detached

  // Starts the close handshake on a thread of the link's own, once: a read
  // under way ends when the extension answers it, or when the write limit
  // tears the connection down.
  void closeAside(int code, std::string reason) {
    std::lock_guard<std::mutex> c(close_mu);
    if (closing) return;
    closing = true;
    closer = std::thread([this, code, reason = std::move(reason)] {
      std::lock_guard<std::mutex> g(write_mu);
      (void)writeWithin(teardown, kLinkReplyWriteLimit, [&] { return ws->close(code, reason); });
    });
  }
  void joinCloser() {
    std::lock_guard<std::mutex> c(close_mu);
    if (closer.joinable()) closer.join();
  }

  Error writeFrame(const std::string& text, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> g(write_mu);
    return writeWithin(teardown, limit, [&] { return ws->write(text, false); });
  }
  template <class R>
  void reply(const R& frame) {
    (void)writeFrame(ipc::encode(frame), kLinkReplyWriteLimit);
  }
};

Result<BridgePairing> BrowserBridgeFeature::admitLink(const http::Request& r, const std::string& origin) {
  const std::string grant = r.query("grant"), token = r.query("token");
  if (!grant.empty() && token.empty()) return hub_->Pair(grant, origin);
  if (!token.empty() && grant.empty()) {
    if (Error e = hub_->Reconnect(origin, token); !e.ok()) return fail(e);
    return BridgePairing{};
  }
  if (grant.empty() && token.empty() && r.query("enroll") == "1") {
    // Enrolment takes no credential, so it admits the extension this daemon
    // ships and nothing else; an extension of another id pairs by a grant.
    if (origin != deps_.enroll_origin) return fail(Error("browser bridge enrolment admits the shipped extension only"));
    return hub_->Enroll(origin);
  }
  return fail(Error("browser bridge is not paired"));
}

void BrowserBridgeFeature::handleBrowserBridgeConnect(http::ResponseWriter& w, http::Request& r) {
  // Origin is a header any program can write: the peer must also be a
  // socket of the daemon's own user.
  auto origin = bridgeOriginValue(r.headers.get("Origin"));
  if (!r.headers.has("Origin") || !origin || !bridgeRemoteIsLoopback(r.remote_addr) ||
      !(deps_.own_peer && deps_.own_peer(r))) {
    http::writePlainError(w, 403, kForbidden);
    return;
  }
  auto admitted = admitLink(r, *origin);
  if (!admitted) {
    log_->info("browser bridge link refused", {kv("reason", admitted.error().message())});
    http::writePlainError(w, 403, kForbidden);
    return;
  }

  // The link's own context, which the socket is accepted under: cancelling
  // it tears the socket down, which is how a stalled write is cut off.
  auto [conn, teardown] = withCancel(r.ctx);
  r.ctx = conn;
  // The link ends an oversized frame with its own orderly close.
  auto upgraded = w.upgradeWebSocket(
      r, {.read_limit = kLinkFrameLimit, .caller_closes_too_big = true, .too_big_closes_at_header = false});
  if (!upgraded) {
    teardown();
    return;
  }
  auto link = std::make_shared<Link>();
  link->ws = std::move(*upgraded);
  link->conn = conn;
  link->teardown = teardown;
  serveLink(link, admitted->token);
  teardown();
}

void BrowserBridgeFeature::serveLink(const std::shared_ptr<Link>& shared, const std::string& first_token) {
  Link& link = *shared;
  auto record = std::make_shared<BridgeConnection>();
  // A caller of Invoke may still hold the record once the link is gone.
  record->send = [shared](const BridgeCommand& cmd) {
    Link& link = *shared;
    auto frame = encodeBridgeCommand(cmd);
    if (!frame) return frame.error();
    return link.writeFrame(*frame, kLinkCommandWriteLimit);
  };
  // Runs under the hub's lock: the close handshake, which waits for the
  // extension's answer, goes on a thread of the link's own, joined below.
  record->close = [shared] { shared->closeAside(1008, "bridge revoked"); };
  hub_->attachConnection(record);
  log_->info("browser bridge link open", {kv("paired", !first_token.empty())});

  BridgeFirstFrame first{first_token.empty() ? "connected" : "paired", first_token};
  if (link.writeFrame(ipc::encode(first), kLinkReplyWriteLimit).ok()) {
    for (bool leave = false; !leave;) {
      // A silent extension gets the close handshake while the read waits;
      // the read then ends with the extension's answer.
      auto [silence, done] = withTimeout(background(), deps_.silence_limit);
      uint64_t id = silence->onCancel([shared] { shared->closeAside(1000, std::string(kLinkDisconnected)); });
      auto msg = link.ws->read(link.conn);
      silence->removeCallback(id);
      done();
      if (!msg || msg->binary || msg->data.size() > kLinkFrameLimit) break;
      auto m = decodeBridgeMessage(msg->data);
      if (!m) break;
      dispatchFrame(link, *m, leave);
    }
  }
  // Once detached, the hub no longer closes this link; a link the hub or
  // the silence already closes keeps that close.
  hub_->detachConnection(record);
  link.closeAside(1000, std::string(kLinkDisconnected));
  link.joinCloser();
  log_->info("browser bridge link closed");
}

void BrowserBridgeFeature::dispatchFrame(Link& link, const BridgeMessage& m, bool& leave) {
  auto statusFrame = [&](std::string_view id) {
    link.reply(BridgeTranscriptStatusFrame{"transcript_status", hub_->TranscriptStatus(id)});
  };
  auto errorFrame = [&](const std::string& id, const std::string& text) {
    link.reply(BridgeTranscriptErrorFrame{"transcript_error", id, text});
  };
  if (m.type == "result") {
    (void)hub_->resolveResult(m.id, m.data, m.error);
  } else if (m.type == "record_chunk") {
    auto bytes = decodeBase64(m.chunk);
    Error e;
    if (!bytes) e = wrap(bytes.error(), "decode browser recording chunk");
    else if (bytes->size() > kLinkChunkLimit) e = Error("browser recording chunk exceeds limit");
    else e = hub_->AppendRecordingChunk(m.id, m.mime, *bytes);
    if (!e.ok()) {
      log_->warn("browser recording chunk", {kv("err", e)});
      leave = true;
    }
  } else if (m.type == "transcript_register") {
    if (!deps_.session_live) return errorFrame(m.id, session::ErrSessionNotLive.message());
    if (!deps_.session_live(m.session_id))
      return errorFrame(m.id, fmt::format("session {}: {}", m.session_id, session::ErrSessionNotLive.message()));
    if (Error e = hub_->RegisterTranscript(m.id, m.session_id); !e.ok()) return errorFrame(m.id, e.message());
    statusFrame(m.id);
  } else if (m.type == "transcript_chunk") {
    auto bytes = decodeBase64(m.chunk);
    if (!bytes) return errorFrame(m.id, wrap(bytes.error(), "decode browser transcript chunk").message());
    if (bytes->size() > kLinkChunkLimit) return errorFrame(m.id, "browser transcript chunk exceeds limit");
    auto stored = hub_->AppendTranscriptChunk(m.id, m.sequence, m.mime, *bytes);
    if (!stored) return errorFrame(m.id, stored.error().message());
    statusFrame(m.id);
  } else if (m.type == "transcript_status") {
    statusFrame(m.id);
  } else if (m.type == "transcript_sessions") {
    BridgeTranscriptSessionsFrame frame;
    if (deps_.transcript_sessions) frame.sessions = deps_.transcript_sessions();
    frame.ready = deps_.transcription_ready && deps_.transcription_ready();
    link.reply(frame);
  } else if (m.type != "hello" && m.type != "heartbeat") {
    leave = true;
  }
}

}  // namespace tv::browser
