// Provider calls through the real HTTP client against the fake provider: what
// each API style sends, what its replies decode to, and how every failure is
// classified into a key state.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "llm/client.h"
#include "llm/compose.h"
#include "llm/keystore.h"
#include "support/fake_provider.h"

namespace tv::llm {
namespace {

using nlohmann::json;
using test::FakeProvider;

// Sends requests through Client to one fake provider shared by the tests, with the API key
// doubling as the scenario name: "text" answers, "e401" refuses, "slow" stalls. Because requests
// pile up in the shared fake, tests compare against a count taken beforehand or use sent(). A
// failed call carries a ProviderError with a key state when the failure says something about the
// key or the provider, while some errors in the request itself carry none. The plain TEST cases
// further down check the text, retry and catalogue helpers without a server.
class LlmCall : public test::FakeProviderSuite {
 protected:
  // The catalogue row of `code` aimed at the fake.
  static Provider at(const std::string& code) {
    Provider p;
    EXPECT_TRUE(findProvider(code, p));
    // Only the address is replaced; kind, default model and header style stay those of the
    // catalogue, so the calls exercise the shipped rows.
    p.base_url = fake_->base();
    return p;
  }
};

// Model and output limit stay unset, so a call made with this request falls back to the provider's
// defaults.
Request userSays(const std::string& text) {
  Request r;
  r.turns.push_back(Turn{std::string(kRoleUser), text, {}, {}, {}, {}});
  return r;
}

const ProviderError& payloadOf(const Error& e) {
  // Gives callers something to compare against when the payload is missing: the test fails through
  // the EXPECT but does not dereference null. Otherwise the result points into the error, so it is
  // valid only while that error lives.
  static const ProviderError none{};
  const auto* pe = e.as<ProviderError>();
  EXPECT_NE(pe, nullptr) << e.message();
  return pe ? *pe : none;
}

// A conversation that touches every composition rule: a system text with
// blanks around it, an image turn with empty text, a model turn with tool
// calls and empty text, two tool results in a row, a closing user turn, one
// tool, no model and no output limit.
Request richConversation() {
  Request r;
  r.system = "  be brief \n";
  // The image holds the raw bytes "PNG", which every style must send as base64 "UE5H".
  r.turns.push_back(Turn{"nguoi", "", {ImageInput{"image/png", "PNG"}}, {}, {}, {}});
  r.turns.push_back(toolCallTurn("", {{"c1", "read", R"({"p":1})"}, {"c2", "read", "{}"}}));
  // Two results in a row show the grouping: Anthropic and Gemini put both into one user message,
  // OpenAI sends one tool message for each.
  r.turns.push_back(toolResultTurn("c1", "read", "r1"));
  r.turns.push_back(toolResultTurn("c2", "read", "r2"));
  // A role that is none of the known ones is sent as a user turn in all three styles.
  r.turns.push_back(Turn{"someone", "thanks", {}, {}, {}, {}});
  r.tools.push_back(Tool{"read", "Read", R"({"type":"object"})"});
  return r;
}

TEST_F(LlmCall, EachStyleSendsExactlyItsBodyAndHeaders) {
  struct Case {
    std::string code, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The request names no model and no limit, so each body shows the catalogue's default model and
  // 1024 tokens under that style's own field name. The empty text differs too: beside the image
  // Anthropic and OpenAI send "" and Gemini an empty part, while before tool calls only OpenAI
  // keeps it. System text is trimmed and sits in a separate field, except for OpenAI, where it
  // becomes the first message.
  const std::vector<Case> cases = {
      {"anthropic",
       "/v1/messages",
       {{"x-api-key", "text"}, {"anthropic-version", "2023-06-01"}},
       R"({"model":"claude-haiku-4-5-20251001","messages":[
           {"role":"user","content":[{"type":"text","text":""},
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"UE5H"}}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"p":1}},
             {"type":"tool_use","id":"c2","name":"read","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},
             {"type":"tool_result","tool_use_id":"c2","content":"r2"}]},
           {"role":"user","content":"thanks"}],
         "tools":[{"name":"read","description":"Read","input_schema":{"type":"object"}}],
         "max_tokens":1024,"system":"be brief"})"},
      {"openai",
       "/v1/chat/completions",
       {{"authorization", "Bearer text"}},
       R"({"model":"gpt-5-mini","messages":[
           {"role":"system","content":"be brief"},
           {"role":"user","content":[{"type":"text","text":""},
             {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}}]},
           {"role":"assistant","content":"","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
             {"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}}]},
           {"role":"tool","content":"r1","tool_call_id":"c1","name":"read"},
           {"role":"tool","content":"r2","tool_call_id":"c2","name":"read"},
           {"role":"user","content":"thanks"}],
         "tools":[{"type":"function","function":{"name":"read","description":"Read","parameters":{"type":"object"}}}],
         "max_completion_tokens":1024})"},
      {"google",
       "/v1beta/models/gemini-3.1-flash-lite:generateContent",
       {{"x-goog-api-key", "text"}},
       R"({"contents":[
           {"role":"user","parts":[{},{"inline_data":{"mime_type":"image/png","data":"UE5H"}}]},
           {"role":"model","parts":[{"functionCall":{"name":"read","args":{"p":1}}},
             {"functionCall":{"name":"read","args":{}}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"read","response":{"result":"r1"}}},
             {"functionResponse":{"name":"read","response":{"result":"r2"}}}]},
           {"role":"user","parts":[{"text":"thanks"}]}],
         "generationConfig":{"maxOutputTokens":1024},
         "tools":[{"functionDeclarations":[{"name":"read","description":"Read","parameters":{"type":"object"}}]}],
         "systemInstruction":{"parts":[{"text":"be brief"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Taken before each call because the fake is shared; exactly one more request afterwards also
    // rules out a hidden retry.
    size_t before = fake_->requests().size();
    auto reply = Client{}.call(background(), at(c.code), "text", richConversation());
    ASSERT_TRUE(reply) << reply.error().message();
    auto all = fake_->requests();
    ASSERT_EQ(all.size(), before + 1);
    const json& got = all.back();
    EXPECT_EQ(got["method"], "POST");
    EXPECT_EQ(got["path"], c.path);
    EXPECT_EQ(got["headers"]["content-type"], "application/json");
    // Only the listed headers are compared, so others the HTTP client adds do not matter.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(got["headers"][k], v) << k;
    // Both sides are parsed JSON, so layout and key order are free, but an extra field fails as
    // surely as a missing one.
    EXPECT_EQ(got["body"], json::parse(c.body));
  }
}

TEST_F(LlmCall, CompositionRulesPerStyle) {
  // An empty schema cannot be parsed (Anthropic, Gemini) but travels as null
  // to OpenAI, which takes the schema as written.
  for (const std::string code : {"anthropic", "google"}) {
    Request r = userSays("hi");
    r.tools.push_back(Tool{"t", "d", ""});
    auto reply = Client{}.call(background(), at(code), "text", r);
    ASSERT_FALSE(reply) << code;
    EXPECT_TRUE(reply.error().message().starts_with("schema tool \"t\" không hợp lệ: ")) << reply.error().message();
    // No ProviderError here: a bad tool schema is the caller's mistake and says nothing about the
    // key, so it must not be read as a key state.
    EXPECT_EQ(reply.error().as<ProviderError>(), nullptr);
  }
  {
    Request r = userSays("hi");
    r.tools.push_back(Tool{"t", "d", ""});
    r.tools.push_back(Tool{"u", "d", R"({"type": "object", "properties": {}})"});
    ASSERT_TRUE(Client{}.call(background(), at("openai"), "text", r));
    const json body = sent().back()["body"];
    EXPECT_TRUE(body["tools"][0]["function"]["parameters"].is_null());
    // The schema was written with spaces, but what matters is that it arrives as a JSON object and
    // not as a quoted string.
    EXPECT_EQ(body["tools"][1]["function"]["parameters"], json::parse(R"({"type":"object","properties":{}})"));
  }
  // Images belong to user turns; a model or tool turn with one fails in
  // every style, and nothing is sent.
  for (const std::string code : {"anthropic", "openai", "google"}) {
    for (const std::string role : {"may", "tool"}) {
      // The first user turn is valid, so the image on the second turn is the only thing that can
      // be refused.
      Request r = userSays("hi");
      r.turns.push_back(Turn{role, "x", {ImageInput{"image/png", "P"}}, {}, {}, {}});
      auto reply = Client{}.call(background(), at(code), "text", r);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "ảnh chỉ được đính ở lượt người dùng");
    }
    Request bad = userSays("hi");
    // Here the turn may hold an image, but the type is not accepted; the check must come before
    // sending, since the count at the end of the test allows one request in all.
    bad.turns[0].images.push_back(ImageInput{"image/bmp", "B"});
    auto reply = Client{}.call(background(), at(code), "text", bad);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "MIME ảnh không được hỗ trợ: \"image/bmp\"");
  }
  // Tool-call arguments that are not JSON.
  for (const auto& [code, want] : std::vector<std::pair<std::string, std::string>>{
           {"anthropic", "args tool \"read\" không hợp lệ: "}, {"google", "args tool \"read\" không hợp lệ"}}) {
    Request r = userSays("hi");
    // OpenAI is left out of this table because its body carries the arguments as a string, whereas
    // the other two embed them as JSON and have to parse them first.
    r.turns.push_back(toolCallTurn("", {{"c1", "read", "{oops"}}));
    auto reply = Client{}.call(background(), at(code), "text", r);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with(want)) << reply.error().message();
  }
  EXPECT_TRUE(sent().size() == 1) << "only the OpenAI call with an empty schema may reach the fake";
}

