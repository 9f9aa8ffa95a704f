// `tellvane attach <sid>`: joins this terminal to a live session's pseudo
// terminal over the daemon's attach WebSocket. Binary messages carry terminal
// bytes both ways, text messages the window size; Ctrl-] detaches without
// touching the session. The terminal is raw while attached and is restored
// exactly as it was on every way out.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace tv::cli {

inline constexpr std::string_view kAttachNeedsTerminal = "attach needs an interactive terminal";
// The largest message accepted from the daemon: the replay of the whole
// 256 KiB output tail fits with room to spare.
inline constexpr std::size_t kAttachMessageLimit = 1 << 20;
inline constexpr unsigned char kDetachByte = 0x1D;  // Ctrl-]

struct AttachTarget {
  std::string url;    // ws://host:port/sessions/<sid>/attach
  std::string token;  // sent as "Authorization: Bearer <token>"
  std::string sid;
  int in_fd = 0;   // a terminal; read raw, its size followed (SIGWINCH)
  int out_fd = 1;  // terminal output is written here unchanged
  std::ostream* err = nullptr;  // the bracketed status lines
};

// Runs one attachment on the calling thread until Ctrl-], the session's end
// (close "session ended", success), a lost connection ("attach %s:
// connection lost: ..."), a message over kAttachMessageLimit, a failure of
// standard input or output, or the context's end (a detach). Errors before
// the connection: "enter raw mode: %w", "attach %s: %s" (the daemon's
// refusal message) or "attach %s: %w".
Error runAttach(const Ctx& ctx, const AttachTarget& target);

std::unique_ptr<Command> newAttachCmd();

}  // namespace tv::cli
