/*
 * Implements the command tree from flag registration to running the chosen command. execute() lets
 * findCommand walk down by subcommand name, then parseFlags writes values into that command's own
 * Flag objects and returns the positional words. Help and version requests are answered next,
 * ahead of the argument rule and the required-flag check, and only then is run called with an
 * Invocation that reads those flags. Since values live in the tree itself, each parse begins by
 * restoring the defaults. Completion reuses findCommand and parseFlags, so both must also cope
 * with half-typed lines.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "base/check.h"
#include "base/text.h"
#include "cli/completion.h"

namespace tv::cli {

// ---- argument rules ----

ArgRule noArgs() { return {ArgRule::Kind::None, 0, 0}; }
ArgRule exactArgs(int n) { return {ArgRule::Kind::Exact, n, n}; }
// The -1 is also read by completion, which treats a non-negative max as the point after which file
// names are no longer suggested.
ArgRule minimumArgs(int n) { return {ArgRule::Kind::Minimum, n, -1}; }
ArgRule maximumArgs(int n) { return {ArgRule::Kind::Maximum, 0, n}; }
ArgRule rangeArgs(int min, int max) { return {ArgRule::Kind::Range, min, max}; }
ArgRule arbitraryArgs() { return {ArgRule::Kind::Any, 0, -1}; }

Error ArgRule::check(const Command& cmd, const std::vector<std::string>& args) const {
  const int n = static_cast<int>(args.size());
  switch (kind) {
    case Kind::None:
      // Worded as an unknown command because execute() also uses this rule for a group given a
      // word that matched none of its children.
      if (n > 0) return errorf("unknown command {} for {}", quote(args[0]), quote(cmd.path()));
      return Error();
    case Kind::Exact:
      if (n != min) return errorf("accepts {} arg(s), received {}", min, n);
      return Error();
    case Kind::Minimum:
      if (n < min) return errorf("requires at least {} arg(s), only received {}", min, n);
      return Error();
    case Kind::Maximum:
      if (n > max) return errorf("accepts at most {} arg(s), received {}", max, n);
      return Error();
    case Kind::Range:
      if (n < min || n > max) return errorf("accepts between {} and {} arg(s), received {}", min, max, n);
      return Error();
    case Kind::Any:
      return Error();
  }
  return Error();
}

// ---- invocation ----

namespace {
const Flag& mustFlag(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.flag(name);
  TV_CHECK_MSG(f != nullptr, fmt::format("command {} has no flag {}", cmd.path(), name));
  return *f;
}
}  // namespace

bool Invocation::boolValue(std::string_view name) const { return mustFlag(cmd, name).bool_value; }
const std::string& Invocation::textValue(std::string_view name) const { return mustFlag(cmd, name).text_value; }
int64_t Invocation::intValue(std::string_view name) const { return mustFlag(cmd, name).int_value; }
const std::vector<std::string>& Invocation::listValue(std::string_view name) const {
  return mustFlag(cmd, name).list_value;
}
bool Invocation::changed(std::string_view name) const { return mustFlag(cmd, name).changed; }

// ---- command ----

Command::Command(std::string use_line, std::string short_text) : use(std::move(use_line)), short_help(std::move(short_text)) {
  // name() reads `use`, which the initialiser list has already set. Being registered here, help
  // comes first in flags_, so -h finds it ahead of a later flag with the same letter.
  addBool("help", "help for " + name()).shortForm('h');
}

Command& Command::add(std::unique_ptr<Command> c) {
  // The back pointer is not owning: the parent holds the child through unique_ptr, and path() and
  // root() climb these pointers, so a parent must stay at its address while its children are in
  // use.
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

Command* Command::child(std::string_view n) const {
  // Names are tried across all children before aliases, so an alias on an earlier sibling cannot
  // hide a later command's real name.
  for (const auto& c : children_)
    if (c->name() == n) return c.get();
  for (const auto& c : children_)
    if (std::find(c->aliases.begin(), c->aliases.end(), n) != c->aliases.end()) return c.get();
  return nullptr;
}

bool Command::hasVisibleChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden; });
}

std::string Command::name() const {
  // The name is whatever precedes the first space: "help [command]" gives "help".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

const Command& Command::root() const { return parent_ ? parent_->root() : *this; }
Command& Command::root() { return parent_ ? parent_->root() : *this; }

namespace {
// Each Flag has its own heap allocation, so the returned reference survives growth of the vector;
// callers chain shortForm() and similar setters on it.
Flag& addFlag(std::vector<std::unique_ptr<Flag>>& flags, std::string name, std::string usage, FlagKind kind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = kind;
  flags.push_back(std::move(f));
  return *flags.back();
}
}  // namespace

Flag& Command::addBool(std::string n, std::string usage, bool def) {
  Flag& f = addFlag(flags_, std::move(n), std::move(usage), FlagKind::Bool);
  // Default and value are set together, so the flag reads correctly even before a parse has run
  // resetFlags.
  f.bool_default = f.bool_value = def;
  return f;
}

Flag& Command::addText(std::string n, std::string def, std::string usage) {
  Flag& f = addFlag(flags_, std::move(n), std::move(usage), FlagKind::Text);
  f.text_default = f.text_value = std::move(def);
  return f;
}

Flag& Command::addInt(std::string n, int64_t def, std::string usage) {
  Flag& f = addFlag(flags_, std::move(n), std::move(usage), FlagKind::Int);
  f.int_default = f.int_value = def;
  return f;
}

// No default is taken here, so the list starts empty; a caller that wants one sets list_default on
// the returned flag, and resetFlags copies it into the value.
Flag& Command::addList(std::string n, std::string usage, bool split_commas) {
  return addFlag(flags_, std::move(n), std::move(usage), split_commas ? FlagKind::TextList : FlagKind::TextArray);
}

Flag* Command::flag(std::string_view n) const {
  for (const auto& f : flags_)
    if (f->name == n) return f.get();
  return nullptr;
}

Flag* Command::flagByShort(char c) const {
  // Flags without a short form store 0 in shorthand, so c must be a real character.
  for (const auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

void Command::setVersion(std::string v) {
  version_ = std::move(v);
  // A second call replaces only the text and adds no second flag. A flag that wants -v has to be
  // defined before this call; otherwise version takes the letter and, coming first, wins the
  // lookup.
  if (!flag("version")) {
    Flag& f = addBool("version", "version for " + name());
    if (!flagByShort('v')) f.shortForm('v');
  }
}

// ---- help ----

namespace {

bool hasVisibleFlags(const Command& c) {
  return std::any_of(c.flags().begin(), c.flags().end(), [](const auto& f) { return !f->hidden; });
}

std::string typeName(FlagKind k) {
  switch (k) {
    case FlagKind::Bool: return "";
    case FlagKind::Text: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::TextList: return "strings";
    case FlagKind::TextArray: return "stringArray";
  }
  return "";
}

// Zero-like defaults (false, empty text, 0, empty list) give no note, which keeps the usage column
// free of defaults that say nothing.
std::string defaultNote(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.bool_default ? " (default true)" : "";
    case FlagKind::Text: return f.text_default.empty() ? "" : " (default " + quote(f.text_default) + ")";
    case FlagKind::Int: return f.int_default == 0 ? "" : fmt::format(" (default {})", f.int_default);
    case FlagKind::TextList:
    case FlagKind::TextArray:
      if (f.list_default.empty()) return "";
      return " (default [" + joinStrings(f.list_default, ",") + "])";
  }
  return "";
}

// The flag table: "  -s, --name type   usage (default ...)", sorted by name,
// usage column aligned.
std::string flagUsages(const Command& c) {
  std::vector<const Flag*> fs;
  for (const auto& f : c.flags())
    if (!f->hidden) fs.push_back(f.get());
  std::sort(fs.begin(), fs.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : fs) {
    // Six spaces take the place of "  -x, ", so long names line up whether or not a flag has a
    // short form.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    std::string type = typeName(f->kind);
    if (!type.empty()) left += " " + type;
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), f->usage + defaultNote(*f));
  }
  std::string out;
  // The widest left part is followed by three spaces and shorter ones by more: with width 20, a
  // left part of 14 gets 9.
  for (const auto& [left, right] : rows) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->path() + " " + use : use;
  // A use line that already places "[flags]" itself is left as it is, so the marker does not
  // appear twice.
  if (hasVisibleFlags(*this) && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::helpText() const {
  std::string out;
  std::string about = trimRight(long_help.empty() ? short_help : long_help);
  if (!about.empty()) out += about + "\n\n";
  out += "Usage:";
  // A group has no run function and therefore shows only the "[command]" form; a command with both
  // run and visible children shows both forms.
  if (run) out += "\n  " + useLine();
  const bool subs = hasVisibleChildren();
  if (subs) out += "\n  " + path() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + name() + ", " + joinStrings(aliases, ", ");
  if (subs) {
    std::vector<const Command*> cs;
    // Names are padded to at least 11 columns plus one space: "list" gets 8 spaces when no visible
    // name is longer than 11.
    size_t pad = 11;
    for (const auto& c : children_) {
      if (c->hidden) continue;
      cs.push_back(c.get());
      pad = std::max(pad, c->name().size());
    }
    std::sort(cs.begin(), cs.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* c : cs) {
      std::string n = c->name();
      out += "\n  " + n + std::string(pad - n.size() + 1, ' ') + c->short_help;
    }
  }
  if (hasVisibleFlags(*this)) out += "\n\nFlags:\n" + trimRight(flagUsages(*this));
  if (subs) out += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

// ---- parsing ----

namespace {

// A Bool flag never consumes the following word; "--json false" sets json and leaves "false" as an
// argument, and only "--json=false" turns it off.
bool takesValue(const Flag& f) { return f.kind != FlagKind::Bool; }

std::string flagLabel(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

// Converts the text according to the flag's kind. A value that is refused returns early, leaving
// both the old value and `changed` untouched.
Error setFlag(Flag& f, const std::string& value) {
  switch (f.kind) {
    case FlagKind::Bool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        f.bool_value = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        f.bool_value = false;
      } else {
        return errorf("invalid argument {} for {} flag: want true or false", quote(value), quote(flagLabel(f)));
      }
      break;
    case FlagKind::Text:
      f.text_value = value;
      break;
    case FlagKind::Int: {
      std::string_view v = value;
      // std::from_chars accepts a leading minus but not a plus, so "+5" is cut to "5" first. A
      // lone "+" is kept and fails the conversion.
      if (v.size() > 1 && v[0] == '+') v.remove_prefix(1);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character that does not fit, so the end position must be
      // compared too: "12x" would otherwise pass as 12. Numbers outside int64_t are reported
      // through ec.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        return errorf("invalid argument {} for {} flag: want an integer", quote(value), quote(flagLabel(f)));
      f.int_value = n;
      break;
    }
    case FlagKind::TextList:
      // The first value given replaces the default; later ones add to it.
      if (!f.changed) f.list_value.clear();
      // An empty value adds no element but still counts as given, so "--name=" on a comma list
      // clears its default.
      if (!value.empty())
        for (auto part : split(value, ",")) f.list_value.emplace_back(part);
      break;
    case FlagKind::TextArray:
      if (!f.changed) f.list_value.clear();
      // The value stays whole, commas included, and an empty one becomes an empty element, unlike
      // in the comma-splitting kind.
      f.list_value.push_back(value);
      break;
  }
  // Must come after the switch: the list cases test the old state to tell the first value from
  // later ones. checkRequired and Invocation::changed read it afterwards.
  f.changed = true;
  return Error();
}

// Clearing `changed` matters as much as the values; if it stayed set, a second parse would append
// to the list default instead of replacing it.
void resetFlags(Command& cmd) {
  for (const auto& f : cmd.flags()) {
    f->bool_value = f->bool_default;
    f->text_value = f->text_default;
    f->int_value = f->int_default;
    f->list_value = f->list_default;
    f->changed = false;
  }
}

// Index of the first positional word (skipping flags and their separate
// values as `cmd` defines them), or npos.
size_t firstPositional(const Command& cmd, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words after "--" are plain arguments, so no subcommand is looked for among them.
    if (w == "--") return std::string::npos;
    if (w.size() > 2 && w.starts_with("--")) {
      if (w.find('=') != std::string::npos) continue;
      const Flag* f = cmd.flag(std::string_view(w).substr(2));
      // Steps over a separate value so it is not taken for a subcommand name. A flag this command
      // does not define is assumed to have no value, since its kind is unknown at this level.
      if (f && takesValue(*f)) ++i;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // "-fa x": the first value-taking letter takes the rest of the word, or
      // the next word when it is the last letter.
      for (size_t k = 1; k < w.size(); ++k) {
        const Flag* f = cmd.flagByShort(w[k]);
        // An unknown letter ends the scan without skipping a word; parseFlags reports it later if
        // the command finally chosen lacks it too.
        if (!f) break;
        if (!takesValue(*f)) continue;
        if (k + 1 == w.size()) ++i;
        break;
      }
      continue;
    }
    // A lone "-" fails both tests above and so counts as a positional word.
    return i;
  }
  return std::string::npos;
}

}  // namespace

// Descends one level for each name found, judging flags by the command reached so far. Below
// `zalo`, "--json pending" finds pending and leaves "--json" for it to parse. With "--group 5
// pending", zalo knows no group flag, so "5" is tried as a name, matches nothing and the walk
// stops at zalo.
Found findCommand(Command& root, const std::vector<std::string>& words) {
  Command* cmd = &root;
  std::vector<std::string> rest = words;
  while (!cmd->children().empty()) {
    size_t i = firstPositional(*cmd, rest);
    if (i == std::string::npos) break;
    Command* next = cmd->child(rest[i]);
    if (!next) break;
    // Only the name is removed; flags before it stay in place, so the final command parses them in
    // their original order.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    cmd = next;
  }
  return {cmd, std::move(rest)};
}

Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& words) {
  resetFlags(cmd);
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Everything behind "--" is kept verbatim, even words that begin with a dash; the marker
      // itself is dropped.
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      std::string body = w.substr(2);
      auto eq = body.find('=');
      // Without "=", eq is npos and substr takes the whole body. With one, only the first counts:
      // "--a=b=c" gives flag a the value "b=c".
      std::string fname = body.substr(0, eq);
      Flag* f = cmd.flag(fname);
      if (!f) return fail(errorf("unknown flag: --{}", fname));
      Error e;
      if (eq != std::string::npos) {
        e = setFlag(*f, body.substr(eq + 1));
      } else if (!takesValue(*f)) {
        e = setFlag(*f, "true");
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like, so "--group --json" makes "--json" the
        // group's text. Advancing i keeps it from being parsed again.
        e = setFlag(*f, words[++i]);
      } else {
        return fail(errorf("flag needs an argument: --{}", fname));
      }
      if (!e.ok()) return fail(e);
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      std::string letters = w.substr(1);
      // Walks a cluster letter by letter. If a is Bool and b takes text, "-ab5" sets a to true and
      // b to "5", while "-ab 5" reaches the same result through the next word.
      while (!letters.empty()) {
        char c = letters[0];
        Flag* f = cmd.flagByShort(c);
        if (!f) return fail(errorf("unknown shorthand flag: '{}' in {}", c, w));
        Error e;
        // Tested before the other forms so that "-b=5" yields "5" rather than "=5", and so that a
        // Bool flag can be given an explicit value.
        if (letters.size() > 1 && letters[1] == '=') {
          e = setFlag(*f, letters.substr(2));
          letters.clear();
        } else if (!takesValue(*f)) {
          e = setFlag(*f, "true");
          letters.erase(0, 1);
        } else if (letters.size() > 1) {
          e = setFlag(*f, letters.substr(1));
          letters.clear();
        } else if (i + 1 < words.size()) {
          e = setFlag(*f, words[++i]);
          letters.clear();
        } else {
          return fail(errorf("flag needs an argument: '{}' in -{}", c, c));
        }
        if (!e.ok()) return fail(e);
      }
      continue;
    }
    positional.push_back(w);
  }
  return positional;
}

// ---- help command and execution ----

namespace {

std::unique_ptr<Command> newHelpCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->args = arbitraryArgs();
  cmd->run = [](Invocation& inv) -> Error {
    const Command* target = &inv.cmd.root();
    for (const auto& a : inv.args) {
      // Words beyond a command without children are ignored, so its help is still printed; an
      // unmatched word below a group is an error instead.
      if (target->children().empty()) break;
      const Command* next = target->child(a);
      if (!next) return errorf("unknown help topic {}", quote(a));
      target = next;
    }
    inv.out << target->helpText();
    return Error();
  };
  cmd->complete = [](const Command& self, const std::vector<std::string>& args, std::string_view prefix) {
    Completion comp;
    const Command* target = &self.root();
    for (const auto& a : args) {
      target = target->child(a);
      // An earlier word that names no command leaves nothing to suggest; the empty answer keeps
      // its initial directive, which also stops file names.
      if (!target) return comp;
    }
    for (const auto& c : target->children())
      if (!c->hidden && c->name().starts_with(prefix)) comp.candidates.push_back(c->name() + "\t" + c->short_help);
    return comp;
  };
  cmd->long_help = "Help provides help for any command in the application.\nSimply type " + program +
                   " help [path to command] for full details.";
  return cmd;
}

// Goes by whether the flag was given, not by its value, so an explicit empty text or a value equal
// to the default satisfies it.
Error checkRequired(const Command& cmd) {
  std::vector<std::string> missing;
  for (const auto& f : cmd.flags())
    if (f->required && !f->changed) missing.push_back(quote(f->name));
  if (missing.empty()) return Error();
  return errorf("required flag(s) {} not set", joinStrings(missing, ", "));
}

}  // namespace

Error execute(Command& root, const Ctx& ctx, const std::vector<std::string>& words, std::istream& in,
              std::ostream& out, std::ostream& err) {
  // A root without children is a single command: no helper commands are added, so its first
  // argument cannot be mistaken for one. The child lookup keeps a root's own help command and
  // makes repeated calls harmless.
  if (!root.children().empty()) {
    if (!root.child("help")) root.add(newHelpCmd(root.name()));
    addCompletionCommands(root);
  }
  auto [cmd, rest] = findCommand(root, words);
  std::vector<std::string> positional;
  if (cmd->raw_args) {
    // Flag-like words, "--help" included, go straight to the command as arguments.
    positional = rest;
  } else {
    auto parsed = parseFlags(*cmd, rest);
    if (!parsed) return parsed.error();
    positional = std::move(*parsed);
    // Answered before the argument rule and required flags, so "review --help" works without
    // --group. An unknown flag on the same line still fails, because parsing has already returned
    // its error.
    if (cmd->flag("help") && cmd->flag("help")->bool_value) {
      out << cmd->helpText();
      return Error();
    }
    // A non-empty version can only come from setVersion, which makes sure the flag exists, so the
    // lookup result needs no null test.
    if (!cmd->version().empty() && cmd->flag("version")->bool_value) {
      out << cmd->name() << " version " << cmd->version() << "\n";
      return Error();
    }
  }
  if (!cmd->run) {
    // A group left with a word was given a name that findCommand could not match, so it fails
    // rather than printing help as if all were well.
    if (!positional.empty()) return noArgs().check(*cmd, positional);
    out << cmd->helpText();
    return Error();
  }
  if (Error e = cmd->args.check(*cmd, positional); !e.ok()) return e;
  if (Error e = checkRequired(*cmd); !e.ok()) return e;
  // The Invocation refers to the streams and the command without owning them and lives only for
  // this call, so a run function must not keep it.
  Invocation inv{ctx, *cmd, std::move(positional), in, out, err};
  return cmd->run(inv);
}

}  // namespace tv::cli
