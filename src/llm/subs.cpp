#include "llm/subs.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.h"

namespace tv::llm {

namespace {

constexpr std::string_view kSubPrefix = "sub:";

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool belongsTo(const ModelCPA& m, const SubProvider& sub) { return equalFoldASCII(trimSpace(m.provider), sub.owner()); }

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::vector<std::string> priorityUnion(const SubProvider& sub) {
  std::vector<std::string> all = sub.cheap_priority;
  all.insert(all.end(), sub.strong_priority.begin(), sub.strong_priority.end());
  return uniqueModelNames(all);
}

// Cheap priorities present, then strong ones present, then the rest in
// catalogue order; each name once.
std::vector<std::string> orderChoices(const std::vector<std::string>& available, const SubProvider& sub) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (contains(available, n) && !contains(out, n)) out.push_back(n);
  };
  for (const auto& n : sub.cheap_priority) add(n);
  for (const auto& n : sub.strong_priority) add(n);
  for (const auto& n : available) add(n);
  return out;
}

std::string prefixTrimmed(std::string_view prefix) {
  auto p = trimSpace(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query component decoded as a form value ("+" a space); nullopt when an
// escape is malformed.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string firstQueryValue(std::string_view query, std::string_view name) {
  for (auto pair : split(query, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return "";
}

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* p) const { curl_free(p); }
};

// A login link: longer than 7 bytes, "https://" (exact case), no blank or
// tab, and an address with a host. `query` receives its raw query.
bool loginLink(std::string_view line, std::string& query) {
  if (line.size() <= 7 || !line.starts_with("https://")) return false;
  if (line.find_first_of(" \t") != std::string_view::npos) return false;
  // The host as written: curl would read "https:///x" as host "x".
  size_t end = line.find_first_of("/?#", 8);
  auto authority = line.substr(8, end == std::string_view::npos ? end : end - 8);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return false;
  std::string text(line);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
  std::unique_ptr<char, CurlStrFree> host(raw);
  if (!*host) return false;
  query.clear();
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw) {
    std::unique_ptr<char, CurlStrFree> q(raw);
    query = q.get();
  }
  return true;
}

}  // namespace

std::string newSubID(std::string_view code) { return std::string(kSubPrefix) + lowerTrimmed(code); }

