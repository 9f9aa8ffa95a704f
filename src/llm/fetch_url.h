// The public link fetcher behind the gateway agent's fetch_public_url tool:
// it reads one public web page and never reaches an address of this machine,
// the local network or a reserved range, whatever the link, its redirects or
// the name resolution say. Each request resolves the host once, checks every
// address, and connects only to the first of them (pinned for libcurl, and
// enforced again when the socket is opened). Redirects are followed here, at
// most 3, each target checked before any request to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"
#include "ipc/public_ip.h"
#include "llm/provider.h"

namespace tv::llm {

// The address pieces live beside the HTTP client; the fetcher uses them as
// they are.
using ipc::IpAddress;
using ipc::isPublicIP;
using ipc::parseIpLiteral;
using ipc::Resolver;
using ipc::systemResolve;

inline constexpr int kMaxRedirects = 3;
inline constexpr size_t kPageBodyCap = 192u << 10;

// A link that passed the check: its text without fragment, its host and port
// and the checked addresses of the host.
struct PublicLink {
  std::string url;
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
  std::vector<IpAddress> addresses;  // all public; the first is connected to
};
Result<PublicLink> validatePublicURL(const Ctx& ctx, std::string_view link, const Resolver& resolve);
// The host's addresses when the host is public (a literal or every address
// it resolves to).
Result<std::vector<IpAddress>> validatePublicHost(const Ctx& ctx, const std::string& host, const Resolver& resolve);

class PublicUrlFetcher {
 public:
  // Seams for tests only: a resolver, and where a connection to a checked
  // address really goes (a loopback port). With `connect_to` set, an address
  // it does not map is refused, so a test never leaves the machine.
  struct Seams {
    Resolver resolve;
    ipc::ConnectSeam connect_to;
  };

  PublicUrlFetcher();  // the system resolver, real connections
  explicit PublicUrlFetcher(Seams seams);

  // The page's text framed for a model, or the reason it cannot be read.
  Result<std::string> fetch(const Ctx& ctx, std::string_view link) const;

  // One exchange with a checked link, connected only to its first address
  // and not following redirects (the caller does, checking each target with
  // validatePublicURL and `resolver()`). At most 12 s in all; a body beyond
  // `body_cap` is cut and marked.
  Result<ipc::HttpReply> exchange(const Ctx& ctx, const PublicLink& link,
                                  std::vector<std::pair<std::string, std::string>> headers, size_t body_cap) const;
  const Resolver& resolver() const { return seams_.resolve; }

 private:
  Seams seams_;
};

// The tool as the gateway agent's tool table lists it.
Tool fetchPublicUrlTool();
// The tool call: arguments {"url": ...}.
Result<std::string> toolFetchPublicURL(const Ctx& ctx, std::string_view args);

}  // namespace tv::llm
