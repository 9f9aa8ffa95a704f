// The chat media cache: the one place where the daemon fetches a URL chosen
// by a chat user. A message's media is downloaded once, fenced in (HTTPS on
// port 443, no credentials in the URL, public addresses only and a pinned
// connection to the first of them, no proxy, two redirects, a size cap and a
// time limit), checked by its bytes (media_format.h) and written atomically
// into the serving project's ".tellvane/zalo-media/<account>/<thread>". The
// outcome is written back onto the message: the cached file's path, type and
// size, or why there is none. Expired files are swept before each download.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "ipc/public_ip.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr int64_t kZcaMediaDefaultMaxBytes = 20 * 1024 * 1024;
inline constexpr int kZcaMediaDefaultTTLDays = 7;
inline constexpr std::string_view kZcaMediaFolder = "zalo-media";

// The first 6 bytes of SHA-256 of the id, as 12 lowercase hex digits: the
// folder key of an account or a thread.
std::string zcaMediaKey(std::string_view id);
// "<id's safe characters, at most 64, or no-id>-<8 hex of SHA-256 of the
// URL><ext>".
std::string zcaMediaName(std::string_view msg_id, std::string_view url, std::string_view ext);
// Whether the last element of `name` is a name the cache gives its files.
bool zcaMediaOwnedName(std::string_view name);
// project / ".tellvane" / "zalo-media".
std::string zcaMediaRoot(std::string_view project);

// The URL rule: "" when the URL may be fetched, else the refusal.
std::string validateZcaMediaURL(std::string_view url);

// The confined client. `resolve` and the two test-only fields are seams:
// production has the system resolver, real connections and the system's CA
// store alone.
struct ZcaMediaClient {
  ipc::Resolver resolve;
  ipc::ConnectSeam connect_to;  // tests: where a checked address really goes
  std::string extra_ca_file;    // tests: a CA trusted besides the system's
};
// `resolve` empty: the system resolver.
ZcaMediaClient newZcaMediaClient(ipc::Resolver resolve = nullptr);
// The candidates when every one is public; else the dialer's refusal.
Result<std::vector<ipc::IpAddress>> zcaPublicIPs(const std::vector<ipc::IpAddress>& addrs);

// One download of `m`'s media URL into `project`'s cache (`client` null:
// refused). The message comes back with its four media fields set.
ZcaMessage downloadZcaMedia(const Ctx& ctx, const ZcaMediaClient* client, const std::string& project,
                            int64_t max_bytes, ZcaMessage m);

// TELLVANE_ZALO_FILE_TTL_DAYS and TELLVANE_ZALO_FILE_MAX_BYTES, read each
// time; a rejected value is logged and gives the default.
std::chrono::seconds zcaMediaTTLFromEnv(Logger& log);
int64_t zcaMediaMaxBytesFromEnv(Logger& log);

struct ZcaSweepResult {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Deletes the cache's own files below `root` last modified before now - age.
ZcaSweepResult sweepZcaMedia(const std::string& root, std::chrono::seconds age, Time now, Logger& log);

// Fills the media fields of `m` for the session of `rule`: nothing for a
// message without a URL, cleared for a shared link card, else one download
// (after a sweep of that project's cache) with `client`.
void prepareZcaMedia(const Ctx& ctx, store::Store& store, Logger& log, const ZcaMediaClient& client, ZcaMessage& m,
                     const ZcaRule& rule);

}  // namespace tv::zalo
