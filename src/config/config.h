// The configuration every role loads: home folder, port and API token. There
// is no configuration file: the home and port come from the environment, the
// token from the file `token` in the home, created once by whichever process
// needs it first (published atomically, so racing processes adopt one token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::config {

constexpr int kDefaultPort = 8770;

struct Config {
  std::string Dir;  // absolute home folder
  int Port = kDefaultPort;
  std::string Token;  // 64 hex characters, trimmed
};

// "http://127.0.0.1:<port>": the base of client requests and the one browser
// origin the daemon accepts.
std::string BaseURL(const Config& cfg);

// "empty": inside the message for a token file holding only white space.
extern const Error errTokenEmpty;

// Reads the environment, creates `logs` (mode 0700) in the home, and loads or
// creates the token.
Result<Config> Load();

// LOCALAPPDATA/tellvane, else $XDG_DATA_HOME/tellvane, else
// $HOME/.local/share/tellvane.
Result<std::string> defaultHomeDir();

// A TELLVANE_PORT value: decimal with an optional sign, 1..65535.
Result<int> parsePort(std::string_view raw);

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseDecimal(std::string_view s);

// The token in `path`, creating it when the file does not exist; a corrupt
// file is reported, never replaced.
Result<std::string> loadOrCreateToken(const std::string& path);
// Reads (at most 4 KiB) and validates the token file; a group- or
// world-readable file is set back to 0600. A missing file gives an error that
// is(ErrNotExist).
Result<std::string> readToken(const std::string& path);
// Re-reads the token another process is writing: 25 tries, 20 ms apart.
Result<std::string> adoptExistingToken(const std::string& path);

}  // namespace tv::config
