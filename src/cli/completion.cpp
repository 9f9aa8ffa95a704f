/*
 * Answers shell completion requests and produces the scripts that send them. A generated script
 * calls the program's hidden __complete command with the words typed so far, the unfinished one
 * last. completeWords resolves these against the same command tree that execute() uses and returns
 * candidates with a directive. They are printed one candidate per line, with ":" and the directive
 * number as the last line, a format that all three scripts and the printing code must keep in
 * step.
 */
#include "cli/completion.h"

#include <algorithm>
#include <ostream>

namespace tv::cli {

namespace {

// The script cuts the last output line off as the directive; if there is only one line, the
// candidate list is empty. Descriptions after the tab are dropped. Bit 1 abandons completion, bit
// 2 suppresses the trailing space, and file names are tried only when there are no candidates and
// bit 4 is clear.
constexpr std::string_view kBashScript = R"SH(# bash completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion bash)

__@PROG@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local out
    out=$("${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0
    local directive=${out##*$'\n'}
    if [[ $directive == "$out" ]]; then out=""; else out=${out%$'\n'*}; fi
    directive=${directive#:}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    COMPREPLY=()
    (( directive & 1 )) && return 0
    local line
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    return 0
}

complete -F __@PROG@_complete @PROG@
)SH";

// _describe separates value and description with a colon, so colons inside a value are escaped.
// The closing test serves both ways of loading: autoloaded from $fpath, the function is already
// running and is called at once; sourced, it is registered with compdef.
constexpr std::string_view kZshScript = R"SH(#compdef @PROG@
# zsh completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion zsh)
# or save it as _@PROG@ in a folder of $fpath.

_@PROG@() {
  local -a lines cands
  local out directive line value desc
  out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  directive=${lines[-1]#:}
  lines=("${(@)lines[1,-2]}")
  [[ $directive == <-> ]] || directive=0
  (( directive & 1 )) && return 1
  for line in "${lines[@]}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    desc=""
    [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
    cands+=("${value//:/\\:}${desc:+:$desc}")
  done
  if (( ${#cands} > 0 )); then
    if (( directive & 2 )); then
      _describe -t values '@PROG@' cands -S ''
    else
      _describe -t values '@PROG@' cands
    fi
    return 0
  fi
  (( directive & 4 )) && return 1
  _files
}

if [ "$funcstack[1]" = "_@PROG@" ]; then
  _@PROG@ "$@"
else
  compdef _@PROG@ @PROG@
fi
)SH";

// Candidates pass through with their tab, which fish itself reads as the start of a description.
// The -f at the end turns off fish's own file names, so the script asks for paths itself when bit
// 4 is clear: directive 4 gives floor(4/4) % 2 = 1 and no paths.
constexpr std::string_view kFishScript = R"SH(# fish completion for @PROG@
# Load it in the current shell with:  @PROG@ completion fish | source

function __@PROG@_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($words[1] __complete $words[2..-1] "$cur" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    if test (math "$directive % 2") -eq 1
        return
    end
    for line in $out
        test -n "$line"; and echo $line
    end
    if test (count $out) -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @PROG@ -f -a '(__@PROG@_complete)'
)SH";

// A candidate must fit on one output line; a further line of help text would reach the shell as
// another candidate.
std::string firstLine(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

std::string candidate(std::string_view value, std::string_view desc) {
  std::string d = firstLine(desc);
  return d.empty() ? std::string(value) : std::string(value) + "\t" + d;
}

// A null pointer, meaning an unknown flag, counts as taking no value.
bool takesValue(const Flag* f) { return f && f->kind != FlagKind::Bool; }

// True when the last typed word is a flag that waits for its value.
bool awaitingFlagValue(const Command& cmd, const std::vector<std::string>& rest) {
  for (const auto& w : rest)
    if (w == "--") return false;
  if (rest.empty()) return false;
  const std::string& w = rest.back();
  // With "=" the value is already attached, so such a word is not waiting for the next one.
  if (w.size() > 2 && w.starts_with("--") && w.find('=') == std::string::npos)
    return takesValue(cmd.flag(std::string_view(w).substr(2)));
  if (w.size() == 2 && w[0] == '-' && w[1] != '-') return takesValue(cmd.flagByShort(w[1]));
  return false;
}

std::vector<std::string> lenientPositional(Command& cmd, const std::vector<std::string>& rest) {
  // A half-typed line may fail to parse, for instance on an unknown flag. The fallback then keeps
  // the words without a leading dash, plus a lone "-", so suggestions can still be made; a flag's
  // separate value counts as positional there.
  if (auto parsed = parseFlags(cmd, rest)) return *parsed;
  std::vector<std::string> out;
  for (const auto& w : rest)
    if (w == "-" || !w.starts_with("-")) out.push_back(w);
  return out;
}

int defaultDirective(const Command& cmd, size_t typed) {
  if (cmd.args.kind == ArgRule::Kind::None) return kCompNoFileComp;
  // With a maximum of 1, file names are offered while no argument is typed and stop once one is.
  // An unbounded rule has max -1 and skips this test.
  if (cmd.args.max >= 0 && typed >= static_cast<size_t>(cmd.args.max)) return kCompNoFileComp;
  return kCompDefault;
}

std::unique_ptr<Command> newShellCmd(std::string shell) {
  auto cmd = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
  // The shell name is captured by copy because the stored function outlives this call.
  cmd->run = [shell](Invocation& inv) -> Error {
    inv.out << completionScript(shell, inv.cmd.root().name());
    return Error();
  };
  return cmd;
}

}  // namespace

std::string completionScript(std::string_view shell, std::string_view program) {
  // Any name other than bash or zsh selects the fish script, so callers must pass one of the
  // three.
  std::string_view tmpl = shell == "bash" ? kBashScript : shell == "zsh" ? kZshScript : kFishScript;
  std::string out;
  constexpr std::string_view kMark = "@PROG@";
  size_t pos = 0;
  // Copies the text between marks and puts the program name in place of each mark. The search
  // resumes behind the mark in the template, so inserted text is never scanned again.
  for (size_t at; (at = tmpl.find(kMark, pos)) != std::string_view::npos; pos = at + kMark.size()) {
    out.append(tmpl.substr(pos, at - pos));
    out.append(program);
  }
  out.append(tmpl.substr(pos));
  return out;
}

Completion completeWords(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> typed = words;
  std::string prefix;
  if (!typed.empty()) {
    // The last word is still being typed, so it is kept away from findCommand: "zalo" without a
    // following space must be completed as a name, not entered as a command.
    prefix = typed.back();
    typed.pop_back();
  }
  auto [cmd, rest] = findCommand(root, typed);
  Completion comp;
  bool flags_ended = false;
  for (const auto& w : rest) flags_ended = flags_ended || w == "--";
  // A flag value is being typed, either as its own word or after "=". There are no candidates for
  // it, so the shell is left free to offer file names.
  if (awaitingFlagValue(*cmd, rest) || (!flags_ended && prefix.starts_with("-") && prefix.find('=') != std::string::npos)) {
    comp.directive = kCompDefault;
    return comp;
  }
  if (!flags_ended && prefix.starts_with("-")) {
    for (const auto& f : cmd->flags()) {
      if (f->hidden) continue;
      // A single "-" matches both the long and the short spelling, while "--j" can only match long
      // names.
      if (("--" + f->name).starts_with(prefix)) comp.candidates.push_back(candidate("--" + f->name, f->usage));
      if (f->shorthand && prefix.size() <= 2 && (std::string("-") + f->shorthand).starts_with(prefix))
        comp.candidates.push_back(candidate(std::string("-") + f->shorthand, f->usage));
    }
    return comp;
  }
  std::vector<std::string> positional = lenientPositional(*cmd, rest);
  bool offered_children = false;
  // Subcommands are suggested only while no argument stands before the prefix, since a word left
  // over here has already failed to match a child.
  if (positional.empty() && cmd->hasVisibleChildren()) {
    offered_children = true;
    std::vector<const Command*> cs;
    for (const auto& c : cmd->children())
      if (!c->hidden && c->name().starts_with(prefix)) cs.push_back(c.get());
    std::sort(cs.begin(), cs.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
    for (const Command* c : cs) comp.candidates.push_back(candidate(c->name(), c->short_help));
  }
  if (cmd->complete) {
    Completion own = cmd->complete(*cmd, positional, prefix);
    // The hook's candidates are added unfiltered, so matching them against the prefix is the
    // hook's own task. Its directive replaces the default even when subcommands were offered as
    // well.
    comp.candidates.insert(comp.candidates.end(), own.candidates.begin(), own.candidates.end());
    comp.directive = own.directive;
  } else {
    comp.directive = offered_children ? kCompNoFileComp : defaultDirective(*cmd, positional.size());
  }
  return comp;
}

void addCompletionCommands(Command& root) {
  // Both lookups keep a command the root already defines and prevent duplicates when execute()
  // runs again on the same tree.
  if (!root.child("completion")) {
    auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    cmd->long_help = "Generate the autocompletion script for " + root.name() +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.";
    for (const char* shell : {"bash", "zsh", "fish"}) cmd->add(newShellCmd(shell));
    root.add(std::move(cmd));
  }
  if (!root.child("__complete")) {
    auto cmd = std::make_unique<Command>("__complete [command-line]", "Request shell completion choices");
    cmd->hidden = true;
    // The words belong to the command line being completed; parsed normally, a typed "--help"
    // would print the help of __complete instead of reaching completeWords.
    cmd->raw_args = true;
    cmd->args = arbitraryArgs();
    cmd->run = [](Invocation& inv) -> Error {
      Completion comp = completeWords(inv.cmd.root(), inv.args);
      for (const auto& c : comp.candidates) inv.out << c << "\n";
      // Must be printed last, and even when there are no candidates, because the scripts take the
      // final line as the directive.
      inv.out << ":" << comp.directive << "\n";
      return Error();
    };
    root.add(std::move(cmd));
  }
}

}  // namespace tv::cli
