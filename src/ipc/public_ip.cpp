/*
 * Judges whether an IP address is public and holds a socket to one chosen address. parseIpLiteral
 * and systemResolve produce IpAddress values in network byte order, whose length, 4 or 16, tells
 * the family. isPublicIP compares such bytes with the refused ranges, after unwrapping IPv4
 * carried inside IPv6. The gate from pinnedSocketGate compares endpoints only and doesn't repeat
 * the public test, so an address has to be judged before it is pinned.
 */
#include "ipc/public_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tv::ipc {

namespace {

// A network and the count of its leading bits that must match. An IPv4 network uses the first four
// bytes of net and leaves the others zero.
struct Prefix {
  std::array<uint8_t, 16> net;
  int bits;
  bool v6;
};

Prefix v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) { return {{a, b, c, d}, bits, false}; }
// Bytes not given stay zero, so {0x01, 0x00} with 64 bits is 100::/64. The head may hold at most
// 16 bytes.
Prefix v6(std::initializer_list<uint8_t> head, int bits) {
  Prefix p{{}, bits, true};
  std::copy(head.begin(), head.end(), p.net.begin());
  return p;
}

// Every IPv4 range that is not global unicast, private or reserved.
const std::vector<Prefix> kRefused4 = {
    v4(0, 0, 0, 0, 8),      v4(10, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),   v4(127, 0, 0, 0, 8),
    v4(169, 254, 0, 0, 16), v4(172, 16, 0, 0, 12),  v4(192, 0, 0, 0, 24),    v4(192, 0, 2, 0, 24),
    v4(192, 88, 99, 0, 24), v4(192, 168, 0, 0, 16), v4(198, 18, 0, 0, 15),   v4(198, 51, 100, 0, 24),
    v4(203, 0, 113, 0, 24), v4(224, 0, 0, 0, 4),    v4(240, 0, 0, 0, 4),
};
// IPv6 ranges refused outright (embedded IPv4 forms are judged before these).
const std::vector<Prefix> kRefused6 = {
    v6({0xff}, 8),                           // multicast, link-local multicast included
    v6({0xfe, 0x80}, 10),                    // link-local unicast
    v6({0xfc}, 7),                           // unique local
    v6({0x01, 0x00}, 64),                    // discard
    v6({0x20, 0x01, 0x00, 0x02}, 48),        // benchmarking
    v6({0x20, 0x01, 0x0d, 0xb8}, 32),        // documentation
    v6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48),  // local-use NAT64: translates to anything
};

bool inPrefix(std::span<const uint8_t> a, const Prefix& p) {
  int bits = p.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p.net[i] & mask)) return false;
  }
  return true;
}

bool isPublicV4(std::span<const uint8_t> a) {
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  return std::none_of(kRefused4.begin(), kRefused4.end(), [&](const Prefix& p) { return inPrefix(a, p); });
}

// The IPv4 address an IPv6 one carries for a translator or tunnel, if any.
std::optional<std::span<const uint8_t>> embeddedV4(std::span<const uint8_t> a) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kCompat[12] = {};
  static const uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.data(), kMapped, 12) == 0 || std::memcmp(a.data(), kCompat, 12) == 0 ||
      std::memcmp(a.data(), kNat64, 12) == 0)
    return a.subspan(12, 4);
  if (a[0] == 0x20 && a[1] == 0x02) return a.subspan(2, 4);  // 6to4
  return std::nullopt;
}

// Equal address and port.
bool sameEndpoint(const SocketTarget& t, const IpAddress& ip, int port) {
  // The family and the byte count must agree; an IPv4 address and its IPv6-mapped form do not
  // count as equal.
  if (t.addr.ss_family == AF_INET && ip.bytes.size() == 4) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&t.addr);
    return ntohs(s->sin_port) == port && std::memcmp(&s->sin_addr, ip.bytes.data(), 4) == 0;
  }
  if (t.addr.ss_family == AF_INET6 && ip.bytes.size() == 16) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&t.addr);
    return ntohs(s->sin6_port) == port && std::memcmp(&s->sin6_addr, ip.bytes.data(), 16) == 0;
  }
  return false;
}

// Rewrites the address and port in place but keeps the family, so a literal of the other family is
// an error and leaves the target unchanged.
Error pointAt(SocketTarget& t, const std::string& ip, int port) {
  auto lit = parseIpLiteral(ip);
  if (!lit) return errorf("bad seam address {}", ip);
  if (t.addr.ss_family == AF_INET && lit->bytes.size() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&t.addr);
    std::memcpy(&s->sin_addr, lit->bytes.data(), 4);
    s->sin_port = htons(static_cast<uint16_t>(port));
    return Error();
  }
  if (t.addr.ss_family == AF_INET6 && lit->bytes.size() == 16) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&t.addr);
    std::memcpy(&s->sin6_addr, lit->bytes.data(), 16);
    s->sin6_port = htons(static_cast<uint16_t>(port));
    return Error();
  }
  return errorf("seam address {} is of another family", ip);
}

}  // namespace

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parseIpLiteral(std::string_view s) {
  std::string t(s);
  IpAddress a;
  // inet_pton writes 16 bytes for IPv6, so the room must exist first. It is cut to 4 before the
  // IPv4 attempt because the length later tells the family.
  a.bytes.resize(16);
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  a.bytes.resize(4);
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

Result<std::vector<IpAddress>> systemResolve(const Ctx& ctx, const std::string& host) {
  if (ctx->done()) return fail(ctx->err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return fail(errorf("resolve {}: {}", host, gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
      a.bytes.assign(b, b + 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
      a.bytes.assign(b, b + 16);
    } else {
      continue;
    }
    // Keeps the first occurrence, so the resolver's order of preference survives.
    if (std::none_of(out.begin(), out.end(), [&](const IpAddress& o) { return o.bytes == a.bytes; }))
      out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

bool isPublicIP(std::span<const uint8_t> a) {
  if (a.size() == 4) return isPublicV4(a);
  if (a.size() != 16) return false;
  // The verdict on the inner address is final; the IPv6 ranges are not consulted for such a form.
  if (auto inner = embeddedV4(a)) return isPublicV4(*inner);
  return std::none_of(kRefused6.begin(), kRefused6.end(), [&](const Prefix& p) { return inPrefix(a, p); });
}

std::string bracketedIP(const IpAddress& a) { return a.bytes.size() == 16 ? "[" + a.text() + "]" : a.text(); }

// The gate owns its copies of the address, refusal and seam, so it may outlive this call.
SocketGate pinnedSocketGate(IpAddress pinned, int port, std::string refusal, ConnectSeam seam) {
  return [pinned = std::move(pinned), port, refusal = std::move(refusal), seam = std::move(seam)](SocketTarget& t) -> Error {
    // Whatever libcurl resolved, only the checked address is connected to.
    if (!sameEndpoint(t, pinned, port)) return Error(refusal);
    if (!seam) return Error();
    auto to = seam(pinned.text(), port);
    if (!to) return errorf("no test route for {}:{}", pinned.text(), port);
    return pointAt(t, to->first, to->second);
  };
}

}  // namespace tv::ipc
