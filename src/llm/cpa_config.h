// The pure rules around the subscription proxy's serve processes: the
// rewrite of the program's own configuration into one server's, the shared
// server's port setting, the per-start bearer key, the file names of an
// isolated server, and the one-line summary of a model catalogue's owners.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/subs.h"

namespace tv::llm {

inline constexpr std::string_view kSettingCpaBin = "llm.cpa.bin";
inline constexpr std::string_view kSettingCpaConfig = "llm.cpa.config";
inline constexpr std::string_view kSettingCpaServePort = "llm.cpa.serve_port";
inline constexpr std::string_view kCpaServePidFile = "llm-cpa-serve.pid";
inline constexpr std::string_view kCpaServeLogFile = "cpa-phucvu.log";  // in the home's logs folder
inline constexpr std::string_view kCpaAccountPrefix = "cpa-account-";
inline constexpr std::string_view kCpaAccountPidPrefix = "llm-cpa-account-";
// Every server listens here, whatever the base configuration says.
inline constexpr std::string_view kCpaListenHost = "127.0.0.1";

// The text as a YAML double-quoted scalar: backslashes and double quotes
// escaped, everything else (non-ASCII included) as it is.
std::string yamlDoubleQuoted(std::string_view text);

// The base configuration with this server's lines, edited line by line and
// keeping everything it does not own: CR LF becomes LF; a top-level "port:"
// line takes the port; a top-level "host:" line becomes the loopback host;
// with `auth_dir`, a top-level "auth-dir:" line takes it (double-quoted);
// a top-level "api-keys:" line and the list items under it become a list of
// the one key. Lines
// that were missing are appended in that order (port, keys, token folder,
// host). The text ends with one LF.
std::string rewriteCPAConfigForAuthDir(std::string_view config, int port, std::string_view key,
                                       std::string_view auth_dir);

// The shared server's port from the stored llm.cpa.serve_port: a decimal
// number at the start of the trimmed value (anything after it ignored), 1 to
// 65535; "cổng khai trong llm.cpa.serve_port không hợp lệ: %q" otherwise.
// An empty value asks `free_port`.
Result<int> pickCPAPort(std::string_view stored, const std::function<Result<int>()>& free_port);

// "sk-tellvane-" and 64 lower-case hex digits from the secure source.
Result<std::string> newCPAKey();

// The files of one account's isolated server, named by the first 8 bytes of
// SHA-256 of its candidate id in hex (H): cpa-account-H.yaml,
// llm-cpa-account-H.pid, cpa-account-H.log (in the logs folder).
struct CpaRuntimeNames {
  std::string config, pid, log;
};
CpaRuntimeNames cpaAccountRuntimeNames(std::string_view candidate_id);

// "danh mục rỗng", else each owner (trimmed; "(rỗng)" when empty) with its
// model count ("%s×%d"), in order of first appearance, joined with ", ".
std::string catalogueOwners(const std::vector<ModelCPA>& catalogue);

}  // namespace tv::llm
