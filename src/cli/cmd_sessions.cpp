#include "cli/cmd_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "base/json.h"
#include "base/tabwriter.h"
#include "base/timefmt.h"
#include "base/text.h"
#include "cli/cmd_complete.h"
#include "cli/cmd_daemon.h"
#include "ipc/client.h"
#include "session/client.h"
#include "session/wire.h"

namespace tv::cli {

namespace {

const Error errEmptyPrompt = Error::sentinel("empty prompt (pass text as arguments or pipe via stdin)");

// Writes to the command's output, cleaned unless raw.
session::ByteSink outputSink(std::ostream& out, bool raw, StripWriter& strip) {
  return [&out, raw, &strip](std::string_view chunk) -> Error {
    if (raw) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      out.flush();
      return out ? Error() : Error("write to stdout failed");
    }
    auto n = strip.Write(chunk);
    return n ? Error() : n.error();
  };
}

// The prompt of `send`: the words after the session id, else standard input.
Result<std::string> promptText(Invocation& inv) {
  std::string text;
  for (size_t i = 1; i < inv.args.size(); ++i) text += (i > 1 ? " " : "") + inv.args[i];
  if (text.empty() || text == "-") {
    if (&inv.in == &std::cin && ::isatty(STDIN_FILENO)) return fail(errEmptyPrompt);
    text.assign(std::istreambuf_iterator<char>(inv.in), std::istreambuf_iterator<char>());
    if (inv.in.bad()) return fail(errorf("read stdin: {}", std::string("input error")));
  }
  if (trimSpace(text).empty()) return fail(errEmptyPrompt);
  return text;
}

// Watches a spawned session for a short while: the stored row once the
// agent has ended (exited or failed), nothing once it has settled, is past
// the watch or cannot be read.
std::optional<store::Session> awaitStartup(const ipc::Client& c, const Ctx& ctx, const std::string& sid) {
  constexpr auto kWatch = std::chrono::seconds(5);
  constexpr auto kPause = std::chrono::milliseconds(100);
  const auto deadline = Clock::now() + kWatch;
  for (;;) {
    auto rows = session::listSessions(c, ctx);
    if (!rows) return std::nullopt;
    auto it = std::find_if(rows->begin(), rows->end(), [&](const store::Session& r) { return r.id == sid; });
    if (it == rows->end()) return std::nullopt;
    if (it->status == "exited" || it->status == "failed") return *it;
    if (it->status != "running" || Clock::now() >= deadline) return std::nullopt;
    if (!sleepFor(ctx, kPause).ok()) return std::nullopt;
  }
}

// The reader of readSessionListRows: one pass over the listing that checks
// the whole text against the JSON grammar (as strictly as parseJSONStrict:
// no trailing data, no raw control characters in strings, surrogate escapes
// in pairs, nesting at most kMaxJSONDepth) and decodes only the strings and
// numbers of the six fields. The text is valid UTF-8 already.
class ListingReader {
 public:
  explicit ListingReader(std::string_view s) : s_(s) {}

  // False on any text that is not one JSON value; `array` and `non_object`
  // tell what the value was.
  bool read(std::vector<SessionListRow>& rows) {
    space();
    if (peek() == '[') {
      array = true;
      ++i_;
      if (!enter()) return false;
      space();
      if (peek() == ']') {
        ++i_;
      } else {
        for (;;) {
          space();
          if (peek() == '{') {
            rows.emplace_back();
            if (!row(rows.back())) return false;
          } else {
            non_object = true;
            if (!value()) return false;
          }
          space();
          char c = next();
          if (c == ']') break;
          if (c != ',') return false;
        }
      }
      --depth_;
    } else if (!value()) {
      return false;
    }
    space();
    return i_ == s_.size();
  }

  bool array = false;       // the value is an array
  bool non_object = false;  // one of its elements is not an object

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  char next() { return i_ < s_.size() ? s_[i_++] : '\0'; }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool enter() { return ++depth_ <= kMaxJSONDepth; }

  // One session's object; s_[i_] is '{'.
  bool row(SessionListRow& r) {
    ++i_;
    if (!enter()) return false;
    space();
    if (peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      space();
      if (peek() != '"' || !string(&key)) return false;
      space();
      if (next() != ':') return false;
      space();
      const std::string_view k = key;  // compared by length first
      std::string* text = k == "id" ? &r.id
                          : k == "project" ? &r.project
                          : k == "agent" ? &r.agent
                          : k == "status" ? &r.status
                          : k == "created_at" ? &r.created_at
                                              : nullptr;
      if (text) {
        // A field that is not a string reads empty; of repeated keys the last counts.
        text->clear();
        if (peek() == '"' ? !string(text) : !value()) return false;
      } else if (k == "pid") {
        std::optional<int64_t> pid;
        if (peek() == '-' || (peek() >= '0' && peek() <= '9') ? !number(&pid) : !value()) return false;
        r.pid = pid.value_or(0);
      } else if (!value()) {
        return false;
      }
      space();
      char c = next();
      if (c == '}') break;
      if (c != ',') return false;
    }
    --depth_;
    return true;
  }