TEST_F(LlmCall, GeminiModelIdIsOnePathSegment) {
  struct Case {
    std::string model, path;
  };
  // The slashes, question mark and hash in the second name become %2F, %3F and %23, so a model
  // name cannot add path segments, a query or a fragment. The dots pass through unchanged.
  for (const auto& c : std::vector<Case>{{"gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:generateContent"},
                                         {"../a/b?c#d", "/v1beta/models/..%2Fa%2Fb%3Fc%23d:generateContent"}}) {
    Request r = userSays("hi");
    r.model = c.model;
    ASSERT_TRUE(Client{}.call(background(), at("google"), "text", r));
    EXPECT_EQ(sent().back()["path"], c.path);
  }
  // Since escaping leaves dots alone, names made only of them are refused before a request is
  // built.
  for (const std::string model : {".", ".."}) {
    Request r = userSays("hi");
    r.model = model;
    size_t before = fake_->requests().size();
    EXPECT_FALSE(Client{}.call(background(), at("google"), "text", r)) << model;
    EXPECT_EQ(fake_->requests().size(), before);
  }
}

TEST_F(LlmCall, RepliesDecodePerStyle) {
  struct Case {
    std::string scenario;
    std::string text;
    bool model_reported;
    int64_t in, out;
    std::vector<std::pair<std::string, std::string>> calls;  // (name, args); ids checked below
  };
  // In the "nousage" row the reply gives neither a model nor token counts, so the counts are 0. In
  // the "tools" row empty text is fine because tool calls are present; having neither is the
  // failure checked after the loop.
  const std::vector<Case> cases = {
      {"text", "xin chào", true, 12, 3, {}},
      {"blocks", "ab", true, 12, 3, {}},
      {"nousage", "xin chào", false, 0, 0, {}},
      {"tools", "", true, 12, 3, {{"read_file", R"({"path":"a.txt"})"}, {"list_dir", "{}"}}},
  };
  for (const std::string code : {"anthropic", "openai", "google"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(code + "/" + c.scenario);
      Request r = userSays("hi");
      r.model = "m-1";
      // The scenario goes in as the API key, which is how the fake knows which reply to give.
      auto reply = Client{}.call(background(), at(code), c.scenario, r);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->text, c.text);
      EXPECT_EQ(reply->provider, code);
      // The model named in the reply wins over the one asked for: "m-1" comes back as
      // "m-1-reported", and the requested name is kept only when the reply names none.
      EXPECT_EQ(reply->model, c.model_reported ? "m-1-reported" : "m-1");
      EXPECT_EQ(reply->input_tokens, c.in);
      EXPECT_EQ(reply->output_tokens, c.out);
      ASSERT_EQ(reply->tool_calls.size(), c.calls.size());
      for (size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(reply->tool_calls[i].name, c.calls[i].first);
        // Arguments are compared as parsed JSON, because spacing and key order may differ between
        // styles.
        EXPECT_EQ(json::parse(reply->tool_calls[i].args), json::parse(c.calls[i].second));
        // Gemini calls get ids numbered from 1 in reply order, google-1 then google-2; the other
        // two styles keep the call_1 and call_2 of the reply.
        std::string id = code == "google" ? "google-" + std::to_string(i + 1) : "call_" + std::to_string(i + 1);
        EXPECT_EQ(reply->tool_calls[i].id, id);
      }
    }
    // No text and no tool call (OpenAI: in the first choice, whatever later
    // choices hold) is ErrNoText, classified as broken.
    auto empty = Client{}.call(background(), at(code), "empty", userSays("hi"));
    ASSERT_FALSE(empty);
    // One error answers both questions: is() finds the cause and as<ProviderError>() the key
    // state, so wrapping it must preserve both.
    EXPECT_TRUE(empty.error().is(ErrNoText)) << code;
    EXPECT_EQ(empty.error().message(), "hỏng: nhà trả về không có phần chữ nào");
    EXPECT_EQ(payloadOf(empty.error()).state, State::kBroken);
  }
}

