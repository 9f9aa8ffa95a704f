// The gateway agent chat's slash commands as data: the command table in the
// order of the command book and the palette, the argument choices of the
// commands that take one (run profiles, subscription logins), and the rows
// the line editor shows while a command is typed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::cli {

// One argument choice of a command.
struct ChatChoice {
  std::string value;
  std::string icon;
  std::string color;
  std::string short_text;
};

struct ChatCommand {
  std::string name;  // canonical, with its "/"
  std::vector<std::string> aliases;
  std::string icon;
  std::string color;
  std::string short_text;
  std::function<std::vector<ChatChoice>()> args;  // empty: takes no argument
};

// One row of the palette under the input.
struct PaletteRow {
  std::string label;
  std::string icon;
  std::string color;
  std::string short_text;
  std::string insert;  // what replaces the input when the row is accepted

  // The row's text, highlighted when selected.
  std::string render(bool selected) const;
};

const std::vector<ChatCommand>& chatCommands();
std::vector<ChatChoice> profileChoices();
std::vector<ChatChoice> loginChoices();

// The canonical name of a command name or alias (trimmed, lower-cased,
// matched exactly); empty when none.
std::string canonicalCommand(std::string_view word);
// Commands whose name or an alias begins with the typed text (all for "" or "/").
std::vector<PaletteRow> findCommands(std::string_view typed);
// The argument choices of the command `name` (canonical) that begin with `typed`.
std::vector<PaletteRow> findArgs(std::string_view name, std::string_view typed);

}  // namespace tv::cli
