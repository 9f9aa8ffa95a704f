// The terminal modes an agent has switched on so far (alternate screen,
// hidden cursor, mouse reporting, bracketed paste, application cursor keys),
// followed over its output, so that a viewer who attaches later gets them
// before the replayed screen: the replay's bytes may begin after the agent
// set them.
#pragma once

#include <string>
#include <string_view>

namespace tv::agent {

class TerminalModes {
 public:
  // Follows the DEC private mode sets and resets (ESC [ ? n ; ... h / l) in
  // the output; a sequence split across chunks is joined.
  void feed(std::string_view chunk);
  // The sequences that switch on every mode that is on now (and hide the
  // cursor when it is hidden), in an order that enters the alternate screen
  // first; empty when every mode is at its default.
  std::string replay() const;

 private:
  void apply(std::string_view params, bool on);

  std::string carry_;  // an unfinished sequence at the end of the last chunk
  bool alt_screen_ = false;
  bool cursor_hidden_ = false;
  bool app_cursor_ = false;
  bool paste_ = false;
  bool mouse_click_ = false;
  bool mouse_drag_ = false;
  bool mouse_motion_ = false;
  bool mouse_sgr_ = false;
};

}  // namespace tv::agent