TEST_F(LlmCall, FailuresAreClassified) {
  struct Case {
    std::string key;
    State state;
    std::string reason;
    int reopen_s;  // -1: zero time
  };
  // The part after the semicolon sets the Retry-After header. A rate limit of 90 seconds is kept
  // and 7200 is cut to 3600, while 0, a date or no header leaves the reopen time unset. An account
  // out of money waits 1800 seconds although the header says 60. A 503 is broken rather than
  // quota, yet its 120 seconds still count.
  const std::vector<Case> cases = {
      {"e401", State::kRejected, "authentication_error: invalid api key", -1},
      {"e403", State::kRejected, "permission_error: key not allowed", -1},
      {"e429quota;retry=60", State::kQuota, "tài khoản hết tiền — insufficient_quota: You exceeded your current quota",
       1800},
      {"e429;retry=7200", State::kQuota, "rate_limit_error: too many requests", 3600},
      {"e429;retry=90", State::kQuota, "rate_limit_error: too many requests", 90},
      {"e429;retry=0", State::kQuota, "rate_limit_error: too many requests", -1},
      {"e429;retry=date", State::kQuota, "rate_limit_error: too many requests", -1},
      {"e429", State::kQuota, "rate_limit_error: too many requests", -1},
      {"e408", State::kTimeout, "timeout_error: request timed out", -1},
      {"e504", State::kTimeout, "timeout_error: gateway timeout", -1},
      {"e503;retry=120", State::kBroken, "nhà đang quá tải — overloaded_error: service unavailable", 120},
      {"e529", State::kBroken, "nhà đang quá tải — overloaded_error: overloaded", -1},
      {"e400typed", State::kBroken, "HTTP 400 — invalid_request_error: max_tokens is too large", -1},
      {"e500plain", State::kBroken, "upstream exploded badly", -1},
      {"vision", State::kBroken,
       "HTTP 400 — invalid_request_error: This model does not support image input: image input is not supported",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The reopen time is computed from a clock read inside the call, so it is bracketed: for
    // retry=90 it must lie between t0 + 90 s and t1 + 90 s.
    Time t0 = Time::now();
    auto reply = Client{}.call(background(), at("openai"), c.key, userSays("hi"));
    Time t1 = Time::now();
    ASSERT_FALSE(reply);
    const auto& pe = payloadOf(reply.error());
    EXPECT_EQ(pe.state, c.state);
    EXPECT_EQ(pe.reason, c.reason);
    EXPECT_EQ(reply.error().message(), fmt::format("{}: {}", stateText(c.state), c.reason));
    // A zero time means that no reopening moment is known; it is not a moment already past.
    if (c.reopen_s < 0) {
      EXPECT_TRUE(pe.reopen_at.isZero());
    } else {
      EXPECT_GE(pe.reopen_at, t0.add(std::chrono::seconds(c.reopen_s)));
      EXPECT_LE(pe.reopen_at, t1.add(std::chrono::seconds(c.reopen_s)));
    }
  }

  // The same refusal with an image is a vision refusal, not a key state.
  Request with_image = userSays("xem ảnh");
  with_image.turns[0].images.push_back(ImageInput{"image/jpeg", "JPG"});
  // The table above got kBroken from this same scenario with a text-only turn; the image in the
  // request is what turns the refusal into ErrVisionUnsupported.
  auto vision = Client{}.call(background(), at("anthropic"), "vision", with_image);
  ASSERT_FALSE(vision);
  EXPECT_TRUE(vision.error().is(ErrVisionUnsupported));
  // Without a payload a caller cannot mark the key as broken just because one model takes no
  // images.
  EXPECT_EQ(vision.error().as<ProviderError>(), nullptr);
  EXPECT_EQ(vision.error().message(),
            "model không hỗ trợ ảnh đầu vào: invalid_request_error: This model does not support image input: "
            "image input is not supported");

  // More than 4 MiB of a 2xx body is not read.
  auto huge = Client{}.call(background(), at("google"), "huge", userSays("hi"));
  // An oversized reply becomes a failure; a truncated body is never handed on as if it were
  // complete.
  ASSERT_FALSE(huge);
  EXPECT_EQ(payloadOf(huge.error()).state, State::kBroken);
}

TEST_F(LlmCall, NothingIsSentWithoutKeyKindOrSafeAddress) {
  // A key of blanks counts as no key, so it never reaches a header.
  auto blank = Client{}.call(background(), at("openai"), "   ", userSays("hi"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "chưa cấu hình: chưa có khoá");
  EXPECT_EQ(payloadOf(blank.error()).state, State::kUnconfigured);
  // check() reports the same condition as a value, and its text leaves out the state name that
  // call() puts in front.
  auto probe = Client{}.check(background(), at("openai"), "");
  EXPECT_EQ(probe.state, State::kUnconfigured);
  EXPECT_EQ(probe.text, "chưa có khoá");

  Provider odd = at("openai");
  // The kind selects the adapter, not the code: this row is still named openai, but no adapter
  // exists for its kind.
  odd.kind = "cohere";
  auto unknown = Client{}.call(background(), odd, "text", userSays("hi"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "không có bộ chuyển đổi cho kiểu \"cohere\"");

  // Plain http carries the key in clear text: loopback only. The addresses
  // below are never contacted: the check refuses them first.
  for (const std::string base : {"http://192.0.2.10", "http://[2001:db8::1]:8080", "http://127.0.0.1.example.test",
                                 "http://user@192.0.2.10", "ftp://127.0.0.1"}) {
    Provider p = at("openai");
    p.base_url = base;
    auto r = Client{}.call(background(), p, "text", userSays("hi"));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(payloadOf(r.error()).state, State::kBroken) << base;
    // The loopback wording is expected for http addresses only; for ftp the state alone is
    // checked.
    if (base.starts_with("http:")) {
      EXPECT_EQ(payloadOf(r.error()).reason,
                "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://");
    }
  }
  // Has to stand before the localhost call below, which does send a request.
  EXPECT_TRUE(sent().empty());

  Provider local = at("openai");
  local.base_url = "http://localhost:" + std::to_string(fake_->port());
  EXPECT_TRUE(Client{}.call(background(), local, "text", userSays("hi")));
}

TEST_F(LlmCall, CheckProbesWithATinyRequest) {
  auto ok = Client{}.check(background(), at("openai"), "text");
  EXPECT_EQ(ok.state, State::kReady);
  // The text names the model that the provider reported, not the one requested.
  EXPECT_EQ(ok.text, "trả lời bằng gpt-5-mini-reported");
  const json body = sent().back()["body"];
  EXPECT_EQ(body["model"], "gpt-5-mini");
  // A limit of 4 tokens keeps the probe cheap; the default would have been 1024.
  EXPECT_EQ(body["max_completion_tokens"], 4);
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"ping"}])"));

  // A refused probe is still an ordinary result, with the state in one field and the bare reason
  // in the other.
  auto refused = Client{}.check(background(), at("anthropic"), "e401");
  EXPECT_EQ(refused.state, State::kRejected);
  EXPECT_EQ(refused.text, "authentication_error: invalid api key");
}

