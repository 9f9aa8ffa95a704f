// The TCP tables: the owner of each end of a loopback connection, and the
// open portal's rule that only the daemon's own user skips the cookie.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "http/auth.h"
#include "platform/nettable.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/http_doubles.h"
#include "support/needs_root.h"

namespace tv::platform {
namespace {

// A daemon on 127.0.0.1:8080 (0x1F90) with two clients: uid 1000 from port
// 0xD431 and uid 65534 from port 0xD432; the daemon's accepted ends (uid 0)
// list the same pairs the other way round. An IPv6 client of uid 1001 reaches
// it by the v4-mapped address from port 0xD433.
const std::string kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
    "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
    "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
    "   3: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 103 1\n"
    "   4: 0100007F:1F90 0100007F:D432 01 00000000:00000000 00:00000000 00000000     0        0 104 1\n"
    "   5: garbage line\n";
const std::string kTcp6 =
    "  sl  local_address                         remote_address                        st tx rx tr tm re uid to inode\n"
    "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:1F90 01 0:0 0:0 0 1001 0 201 1\n";

std::vector<TcpRow> fixtureRows() {
  auto rows = parseTcpTable(kTcp, false);
  for (const TcpRow& r : parseTcpTable(kTcp6, true)) rows.push_back(r);
  return rows;
}

TEST(NetTable, EachEndOfAConnectionHasItsOwnOwner) {
  auto rows = fixtureRows();
  ASSERT_EQ(rows.size(), 6u);
  TcpEndpoint daemon = loopbackEndpoint(8080);
  struct Case {
    std::string peer;
    std::optional<uid_t> owner;
  };
  for (const Case& c : {Case{"127.0.0.1:54321", 1000}, Case{"127.0.0.1:54322", 65534},
                        Case{"127.0.0.1:54323", 1001}, Case{"127.0.0.1:54324", std::nullopt},
                        Case{"127.0.0.2:54321", std::nullopt}}) {
    auto peer = parseIPv4Endpoint(c.peer);
    ASSERT_TRUE(peer) << c.peer;
    EXPECT_EQ(socketOwner(rows, *peer, daemon), c.owner) << c.peer;
  }
  // The daemon's own ends are found the other way round, the listener never.
  EXPECT_EQ(socketOwner(rows, daemon, *parseIPv4Endpoint("127.0.0.1:54321")), 0u);
  EXPECT_EQ(socketOwner(rows, daemon, *parseIPv4Endpoint("0.0.0.0:0")), std::nullopt);
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "localhost:80", "[::1]:80", "1.2.3.4:8x"})
    EXPECT_FALSE(parseIPv4Endpoint(bad)) << bad;
}

// The listeners a connection to 127.0.0.1:8080 (0x1F90) reaches: bound to
// 127.0.0.1 or the wildcard, IPv4 or IPv6 (v4-mapped loopback included); not
// another port, another loopback address, ::1 or an established connection.
TEST(NetTable, ListenersReachableAtLoopback) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 222 1\n"
      "   2: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 333 1\n"
      "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     9        0 444 1\n"
      "   4: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    10        0 555 1\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx rx tr tm re uid to inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 0:0 0:0 0 11 0 666 1\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 0:0 0:0 0 12 0 777 1\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0:0 0:0 0 13 0 888 1\n";
  auto owners = [](const std::vector<TcpRow>& rows) {
    std::vector<std::pair<uid_t, uint64_t>> out;
    for (const TcpRow& r : rows) out.emplace_back(r.uid, r.inode);
    return out;
  };
  using Owners = std::vector<std::pair<uid_t, uint64_t>>;
  EXPECT_EQ(owners(loopbackListeners(v4, 8080, false)), (Owners{{1000, 111}, {7, 222}}));
  EXPECT_EQ(owners(loopbackListeners(v6, 8080, true)), (Owners{{11, 666}, {12, 777}}));
}

// A listening socket of this process on `addr` (any port), or -1 where the
// address family is missing here.
struct NetTableListener {
  int fd = -1;
  int port = 0;
  uint64_t inode = 0;
  NetTableListener(int family, const char* addr) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    struct stat st {};
    if (::fstat(fd, &st) == 0) inode = st.st_ino;
  }
  ~NetTableListener() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's own listener list agrees with the tables: each listener is
