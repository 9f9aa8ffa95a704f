// The TCP tables: the owner of each end of a loopback connection, and the
// open portal's rule that only the daemon's own user skips the cookie.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/auth.h"
#include "platform/nettable.h"
#include "unit/http_testclient.h"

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
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_GE(s, 0);
  std::string remote = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  auto uid = loopbackPeerUid(remote, port);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(loopbackPeerUid(remote, port + 1 > 65535 ? 1 : port + 1));
  ::close(s);
  ::close(c);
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
    testing::Recorder w;
    policy.wrap([](http::ResponseWriter& rw, http::Request&) { rw.writeHeader(200); })(w, r);
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(policy.openFor(r), c.status == 200) << c.name;
  }
}

}  // namespace
}  // namespace tv::platform
