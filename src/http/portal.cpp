/*
 * Trades short-lived one-time keys for signed session cookies. mintKey records a key with its
 * expiry under mu_, and exchangeKey erases it and encodes a cookie that holds an expiry, random
 * bytes and an HMAC over both. validSession recomputes that HMAC and reads the expiry out of the
 * cookie itself, so no session is stored and only the keys need the lock.
 */
#include "http/portal.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/text.h"

namespace tv::http {

namespace {

// An 8-byte expiry followed by 32 random bytes; this is the part the HMAC covers.
constexpr std::size_t kHeadSize = 40;
// The 40-byte head plus a 32-byte HMAC-SHA256, which base64url turns into 96 characters.
constexpr std::size_t kCookieBytes = 72;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool randomBytes(unsigned char* out, int n) { return RAND_bytes(out, n) == 1; }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

Result<std::string> randToken() {
  unsigned char b[32];
  if (!randomBytes(b, sizeof b)) return fail(Error("generate token: random source failed"));
  return hexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

bool portalOpenFromEnv() {
  const char* v = std::getenv("TELLVANE_PORTAL_OPEN");
  return v && trimSpace(v) == "1";
}

std::string base64URL(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Three bytes become four characters of 6 bits each. A remainder of one byte gives two
  // characters and of two bytes three: "M" (0x4D) is encoded as "TQ".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> decodeBase64URL(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits fall off the top of the unsigned value; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // "TQ" gets here as "M", while "TR" was refused because its last four bits are 0001. So each
  // byte string has exactly one accepted text.
  return out;
}

PortalStore::PortalStore(std::string signingKey, WallClock now) : key_(std::move(signingKey)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Result<std::string> PortalStore::mintKey() {
  auto key = randToken();
  if (!key) return key;
  std::lock_guard<std::mutex> g(mu_);
  auto now = now_();
  // Keys that were never exchanged are cleared here, which keeps the map from growing with each
  // login left unfinished.
  sweepLocked(now);
  keys_[*key] = now + kPortalKeyLife;
  return key;
}

void PortalStore::sweepLocked(std::chrono::system_clock::time_point now) {
  // The strict comparison matches exchangeKey: a key is still good at the exact moment of its
  // expiry.
  std::erase_if(keys_, [&](const auto& e) { return e.second < now; });
}

std::optional<std::string> PortalStore::exchangeKey(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  auto expiry = it->second;
  // Erased before the checks below, so an expired key, an empty signing key or a failed random
  // source still uses it up. Under the lock, only one of two simultaneous exchanges finds it.
  keys_.erase(it);
  auto now = now_();
  if (now > expiry || key_.empty()) return std::nullopt;
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>((now + kSessionLife).time_since_epoch()).count();
  std::string head(kHeadSize, '\0');
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0. validSession rebuilds the
  // number in the same order.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>((static_cast<uint64_t>(exp) >> (56 - 8 * i)) & 0xFF);
  if (!randomBytes(reinterpret_cast<unsigned char*>(head.data()) + 8, 32)) return std::nullopt;
  return base64URL(head + hmacSHA256(key_, head));
}

bool PortalStore::validSession(std::string_view cookie) const {
  if (key_.empty()) return false;
  auto raw = decodeBase64URL(cookie);
  // The fixed offsets used below are valid only for exactly this size.
  if (!raw || raw->size() != kCookieBytes) return false;
  std::string_view head(raw->data(), kHeadSize);
  std::string mac = hmacSHA256(key_, head);
  // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not tell
  // how much of a forged HMAC matched.
  if (CRYPTO_memcmp(mac.data(), raw->data() + kHeadSize, mac.size()) != 0) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>((*raw)[i]);
  auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(u)));
  // Unlike a key, a session is already over at the exact moment of its expiry.
  return now_() < expiry;
}

std::size_t PortalStore::keyCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return keys_.size();
}

}  // namespace tv::http
