/*
 * Runs an agent-like command that sends questions to the daemon over HTTP and prints the answers.
 * The command built at the end fills a YarrowAgent from flags and environment, checks it, and then
 * answers one question, runs a plain line loop, or runs the raw-mode editor. All three go through
 * ask, which posts the question and leaves model and token counts in last_reply. The chat loops
 * print a mark after each question they send, telling whether it was answered. The command's
 * context is shared by the requests and the console reads, so ending it stops both.
 */
#include "cli/yarrowgate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "agent/profile.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/entry.h"
#include "cli/yarrow_markdown.h"
#include "ipc/client_http.h"
#include "llm/provider.h"
#include "llm/subs.h"

namespace tv::cli {

namespace {

using json = nlohmann::json;

const std::string kYG = std::string(kStyleGrey);
const std::string kYR = std::string(kStyleReset);
const std::string kYGreen = std::string(kStyleGreen);

// 1,048,576 bytes. The messages in runChatLines name this size in words and have to change with
// it.
constexpr size_t kYarrowLineCap = 1u << 20;

// An unset variable and an empty one look the same to the caller.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool blankText(std::string_view s) { return trimSpace(s).empty(); }

// The console behind a file descriptor: its columns, 0 when it is none.
int consoleColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Continues after partial writes and retries after EINTR; other errors end it with part of the
// data possibly written.
Error writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A write of zero bytes sets no errno and could repeat forever, so it is an error of its
      // own.
      return n == 0 ? Error("write wrote nothing") : errnoError(errno);
    }
  }
  return Error();
}

// Standard input read through poll, woken when the command's context ends
// (an interrupt, SIGTERM or SIGHUP), so that no read outlives the process's
// reason to run.
class YarrowStdin {
 public:
  YarrowStdin(Ctx ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {
    // When no eventfd can be had, wake_ stays negative and read polls the input alone, without the
    // wake-up.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) {
      // The callback holds the descriptor by value and needs nothing else of this object.
      int w = wake_;
      cb_ = ctx_->onCancel([w] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
      });
    }
  }
  ~YarrowStdin() {
    if (wake_ >= 0) {
      // The callback goes before the descriptor is closed; otherwise a late cancel could write to
      // a number that has been reused.
      ctx_->removeCallback(cb_);
      ::close(wake_);
    }
  }
  YarrowStdin(const YarrowStdin&) = delete;
  YarrowStdin& operator=(const YarrowStdin&) = delete;

  // Returns the bytes read, with 0 for end of input, and fails with the context's error once that
  // has ended.
  Result<size_t> read(char* buf, size_t cap) {
    while (true) {
      if (ctx_->done()) return fail(ctx_->err());
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno));
      }
      // Looked at before the input, so an ended context wins when both are ready. The counter is
      // never read back, so the descriptor stays readable and later calls fail too.
      if (wake_ >= 0 && (fds[1].revents & POLLIN)) return fail(ctx_->err());
      // Hang-up and error also lead to read, which reports the end or the cause; ignoring them
      // would make poll return at once again and again.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(fd_, buf, cap);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return fail(errnoError(errno));
        }
        return static_cast<size_t>(got);
      }
    }
  }

 private:
  Ctx ctx_;
  int fd_;
  int wake_ = -1;
  uint64_t cb_ = 0;
};

