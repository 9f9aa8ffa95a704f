// The TCP tables: the owner of each end of a loopback connection, and the
// open portal's rule that only the daemon's own user skips the cookie.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "http/auth.h"
#include "platform/nettable.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/http_doubles.h"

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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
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
