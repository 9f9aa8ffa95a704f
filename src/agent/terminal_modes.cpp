#include "agent/terminal_modes.h"

#include <charconv>
#include <cstring>

namespace tv::agent {

namespace {

// Longer parameter lists than this are no mode sequence of interest.
constexpr size_t kMaxSequence = 64;

// Where the next ESC "[?" at or after `from` begins. Colour output has an ESC
// in every few bytes and a '?' seldom, so the search runs on the '?'.
size_t findPrivateCSI(std::string_view s, size_t from) {
  while (from + 2 < s.size()) {
    const void* q = std::memchr(s.data() + from + 2, '?', s.size() - from - 2);
    if (!q) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    if (s[at - 2] == '\x1b' && s[at - 1] == '[') return at - 2;
    from = at - 1;
  }
  return std::string_view::npos;
}

}  // namespace

void TerminalModes::apply(std::string_view params, bool on) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    int mode = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), mode);
    if (ec != std::errc() || end != p.data() + p.size()) continue;
    switch (mode) {
      case 1: app_cursor_ = on; break;
      case 25: cursor_hidden_ = !on; break;
      case 47:
      case 1047:
      case 1049: alt_screen_ = on; break;
      case 1000: mouse_click_ = on; break;
      case 1002: mouse_drag_ = on; break;
      case 1003: mouse_motion_ = on; break;
      case 1006: mouse_sgr_ = on; break;
      case 2004: paste_ = on; break;
      default: break;
    }
  }
}

void TerminalModes::feed(std::string_view chunk) {
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(chunk);
    carry_.clear();
    chunk = joined;
  }
  size_t pos = 0;
  while ((pos = findPrivateCSI(chunk, pos)) != std::string_view::npos) {
    size_t i = pos + 3;
    while (i < chunk.size() && i - pos < kMaxSequence &&
           ((chunk[i] >= '0' && chunk[i] <= '9') || chunk[i] == ';'))
      ++i;
    if (i == chunk.size()) {
      if (i - pos < kMaxSequence) carry_.assign(chunk.substr(pos));
      return;
    }
    if (chunk[i] == 'h' || chunk[i] == 'l') apply(chunk.substr(pos + 3, i - pos - 3), chunk[i] == 'h');
    pos = i;
  }
  // An ESC, or ESC [, at the very end may begin a sequence.
  size_t keep = chunk.ends_with("\x1b[") ? 2 : chunk.ends_with('\x1b') ? 1 : 0;
  carry_.assign(chunk.substr(chunk.size() - keep));
}

std::string TerminalModes::replay() const {
  std::string out;
  if (alt_screen_) out += "\x1b[?1049h";
  if (cursor_hidden_) out += "\x1b[?25l";
  if (app_cursor_) out += "\x1b[?1h";
  if (mouse_click_) out += "\x1b[?1000h";
  if (mouse_drag_) out += "\x1b[?1002h";
  if (mouse_motion_) out += "\x1b[?1003h";
  if (mouse_sgr_) out += "\x1b[?1006h";
  if (paste_) out += "\x1b[?2004h";
  return out;
}

}  // namespace tv::agent
