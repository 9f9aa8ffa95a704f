/*
 * Finds out which user, and for our own user which process, is behind TCP sockets of this machine.
 * Rows come from the text of the /proc/net tables or from the kernel's sock_diag interface; both
 * fill the same TcpRow with IPv4 addresses in mapped form, so one set of comparisons serves either
 * source. loopbackListenerRows and loopbackPeerUid ask sock_diag first and read the tables where
 * that fails. loopbackPeerKeys reads the tables at once and then walks /proc for sockets of its
 * own user. No rows are kept between calls, so an answer describes the moment it was taken.
 */
#include "platform/nettable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/rooted.h"

namespace tv::platform {

namespace {

constexpr std::size_t kTableCap = 64u << 20;

// from_chars stops at the first character it cannot use, so the end pointer is checked as well:
// "12x" fails instead of passing as 12. `out` may have been written even when this returns false.
template <class T>
bool parseNumber(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the hexadecimal value
// of its bytes read in host order, so parsing the word and storing it back in
// host order restores the address bytes.
bool parseEndpoint(std::string_view text, bool v6, TcpEndpoint& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon);
  std::size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return false;
  out.addr = {};
  uint8_t* at = out.addr.data();
  if (!v6) {
    out.addr[10] = out.addr[11] = 0xff;
    at += 12;
  }
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    if (!parseNumber(addr.substr(i * 8, 8), w, 16)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F and is stored as the bytes 7F 00
    // 00 01, which is 127.0.0.1.
    std::memcpy(at + i * 4, &w, 4);
  }
  // The port is printed as a plain value, with no byte order to undo: 1F90 is 8080.
  return parseNumber(text.substr(colon + 1), out.port, 16) && out.port >= 0 && out.port <= 65535;
}

// The argument's bytes already lie in memory in address order, so they are copied behind the
// ::ffff: prefix without a swap.
TcpEndpoint mapped(uint32_t v4_network_order, int port) {
  TcpEndpoint e;
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, &v4_network_order, 4);
  e.port = port;
  return e;
}

}  // namespace

std::optional<TcpEndpoint> parseIPv4Endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a piece of a string_view is not.
  std::string ip(text.substr(0, colon));
  in_addr a{};
  int port = 0;
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || !parseNumber(text.substr(colon + 1), port, 10) || port > 65535)
    return std::nullopt;
  return mapped(a.s_addr, port);
}

TcpEndpoint loopbackEndpoint(int port) { return mapped(htonl(INADDR_LOOPBACK), port); }

std::vector<TcpRow> parseTcpTable(std::string_view table, bool v6) {
  std::vector<TcpRow> rows;
  bool header = true;
  for (std::string_view line : split(table, "\n")) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    std::vector<std::string_view> f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    TcpRow r;
    // The indexes follow the columns above, counted from 0: f[3] is the state, f[7] the uid and
    // f[9] the inode. tx:rx and tr:when are one field each. The state is hexadecimal, so "0A"
    // gives 10, kTcpListen.
    if (f.size() < 10 || !parseEndpoint(f[1], v6, r.local) || !parseEndpoint(f[2], v6, r.remote) ||
        !parseNumber(f[3], r.state, 16) || !parseNumber(f[7], r.uid, 10) || !parseNumber(f[9], r.inode, 10))
      continue;
    rows.push_back(r);
  }
  return rows;
}

bool reachesLoopback(const TcpEndpoint& local) {
  static const std::array<uint8_t, 16> kAny6{};
  return local.addr == kAny6 || local.addr == mapped(htonl(INADDR_LOOPBACK), 0).addr ||
         local.addr == mapped(htonl(INADDR_ANY), 0).addr;
}

std::vector<TcpRow> loopbackListeners(std::string_view table, int port, bool v6) {
  std::vector<TcpRow> rows = parseTcpTable(table, v6);
  std::erase_if(rows, [&](const TcpRow& r) {
    return r.state != kTcpListen || r.local.port != port || !reachesLoopback(r.local);
  });
  return rows;
}

Result<std::vector<TcpRow>> readTcpTables() {
  std::vector<TcpRow> rows;
  Error first;
  bool any = false;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto table = readFileLimited(path, kTableCap);
    if (!table) {
      // The first error is kept, and it is returned only if the other table cannot be read either.
      if (first.ok()) first = table.error();
      continue;
    }
    any = true;
    for (const TcpRow& r : parseTcpTable(*table, v6)) rows.push_back(r);
  }
  if (!any) return fail(first);
  return rows;
}

