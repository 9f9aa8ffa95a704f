// Portal login: one-time keys (60 s, single use) traded for a session
// cookie that proves itself by an HMAC under the daemon token, so checking
// it needs no lookup and no lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::http {

constexpr std::string_view kSessionCookie = "tellvane_session";
constexpr std::string_view kPortalHeader = "X-Tellvane-Portal";
constexpr std::chrono::seconds kPortalKeyLife{60};
constexpr std::chrono::seconds kSessionLife{12 * 3600};

// 32 random bytes as 64 lower-case hex characters ("generate token: ..." on
// failure of the random source).
Result<std::string> randToken();

// True exactly when TELLVANE_PORTAL_OPEN, trimmed, is "1".
bool portalOpenFromEnv();

// Unpadded base64url (RFC 4648 section 5).
std::string base64URL(std::string_view bytes);
// Strict decoding: no padding, URL alphabet only.
std::optional<std::string> decodeBase64URL(std::string_view text);

class PortalStore {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `signingKey` is the daemon token's text; an empty one validates nothing.
  explicit PortalStore(std::string signingKey, WallClock now = nullptr);

  // A new key, valid for 60 s; also drops keys already expired.
  Result<std::string> mintKey();
  // Spends the key (on any presentation) and returns a fresh cookie value,
  // or nothing when the key is unknown, spent or expired.
  std::optional<std::string> exchangeKey(std::string_view key);
  // Genuine (HMAC under the signing key) and unexpired. Takes no lock.
  bool validSession(std::string_view cookie) const;

  std::size_t keyCount() const;

 private:
  void sweepLocked(std::chrono::system_clock::time_point now);

  mutable std::mutex mu_;  // guards keys_
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> keys_;
  const std::string key_;
  WallClock now_;
};

}  // namespace tv::http
