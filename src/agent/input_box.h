// What the agent's input box holds, read from the screen its output draws
// (the profile's InputBox): whether a person has typed text there that is
// not sent yet. The daemon types nothing into a box that holds some, since
// Enter would send that text with the prompt.
#pragma once

#include <string>
#include <string_view>

#include "agent/profile.h"

namespace tv::agent {

struct InputBoxReading {
  enum class State {
    kUnread,  // the profile cannot read its box, or the screen shows none
    kEmpty,
    kHoldsText,
  };
  State state = State::kUnread;
  std::string text;  // what the box holds, its rows joined by "\n"
  bool holdsText() const { return state == State::kHoldsText; }
};

// The box on a rendered screen (rows split by "\n", as renderFinalScreen
// gives them): the lowest row that begins with one of the box's signs right
// under a rule; none on the screen is kUnread.
InputBoxReading ReadInputBox(std::string_view screen, const InputBox& box);

// The same over raw output, rendered at cols × rows first.
InputBoxReading InputBoxOn(std::string_view raw, const Profile& p, int cols, int rows);

}  // namespace tv::agent