  // Any value, checked and skipped.
  bool value() {
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return container('}');
      case '[': return container(']');
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // An object (close '}') or an array (close ']'), checked and skipped.
  bool container(char close) {
    ++i_;
    if (!enter()) return false;
    space();
    if (peek() == close) {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      space();
      if (close == '}') {
        if (peek() != '"' || !string(nullptr)) return false;
        space();
        if (next() != ':') return false;
        space();
      }
      if (!value()) return false;
      space();
      char c = next();
      if (c == close) break;
      if (c != ',') return false;
    }
    --depth_;
    return true;
  }

  // A number; `integer` gets its value when it is an integer JSON reads as
  // one (within int64, or within uint64 when not negative, taken as int64).
  bool number(std::optional<int64_t>* integer) {
    const size_t start = i_;
    bool negative = peek() == '-';
    if (negative) ++i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    bool whole = true;
    if (peek() == '.') {
      ++i_;
      whole = false;
      if (digits() == 0) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      whole = false;
      if (peek() == '+' || peek() == '-') ++i_;
      if (digits() == 0) return false;
    }
    if (integer && whole) {
      std::string_view d = s_.substr(start + (negative ? 1 : 0), i_ - start - (negative ? 1 : 0));
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (ec == std::errc() && p == d.data() + d.size()) {
        if (!negative) {
          *integer = static_cast<int64_t>(v);
        } else if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          *integer = static_cast<int64_t>(0 - v);
        }
      }
    }
    return true;
  }

  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A string; s_[i_] is '"'. Decoded into `out` unless it is null.
  bool string(std::string* out) {
    ++i_;
    if (out) out->clear();
    for (;;) {
      size_t run = i_;
      while (i_ < s_.size() && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (out) out->append(s_, run, i_ - run);
      char c = next();
      if (c == '"') return true;
      if (c != '\\') return false;  // the end of the text or a control character
      char e = next();
      char plain = e == '"' ? '"' : e == '\\' ? '\\' : e == '/' ? '/' : e == 'b' ? '\b' : e == 'f' ? '\f'
                   : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\0';
      if (plain) {
        if (out) *out += plain;
        continue;
      }
      if (e != 'u') return false;
      int cp = hex4();
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (next() != '\\' || next() != 'u') return false;
        int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) appendRune(*out, static_cast<char32_t>(cp));
    }
  }

