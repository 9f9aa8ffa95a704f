// Addresses for connections that must never reach this machine, the local
// network or a reserved range: literal parsing, one resolution of a name,
// the public-address test, and the socket gate that holds a libcurl exchange
// to the one address that was checked. The public link fetcher and the chat
// media download both connect through these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"

namespace tv::ipc {

// An IP address: 4 or 16 bytes.
struct IpAddress {
  std::vector<uint8_t> bytes;
  std::string text() const;  // inet_ntop form, IPv6 without brackets
};
// A literal address (IPv6 without brackets); nullopt when `s` is none.
std::optional<IpAddress> parseIpLiteral(std::string_view s);
// "[v6]" for IPv6, the plain text for IPv4.
std::string bracketedIP(const IpAddress& a);

using Resolver = std::function<Result<std::vector<IpAddress>>(const Ctx& ctx, const std::string& host)>;
// getaddrinfo for both families, each address once.
Result<std::vector<IpAddress>> systemResolve(const Ctx& ctx, const std::string& host);

// False for loopback, private, shared, link-local, multicast, broadcast,
// unspecified, documentation, benchmarking and other reserved addresses;
// IPv4 embedded in IPv6 (mapped, compatible, 6to4, NAT64 64:ff9b::/96) is
// judged as that IPv4 address, and the local-use NAT64 range 64:ff9b:1::/48
// is refused outright.
bool isPublicIP(std::span<const uint8_t> addr);

// Where a test sends a connection to a checked address instead (a loopback
// port); nullopt refuses it. Production code never sets one.
using ConnectSeam = std::function<std::optional<std::pair<std::string, int>>(const std::string& ip, int port)>;

// The gate of one exchange pinned to `pinned`:`port`: a socket for any other
// endpoint is refused with `refusal`; with `seam`, the socket is pointed where
// the seam says (an unmapped address is refused).
SocketGate pinnedSocketGate(IpAddress pinned, int port, std::string refusal, ConnectSeam seam = nullptr);

}  // namespace tv::ipc