namespace {

// One sock_diag request for TCP sockets (`req` names the family, states and,
// without `dump`, the one socket), its rows appended to `out`.
Error diagQuery(const inet_diag_req_v2& req, bool dump, std::vector<TcpRow>& out) {
  DirFd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s.valid()) return wrap(errnoError(), "open a sock_diag socket");
  // Header and request travel as one block, and nlmsg_len counts both.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  msg.nlh.nlmsg_seq = 1;
  msg.req = req;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return wrap(errnoError(), "ask the kernel for its sockets");
  // One recv may bring several messages, and a dump may take several recvs. The alignment is
  // needed because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrap(errnoError(), "read the kernel's sockets");
    }
    if (n == 0) return errorf("the kernel closed the sock_diag socket");
    int left = static_cast<int>(n);
    bool answered = false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return Error();
      answered = true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends the error number negated, so -ENOENT is turned back into ENOENT; a
        // value that is not negative is reported as EIO.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return wrap(errnoError(e->error < 0 ? -e->error : EIO), "list the kernel's sockets");
      }
      // A message too short for an inet_diag_msg is passed over before any of its fields are read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TcpRow r;
      r.state = d->idiag_state;
      r.uid = d->idiag_uid;
      r.inode = d->idiag_inode;
      r.local.port = ntohs(d->id.idiag_sport);
      r.remote.port = ntohs(d->id.idiag_dport);
      if (d->idiag_family == AF_INET) {
        // mapped() builds the whole endpoint anew, so the port stored just above is handed back
        // in.
        r.local = mapped(d->id.idiag_src[0], r.local.port);
        r.remote = mapped(d->id.idiag_dst[0], r.remote.port);
      } else {
        std::memcpy(r.local.addr.data(), d->id.idiag_src, 16);
        std::memcpy(r.remote.addr.data(), d->id.idiag_dst, 16);
      }
      out.push_back(r);
    }
    // A single socket's answer is one message, with no NLMSG_DONE after it.
    if (!dump && answered) return Error();
  }
}

Error diagListeners(int family, std::vector<TcpRow>& out) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<uint8_t>(family);
  // The field is a mask with one bit for each state: TCP_LISTEN is 10, so bit 10 (1024) selects
  // listeners alone.
  req.idiag_states = 1u << TCP_LISTEN;
  return diagQuery(req, true, out);
}

// The IPv4 socket whose own end is `local` and whose peer is `remote`, asked
// of the kernel by its address pair alone.
Result<TcpRow> diagSocket(const TcpEndpoint& local, const TcpEndpoint& remote) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
  req.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
  std::memcpy(&req.id.idiag_src[0], local.addr.data() + 12, 4);
  std::memcpy(&req.id.idiag_dst[0], remote.addr.data() + 12, 4);
  // The socket's cookie is not known here; this value makes the kernel match without it.
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<TcpRow> rows;
  if (Error e = diagQuery(req, false, rows); !e.ok()) return fail(e);
  // The kernel's lookup can also answer with a listener on that port, so both ends are compared
  // before a row is accepted.
  for (const TcpRow& r : rows)
    if (r.local == local && r.remote == remote) return r;
  return fail(errorf("the kernel shows no such socket"));
}

}  // namespace

Result<std::vector<TcpRow>> loopbackListenerRows(int port) {
  std::vector<TcpRow> rows;
  if (Error e = diagListeners(AF_INET, rows); e.ok()) {
    // A machine without IPv6 refuses that family's dump; its IPv4 answer stands.
    (void)diagListeners(AF_INET6, rows);
  } else {
    // A dump that broke off midway may have left rows here, and the tables would bring the same
    // sockets again.
    rows.clear();
    auto tables = readTcpTables();
    if (!tables) return fail(wrap(tables.error(), "list the listeners ({})", e.message()));
    rows = std::move(*tables);
  }
  // Both sources need this filter: the dump holds listeners on other ports and addresses, and the
  // tables hold connections too.
  std::erase_if(rows, [&](const TcpRow& r) {
    return r.state != kTcpListen || r.local.port != port || !reachesLoopback(r.local);
  });
  return rows;
}

std::optional<uid_t> socketOwner(const std::vector<TcpRow>& rows, const TcpEndpoint& local,
                                 const TcpEndpoint& remote) {
  for (const TcpRow& r : rows)
    if (r.state != kTcpListen && r.local == local && r.remote == remote) return r.uid;
  return std::nullopt;
}

