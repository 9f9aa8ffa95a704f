// Safe mode: what a Claude Code session in safe mode may do, decided for each
// tool call its pre-tool hook reports. It may run a Python script of
// tellvane_safe/tools/ inside its working folder with one plain command line,
// and read files of tellvane_safe/docs/, tellvane_safe/images/ and
// tellvane_safe/tools/; every other call is denied with a reason that tells
// the agent what it may do. Pure functions over the call, except that the
// containment test looks at the disk to resolve links.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tv::session {

inline constexpr std::string_view kSafeFolder = "tellvane_safe";

struct SafeVerdict {
  bool allowed = false;
  std::string reason;  // the whole deny reason; empty when allowed
};

// The deny reason around a specific one: "Chế độ an toàn: <specific>. Chỉ
// dùng được: ..." naming the three folders.
std::string safeDenyReason(std::string_view specific);

// The call `tool` with `input` (a JSON object) in a session working in `cwd`.
SafeVerdict safeModeDecision(std::string_view cwd, std::string_view tool, const nlohmann::json& input);
// "Bash": one `python`/`python3`/`py` run of a .py file inside tools, the
// command made only of letters, digits, blanks and ". _ - / = + , : @ %" so
// that the shell neither joins, redirects, unquotes nor expands anything.
SafeVerdict safeBashDecision(std::string_view cwd, const nlohmann::json& input);
// "Read", "Glob", "Grep": an explicit `file_path` or `path` inside docs,
// images or tools; a Glob `pattern` or Grep `glob` may not climb or start
// at the root.
SafeVerdict safeReadDecision(std::string_view cwd, std::string_view tool, const nlohmann::json& input);
// Whether `path` (absolute, or relative to `cwd`) lies in
// <cwd>/tellvane_safe/<sub> (the folder itself included). Elements are
// compared exactly; links are resolved along the path, both as written and
// after "." and ".." are folded, and both results must lie inside.
bool safeContained(std::string_view cwd, std::string_view path, std::string_view sub);

// The block that opens the launch instructions of a safe session.
std::string safeModeLaunchBlock();

}  // namespace tv::session