// The console's input side in raw mode for the life of the object: no echo,
// no canonical input, no signals from keys, no CR to LF mapping (a pasted CR
// LF must reach the editor as it is); output processing stays on. Bracketed
// paste is on meanwhile. Restored on every way out of the chat.
class YarrowRawMode {
 public:
  // False when the input is no console or refuses raw mode.
  bool enter(int in_fd, int out_fd) {
    if (::tcgetattr(in_fd, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    // With VMIN 1 and VTIME 0 a read waits for at least one byte and has no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return false;
    // Set only once raw mode is on, so leave does nothing after a failed enter.
    in_fd_ = in_fd;
    out_fd_ = out_fd;
    (void)writeAllFd(out_fd_, "\x1b[?2004h");
    return true;
  }
  // May be called more than once: the first call resets in_fd_, and the destructor's call then
  // returns at once.
  void leave() {
    if (in_fd_ < 0) return;
    (void)writeAllFd(out_fd_, "\x1b[?2004l");
    // TCSADRAIN waits until pending output, including the paste switch above, has been sent. Only
    // an interrupted call is repeated.
    while (::tcsetattr(in_fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
    in_fd_ = -1;
  }
  ~YarrowRawMode() { leave(); }

 private:
  termios saved_{};
  int in_fd_ = -1;
  int out_fd_ = -1;
};

}  // namespace

// Thirty seconds beyond the longest profile timeout, so the client does not give up first: a
// maximum of 120 s would give 150 s.
std::chrono::milliseconds yarrowAskLimit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(llm::profileMaxTimeout() + std::chrono::seconds(30));
}

// Sets defaults that work without a console: frames go to the output stream and the width is 0.
// The lambdas hold this, so the agent must stay at its address while they are in use.
YarrowAgent::YarrowAgent(Ctx ctx, std::ostream& out) : ctx_(std::move(ctx)), out_(out) {
  console.write_frame = [this](std::string_view f) { emit(f); };
  console.columns = [] { return 0; };
  console.sleep = [this](std::chrono::milliseconds d) { return sleepFor(ctx_, d); };
}

// Flushes each time, so prompts, answers and marks do not wait in the stream's buffer.
void YarrowAgent::emit(std::string_view text) {
  out_ << text;
  out_.flush();
}

// This name hides the namespace's fail inside the class, which is why the other methods write
// tv::fail.
void YarrowAgent::fail(const Error& e) { emit("✕ " + e.message() + "\n"); }

// Collects all missing values before failing, so one message names them together, separated by
// commas.
Error YarrowAgent::checkCredentials() const {
  std::vector<std::string> missing;
  if (host_url.empty()) missing.push_back("TELLVANE_HOST_URL");
  if (blankText(sid)) missing.push_back("TELLVANE_SESSION_ID");
  if (blankText(token)) missing.push_back("TELLVANE_STOP_HOOK_TOKEN");
  if (missing.empty()) return Error();
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  return Error(fmt::format("thiếu {} trong môi trường — lệnh này chạy như một agent do tellvane mở, không chạy tay được",
                           names));
}

// The path must end in "/", since the session id is appended directly. A refusal by the daemon is
// no error here: the body comes back with its status, and the caller judges both. On a failed
// exchange status is not set.
Result<std::string> YarrowAgent::post(const std::string& path, const std::string& body,
                                      std::chrono::milliseconds limit, size_t cap, long& status) {
  ipc::HttpRequest req;
  req.method = "POST";
  req.url = host_url + path + sid;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.has_body = true;
  req.body = body;
  req.transport = ipc::Transport::kLong;
  ipc::HttpLimits lim;
  lim.whole_exchange = limit;
  lim.body_cap = cap;
  auto got = ipc::httpDo(ctx_, req, nullptr, lim);
  if (!got) return tv::fail(wrap(got.error(), "không gọi được daemon"));
  status = got->status;
  return std::move(got->body);
}

Result<std::string> YarrowAgent::ask(std::string_view question) {
  // A question may carry an image ticket; it is then sent in a field of its own and the prompt
  // without it.
  llm::VisionTicketSplit split = llm::takeZcaVisionTicket(question);
  json body = {{"he", system_prompt}, {"viec", task}, {"tran_ra", max_out}};
  if (split.ticket.empty()) {
    body["hoi"] = std::string(question);
  } else {
    body["hoi"] = split.prompt;
    body["anh_ticket"] = split.ticket;
  }
  long status = 0;
  auto got = post("/hooks/llm/ask/", encodeJSON(body), yarrowAskLimit(), kYarrowAskReplyCap, status);
  if (!got) return tv::fail(got.error());
  // Parsing without exceptions: a broken body becomes a discarded value, which is_object and
  // contains answer with false.
  json reply = json::parse(*got, nullptr, false);
  if (status >= 200 && status <= 299) {
    YarrowReply r;
    // A missing or null field keeps its default, while a field of the wrong type rejects the whole
    // reply.
    auto textAt = [&](const char* key, std::string& into) -> bool {
      if (!reply.contains(key) || reply[key].is_null()) return true;
      if (!reply[key].is_string()) return false;
      into = reply[key].get<std::string>();
      return true;
    };
    auto intAt = [&](const char* key, int64_t& into) -> bool {
      if (!reply.contains(key) || reply[key].is_null()) return true;
      if (!reply[key].is_number_integer()) return false;
      into = reply[key].get<int64_t>();
      return true;
    };
    // is_object has to be tested too: contains is false on an array, so both helpers would accept
    // one as an empty answer.
    bool ok = reply.is_object() && textAt("chu", r.text) && textAt("nha", r.provider) && textAt("model", r.model) &&
              intAt("vao_tok", r.input_tokens) && intAt("ra_tok", r.output_tokens);
    if (!ok) {
      std::string why = reply.is_discarded() ? "không phải JSON" : "sai kiểu trường";
      return tv::fail(Error("thân trả về không đọc được: " + why));
    }
    // Replaced only on success; a failed question leaves the previous reply in place.
    last_reply = r;
    return r.text;
  }
  // The daemon's own error text is preferred, and the bare status is reported only when there is
  // none.
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
    std::string e = reply["error"].get<std::string>();
    if (!e.empty()) return tv::fail(Error(e));
  }
  return tv::fail(Error(fmt::format("daemon trả HTTP {}", status)));
}

// On success the result is always an object: a 2xx body that is something else becomes an empty
// one instead of an error, unlike in ask.
Result<json> YarrowAgent::callCommand(const json& request) {
  long status = 0;
  auto got = post("/hooks/llm/command/", encodeJSON(request), kYarrowCommandLimit, kYarrowCommandReplyCap, status);
  if (!got) return tv::fail(got.error());
  json reply = json::parse(*got, nullptr, false);
  if (!reply.is_object()) reply = json::object();
  if (status >= 200 && status <= 299) return reply;
  if (reply.contains("error") && reply["error"].is_string() && !reply["error"].get<std::string>().empty())
    return tv::fail(Error(reply["error"].get<std::string>()));
  return tv::fail(Error(fmt::format("daemon trả HTTP {}", status)));
}

// The history is optional for the chat, so missing credentials, a failed request, a bad status or
// an unreadable body all give an empty list and no message.
std::vector<StoredTurn> YarrowAgent::fetchHistory() {
  std::vector<StoredTurn> out;
  if (host_url.empty() || token.empty() || sid.empty()) return out;
  ipc::HttpRequest req;
  req.url = host_url + "/hooks/llm/chat/" + sid;
  req.headers = {{"Authorization", "Bearer " + token}};
  req.transport = ipc::Transport::kLong;
  ipc::HttpLimits lim;
  lim.whole_exchange = kYarrowHistoryLimit;
  lim.body_cap = kYarrowHistoryReplyCap;
  auto got = ipc::httpDo(ctx_, req, nullptr, lim);
  // A truncated body is refused before parsing, since it would not be the whole history.
  if (!got || got->status < 200 || got->status > 299 || got->body_truncated) return out;
  json reply = json::parse(got->body, nullptr, false);
  if (!reply.is_object() || !reply.contains("luot") || !reply["luot"].is_array()) return out;
  for (const json& t : reply["luot"]) {
    // One entry that is no object discards the turns collected so far. A missing role or text
    // merely stays empty, and replayHistory skips roles it does not know.
    if (!t.is_object()) return {};
    StoredTurn turn;
    if (t.contains("vai") && t["vai"].is_string()) turn.role = t["vai"].get<std::string>();
    if (t.contains("chu") && t["chu"].is_string()) turn.text = t["chu"].get<std::string>();
    out.push_back(std::move(turn));
  }
  return out;
}

void YarrowAgent::printLine(const json& obj) { emit(encodeJSON(obj) + "\n"); }

void YarrowAgent::printAnswer(std::string_view text) {
  emit(fmt::format("{}● {}:{} {}\n", kYGreen, "yarrowgate", kYR, renderYarrowMarkdown(text)));
}

void YarrowAgent::printTurnFooter(const YarrowReply& r) {
  if (r.model.empty()) return;
  emit(fmt::format("{}  {} · {} · {}/{} tok{}\n", kYG, r.provider, r.model, r.input_tokens, r.output_tokens, kYR));
}

void YarrowAgent::replayHistory() {
  for (const StoredTurn& t : fetchHistory()) {
    if (t.role == "user")
      emit("\n" + kYG + "›" + kYR + " " + t.text + "\n");
    else if (t.role == "assistant")
      printAnswer(t.text);
  }
}

// The error is returned as well as printed in JSON mode; in text mode it is only returned.
Error YarrowAgent::runOnce(std::string_view question) {
  auto answer = ask(question);
  if (!answer) {
    if (stream_json) printLine(json{{"error", answer.error().message()}, {"type", "error"}});
    return answer.error();
  }
  if (stream_json)
    printLine(json{{"text", *answer}, {"type", "assistant"}});
  else
    emit((terminal_out ? terminalSafeText(*answer) : *answer) + "\n");
  return Error();
}

void YarrowAgent::openChat() {
  RuntimeStatus st = readRuntimeStatus();
  printBanner(st.mode);
  // A status that could not be read says nothing about the store, so the warning needs both
  // conditions.
  if (st.read && st.usable == 0) warnKeyStoreEmpty();
  replayHistory();
}

// Bytes after an LF stay in pending for the next prompt, so one read of "a\nb\n" serves two turns.
// An ended context returns errInterrupted; unreadable input prints a message and ends the chat
// without an error.
Error YarrowAgent::runChatLines(const ByteReadFn& read) {
  std::string pending;
  bool ended = false;
  char buf[64 << 10];
  while (true) {
    emit("\n› ");
    std::string line;
    bool have = false;
    while (!have) {
      size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        have = true;
        break;
      }
      // Bounds the memory used while no LF arrives.
      if (pending.size() > kYarrowLineCap) {
        emit("✕ không đọc được bàn phím: dòng dài quá 1 MiB\n");
        return Error();
      }
      if (ended) {
        // Reached only when the input has ended and all of it is used up. Before that, a last line
        // without LF is still answered.
        if (pending.empty()) return ctx_->done() ? errInterrupted : Error();
        line = std::move(pending);
        pending.clear();
        have = true;
        break;
      }
      auto got = read(buf, sizeof buf);
      if (!got) {
        if (ctx_->done()) return errInterrupted;
        emit("✕ không đọc được bàn phím: " + got.error().message() + "\n");
        return Error();
      }
      if (*got == 0)
        ended = true;
      else
        pending.append(buf, *got);
    }
    // Needed besides the check above: pending may hold exactly 1,048,576 bytes and then gain up to
    // 65,536 with the LF among them, giving a line over the cap.
    if (line.size() > kYarrowLineCap) {
      emit("✕ không đọc được bàn phím: dòng dài quá 1 MiB\n");
      return Error();
    }
    std::string text(trimSpace(line));
    if (text.empty()) continue;
    if (text.starts_with('/')) {
      // True means the command ends the chat.
      if (handleSlashCommand(text)) return Error();
      continue;
    }
    auto answer = ask(text);
    // Tested before the answer, so an interrupt is not printed as a failed question.
    if (ctx_->done()) return errInterrupted;
    if (!answer) {
      fail(answer.error());
      emit(agent::kNotAnsweredMark);
    } else {
      printAnswer(*answer);
      emit(agent::kAnsweredMark);
    }
  }
}

