// A small command tree: commands with use lines, help, aliases and argument
// rules; typed flags parsed the way pflag does (long and short forms, values
// attached or separate, "--" ending flags, flags among arguments); help and
// version flags; and the hooks that shell completion calls. A tree is built per
// process run and holds the parsed flag values of that run, so it is not shared
// between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::cli {

class Command;

// How many positional arguments a command takes, with the parser's texts for a
// wrong count.
struct ArgRule {
  enum class Kind { None, Exact, Minimum, Maximum, Range, Any };
  Kind kind = Kind::None;
  int min = 0;
  int max = 0;  // -1: no upper bound
  Error check(const Command& cmd, const std::vector<std::string>& args) const;
};
ArgRule noArgs();
ArgRule exactArgs(int n);
ArgRule minimumArgs(int n);
ArgRule maximumArgs(int n);
ArgRule rangeArgs(int min, int max);
ArgRule arbitraryArgs();

enum class FlagKind { Bool, Text, Int, TextList, TextArray };

// One flag with its default and, after parsing, its value. TextList values are
// split on commas and accumulate over repeats; TextArray values are taken
// whole and accumulate.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  FlagKind kind = FlagKind::Bool;
  bool hidden = false;
  bool required = false;

  bool bool_default = false;
  std::string text_default;
  int64_t int_default = 0;
  std::vector<std::string> list_default;

  bool bool_value = false;
  std::string text_value;
  int64_t int_value = 0;
  std::vector<std::string> list_value;
  bool changed = false;

  Flag& shortForm(char c) { shorthand = c; return *this; }
  Flag& hide() { hidden = true; return *this; }
  Flag& require() { required = true; return *this; }
};

// Completion answer: candidates ("value" or "value\tdescription") and the
// directive for the shell (a bit set; kNoFileComp stops file-name fallback).
constexpr int kCompDefault = 0;
constexpr int kCompError = 1;
constexpr int kCompNoSpace = 2;
constexpr int kCompNoFileComp = 4;
struct Completion {
  std::vector<std::string> candidates;
  int directive = kCompNoFileComp;
};

// What a command's run step gets: the context, positional arguments, the
// standard streams and the parsed flags of the command.
struct Invocation {
  Ctx ctx;
  Command& cmd;
  std::vector<std::string> args;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  // Flag values by registered name; asking for a name the command does not
  // define is a programming error and aborts.
  bool boolValue(std::string_view name) const;
  const std::string& textValue(std::string_view name) const;
  int64_t intValue(std::string_view name) const;
  const std::vector<std::string>& listValue(std::string_view name) const;
  bool changed(std::string_view name) const;
};

using RunFn = std::function<Error(Invocation&)>;
// (command, positional arguments typed so far, prefix being typed).
using CompleteFn = std::function<Completion(const Command&, const std::vector<std::string>&, std::string_view)>;

class Command {
 public:
  // `use` is the use line: the name, then the argument synopsis.
  explicit Command(std::string use, std::string short_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_help;
  std::string long_help;
  std::vector<std::string> aliases;
  bool hidden = false;
  ArgRule args = noArgs();
  RunFn run;            // empty: a group, which prints its help when run
  CompleteFn complete;  // candidates for positional arguments, if any
  bool raw_args = false;  // no flag parsing: every word is an argument

  // Adds a child and returns it.
  Command& add(std::unique_ptr<Command> child);
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // A child by name or alias, or nullptr.
  Command* child(std::string_view name) const;
  bool hasVisibleChildren() const;

  std::string name() const;
  // Names from the root down, space separated ("tellvane fanout list").
  std::string path() const;
  const Command& root() const;
  Command& root();

  // Flag definitions (each name once per command). The help flag is defined
  // by the constructor.
  Flag& addBool(std::string name, std::string usage, bool def = false);
  Flag& addText(std::string name, std::string def, std::string usage);
  Flag& addInt(std::string name, int64_t def, std::string usage);
  Flag& addList(std::string name, std::string usage, bool split_commas);
  Flag* flag(std::string_view name) const;
  Flag* flagByShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

  // Root only: the version text, which also defines the version flag.
  void setVersion(std::string version);
  const std::string& version() const { return version_; }

  // The parser's help text for this command, ending in one newline.
  std::string helpText() const;
  std::string useLine() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::string version_;
};

// The command that `words` name below `root` and the words left for it (the
// subcommand names removed, flags kept).
struct Found {
  Command* cmd;
  std::vector<std::string> rest;
};
Found findCommand(Command& root, const std::vector<std::string>& words);

// Parses `words` against the command's flags; returns the positional
// arguments. Every flag is first reset to its default.
Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& words);

// Runs the command that `words` (the arguments after the program name) select.
// The help, completion and completion-request commands are added to a root
// that has children. Nothing of the parser's own is printed on failure: the
// error is returned.
Error execute(Command& root, const Ctx& ctx, const std::vector<std::string>& words, std::istream& in,
              std::ostream& out, std::ostream& err);

}  // namespace tv::cli
