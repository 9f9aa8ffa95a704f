// The release channel: a manifest location and the Ed25519 key that signs
// its releases. The manifest is one small JSON record naming the release
// file that lies beside it; a release is taken only when its size, SHA-256
// digest and signature all match what the manifest says, the signature
// checked against the channel's key. Every fetch (the manifest and the
// release file alike) is https, or plain http to this machine only when the
// fetch itself starts there; every redirect it follows (at most five) keeps
// that rule, so an https channel is never led to plain http.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"

namespace tv::update {

struct Manifest {
  std::string Version;    // "version"
  std::string File;       // "file": a bare name beside the manifest
  std::string SHA256;     // "sha256": 64 hex characters, either case
  int64_t Size = 0;       // "size": 0 when not stated
  std::string Notes;      // "notes"
  std::string Signature;  // "signature": base64 of the Ed25519 signature of the file

  // The usability rules, stopping at the first broken one.
  Error validate() const;
  // Whether `bytes` are the release this manifest describes, signed by the
  // channel's key.
  Error Verify(std::string_view bytes) const;
  Error verifyWithKey(std::string_view bytes, std::string_view key) const;
  // The release file's URL beside `manifestURL`.
  Result<std::string> DownloadURL(const std::string& manifestURL) const;
};

// TELLVANE_UPDATE_URL (trimmed) or the built-in location.
std::string ManifestURL();
// The channel's 32-byte public key: TELLVANE_UPDATE_KEY (trimmed) or the
// built-in one, as base64; empty when it does not decode to 32 bytes.
std::string ReleaseKey();
// Update checks and updates are on: not switched off by
// TELLVANE_NO_UPDATE_CHECK=1, and the channel has a location and a key.
bool Enabled();

// Reads a manifest body (at most 65,536 bytes) and applies the rules.
Result<Manifest> decodeManifest(std::string_view body);

// A GET through the channel's transport rules. `what` names the fetch in
// messages ("manifest" or the release's file name).
struct ChannelGet {
  std::chrono::milliseconds timeout{20000};  // 0: no limit but the context
  size_t body_cap = 65537;
  // When set, the final 2xx reply's body goes here instead of the reply, and
  // `head` sees its status and headers first (ipc::HttpLimits).
  ipc::BodySink sink;
  std::function<bool(const ipc::HttpReply& head)> head;
};
struct ChannelReply {
  long status = 0;
  std::string body;
  bool truncated = false;
};
Result<ChannelReply> channelGet(const Ctx& ctx, const std::string& url, const ChannelGet& opts,
                                bool manifest, std::string_view what);

// Fetches and judges the manifest at `url`; on any failure no manifest.
Result<Manifest> Fetch(const Ctx& ctx, std::chrono::milliseconds timeout, const std::string& url);

inline constexpr size_t kManifestLimit = 65536;
inline constexpr int kMaxRedirects = 5;

}  // namespace tv::update
