/*
 * Implements the session commands on top of a daemon client, along with the helpers they share. An
 * agent's output arrives in chunks through callbacks: send passes them to a sink that writes them
 * raw or through StripWriter, while logs without --raw feeds them to a terminal model and prints
 * the text that gives. ls works on the reply text itself, either parsing it into a JSON document
 * or running it through ListingRows into table rows. After its request, spawn polls the listing
 * for a short while so that an agent that dies at startup is reported as an error.
 */
#include "cli/cmd_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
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
  // The sink holds out and strip by reference, so both must outlive it; callers keep strip as a
  // local across the whole streaming call. With raw set, strip is left untouched.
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
  // Words are joined with single spaces, so the arguments s1, fix, it give the prompt "fix it".
  for (size_t i = 1; i < inv.args.size(); ++i) text += (i > 1 ? " " : "") + inv.args[i];
  // The joined text is compared, so only a lone "-" selects standard input; "- x" is sent as
  // typed.
  if (text.empty() || text == "-") {
    // The address test tells the process's real standard input from another stream put in its
    // place, for which the terminal question would be meaningless. A terminal is refused at once,
    // where reading would sit waiting for the user to type.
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
  // Asks for the whole listing about every 100 ms for up to 5 s. The row's status is examined
  // before the deadline, so an agent that ended during the last pause is still reported.
  for (;;) {
    auto rows = session::listSessions(c, ctx);
    if (!rows) return std::nullopt;
    auto it = std::find_if(rows->begin(), rows->end(), [&](const store::Session& r) { return r.id == sid; });
    if (it == rows->end()) return std::nullopt;
    if (it->status == "exited" || it->status == "failed") return *it;
    // Any status other than "running" that is not one of the two endings counts as settled and
    // stops the watch early.
    if (it->status != "running" || Clock::now() >= deadline) return std::nullopt;
    // A pause that fails ends the watch quietly, and spawn then reports success, since the request
    // itself went through.
    if (!sleepFor(ctx, kPause).ok()) return std::nullopt;
  }
}

// The events of the listing, from nlohmann's SAX parser, that readSessionListRows
// keeps: the six fields of each object in the top array, without the document.
// Depth 1 is the array's elements, depth 2 a session's own fields.
class ListingRows final : public nlohmann::ordered_json::json_sax_t {
 public:
  // The vector is borrowed and must outlive the parser. Nothing else may change it during the
  // parse, because text_ points into its last element.
  explicit ListingRows(std::vector<SessionListRow>& rows) : rows_(rows) {}

  bool array = false;       // the value is an array
  bool non_object = false;  // one of its elements is not an object