  // The bytes that end a run of plain string text: the quote, the backslash
  // and the control characters (which JSON refuses raw).
  static constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
  }();

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<size_t> StripWriter::Write(std::string_view chunk) {
  if (chunk.find('\x1b') == std::string_view::npos) {
    inner_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  } else {
    std::string clean = agent::StripANSI(chunk);
    inner_.write(clean.data(), static_cast<std::streamsize>(clean.size()));
  }
  inner_.flush();
  if (!inner_) return fail(Error("write to stdout failed"));
  return chunk.size();
}

Result<std::vector<SessionListRow>> readSessionListRows(std::string_view text) {
  std::vector<SessionListRow> rows;
  ListingReader reader(text);
  if (!validUTF8(text) || !reader.read(rows) || !reader.array)
    return fail(Error("decode response: the session list is not a JSON array"));
  if (reader.non_object) return fail(Error("decode response: a session is not a JSON object"));
  return rows;
}

std::string localMinute(const Time& t) {
  std::time_t s = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::unique_ptr<Command> newSpawnCmd() {
  auto cmd = std::make_unique<Command>("spawn <project>", "Spawn an agent session in a project");
  cmd->args = exactArgs(1);
  cmd->addText("agent", "claude-code", "agent profile to launch");
  cmd->addText("cwd", "", "working directory (default: project path)");
  cmd->complete = completeProjects();
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    session::SpawnRequest req;
    req.project = inv.args[0];
    req.agent = inv.textValue("agent");
    req.cwd = inv.textValue("cwd");  // as typed: the daemon refuses a relative one
    auto s = session::spawnSession(*c, inv.ctx, req);
    if (!s) return s.error();
    if (auto ended = awaitStartup(*c, inv.ctx, s->id)) {
      std::string why = fmt::format("session {} ({}) ended at once", escapeControls(s->id), escapeControls(s->agent));
      if (ended->exit_code) why += fmt::format(" with exit code {}", *ended->exit_code);
      if (!ended->exit_note.empty()) why += ": " + escapeControls(ended->exit_note);
      if (ended->credential_failure) why += " — the agent is not signed in";
      return Error(why);
    }
    inv.out << fmt::format("spawned {} ({}) in {} — pid {}\nsend a prompt: tellvane send {} \"...\"\n", escapeControls(s->id),
                           escapeControls(s->agent), escapeControls(s->cwd), s->pid, escapeControls(s->id));
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> newLsCmd() {
  auto cmd = std::make_unique<Command>("ls", "List sessions");
  cmd->addBool("json", "print JSON instead of a table");
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    // The reply is read as it came: printed again as it is (indented) for
    // --json, and only the six fields the table shows are looked at.
    auto text = session::listSessionsText(*c, inv.ctx);
    if (!text) return text.error();
    if (inv.boolValue("json")) {
      auto rows = parseJSONStrict(*text);
      if (!rows || !rows->is_array()) return Error("decode response: the session list is not a JSON array");
      return printJSON(inv.out, *rows);
    }
    auto rows = readSessionListRows(*text);
    if (!rows) return rows.error();
    if (rows->empty()) {
      inv.out << "no sessions — spawn one with: tellvane spawn <project>\n";
      return Error();
    }
    TabWriter tw = newTabWriter(inv.out);
    tw.write("SID\tPROJECT\tAGENT\tSTATUS\tPID\tCREATED\n");
    for (const auto& row : *rows) {
      auto created = parseRFC3339(row.created_at);
      tw.print("{}\t{}\t{}\t{}\t{}\t{}\n", escapeControls(row.id), escapeControls(row.project),
               escapeControls(row.agent), escapeControls(row.status), row.pid,
               localMinute(created ? *created : Time()));
    }
    return tw.flush();
  };
  return cmd;
}

std::unique_ptr<Command> newSendCmd() {
  auto cmd = std::make_unique<Command>("send <sid> [text... | -]",
                                       "Send a prompt and stream the agent's output until it goes idle");
  cmd->args = minimumArgs(1);
  cmd->addBool("raw", "print raw PTY bytes (keep ANSI escapes)");
  cmd->complete = completeSessions(true);
  cmd->run = [](Invocation& inv) -> Error {
    auto text = promptText(inv);
    if (!text) return text.error();
    auto c = client(inv.ctx);
    if (!c) return c.error();
    const std::string& sid = inv.args[0];
    StripWriter strip(inv.out);
    session::ByteSink out = outputSink(inv.out, inv.boolValue("raw"), strip);
    auto done = session::sendPromptFrom(*c, inv.ctx, sid, *text, envOr("TELLVANE_SESSION_ID"),
                                        envOr("TELLVANE_STOP_HOOK_TOKEN"), [&](const session::StreamEvent& ev) {
                                          if (auto bytes = decodeBase64(ev.data)) (void)out(*bytes);
                                        });
    if (!done) {
      if (done.error().is(session::ErrPromptJoinedTurn)) {
        // The daemon typed it into the turn already running; its output
        // belongs to that turn's stream.
        inv.err << fmt::format(
            "\n[prompt typed into the turn already running in {} — follow it with: tellvane logs -f {}]\n", sid, sid);
        return Error();
      }
      return done.error();
    }
    inv.err << fmt::format("\n[done: {}]\n", done->reason);
    if (done->reason == "waiting-input")
      inv.err << fmt::format("agent is waiting for input — answer it with: tellvane attach {}\n", sid);
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> newLogsCmd() {
  auto cmd = std::make_unique<Command>("logs <sid>", "Show a session's transcript");
  cmd->args = exactArgs(1);
  cmd->addBool("follow", "keep streaming new output").shortForm('f');
  cmd->addBool("raw", "print raw PTY bytes (keep ANSI escapes)");
  cmd->complete = completeSessions(false);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    if (inv.boolValue("raw")) {
      StripWriter strip(inv.out);
      return session::readLogs(*c, inv.ctx, inv.args[0], inv.boolValue("follow"), outputSink(inv.out, true, strip));
    }
    // Shown as a terminal shows it: a program that places words by moving
    // the cursor still reads as words.
    agent::TerminalText screen;
    auto emit = [&inv](const std::string& text) -> Error {
      inv.out << text;
      inv.out.flush();
      return inv.out ? Error() : Error("write to stdout failed");
    };
    Error copied = session::readLogs(*c, inv.ctx, inv.args[0], inv.boolValue("follow"),
                                     [&](std::string_view chunk) { return emit(screen.write(chunk)); });
    if (Error e = emit(screen.finish()); !e.ok() && copied.ok()) return e;
    return copied;
  };
  return cmd;
}

std::unique_ptr<Command> newStopCmd() {
  auto cmd = std::make_unique<Command>("stop <sid>", "Stop a session (graceful, then kill)");
  cmd->args = exactArgs(1);
  cmd->addBool("force", "skip the graceful interrupt");
  cmd->complete = completeSessions(true);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    if (Error e = session::stopSession(*c, inv.ctx, inv.args[0], inv.boolValue("force"), false); !e.ok()) return e;
    inv.out << "stopped " << inv.args[0] << "\n";
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> newRmCmd() {
  auto cmd = std::make_unique<Command>("rm <sid>", "Stop a session and delete its record (transcript file is kept)");
  cmd->args = exactArgs(1);
  cmd->complete = completeSessions(false);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    if (Error e = session::stopSession(*c, inv.ctx, inv.args[0], true, true); !e.ok()) return e;
    inv.out << "removed " << inv.args[0] << "\n";
    return Error();
  };
  return cmd;
}

}  // namespace tv::cli
