/*
 * Sends one request to a provider and turns the outcome into a Reply or a classified error.
 * Client::call fills in defaults, lets the composer for the provider's kind build URL, headers,
 * body and decoder, checks the URL, then exchanges and decodes. Text from the provider or the
 * transport that ends up in a failure is masked before it is shortened. Client::check sends a tiny
 * request through call and reads the key's state from the result.
 */
#include "llm/client.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "ipc/client_http.h"
#include "llm/compose.h"
#include "llm/keystore.h"

namespace tv::llm {

namespace {

Error broken(std::string reason, Time reopen = {}) {
  return providerError({State::kBroken, reopen, std::move(reason)});
}

bool hasImages(const Request& req) {
  for (const auto& t : req.turns)
    if (!t.images.empty()) return true;
  return false;
}

}  // namespace

std::string shortenError(std::string_view text) {
  std::string out;
  for (auto piece : fields(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  if (out.size() <= kShortErrorBytes) return out;
  // Back off to the start of a character: a split one would be invalid UTF-8.
  size_t cut = kShortErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  // If byte 180 is the second byte of a two-byte character, the cut falls back to 179. The
  // ellipsis adds three bytes on top of the limit.
  out.resize(cut);
  return out + "…";
}

std::string extractErrorMessage(std::string_view body, const ShownText& shown) {
  // A decoded message may hold what its escapes hid in the body; each form
  // passes `shown` before it is cut, so that no part of a key survives a cut.
  auto show = [&](std::string_view text) { return shown ? shown(text) : std::string(text); };
  auto doc = parseJSONStrict(body);
  if (doc && doc->is_object()) {
    // An absent or null member is accepted and leaves `out` empty. Only a member of another type
    // reports false, which makes the whole body the message.
    auto str = [](const nlohmann::ordered_json& obj, const char* key, std::string& out) {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    std::string type, inner, top;
    bool shaped = str(*doc, "message", top);
    if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
      if (!it->is_object())
        shaped = false;
      else
        shaped = shaped && str(*it, "message", inner) && str(*it, "type", type);
    }
    if (shaped) {
      // The nested message wins over the top one: an error with type "t" and message "m" gives "t:
      // m". When both messages are empty, the body itself is shown below.
      if (!inner.empty()) return shortenError(show(type.empty() ? inner : type + ": " + inner));
      if (!top.empty()) return shortenError(show(top));
    }
  }
  return shortenError(show(body));
}

Time retryAt(const std::vector<std::pair<std::string, std::string>>& headers, Time now) {
  for (const auto& [k, v] : headers) {
    if (!equalFoldASCII(k, "Retry-After")) continue;
    std::string_view t = trimSpace(v);
    // At most 18 digits keep the sum below within int64_t. The date form of this header is longer
    // than that and yields the zero time.
    if (t.empty() || t.size() > 18) return Time();
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return Time();
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return Time();
      n = n * 10 + (c - '0');
    }
    if (n <= 0) return Time();
    // "120" gives now plus two minutes, while "7200" is held to one hour.
    return now.add(std::chrono::seconds(std::min<int64_t>(n, 3600)));
  }
  return Time();
}

Error classifyError(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body, bool had_images, Time now, const ShownText& shown) {
  std::string msg = extractErrorMessage(body, shown);
  // Tested before the status cases, since such a refusal would otherwise end as a plain broken
  // state. The whole body is searched, because the shortened message may have lost the telling
  // words.
  if (had_images && isVisionUnsupportedResponse(status, body)) return visionUnsupportedError(msg);
  if (status == 401 || status == 403) return providerError({State::kRejected, {}, msg});
  if (status == 429) {
    // An empty account shares status 429 with rate limiting and is told apart by this word in the
    // body. It gets a fixed 30 minutes instead of the Retry-After time.
    if (toLowerASCII(body).find("insufficient_quota") != std::string::npos)
      return providerError({State::kQuota, now.add(std::chrono::minutes(30)), "tài khoản hết tiền — " + msg});
    return providerError({State::kQuota, retryAt(headers, now), msg});
  }
  if (status == 408 || status == 504) return providerError({State::kTimeout, {}, msg});
  if (status == 503 || status == 529) return broken("nhà đang quá tải — " + msg, retryAt(headers, now));
  // The specific statuses above must come first, as 408 would otherwise land here and 503 in the
  // last line. Redirects land here too: a 302 reads "HTTP 302" and the message.
  if (status < 500) return broken(fmt::format("HTTP {} — {}", status, msg));
  return broken(msg);
}

Error checkGatewayURL(const std::string& url) {
  auto parts = ipc::urlParts(url);
  if (!parts) return broken(shortenError(parts.error().message()));
  if (parts->scheme == "https") return Error();
  if (parts->scheme == "http") return isLoopbackHost(parts->host) ? Error() : broken(std::string(kHttpOnlyLoopback));
  return broken(fmt::format("địa chỉ nhà cung cấp phải là https:// (đang là {}://)", parts->scheme));
}

Result<Reply> Client::call(const Ctx& ctx, const Provider& p, std::string_view key, Request req) const {
  key = trimSpace(key);
  if (key.empty()) return fail(providerError({State::kUnconfigured, {}, "chưa có khoá"}));
  if (req.model.empty()) req.model = p.cheap_model;
  if (req.max_output < 1) req.max_output = 1024;

  // Begins as the failure for an unknown kind; the matching composer below replaces it.
  Result<Composed> composed = fail(errorf("không có bộ chuyển đổi cho kiểu {}", quote(p.kind)));
  if (p.kind == "anthropic") composed = composeAnthropic(key, p, req);
  if (p.kind == "openai") composed = composeOpenAI(key, p, req);
  if (p.kind == "google") composed = composeGoogle(key, p, req);
  if (!composed) return fail(composed.error());
  // The final URL is known only after composing, and the check must come before httpDo, which
  // sends the key.
  if (Error e = checkGatewayURL(composed->url); !e.ok()) return fail(e);

  ipc::HttpRequest hr;
  hr.method = "POST";
  hr.url = composed->url;
  hr.has_body = true;
  hr.body = std::move(composed->body);
  hr.transport = ipc::Transport::kLong;
  hr.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : composed->auth_headers) hr.headers.push_back(std::move(h));
  ipc::HttpLimits limits;
  limits.body_cap = kReplyBodyCap;
  limits.error_body_cap = kErrorBodyCap;
  limits.whole_exchange = exchange_limit;

  // Whatever the provider says goes on to logs, the ledger and replies: a
  // provider that repeats the key it was sent must not put it there.
  // The keys are gathered once, on the first failure.
  std::optional<std::vector<std::string>> keys;
  // Holds references to locals of this call, so it must not be stored beyond it. A successful call
  // never runs it and therefore never asks also_masked for the other keys.
  const ShownText mask = [&](std::string_view text) {
    if (!keys) {
      keys.emplace({std::string(key)});
      if (also_masked) std::ranges::move(also_masked(), std::back_inserter(*keys));
    }
    return maskKeys(text, *keys);
  };
  auto got = ipc::httpDo(ctx, hr, nullptr, limits);
  if (!got) {
    State s = ipc::failureKind(got.error()) == ipc::FailureKind::kTimeout ? State::kTimeout : State::kNetwork;
    return fail(providerError({s, {}, shortenError(mask(got.error().message()))}));
  }
  if (got->status < 200 || got->status > 299)
    return fail(classifyError(got->status, got->headers, got->body, hasImages(req), Time::now(), mask));
  // Checked before decoding, so that an oversized reply is reported as such and not as damaged
  // JSON.
  if (got->body_truncated)
    return fail(broken(fmt::format("thân trả lời vượt quá {} byte", kReplyBodyCap)));
  auto reply = composed->decode(got->body);
  // The decoder's error is passed along beside the masked text, so what it carries, such as the
  // token counts of a reply without words, is not dropped here.
  if (!reply)
    return fail(providerError({State::kBroken, {}, shortenError(mask(reply.error().message()))},
                                reply.error()));
  reply->provider = p.code;
  // A reply that names no model is credited with the one requested.
  if (reply->model.empty()) reply->model = req.model;
  return reply;
}

Client::CheckResult Client::check(const Ctx& ctx, const Provider& p, std::string_view key) const {
  if (trimSpace(key).empty()) return {State::kUnconfigured, "chưa có khoá"};
  Request req;
  req.turns.push_back(Turn{std::string(kRoleUser), "ping", {}, {}, {}, {}});
  req.model = p.cheap_model;
  req.max_output = 4;
  auto reply = call(ctx, p, key, std::move(req));
  if (reply) return {State::kReady, "trả lời bằng " + reply->model};
  if (const auto* pe = reply.error().as<ProviderError>()) return {pe->state, pe->reason};
  // Reached when the error carries no ProviderError, for example when composing failed.
  return {State::kBroken, shortenError(reply.error().message())};
}

}  // namespace tv::llm
