// The browser bridge feature: the hub, the extension's link
// GET /browser-bridge/connect and the operator's state routes under
// /browser-bridge. The routes only check, frame and forward; the state is
// the hub's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "browser/hub.h"
#include "browser/wire.h"
#include "http/feature.h"
#include "http/request.h"

namespace tv::browser {

// Limits and times of the link.
inline constexpr std::size_t kLinkFrameLimit = 262144;
inline constexpr std::size_t kLinkChunkLimit = 184320;
inline constexpr std::chrono::seconds kLinkReadLimit{90};
inline constexpr std::chrono::seconds kLinkCommandWriteLimit{30};
inline constexpr std::chrono::seconds kLinkReplyWriteLimit{5};
inline constexpr std::chrono::seconds kPairingWindow{120};
inline constexpr std::string_view kLinkDisconnected = "bridge disconnected";

struct BrowserBridgeDeps {
  std::string dir;  // the home folder
  std::shared_ptr<Logger> log;
  // Whether the peer of a request is a socket of the daemon's own user.
  std::function<bool(const http::Request&)> own_peer;
  // Whether a session is live (transcript registrations); empty: none is.
  std::function<bool(std::string_view sid)> session_live;
  // The live sessions as the extension's session picker lists them.
  std::function<std::vector<BridgeTranscriptSession>()> transcript_sessions;
  // The extension origin enrolment admits; the shipped extension's when empty.
  std::string enroll_origin;
  BridgeHub::Now now;  // the hub's clock; the current time when empty
  // Whether the local transcription engine is ready; empty: it is not.
  std::function<bool()> transcription_ready;
  // How long the extension may stay silent before the link is closed.
  std::chrono::milliseconds silence_limit = kLinkReadLimit;
};

class BrowserBridgeFeature final : public http::Feature {
 public:
  explicit BrowserBridgeFeature(BrowserBridgeDeps deps);

  std::string_view name() const override { return "browser-bridge"; }
  Error routes(http::Routes& routes) override;
  // Closes the live link, so that its handler ends with the server.
  void stop() override { hub_->Disconnect(); }

  BridgeHub& hub() { return *hub_; }
  std::shared_ptr<BridgeHub> sharedHub() const { return hub_; }
  // The hub's Invoke, for the features that drive the browser.
  BridgeInvoke invoker();

  void handleBrowserBridgeConnect(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeState(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeExtensionInstall(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgePair(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeEnroll(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgePause(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeRevoke(http::ResponseWriter& w, http::Request& r);

 private:
  struct Link;
  // The credential check of a link request: the pairing to announce ("" token
  // after a reconnect), or the refusal.
  Result<BridgePairing> admitLink(const http::Request& r, const std::string& origin);
  void serveLink(const std::shared_ptr<Link>& link, const std::string& first_token);
  void dispatchFrame(Link& link, const BridgeMessage& m, bool& leave);

  BrowserBridgeDeps deps_;
  std::shared_ptr<BridgeHub> hub_;
  std::shared_ptr<Logger> log_;
};

// The bridge routes' JSON reply: "application/json; charset=utf-8", no
// Cache-Control, HTML-escaped, a closing newline.
void writeBrowserBridgeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// "chrome-extension://<host>" for an Origin the link accepts (trimmed,
// scheme in any case, a host, no user, query or fragment, path "" or "/");
// nothing otherwise.
std::optional<std::string> bridgeOriginValue(std::string_view origin);

// Whether "host:port" names a loopback IP address.
bool bridgeRemoteIsLoopback(std::string_view remote_addr);

}  // namespace tv::browser
