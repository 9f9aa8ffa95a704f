// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6): who
// owns a listener or a connection on this machine.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

// An address and port; IPv4 addresses are held v4-mapped (::ffff:a.b.c.d),
// so rows of both tables compare alike.
struct TcpEndpoint {
  std::array<uint8_t, 16> addr{};
  int port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

struct TcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;  // 0x0A: LISTEN
  uid_t uid = 0;
  uint64_t inode = 0;
};

constexpr int kTcpListen = 0x0A;

// "a.b.c.d:port" (the form of a Request's remote address); nothing when
// malformed.
std::optional<TcpEndpoint> parseIPv4Endpoint(std::string_view text);
// 127.0.0.1:`port`.
TcpEndpoint loopbackEndpoint(int port);

// The rows of one table's text (`v6` for tcp6); malformed lines are skipped.
std::vector<TcpRow> parseTcpTable(std::string_view table, bool v6);

// Whether a listener bound to `local` takes connections to 127.0.0.1: bound
// there, or to a wildcard address.
bool reachesLoopback(const TcpEndpoint& local);

// The LISTEN rows of one table that a connection to 127.0.0.1:`port` reaches.
std::vector<TcpRow> loopbackListeners(std::string_view table, int port, bool v6);

// The listeners of this machine that a connection to 127.0.0.1:`port`
// reaches, IPv4 and IPv6. The kernel is asked for its listening sockets
// alone (sock_diag), so the answer costs the same however many connections
// the machine holds; where that interface is closed to us, both tables are
// read instead. Fails only when neither way answers.
Result<std::vector<TcpRow>> loopbackListenerRows(int port);

// The rows of both tables of this machine; a table that cannot be read is
// left out (no IPv6), failing only when neither can.
Result<std::vector<TcpRow>> readTcpTables();

// The owner of the socket whose own end is `local` and whose peer is
// `remote`, among `rows`.
std::optional<uid_t> socketOwner(const std::vector<TcpRow>& rows, const TcpEndpoint& local,
                                 const TcpEndpoint& remote);

// The owner of the client's socket of a connection from `remote_addr`
// ("a.b.c.d:port", as the server saw it) to 127.0.0.1:`port`; fails when
// the address is malformed or no table shows that socket.
Result<uid_t> loopbackPeerUid(std::string_view remote_addr, int port);

// Who is at the far end of each connection from `remote_addrs` to
// 127.0.0.1:`port`, as a key that groups one client's connections:
// "pid:N" for a process of our own user (found by its socket among the
// open files in /proc), "uid:N" for another user's (whose open files we
// may not read), "" where the tables do not show the socket. One reading of
// the tables and at most one walk of /proc serve every address.
std::vector<std::string> loopbackPeerKeys(const std::vector<std::string>& remote_addrs, int port);

}  // namespace tv::platform