// Hands over at most one line per call, so the stream is not read past the line being answered.
// End of input gives 0, and bytes read before a failure are delivered before the error.
Error YarrowAgent::runChatLines(std::istream& in) {
  return runChatLines([&in](char* buf, size_t cap) -> Result<size_t> {
    size_t n = 0;
    char c;
    while (n < cap && in.get(c)) {
      buf[n++] = c;
      if (c == '\n') break;
    }
    if (n == 0 && in.bad()) return tv::fail(Error("đọc đầu vào hỏng"));
    return n;
  });
}

// The order matters: a quit key is named even if a read error exists, and an end without a read
// error can then only be Ctrl-D.
std::string quitReason(LineEnd end, const Error& read_err) {
  if (end == LineEnd::kQuit) return "thoát (Ctrl-C)";
  if (read_err.ok()) return "thoát (Ctrl-D)";
  if (read_err.is(ErrInputEnded)) return "đầu vào đã đóng — phiên kết thúc";
  return "không đọc được bàn phím nữa: " + read_err.message();
}

Error YarrowAgent::runChatRaw(const ByteReadFn& read) {
  LineEditor editor(read, console.write_frame, console.columns, "› ");
  LineEnd end = LineEnd::kLine;
  while (true) {
    emit("\n");
    LineResult got = editor.readLine();
    if (got.end != LineEnd::kLine) {
      end = got.end;
      break;
    }
    if (got.text.empty()) continue;
    if (got.text.starts_with('/')) {
      if (handleSlashCommand(got.text)) return Error();
      continue;
    }
    // ask writes this only on success, so without the reset a failed turn would leave the figures
    // of an earlier one.
    last_reply = YarrowReply{};
    auto answer = ask(got.text);
    // The session's daemon reads the turn's end from the mark after it.
    if (!answer) {
      fail(answer.error());
      emit(agent::kNotAnsweredMark);
      continue;
    }
    if (!last_reply.model.empty()) emit(fmt::format("{}⇄ dùng model {}{}\n", kYG, last_reply.model, kYR));
    printAnswer(*answer);
    printTurnFooter(last_reply);
    emit(agent::kAnsweredMark);
  }
  emit("\n" + kYG + "⊙ " + quitReason(end, editor.readErr()) + kYR + "\n");
  // Checked after the closing line, so an interrupted chat still prints why it ended.
  if (ctx_->done()) return errInterrupted;
  return Error();
}