Result<uid_t> loopbackPeerUid(std::string_view remote_addr, int port) {
  auto peer = parseIPv4Endpoint(remote_addr);
  if (!peer) return fail(errorf("peer address {} is malformed", quote(remote_addr)));
  // One socket asked by its address pair costs the same however many
  // connections the machine holds; the tables are read where that fails.
  if (auto row = diagSocket(*peer, loopbackEndpoint(port))) return row->uid;
  auto rows = readTcpTables();
  if (!rows) return fail(rows.error());
  // The client's end is the row whose own address is the peer's.
  auto uid = socketOwner(*rows, *peer, loopbackEndpoint(port));
  if (!uid) return fail(errorf("no socket of {} in the TCP tables", remote_addr));
  return *uid;
}

namespace {

// The process holding each socket inode of `wanted` (those it finds), from
// the "socket:[N]" links under /proc/<pid>/fd. Processes we may not look
// into are passed over.
std::map<uint64_t, pid_t> socketHolders(std::map<uint64_t, pid_t> wanted) {
  // In `wanted` a pid of 0 means not found yet; `left` counts those entries, so the walk stops
  // once each has its process.
  std::size_t left = wanted.size();
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (left > 0) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    pid_t pid = 0;
    // Entries of /proc that are not numbers, such as "self", are no process folders.
    if (!parseNumber(std::string_view(e->d_name), pid, 10)) continue;
    int dfd = ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* fds = ::fdopendir(dfd);
    // fdopendir takes dfd over only when it succeeds; after that closedir(fds) closes it.
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (dirent* f = ::readdir(fds)) {
      char link[64];
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
      // Nine characters frame the number: eight in "socket:[" and the closing bracket. For
      // "socket:[12345]" n is 14, which leaves 5 digits. An n of 9 or less, including -1 for an
      // entry that is no link, stops here before link[n - 1] is read.
      if (n <= 9 || std::string_view(link, 8) != "socket:[" || link[n - 1] != ']') continue;
      uint64_t inode = 0;
      if (!parseNumber(std::string_view(link + 8, static_cast<std::size_t>(n) - 9), inode, 10)) continue;
      auto it = wanted.find(inode);
      // Several descriptors or processes can share a socket. The first one found is kept, and
      // counting it again would bring `left` to 0 too early.
      if (it != wanted.end() && it->second == 0) {
        it->second = pid;
        --left;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  std::erase_if(wanted, [](const auto& kv) { return kv.second == 0; });
  return wanted;
}

}  // namespace

// keys[i] belongs to remote_addrs[i]. Keys start empty and stay so for a malformed address, a
// socket without a row, or when neither table can be read.
std::vector<std::string> loopbackPeerKeys(const std::vector<std::string>& remote_addrs, int port) {
  std::vector<std::string> keys(remote_addrs.size());
  auto rows = readTcpTables();
  if (!rows) return keys;
  const TcpEndpoint local = loopbackEndpoint(port);
  const uid_t self = ::geteuid();
  // These point into *rows, which must not be changed or freed while they are in use.
  std::vector<const TcpRow*> found(remote_addrs.size(), nullptr);
  std::map<uint64_t, pid_t> wanted;
  for (std::size_t i = 0; i < remote_addrs.size(); ++i) {
    auto peer = parseIPv4Endpoint(remote_addrs[i]);
    if (!peer) continue;
    for (const TcpRow& r : *rows)
      if (r.state != kTcpListen && r.local == *peer && r.remote == local) {
        found[i] = &r;
        break;
      }
    if (!found[i]) continue;
    // Only our own sockets with an inode go to the walk of /proc; the others get their uid key
    // right here.
    if (found[i]->uid == self && found[i]->inode != 0)
      wanted.emplace(found[i]->inode, 0);
    else
      keys[i] = fmt::format("uid:{}", found[i]->uid);
  }
  if (wanted.empty()) return keys;
  auto holders = socketHolders(std::move(wanted));
  for (std::size_t i = 0; i < remote_addrs.size(); ++i) {
    // What remains after this check are the sockets that were put into `wanted`.
    if (!found[i] || !keys[i].empty()) continue;
    auto it = holders.find(found[i]->inode);
    // A socket of ours that no process shows (it closed meanwhile) still
    // belongs to our user.
    keys[i] = it != holders.end() ? fmt::format("pid:{}", it->second) : fmt::format("uid:{}", self);
  }
  return keys;
}

}  // namespace tv::platform