std::string newSubAccountID(std::string_view code, std::string_view file_name) {
  std::string c = lowerTrimmed(code);
  std::string material = c;
  material.push_back('\0');
  material += trimSpace(file_name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return std::string(kSubPrefix) + c + "#" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

bool parseSubID(std::string_view id, std::string& code) {
  code.clear();
  if (!id.starts_with(kSubPrefix) || id.size() == kSubPrefix.size()) return false;
  auto rest = id.substr(kSubPrefix.size());
  if (rest.find('#') != std::string_view::npos) return false;
  code = std::string(rest);
  return true;
}

bool parseSubAccountID(std::string_view id, std::string& code, std::string& hash) {
  code.clear();
  hash.clear();
  if (!id.starts_with(kSubPrefix)) return false;
  auto rest = id.substr(kSubPrefix.size());
  size_t at = rest.find('#');
  if (at == std::string_view::npos || at == 0) return false;
  auto h = rest.substr(at + 1);
  if (h.size() != 16 || !isHex(h)) return false;
  code = std::string(rest.substr(0, at));
  hash = std::string(h);
  return true;
}

std::vector<std::string> subModelChoices(const std::vector<ModelCPA>& catalogue, const SubProvider& sub) {
  if (catalogue.empty()) return priorityUnion(sub);
  std::vector<std::string> available;
  for (const auto& m : catalogue) {
    std::string id(trimSpace(m.id));
    if (!belongsTo(m, sub) || id.empty() || id.find('/') != std::string::npos || looksLikeImageModel(id)) continue;
    available.push_back(std::move(id));
  }
  return orderChoices(available, sub);
}

std::vector<std::string> subAccountModelChoices(std::string_view prefix, const std::vector<ModelCPA>& catalogue,
                                                const SubProvider& sub) {
  const std::string p = prefixTrimmed(prefix);
  if (p.empty()) return subModelChoices(catalogue, sub);
  if (catalogue.empty()) return priorityUnion(sub);
  const std::string lead = p + "/";
  std::vector<std::string> available;
  for (const auto& m : catalogue) {
    auto id = trimSpace(m.id);
    if (!belongsTo(m, sub) || !id.starts_with(lead)) continue;
    auto name = id.substr(lead.size());
    if (name.empty() || name.find('/') != std::string_view::npos || looksLikeImageModel(name)) continue;
    available.emplace_back(name);
  }
  return orderChoices(available, sub);
}

std::string pickSubModel(const std::vector<ModelCPA>& catalogue, bool strong, const SubProvider& sub) {
  std::vector<std::string> ids;
  for (const auto& m : catalogue)
    if (!m.id.empty() && m.id.find('/') == std::string::npos && belongsTo(m, sub)) ids.push_back(m.id);
  if (ids.empty()) return "";
  for (const auto& want : strong ? sub.strong_priority : sub.cheap_priority)
    if (contains(ids, want)) return want;
  for (const auto& id : ids)
    if (!looksLikeImageModel(id)) return id;
  return "";
}

std::string pickSubAccountModel(std::string_view prefix, const std::vector<ModelCPA>& catalogue, bool strong,
                                const SubProvider& sub) {
  auto choices = subAccountModelChoices(prefix, catalogue, sub);
  for (const auto& want : strong ? sub.strong_priority : sub.cheap_priority)
    if (contains(choices, want)) return want;
  return choices.empty() ? "" : choices.front();
}

bool looksLikeImageModel(std::string_view model) { return toLowerASCII(model).find("image") != std::string::npos; }

bool modelSupportsVision(std::string_view model) {
  std::string name = lowerTrimmed(model);
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) return false;
  for (std::string_view no : {"embedding", "image", "audio", "video", "tts", "whisper", "moderation"})
    if (name.find(no) != std::string::npos) return false;
  for (std::string_view yes : {"claude-", "gemini-", "gpt-4o", "gpt-4.1", "gpt-5", "gpt-6"})
    if (name.starts_with(yes)) return true;
  return false;
}

std::vector<std::string> visionModelChoices(std::string_view preferred, const std::vector<std::string>& models) {
  std::vector<std::string> out, seen;
  auto add = [&](std::string_view raw) {
    std::string name(trimSpace(raw));
    if (name.empty() || contains(seen, toLowerASCII(name)) || !modelSupportsVision(name)) return;
    seen.push_back(toLowerASCII(name));
    out.push_back(std::move(name));
  };
  add(preferred);
  for (const auto& m : models) add(m);
  return out;
}

std::string zcaVisionTicketMarker(std::string_view ticket) {
  if (ticket.size() != 32 || !isHex(ticket)) return "";
  return std::string(kZcaVisionMarkerOpen) + std::string(ticket) + "]]";
}

VisionTicketSplit takeZcaVisionTicket(std::string_view prompt) {
  auto p = trimSpace(prompt);
  VisionTicketSplit whole{std::string(prompt), ""};
  if (!p.ends_with("]]")) return whole;
  size_t at = p.rfind(kZcaVisionMarkerOpen);
  if (at == std::string_view::npos) return whole;
  size_t start = at + kZcaVisionMarkerOpen.size();
  if (start > p.size() - 2) return whole;
  auto ticket = p.substr(start, p.size() - 2 - start);
  if (ticket.size() != 32 || !isHex(ticket)) return whole;
  return {std::string(trimSpace(p.substr(0, at))), std::string(ticket)};
}

bool LinkFilter::feed(std::string_view raw) {
  auto line = trimSpace(raw);
  if (armed_) {
    if (line.empty()) return false;
    armed_ = false;
    std::string query;
    if (!loginLink(line, query)) return false;
    url_ = std::string(line);
    user_code_ = firstQueryValue(query, "user_code");
    return true;
  }
  if (line.find("Visit the following URL to continue authentication:") != std::string_view::npos ||
      line.find("To authenticate, please visit:") != std::string_view::npos)
    armed_ = true;
  return false;
}

}  // namespace tv::llm
