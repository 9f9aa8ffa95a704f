/*
 * Cuts an environment down to the variables a child process may inherit. helperChildEnviron takes
 * the name before the first '=' of each entry and asks helperChildVariable about it; entries that
 * pass are copied whole and in order. Names are compared by exact case, except the proxy names,
 * which pass in two spellings.
 */
#include "platform/childenv.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tv::platform {

namespace {

constexpr std::array<std::string_view, 14> kHelperChildNames = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "LC_ALL"};
constexpr std::array<std::string_view, 4> kHelperChildProxies = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                                 "NO_PROXY"};

std::string childEnvUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

bool helperChildVariable(std::string_view name) {
  if (name.empty()) return false;
  if (std::find(kHelperChildNames.begin(), kHelperChildNames.end(), name) != kHelperChildNames.end()) return true;
  if (name.starts_with("LC_") && name.size() > 3) return true;
  // The proxies in either case: all capitals or all small letters.
  std::string upper = childEnvUpper(name);
  if (std::find(kHelperChildProxies.begin(), kHelperChildProxies.end(), upper) == kHelperChildProxies.end())
    return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // HTTP_PROXY and http_proxy pass; Http_Proxy is found in the list once raised to capitals, but
  // equals neither form and is refused.
  return name == upper || name == lower;
}

std::vector<std::string> helperChildEnviron(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    std::size_t eq = entry.find('=');
    // Without '=' there is no name to judge, so the entry is dropped.
    if (eq == std::string::npos) continue;
    if (helperChildVariable(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  return out;
}

}  // namespace tv::platform
