#include "llm/provider.h"

#include <algorithm>

#include "base/text.h"

namespace tv::llm {

const Error ErrNoText = Error::sentinel("nhà trả về không có phần chữ nào");
const Error ErrVisionUnsupported = Error::sentinel("model không hỗ trợ ảnh đầu vào");

namespace {

// The key chain follows this order.
const std::vector<Provider> kProviders = {
    {"anthropic", "Claude (Anthropic)", "sk-ant-", "https://console.anthropic.com/settings/keys",
     "https://api.anthropic.com", "anthropic", "max_tokens", "claude-haiku-4-5-20251001", "claude-sonnet-5", false,
     false},
    {"openai", "OpenAI", "sk-", "https://platform.openai.com/api-keys", "https://api.openai.com", "openai",
     "max_completion_tokens", "gpt-5-mini", "gpt-5", false, true},
    {"google", "Gemini (Google AI Studio)", "AIza", "https://aistudio.google.com/apikey",
     "https://generativelanguage.googleapis.com", "google", "maxOutputTokens", "gemini-3.1-flash-lite",
     "gemini-3.1-pro", false, true},
    {"tuychon", "OpenAI-Compatible (tự khai địa chỉ)", "", "https://platform.openai.com/docs/api-reference/chat", "",
     "openai", "max_tokens", "", "", true, false},
    {"openrouter", "OpenRouter", "", "https://openrouter.ai/keys", "https://openrouter.ai/api", "openai",
     "max_tokens", "google/gemini-3.1-flash-lite", "anthropic/claude-sonnet-5", false, false},
};

const std::vector<SubProvider> kSubProviders = {
    {"claude", "Claude (gói Pro/Max)", LoginKind::kPasteCallback, 54545, {}, {}, ""},
    {"codex", "Codex (gói ChatGPT)", LoginKind::kPasteCallback, 1455, {"gpt-5.6-luna", "gpt-5.5"},
     {"gpt-5.6-terra", "gpt-5.6-luna"}, "openai"},
    {"antigravity", "Antigravity (gói Google)", LoginKind::kPasteCallback, 51121,
     {"gemini-3.5-flash-lite", "gemini-3.1-flash-lite", "gemini-3-flash"},
     {"claude-opus-4-6-thinking", "claude-sonnet-4-6", "gemini-3.1-pro-low"}, ""},
    {"kimi", "Kimi", LoginKind::kApproveOnPage, 0, {}, {}, ""},
    {"xai", "xAI (Grok)", LoginKind::kApproveOnPage, 0, {}, {}, ""},
};

using std::chrono::seconds;
const std::vector<RunProfile> kProfiles = {
    {"speed", "Tốc độ", "↯", "Trả lời nhanh, ngắn gọn — ngữ cảnh gọn, ít bước tool.", "\x1b[33m", "tiet_kiem", 2,
     seconds(45), 1},
    {"quality", "Chất lượng", "✦", "Trả lời sâu, nhớ dài, chạy nhiều bước tool khi cần.", "\x1b[35m", "chat_luong",
     12, seconds(180), 4},
    {"cost", "Chi phí", "₫", "Tiết kiệm token nhất — không lịch sử, không tool.", "\x1b[32m", "tiet_kiem", 0,
     seconds(60), 0},
    {"tools", "Khả năng gọi tool", "⚒", "Ưu tiên tự gọi tool nhiều bước, trần thời gian dài.", "\x1b[36m",
     "can_bang", 12, seconds(300), 6},
    {"balanced", "Cân bằng", "⚖", "Dung hoà mọi mặt (mặc định).", "\x1b[39m", "can_bang", 6, seconds(90), 3},
};

}  // namespace

std::string lowerTrimmed(std::string_view s) { return toLowerASCII(trimSpace(s)); }

std::span<const Provider> providerCatalogue() { return kProviders; }
std::span<const SubProvider> subProviderCatalogue() { return kSubProviders; }
std::span<const RunProfile> runProfiles() { return kProfiles; }

std::string_view loginKindText(LoginKind k) { return k == LoginKind::kPasteCallback ? "dan_callback" : "tu_cho"; }

std::vector<std::string> uniqueModelNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t(trimSpace(n));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> Provider::modelChoices() const { return uniqueModelNames({cheap_model, strong_model}); }

bool findProvider(std::string_view code, Provider& out) {
  std::string c = lowerTrimmed(code);
  for (const auto& p : kProviders)
    if (p.code == c) {
      out = p;
      return true;
    }
  out = Provider{};
  return false;
}

bool findSubProvider(std::string_view code, SubProvider& out) {
  for (const auto& p : kSubProviders)
    if (p.code == code) {
      out = p;
      return true;
    }
  out = SubProvider{};
  return false;
}

bool findProfile(std::string_view id, RunProfile& out) {
  std::string c = lowerTrimmed(id);
  for (const auto& p : kProfiles)
    if (p.id == c) {
      out = p;
      return true;
    }
  out = RunProfile{};
  return false;
}

std::string profileFromTier(std::string_view tier) {
  auto t = trimSpace(tier);
  if (t == "tiet_kiem") return "cost";
  if (t == "chat_luong") return "quality";
  return "balanced";
}

int profileMaxTurns() {
  int m = 0;
  for (const auto& p : kProfiles) m = std::max(m, p.history_turns);
  return m;
}

std::chrono::seconds profileMaxTimeout() {
  std::chrono::seconds m{0};
  for (const auto& p : kProfiles) m = std::max(m, p.timeout);
  return m;
}

Provider providerFromSub(const SubProvider& sub, std::string_view base_url, std::string cheap_model,
                         std::string strong_model) {
  Provider p;
  p.code = sub.code;
  p.name = sub.name;
  p.kind = "openai";
  p.max_output_field = "max_tokens";
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  p.base_url = std::string(base_url);
  p.cheap_model = std::move(cheap_model);
  p.strong_model = std::move(strong_model);
  return p;
}

Turn toolCallTurn(std::string text, std::vector<ToolCall> calls) {
  Turn t;
  t.role = std::string(kRoleModel);
  t.text = std::move(text);
  t.tool_calls = std::move(calls);
  return t;
}

Turn toolResultTurn(std::string call_id, std::string tool_name, std::string result) {
  Turn t;
  t.role = std::string(kRoleTool);
  t.tool_call_id = std::move(call_id);
  t.tool_name = std::move(tool_name);
  t.text = std::move(result);
  return t;
}

std::string_view stateText(State s) {
  switch (s) {
    case State::kReady: return "sẵn";
    case State::kRejected: return "khoá bị từ chối";
    case State::kQuota: return "hết quota";
    case State::kNetwork: return "lỗi mạng";
    case State::kTimeout: return "quá giờ";
    case State::kBroken: return "hỏng";
    default: return "chưa cấu hình";
  }
}

std::string ProviderError::text() const {
  std::string t(stateText(state));
  if (!reason.empty()) t += ": " + reason;
  return t;
}

Error providerError(ProviderError pe, const Error& cause) {
  std::string text = pe.text();
  Error payload = Error::withPayload(text, std::move(pe));
  if (cause.ok()) return payload;
  // Both the payload and the cause stay reachable; the text stays one line.
  return Error::withCause(std::move(text), Error::join({payload, cause}));
}

}  // namespace tv::llm