std::unique_ptr<Command> newYarrowgateCmd() {
  auto cmd = std::make_unique<Command>("yarrowgate", "Thân của cổng LLM nội bộ — chạy như một agent CLI");
  cmd->aliases = {"sulmo"};
  cmd->args = noArgs();
  cmd->addText("prompt", "",
               "câu hỏi; \"-\" là đọc từ stdin. Bỏ trống = vào vòng hội thoại")
      .shortForm('p');
  cmd->addText("output-format", "text", "text hoặc stream-json");
  cmd->addText("sid", "", "mã phiên; mặc định lấy từ TELLVANE_SESSION_ID");
  cmd->addText("he", "", "lời hệ thống");
  cmd->addInt("tran-ra", 0, "trần token đầu ra; 0 = để daemon quyết");
  cmd->addText("viec", "",
               "loại việc: \"tomtat\" và \"traloi\" dùng model mạnh, còn lại dùng model rẻ");
  cmd->run = [](Invocation& inv) -> Error {
    YarrowAgent a(inv.ctx, inv.out);
    std::string host(trimSpace(envText("TELLVANE_HOST_URL")));
    while (!host.empty() && host.back() == '/') host.pop_back();
    a.host_url = host;
    const std::string& flag_sid = inv.textValue("sid");
    // A blank flag counts as not given.
    a.sid = blankText(flag_sid) ? envText("TELLVANE_SESSION_ID") : flag_sid;
    a.token = envText("TELLVANE_STOP_HOOK_TOKEN");
    a.stream_json = inv.textValue("output-format") == "stream-json";
    a.system_prompt = inv.textValue("he");
    a.max_out = inv.intValue("tran-ra");
    a.task = inv.textValue("viec");
    if (Error e = a.checkCredentials(); !e.ok()) return e;

    // The descriptors may be used directly only if the command was given the process's own
    // streams; compared by address.
    const bool real_stdin = &inv.in == &std::cin;
    const bool real_stdout = &inv.out == &std::cout;
    a.terminal_out = real_stdout && ::isatty(STDOUT_FILENO) == 1;
    const std::string& prompt = inv.textValue("prompt");
    if (prompt == "-") {
      std::string text;
      if (real_stdin) {
        YarrowStdin in(inv.ctx, STDIN_FILENO);
        char buf[64 << 10];
        while (text.size() < kYarrowStdinCap) {
          // The request shrinks as the cap nears, so text never exceeds it. Input beyond the cap
          // stays unread.
          auto got = in.read(buf, std::min(sizeof buf, kYarrowStdinCap - text.size()));
          if (!got) return wrap(got.error(), "đọc bài từ stdin");
          if (*got == 0) break;
          text.append(buf, *got);
        }
      } else {
        char buf[64 << 10];
        while (text.size() < kYarrowStdinCap && inv.in) {
          inv.in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, kYarrowStdinCap - text.size())));
          // The last read is usually short and sets the stream's fail state, but gcount still
          // tells how many bytes to keep; the loop then ends.
          text.append(buf, static_cast<size_t>(inv.in.gcount()));
        }
        if (inv.in.bad()) return wrap(Error("đọc đầu vào hỏng"), "đọc bài từ stdin");
      }
      return a.runOnce(text);
    }
    if (!prompt.empty()) return a.runOnce(prompt);

    if (real_stdout) {
      // Frames go out in one write each, past the stream's buffering.
      a.console.write_frame = [](std::string_view f) {
        // Text still buffered in the stream has to go out first, or the frame would overtake it.
        std::cout.flush();
        (void)writeAllFd(STDOUT_FILENO, f);
      };
      a.console.columns = [] { return consoleColumns(STDOUT_FILENO); };
    }
    a.openChat();
    if (!real_stdin) return a.runChatLines(inv.in);
    // Declared before read and raw, which makes it outlive both: read refers to it, and the
    // console mode is restored before it is destroyed.
    YarrowStdin in(inv.ctx, STDIN_FILENO);
    ByteReadFn read = [&in](char* buf, size_t cap) { return in.read(buf, cap); };
    YarrowRawMode raw;
    // Input that is no console, such as a pipe, falls back to the plain line loop with the same
    // reader.
    if (!raw.enter(STDIN_FILENO, STDOUT_FILENO)) return a.runChatLines(read);
    Error e = a.runChatRaw(read);
    // Sends the remaining output while raw mode is still on, before the console settings change
    // back.
    std::cout.flush();
    raw.leave();
    return e;
  };
  return cmd;
}

}  // namespace tv::cli