// found with our uid and its socket's inode, an established connection to it
// is not, and a listener on ::1 is not reachable at 127.0.0.1.
TEST(NetTable, LoopbackListenerRowsAreTheMachinesListeners) {
  struct Case {
    int family;
    const char* addr;
    bool reached;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1", true}, Case{AF_INET, "0.0.0.0", true},
                        Case{AF_INET6, "::", true}, Case{AF_INET6, "::1", false}}) {
    SCOPED_TRACE(c.addr);
    NetTableListener l(c.family, c.addr);
    if (l.fd < 0) {
      ASSERT_EQ(c.family, AF_INET6) << "no IPv4 listener";
      continue;  // no IPv6 on this machine
    }
    int conn = c.reached ? test::connectLoopback(l.port) : -1;
    auto rows = loopbackListenerRows(l.port);
    ASSERT_OK(rows);
    auto tables = readTcpTables();
    ASSERT_OK(tables);
    std::vector<uint64_t> fromTables;
    for (const TcpRow& r : *tables)
      if (r.state == kTcpListen && r.local.port == l.port && reachesLoopback(r.local)) fromTables.push_back(r.inode);
    std::vector<uint64_t> found;
    for (const TcpRow& r : *rows) {
      EXPECT_EQ(r.uid, ::geteuid());
      found.push_back(r.inode);
    }
    EXPECT_EQ(found, fromTables);
    EXPECT_EQ(found, c.reached ? std::vector<uint64_t>{l.inode} : std::vector<uint64_t>{});
    if (conn >= 0) ::close(conn);
  }
}

// One connection from this process to a listener of its own: the client's
// end belongs to this user.
TEST(NetTable, LivePeerOfThisProcessIsThisUser) {
  auto [l, port] = test::listenLoopback(8);
  ASSERT_GE(l, 0);
  int c = test::connectLoopback(port);
  ASSERT_GE(c, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int s = ::accept(l, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_GE(s, 0);
  std::string remote = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  auto uid = loopbackPeerUid(remote, port);
  ASSERT_OK(uid);
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(loopbackPeerUid(remote, port + 1 > 65535 ? 1 : port + 1));
  EXPECT_EQ(loopbackPeerKeys({remote, "127.0.0.1:1", "bogus"}, port),
            (std::vector<std::string>{fmt::format("pid:{}", ::getpid()), "", ""}));
  ::close(s);
  ::close(c);
  ::close(l);
}

// A connection of another user's process is told apart by that user, since
// its open files are not ours to read.
TEST(NetTable, PeerKeysNameOurProcessesAndOtherUsers) {
  TV_REQUIRE_ROOT("to connect as a second user");
  auto [l, port] = test::listenLoopback(8);
  ASSERT_GE(l, 0);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  auto connectAs = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(hold[1]);
      if (uid != 0 && ::setuid(uid) != 0) ::_exit(1);
      if (test::connectLoopback(port) < 0) ::_exit(2);
      char b;
      (void)!::read(hold[0], &b, 1);  // until the parent is done looking
      ::_exit(0);
    }
    return pid;
  };
  pid_t ours = connectAs(0), theirs = connectAs(65534);
  std::vector<std::string> remotes;
  std::vector<int> accepted;
  for (int i = 0; i < 2; ++i) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int s = ::accept(l, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(s, 0);
    accepted.push_back(s);
    remotes.push_back(fmt::format("127.0.0.1:{}", ntohs(peer.sin_port)));
  }
  auto keys = loopbackPeerKeys(remotes, port);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{fmt::format("pid:{}", ours), "uid:65534"}));
  ::close(hold[1]);
  ::close(hold[0]);
  for (pid_t p : {ours, theirs}) ::waitpid(p, nullptr, 0);
  for (int s : accepted) ::close(s);
  ::close(l);
}

TEST(PortalOpen, OnlyTheDaemonsOwnUserSkipsTheCookie) {
  struct Case {
    std::string name;
    bool portal_open;
    std::function<bool(const http::Request&)> own_peer;
    int status;
  };
  auto own = [](const http::Request&) { return true; };
  auto foreign = [](const http::Request&) { return false; };
  for (const Case& c : {Case{"open, own peer", true, own, 200}, Case{"open, another user's peer", true, foreign, 401},
                        Case{"open, no peer check", true, nullptr, 401}, Case{"closed, own peer", false, own, 401}}) {
    http::AuthPolicy policy{std::string(64, 'a'), "http://127.0.0.1:8770", nullptr, c.portal_open, c.own_peer};
    http::Request r;
    r.method = "GET";
    r.pattern = "GET /sessions";
    r.remote_addr = "127.0.0.1:54321";
    test::Recorder w;
    policy.wrap([](http::ResponseWriter& rw, http::Request&) { rw.writeHeader(200); })(w, r);
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(policy.openFor(r), c.status == 200) << c.name;
  }
}

}  // namespace
}  // namespace tv::platform
