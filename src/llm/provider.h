// The gateway's fixed tables (API-key providers, subscription providers, run
// profiles of the built-in agent) and the records one provider call takes and
// gives back. The tables are constants; the vendors' hosts are part of them
// and nothing overrides them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::llm {

// One API-key provider, a row of providerCatalogue().
struct Provider {
  std::string code;  // lower case; names the key file and candidate ids
  std::string name;
  std::string prefix;   // how the vendor's keys begin: a hint, never checked
  std::string key_url;  // where the user gets a key
  std::string base_url;  // no trailing slash; the composer appends the API path
  std::string kind;      // "anthropic", "openai" or "google"
  std::string max_output_field;
  std::string cheap_model;
  std::string strong_model;
  bool self_declared = false;  // base and model come from settings
  bool has_embeddings = false;

  // The cheap and the strong model, trimmed, without empties or repeats.
  std::vector<std::string> modelChoices() const;
};

enum class LoginKind { kPasteCallback, kApproveOnPage };
std::string_view loginKindText(LoginKind k);  // "dan_callback" / "tu_cho"

// A subscription provider, used through the outside proxy program.
struct SubProvider {
  std::string code;
  std::string name;
  LoginKind kind = LoginKind::kPasteCallback;
  int64_t callback_port = 0;
  std::vector<std::string> cheap_priority;
  std::vector<std::string> strong_priority;
  std::string catalogue_owner;  // the proxy's owned_by, when not the code

  const std::string& owner() const { return catalogue_owner.empty() ? code : catalogue_owner; }
};

// One way of running the built-in agent.
struct RunProfile {
  std::string id;
  std::string label;
  std::string icon;
  std::string desc;
  std::string color;  // ANSI colour escape of the terminal chat client
  std::string mode;   // legacy tier: "tiet_kiem", "can_bang", "chat_luong"
  int history_turns = 0;
  std::chrono::seconds timeout{0};
  int max_tool_steps = 0;
};

std::span<const Provider> providerCatalogue();
std::span<const SubProvider> subProviderCatalogue();
std::span<const RunProfile> runProfiles();

// Trimmed, lower-cased code; false when the catalogue has no such row.
bool findProvider(std::string_view code, Provider& out);
// Exact code (callers trim and lower-case first).
bool findSubProvider(std::string_view code, SubProvider& out);
// Trimmed, lower-cased id.
bool findProfile(std::string_view id, RunProfile& out);
// "tiet_kiem" -> "cost", "chat_luong" -> "quality", anything else "balanced".
std::string profileFromTier(std::string_view tier);
int profileMaxTurns();
std::chrono::seconds profileMaxTimeout();

// The Provider through which a subscription provider is called over the
// local proxy at `base_url`.
Provider providerFromSub(const SubProvider& sub, std::string_view base_url, std::string cheap_model,
                         std::string strong_model);

// Trimmed and in ASCII lower case: how codes and ids are compared.
std::string lowerTrimmed(std::string_view s);

// Names trimmed, empty ones and repeats dropped, first occurrences in order.
std::vector<std::string> uniqueModelNames(const std::vector<std::string>& names);

// ---- one call ----

struct ImageInput {
  std::string mime;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string data;  // the image's bytes
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string args;  // raw JSON text of the arguments
};

struct Tool {
  std::string name;
  std::string desc;
  std::string schema;  // raw JSON text of a JSON Schema
};

inline constexpr std::string_view kRoleUser = "nguoi";
inline constexpr std::string_view kRoleModel = "may";
inline constexpr std::string_view kRoleTool = "tool";

struct Turn {
  std::string role;  // kRoleUser, kRoleModel or kRoleTool; anything else is sent as a user turn
  std::string text;
  std::vector<ImageInput> images;    // user turns only
  std::vector<ToolCall> tool_calls;  // model turns
  std::string tool_call_id;          // tool turns: the call answered
  std::string tool_name;
};

Turn toolCallTurn(std::string text, std::vector<ToolCall> calls);
Turn toolResultTurn(std::string call_id, std::string tool_name, std::string result);

struct Request {
  std::string system;
  std::vector<Turn> turns;
  std::string model;       // empty: the provider's cheap model
  int64_t max_output = 0;  // below 1: 1024
  std::vector<Tool> tools;
};

struct Reply {
  std::string text;
  std::string provider;
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::vector<ToolCall> tool_calls;  // not part of the JSON form
};

// The health of one key or account.
enum class State : std::uint8_t {
  kUnconfigured = 0,
  kReady = 1,
  kRejected = 2,
  kQuota = 3,
  kNetwork = 4,
  kTimeout = 5,
  kBroken = 6,
};
// The state's text; any value outside 1..6 reads "chưa cấu hình".
std::string_view stateText(State s);

// A classified failure of a call, the payload of its Error.
struct ProviderError {
  State state = State::kUnconfigured;
  Time reopen_at{};  // zero: usable again at once
  std::string reason;

  // The state's text, then ": " and the reason when there is one.
  std::string text() const;
};
// An Error carrying `pe` (text pe.text()); when `cause` is given the error
// also matches it by identity.
Error providerError(ProviderError pe, const Error& cause = Error());

// A 2xx reply with neither text nor tool calls.
extern const Error ErrNoText;
// The model refused image input.
extern const Error ErrVisionUnsupported;

}  // namespace tv::llm