TEST_F(LlmCall, DeadlineCancellationAndExchangeLimit) {
  {
    // The caller's deadline ends the stalled exchange, and that counts as a timeout rather than a
    // network fault.
    auto [ctx, cancel] = withTimeout(background(), std::chrono::milliseconds(300));
    auto r = Client{}.call(ctx, at("openai"), "slow", userSays("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(payloadOf(r.error()).state, State::kTimeout);
    EXPECT_TRUE(r.error().message().starts_with("quá giờ")) << r.error().message();
    cancel();
  }
  {
    Client c;
    // The context has no deadline here, so the client's own limit is what stops the call; without
    // it a stalled provider could hold the caller indefinitely.
    c.exchange_limit = std::chrono::milliseconds(300);
    auto r = c.call(background(), at("openai"), "slow", userSays("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(payloadOf(r.error()).state, State::kTimeout);
  }
  {
    auto [ctx, cancel] = withCancel(background());
    size_t before = fake_->requests().size();
    // Waits until the fake has recorded the request, so the cancellation hits an exchange in
    // progress and not a call that has yet to start. The thread keeps its own copy of cancel.
    std::thread canceller([&, cancel = cancel] {
      (void)test::eventually([&] { return fake_->requests().size() > before; });
      cancel();
    });
    auto r = Client{}.call(ctx, at("openai"), "slow", userSays("hi"));
    // Join before any ASSERT: a failed one returns from the test at once, and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r);
    // Cancelling is told apart from a deadline: both stop the same stalled exchange, but only the
    // deadline gives kTimeout.
    EXPECT_EQ(payloadOf(r.error()).state, State::kNetwork);
    EXPECT_TRUE(r.error().message().starts_with("lỗi mạng")) << r.error().message();
  }
}

TEST(LlmTls, SelfSignedProviderIsANetworkFailureAndGetsNoRequest) {
  test::TempDir dir;
  std::string cert = dir.join("cert.pem"), key = dir.join("key.pem");
  auto made = test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                cert});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  FakeProvider fake(FakeProvider::Options{cert, key, 30});
  Provider p;
  ASSERT_TRUE(findProvider("anthropic", p));
  p.base_url = fake.base("https");
  auto r = Client{}.call(background(), p, "text", userSays("hi"));
  ASSERT_FALSE(r);
  const auto* pe = r.error().as<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->state, State::kNetwork);
  // The handshake fails before any HTTP is sent, so the key in the header never leaves the client.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LlmCall, NoRequestCarriesStreamTemperatureOrToolChoice) {
  // Runs after the others in this suite's file order; it reads every request
  // the shared fake has recorded so far plus one of its own with tools.
  Request r = userSays("hi");
  r.tools.push_back(Tool{"t", "d", R"({"type":"object"})"});
  for (const std::string code : {"anthropic", "openai", "google"})
    ASSERT_TRUE(Client{}.call(background(), at(code), "text", r));
  // The three calls above guarantee at least one body with tools for each style, even when this
  // test is run alone.
  auto all = fake_->requests();
  ASSERT_FALSE(all.empty());
  for (const auto& req : all) {
    // The fake may hold entries without a JSON object as body; contains() has nothing to look for
    // in those.
    if (!req["body"].is_object()) continue;
    for (const char* k : {"stream", "temperature", "tool_choice", "toolConfig", "stop", "stop_sequences"})
      EXPECT_FALSE(req["body"].contains(k)) << k << " in " << req["body"].dump();
  }
}

// ---- pure helpers ----

TEST(LlmText, ShortenErrorCutsAtCharacterBoundaries) {
  struct Case {
    std::string in, want;
  };
  const std::string a179(179, 'a');
  // The limit is 180 bytes, not characters, and the ellipsis comes on top of it. "ế" takes 3
  // bytes: after 179 or 178 letters it would end at byte 182 or 181 and is dropped whole, while
  // after 177 it ends exactly at 180 and stays. Runs of blanks shrink to one space first.
  const std::vector<Case> cases = {
      {"  a\n\tb   c  ", "a b c"},
      {std::string(180, 'x'), std::string(180, 'x')},
      {std::string(181, 'x'), std::string(180, 'x') + "…"},
      {a179 + "ếz", a179 + "…"},                 // "ế" would be split at byte 180
      {std::string(178, 'a') + "ế", std::string(178, 'a') + "…"},  // 181 bytes, the last character split
      {std::string(177, 'a') + "ếb", std::string(177, 'a') + "ế…"},
  };
  for (const auto& c : cases) {
    std::string got = shortenError(c.in);
    EXPECT_EQ(got, c.want);
    // Guards the boundary rule by itself: half a character would make the text invalid UTF-8.
    EXPECT_TRUE(validUTF8(got));
  }
}

TEST(LlmText, ErrorMessageAndRetryAfterReading) {
  struct Msg {
    std::string body, want;
  };
  // The message inside "error" comes first, with its type in front when there is one, then a
  // top-level "message". When neither is found, as with "error" holding a plain string, the whole
  // body is shown with its blanks collapsed.
  for (const auto& c : std::vector<Msg>{
           {R"({"error":{"type":"t","message":"m"}})", "t: m"},
           {R"({"error":{"message":"m","status":"RESOURCE_EXHAUSTED","code":429}})", "m"},
           {R"({"message":"top"})", "top"},
           {R"({"error":"flat text"})", R"({"error":"flat text"})"},
           {"not json\n at all", "not json at all"},
       })
    EXPECT_EQ(extractErrorMessage(c.body), c.want) << c.body;

  // What is shown passes the masking after it is decoded and before it is
  // cut: a key its escapes hid, or one the cut would halve, leaves no byte.
  const std::string key = "sk-live-Q1w2E3r4T5y6U7i8", fp = keyFingerprint(key);
  // Replaces the key with its fingerprint, which is why the expected texts below end in fp.
  const ShownText mask = [&](std::string_view text) { return maskKeys(text, {key}); };
  // With 170 letters, a space and a 24-byte key the text is 195 bytes. Cutting at 180 first would
  // leave 9 bytes of the key, which the mask no longer recognises.
  const std::string prose(170, 'p');
  for (const auto& c : std::vector<Msg>{
           {R"({"error":{"type":"t","message":"bad \u0073k-live-Q1w2E3r4T5y6U7i8"}})", "t: bad " + fp},
           {R"({"message":")" + prose + R"( sk-live-Q1w2E3r4T5y6U7i8"})", shortenError(prose + " " + fp)},
           {R"(oops \u0073k-live-Q1w2E3r4T5y6U7i8)", "oops " + fp},
       })
    EXPECT_EQ(extractErrorMessage(c.body, mask), c.want) << c.body;

  // A fixed clock lets the results be compared exactly, with no bracketing as in the live calls.
  Time now = Time::fromUnix(1'700'000'000);
  struct Retry {
    std::string value;
    int64_t add;  // -1: zero time
  };
  // Only a whole positive number of seconds counts, after trimming: " 5 " gives now + 5 and 7200
  // is held to 3600. Zero, negatives, fractions, words and HTTP dates all give the zero time.
  for (const auto& c : std::vector<Retry>{{"7200", 3600}, {" 5 ", 5}, {"0", -1}, {"-3", -1}, {"1.5", -1}, {"soon", -1},
                                          {"Wed, 21 Oct 2015 07:28:00 GMT", -1}}) {
    Time got = retryAt({{"retry-after", c.value}}, now);
    if (c.add < 0) {
      EXPECT_TRUE(got.isZero()) << c.value;
    } else {
      EXPECT_EQ(got, now.add(std::chrono::seconds(c.add))) << c.value;
    }
  }
  EXPECT_TRUE(retryAt({}, now).isZero());
}

TEST(LlmText, VisionRefusalNeedsAClientErrorAndARefusalWord) {
  struct Case {
    long status;
    std::string body;
    bool want;
  };
  // Three things must coincide: a fitting client status, a word about images and a word of
  // refusal, in whatever letter case. 401, 429 and 500 fail on the status although the text fits,
  // "too large" lacks the refusal, and the top_k row lacks the image.
  for (const auto& c : std::vector<Case>{{400, "Image input is NOT SUPPORTED by this model", true},
                                         {422, "this model cannot accept multimodal content", true},
                                         {404, "vision unsupported", true},
                                         {429, "image input is not supported", false},
                                         {401, "image input is not supported", false},
                                         {500, "image input is not supported", false},
                                         {400, "the image is too large", false},
                                         {400, "unsupported parameter: top_k", false}})
    EXPECT_EQ(isVisionUnsupportedResponse(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(LlmCatalogue, LookupsTrimAndFoldWhereTheyShould) {
  Provider p;
  ASSERT_TRUE(findProvider(" OpenAI ", p));
  EXPECT_EQ(p.code, "openai");
  EXPECT_FALSE(findProvider("cohere", p));
  // A failed lookup clears its output: p still held openai from the call before, and stale data
  // must not pass for a match.
  EXPECT_TRUE(p.code.empty());
  SubProvider s;
  // Unlike providers, this lookup is case-sensitive, so only the exact code matches.
  EXPECT_FALSE(findSubProvider("Codex", s));
  ASSERT_TRUE(findSubProvider("codex", s));
  EXPECT_EQ(s.owner(), "openai");
  RunProfile rp;
  ASSERT_TRUE(findProfile(" Quality", rp));
  EXPECT_EQ(rp.max_tool_steps, 4);
  // Tier names are trimmed as well, then translated to the profile codes.
  EXPECT_EQ(profileFromTier(" chat_luong "), "quality");
  EXPECT_EQ(profileFromTier("can_bang"), "balanced");
  EXPECT_EQ(profileMaxTurns(), 12);
  EXPECT_EQ(profileMaxTimeout(), std::chrono::seconds(300));
  // Names are trimmed before they are compared, blanks are dropped and the first occurrence sets
  // the order, so five entries become a, b.
  EXPECT_EQ(uniqueModelNames({" a ", "", "b", "a", "b "}), (std::vector<std::string>{"a", "b"}));
  Provider sub = providerFromSub(s, "http://127.0.0.1:8317//", "c", "d");
  // Both trailing slashes are removed, so that appending a path cannot produce a double one.
  EXPECT_EQ(sub.base_url, "http://127.0.0.1:8317");
  EXPECT_EQ(sub.kind, "openai");
  // The output limit field differs from the catalogue's openai row, which sends
  // max_completion_tokens.
  EXPECT_EQ(sub.max_output_field, "max_tokens");
  // A value outside the enum reads as unconfigured instead of indexing past the known states.
  EXPECT_EQ(stateText(static_cast<State>(9)), "chưa cấu hình");
}

}  // namespace
}  // namespace tv::llm
