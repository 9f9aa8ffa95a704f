#include "ipc/client_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/text.h"

namespace tv::ipc {

namespace {

constexpr std::string_view kListenState = "0A";

// The kernel prints each 32-bit word of an address as the hexadecimal value of
// its bytes read in host order, so parsing the word and storing it back in
// host order restores the address bytes.
bool parseWord(std::string_view hex, uint32_t& out) {
  if (hex.size() != 8) return false;
  char buf[9];
  std::memcpy(buf, hex.data(), 8);
  buf[8] = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(buf, &end, 16);
  if (end != buf + 8) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool reachesLoopback4(std::string_view hex) {
  uint32_t w = 0;
  if (!parseWord(hex, w)) return false;
  in_addr a{};
  std::memcpy(&a, &w, 4);
  return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
}

bool reachesLoopback6(std::string_view hex) {
  if (hex.size() != 32) return false;
  in6_addr a{};
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!parseWord(hex.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    std::memcpy(reinterpret_cast<unsigned char*>(&a) + i * 4, &w, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4 = 0;
    std::memcpy(&v4, reinterpret_cast<unsigned char*>(&a) + 12, 4);
    return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
  }
  return false;
}

}  // namespace

std::vector<uid_t> loopbackListenerUids(std::string_view table, int port, bool v6) {
  std::vector<uid_t> uids;
  bool header = true;
  for (std::string_view line : split(table, "\n")) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    std::vector<std::string_view> f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[3] != kListenState) continue;
    std::string_view local = f[1];
    auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view addr = local.substr(0, colon);
    std::string port_hex(local.substr(colon + 1));
    if (std::strtol(port_hex.c_str(), nullptr, 16) != port) continue;
    if (!(v6 ? reachesLoopback6(addr) : reachesLoopback4(addr))) continue;
    std::string uid_text(f[7]);
    char* end = nullptr;
    unsigned long uid = std::strtoul(uid_text.c_str(), &end, 10);
    if (end == uid_text.c_str() || *end != 0) continue;
    uids.push_back(static_cast<uid_t>(uid));
  }
  return uids;
}

Error checkListenerOwner(int port) {
  uid_t me = geteuid();
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    Result<std::string> table = readFileLimited(path, 64u << 20);
    if (!table) continue;
    for (uid_t uid : loopbackListenerUids(*table, port, v6)) {
      if (uid != me)
        return errorf(
            "the program listening on 127.0.0.1:{} belongs to another user (uid {}), not to you (uid {}) — "
            "refusing to send it the daemon token; set TELLVANE_PORT to a free port",
            port, uid, me);
    }
  }
  return Error();
}

}  // namespace tv::ipc
