/*
 * These functions prepare what a proxy server needs before it can start: its configuration text,
 * port, bearer key and file names. They work on values alone, so reading the base configuration,
 * writing the result and opening the named files are left to the caller. The port and the key are
 * the two results that can fail, and both pass on the error of the source they ask.
 */
#include "llm/cpa_config.h"

#include <openssl/sha.h>

#include <charconv>

#include "base/random.h"
#include "base/text.h"

namespace tv::llm {

std::string yamlDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string rewriteCPAConfigForAuthDir(std::string_view config, int port, std::string_view key,
                                       std::string_view auth_dir) {
  std::string text(config);
  // The CR alone is erased and the search resumes at the LF that took its place. Without this step
  // a kept line would carry its CR into the new file.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);

  const std::string port_line = "port: " + std::to_string(port);
  // The key goes in unquoted, which holds for what newCPAKey makes: letters, digits and hyphens
  // need no YAML quoting.
  const std::string key_item = "  - " + std::string(key);
  const std::string dir_line = "auth-dir: " + yamlDoubleQuoted(auth_dir);
  const std::string host_line = "host: " + yamlDoubleQuoted(kCpaListenHost);

  std::vector<std::string> out;
  bool port_seen = false, keys_seen = false, dir_seen = false, host_seen = false, skipping = false;
  for (std::string_view line : split(text, "\n")) {
    // After "api-keys:" the old list items and blank lines are dropped. The first other line ends
    // the skipping and falls through to the tests below, so a "port:" line right after the list is
    // still replaced.
    if (skipping) {
      std::string_view t = trimSpace(line);
      if (t.empty() || t.starts_with("-")) continue;
      skipping = false;
    }
    if (line.starts_with("port:")) {
      out.push_back(port_line);
      port_seen = true;
    } else if (!auth_dir.empty() && line.starts_with("auth-dir:")) {
      out.push_back(dir_line);
      dir_seen = true;
    } else if (line.starts_with("api-keys:")) {
      out.push_back("api-keys:");
      out.push_back(key_item);
      keys_seen = true;
      skipping = true;
    } else if (line.starts_with("host:")) {
      // A server that listened on every interface would offer the accounts
      // to the network, guarded only by the per-start key.
      out.push_back(host_line);
      host_seen = true;
    } else {
      out.emplace_back(line);
    }
  }
  if (!port_seen) out.push_back(port_line);
  if (!keys_seen) {
    out.push_back("api-keys:");
    out.push_back(key_item);
  }
  if (!auth_dir.empty() && !dir_seen) out.push_back(dir_line);
  if (!host_seen) out.push_back(host_line);
  return joinStrings(out, "\n") + "\n";
}

Result<int> pickCPAPort(std::string_view stored, const std::function<Result<int>()>& free_port) {
  std::string_view v = trimSpace(stored);
  if (v.empty()) {
    auto p = free_port();
    if (!p) return fail(wrap(p.error(), "không xin được cổng trống cho cli-proxy-api"));
    return *p;
  }
  // The wide type lets "70000" parse and then fail the range test; a number too long even for it
  // fails through ec.
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end == v.data() || n < 1 || n > 65535)
    return fail(errorf("cổng khai trong {} không hợp lệ: {}", kSettingCpaServePort, quote(stored)));
  return static_cast<int>(n);
}

Result<std::string> newCPAKey() {
  auto hex = randomHex(32);
  if (!hex) return fail(hex.error());
  return "sk-tellvane-" + *hex;
}

CpaRuntimeNames cpaAccountRuntimeNames(std::string_view candidate_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(candidate_id.data()), candidate_id.size(), digest);
  // Eight bytes become 16 hex digits. The same id gives the same names again, so a restarted
  // server overwrites its earlier configuration.
  std::string h = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
  std::string base = std::string(kCpaAccountPrefix) + h;
  return {base + ".yaml", std::string(kCpaAccountPidPrefix) + h + ".pid", base + ".log"};
}

std::string catalogueOwners(const std::vector<ModelCPA>& catalogue) {
  if (catalogue.empty()) return "danh mục rỗng";
  std::vector<std::pair<std::string, int>> counts;
  for (const ModelCPA& m : catalogue) {
    std::string owner = trimmed(m.provider);
    if (owner.empty()) owner = "(rỗng)";
    // A linear search in a vector keeps first-seen order: owners a, b, a give "a×2, b×1".
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == owner; });
    if (it == counts.end())
      counts.emplace_back(std::move(owner), 1);
    else
      ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [owner, n] : counts) parts.push_back(owner + "×" + std::to_string(n));
  return joinStrings(parts, ", ");
}

}  // namespace tv::llm