  // The handlers return true to keep the parser going. Traced on [{"id":"a","pid":7}]: start_array
  // raises the depth to 1, start_object adds a row and raises it to 2, the key "id" aims text_ at
  // the row's id and the string fills it, the key "pid" sets pid_ and the number fills pid, and
  // the two closing events bring the depth back to 0.
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  // The parser reports a non-negative integer as unsigned, so an ordinary pid arrives here and not
  // in number_integer.
  bool number_unsigned(number_unsigned_t v) override { return integer(static_cast<int64_t>(v)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    // Takes the parser's string by move. scalar() then drops text_, so a later value cannot write
    // to the same field.
    if (depth_ == 2 && text_) *text_ = std::move(v);
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    // The row is added before any key is seen, so an empty object still yields a row, with empty
    // texts and pid 0.
    if (depth_ == 1) rows_.emplace_back();
    return open(false);
  }
  bool key(string_t& k) override {
    // Keys of objects nested inside a session are ignored; otherwise an inner "id" would overwrite
    // the session's own. A key at depth 2 has a row to go to, because start_object adds one
    // whenever it leaves depth 1, so back() below is valid.
    if (depth_ != 2) return true;
    SessionListRow& r = rows_.back();
    // A field that is not a string reads empty; of repeated keys the last counts.
    text_ = k == "id" ? &r.id
            : k == "project" ? &r.project
            : k == "agent" ? &r.agent
            : k == "status" ? &r.status
            : k == "created_at" ? &r.created_at
                                : nullptr;
    // Clearing at the key, not at the value, lets a repeated key win even when its value has the
    // wrong type: {"id":"a","id":5} leaves id empty.
    if (text_) text_->clear();
    pid_ = k == "pid";
    if (pid_) r.pid = 0;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at the depth it stands: an element of the top array that is no object.
  void element() {
    if (depth_ == 1) non_object = true;
    text_ = nullptr;
    pid_ = false;
  }
  bool scalar() {
    element();
    return true;
  }
  bool integer(int64_t v) {
    // Must run before scalar(), which resets pid_.
    if (depth_ == 2 && pid_) rows_.back().pid = v;
    return scalar();
  }
  bool open(bool is_array) {
    // Only the outermost container decides this flag. A bare top-level value opens nothing and
    // leaves it false, so both {} and 5 are refused by readSessionListRows.
    if (depth_ == 0) array = is_array;
    if (depth_ == 1 && is_array) non_object = true;
    text_ = nullptr;
    pid_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::vector<SessionListRow>& rows_;
  int depth_ = 0;
  std::string* text_ = nullptr;  // the field the next value at depth 2 fills
  bool pid_ = false;             // the next value at depth 2 is the pid
};

// Returns a copy, and an unset variable reads the same as an empty one.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<size_t> StripWriter::Write(std::string_view chunk) {
  // A chunk without an escape byte goes out unchanged, which saves the copy that StripANSI
  // returns.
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
  ListingRows reader(rows);
  // A text refused here and a parse that stops below end in the same message, through read staying
  // false.
  auto value = strictJSONValueText(text);
  bool read = false;
  if (value) {
    // Malformed input makes parse_error return false and so sax_parse too; the catch covers what
    // is thrown on the way, such as a failed allocation.
    try {
      read = nlohmann::ordered_json::sax_parse(value->begin(), value->end(), &reader);
    } catch (const std::exception&) {
      read = false;
    }
  }
  if (!read || !reader.array) return fail(Error("decode response: the session list is not a JSON array"));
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
    // The spawn request has already succeeded at this point; only a session seen to have ended
    // turns it into a failure. The message grows with what is known, for example "session s1 (x)
    // ended at once with exit code 1: " followed by the note.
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
    // This branch builds the whole document because it prints every field; the table branch below
    // gets its rows without one.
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
      // A created_at that does not parse falls back to a default Time, so one odd row does not
      // fail the whole listing.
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
    // Read before the client is made, so an empty prompt fails without one.
    auto text = promptText(inv);
    if (!text) return text.error();
    auto c = client(inv.ctx);
    if (!c) return c.error();
    const std::string& sid = inv.args[0];
    StripWriter strip(inv.out);
    session::ByteSink out = outputSink(inv.out, inv.boolValue("raw"), strip);
    // Event data arrives as base64 and is decoded before it reaches the sink; an event that does
    // not decode is skipped.
    auto done = session::sendPromptFrom(*c, inv.ctx, sid, *text, envOr("TELLVANE_SESSION_ID"),
                                        envOr("TELLVANE_STOP_HOOK_TOKEN"), [&](const session::StreamEvent& ev) {
                                          if (auto bytes = decodeBase64(ev.data)) (void)out(*bytes);
                                        });
    if (!done) {
      // Picked out ahead of the general error because it ends the command with success: the prompt
      // was delivered, and only its output has to be followed elsewhere.
      if (done.error().is(session::ErrPromptJoinedTurn)) {
        // The daemon typed it into the turn already running; its output
        // belongs to that turn's stream.
        inv.err << fmt::format(
            "\n[prompt typed into the turn already running in {} — follow it with: tellvane logs -f {}]\n", sid, sid);
        return Error();
      }
      return done.error();
    }
    // Status lines go to err, so out carries just the agent's output and can be piped.
    inv.err << fmt::format("\n[done: {}]\n", done->reason);
    // The stream itself ended normally here, yet the command has to fail because the prompt got no
    // answer. "waiting-input" only adds a hint and still succeeds.
    if (done->reason == "failed")
      return Error(fmt::format("session {}: the agent could not answer this prompt — see why in its terminal: "
                               "tellvane attach {}",
                               sid, sid));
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
      // Present only to satisfy outputSink, which does not touch it when raw is true.
      StripWriter strip(inv.out);
      return session::readLogs(*c, inv.ctx, inv.args[0], inv.boolValue("follow"), outputSink(inv.out, true, strip));
    }
    // Shown as a terminal shows it: a program that places words by moving
    // the cursor still reads as words.
    agent::TerminalText screen;
    // Flushes after each piece so that --follow shows new output as it arrives, and passes a write
    // error back to readLogs.
    auto emit = [&inv](const std::string& text) -> Error {
      inv.out << text;
      inv.out.flush();
      return inv.out ? Error() : Error("write to stdout failed");
    };
    Error copied = session::readLogs(*c, inv.ctx, inv.args[0], inv.boolValue("follow"),
                                     [&](std::string_view chunk) { return emit(screen.write(chunk)); });
    // Text the screen still held is printed even when the copy failed. If both go wrong the copy's
    // error is returned, as it came first.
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
    // The last argument, false here and true in rm, separates stopping a session from also
    // deleting its record.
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
    // Force is fixed to true, so rm has no graceful variant.
    if (Error e = session::stopSession(*c, inv.ctx, inv.args[0], true, true); !e.ok()) return e;
    inv.out << "removed " << inv.args[0] << "\n";
    return Error();
  };
  return cmd;
}

}  // namespace tv::cli
