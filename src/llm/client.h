// The one operation that talks to a provider: call() sends one request over
// the gateway's HTTP rules and turns every failure into a classified
// ProviderError; check() probes one key with a tiny request. Client holds no
// mutable state: any number of calls may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/client_http.h"
#include "llm/provider.h"

namespace tv::llm {

// Reply bodies are read up to these caps before they are parsed.
inline constexpr size_t kReplyBodyCap = 4u << 20;
inline constexpr size_t kErrorBodyCap = 64u << 10;
// Error texts are cut to this many bytes before "…" is appended.
inline constexpr size_t kShortErrorBytes = 180;

struct Client {
  // Bounds one exchange beside the caller's context.
  std::chrono::milliseconds exchange_limit{120000};
  // The other stored keys a provider's words may quote (read only when a
  // call fails); each is masked like the key sent.
  std::function<std::vector<std::string>()> also_masked;

  // One request to one provider with one key. Failures: a ProviderError
  // payload (read with err.as<ProviderError>()), a refused image request
  // (err.is(ErrVisionUnsupported)), or a plain composition error.
  Result<Reply> call(const Ctx& ctx, const Provider& p, std::string_view key, Request req) const;

  struct CheckResult {
    State state = State::kUnconfigured;
    std::string text;
  };
  CheckResult check(const Ctx& ctx, const Provider& p, std::string_view key) const;
};

// What a provider's text becomes before it is shown, logged or stored
// (Client::call masks the keys in it); none: the text as it came.
using ShownText = std::function<std::string(std::string_view)>;

// A failed reply (status outside 2xx) classified into a key state; the
// reason is the provider's message through `shown`.
Error classifyError(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body, bool had_images, Time now, const ShownText& shown = nullptr);
// Retry-After in whole seconds: now + min(n, 3600) for n > 0, else zero.
Time retryAt(const std::vector<std::pair<std::string, std::string>>& headers, Time now);
// The provider's own error text out of an error body (decoded from its
// JSON, else the body as it came), through `shown`, then shortened.
std::string extractErrorMessage(std::string_view body, const ShownText& shown = nullptr);
// White space collapsed; more than 180 bytes cut at a character boundary
// within them, then "…".
std::string shortenError(std::string_view text);

// The loopback rule is the transport's (ipc/client_http.h): one rule, one message.
using ipc::isLoopbackHost;
using ipc::kHttpOnlyLoopback;

// Refuses, before any network use, a base that is not http(s) or that would
// send a key in clear text to another machine.
Error checkGatewayURL(const std::string& url);

}  // namespace tv::llm
