// Subscription logins: one job per attempt, each driving one cli-proxy-api
// process in its login mode ("-<code>-login -no-browser -config <path>").
// The job table hands out copies; a reader picks the login link and user
// code out of the process's output, a waiter judges its exit by the token
// files of the provider (a new, rewritten or removed one counts), and a
// sweeper removes jobs ten minutes after their last change, killing what
// still runs. Every output line, standard output and error alike, reaches
// the shared log logs/cpa-dangnhap.log and the transcript only with its
// links replaced, since login links carry OAuth state and device codes.
//
// Locks: the table has one, held for each whole table operation; each
// transcript and each standard-input pipe has its own. None is held while
// another is taken, except the pipe's close under the table's lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "llm/accounts.h"
#include "platform/captured.h"
#include "platform/tree.h"

namespace tv::llm {

struct LoginRun;

inline constexpr std::string_view kLoginLog = "cpa-dangnhap.log";  // under logs/
inline constexpr std::string_view kLinkRedacted = "<link đăng nhập — không ghi>";
inline constexpr auto kLoginLifetime = std::chrono::minutes(10);

// The standard input of one login process; closed once, by a cancel or the
// end of the job. Writes and the close are serialised, so a write never
// reaches a descriptor number that was reused.
class LoginInput : public platform::ChildInput {
 public:
  explicit LoginInput(int fd) : ChildInput(fd, "stdin của cli-proxy-api đã đóng") {}
};

struct LoginJob {
  std::string id;    // "job"
  std::string code;  // "ma"
  std::string name;  // "ten"
  std::string kind;  // "kieu": "dan_callback" or "tu_cho"
  std::string state;  // "queued", "cho_url", "cho_dan", "cho_duyet", "done", "failed"
  std::string url;        // "url", left out when empty
  std::string user_code;  // "user_code", left out when empty
  std::string error;      // "error", left out when empty
  Time at;                // "at": creation or last change
  // Never serialised.
  pid_t pid = 0;
  std::shared_ptr<LoginInput> input;  // null once a cancel closed it
  std::shared_ptr<platform::ProcessTree> proc;

  bool ended() const { return state == "done" || state == "failed"; }
  // More than ten minutes since `at`.
  bool expired(const Time& now) const;
  // The keys in their order; `at` in local time.
  nlohmann::ordered_json toJSON() const;
};

// The job table. `now` is the wall clock unless a test gives its own.
class LoginStore {
 public:
  explicit LoginStore(std::function<Time()> now = {});

  void put(LoginJob job);
  std::optional<LoginJob> get(const std::string& id) const;
  std::optional<LoginJob> liveFor(const std::string& code) const;
  // The check of liveFor and put as one step: the job enters the table
  // unless the provider has an unfinished job, which is returned instead.
  std::optional<LoginJob> putUnlessLive(LoginJob job);
  // Applies `change` to the stored job, then moves its `at`; a missing job
  // is left missing.
  void update(const std::string& id, const std::function<void(LoginJob&)>& change);
  std::vector<LoginJob> takeExpired();
  std::optional<LoginJob> takeOne(const std::string& id);
  std::vector<LoginJob> takeAll();
  // The job's input, emptied in the table (the cancel); null when missing
  // or already closed.
  std::shared_ptr<LoginInput> takeInput(const std::string& id);
  // The job's input as it stands (the paste); nullopt for a missing job.
  std::optional<std::shared_ptr<LoginInput>> input(const std::string& id) const;
  Time now() const;

 private:
  std::function<Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, LoginJob> jobs_;
};

// The last 8 non-empty output lines of one process, already redacted.
class LoginTranscript {
 public:
  void add(std::string_view line);
  std::string tail() const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

std::string loginPidFile(std::string_view code);  // "llm-dangnhap-<code>.pid"
// The failure of a clean exit without a new token file.
std::string loginNoAccountMsg(std::string_view newest_line);
// "D" and 32 lower-case hex digits.
std::string newLoginID();
// The trimmed line with every http:// or https:// link (up to the next
// blank) replaced by kLinkRedacted.
std::string redactLoginLine(std::string_view line);
// File name -> "<modification time>:<size>" for the provider's accounts in
// the folder; nullopt when the folder or code is empty or unlistable.
std::optional<std::map<std::string, std::string>> providerAuthMark(const std::string& folder,
                                                                     std::string_view code);
// The check of a pasted callback link; its refusal text is the reply.
Error validateCallbackLink(std::string_view link);

// Kills the login processes an earlier daemon left (by their pid files,
// only while the recorded process is still the one that started then).
void ReapLoginChildren(const std::string& home, Logger& log);

// Timings fixed in the daemon; tests shorten them.
struct LoginTimings {
  std::chrono::milliseconds sweep{30000};
  std::chrono::milliseconds grace{6000};
  std::chrono::milliseconds grace_tick{250};
};

struct SubLoginDeps {
  std::string home;
  std::shared_ptr<Logger> log;
  Ctx ctx;  // the daemon's; every task of the logins runs under it
  // Where the program and its configuration are, and the token folder.
  std::function<Result<CpaLocation>()> find_cpa;
  std::function<std::string()> token_folder;
  // After a login changed the token files: the ledger forgets the
  // provider, and the proxy is restarted (in a task of its own).
  std::function<void(const std::string& code)> forget;
  std::function<void(const Ctx& ctx)> restart_proxy;
  std::function<Time()> now;  // unset: the wall clock
  LoginTimings timings;
};

// The logins of one daemon: the table and its tasks.
class SubLogins {
 public:
  explicit SubLogins(SubLoginDeps deps);
  // Reaps every unfinished job and joins the tasks.
  ~SubLogins();
  SubLogins(const SubLogins&) = delete;
  SubLogins& operator=(const SubLogins&) = delete;

  struct Opened {
    LoginJob job;
    int status = 200;
    Error err;
  };
  Opened loginOpenCore(std::string_view code);
  struct Outcome {
    int status = 200;
    Error err;
  };
  Outcome loginPasteCore(const std::string& id, std::string_view link);
  void loginCancelCore(const std::string& id);
  std::optional<LoginJob> get(const std::string& id) const { return store_.get(id); }

  // Starts the sweeper (every `sweep`; at the context's end every job is
  // reaped with "daemon tắt").
  void start();
  // One sweep: the expired jobs reaped with "hết hạn".
  void sweepOnce();
  // The end: every unfinished job reaped, every task joined.
  void stop();
  // Restarts the proxy in a task of its own (nothing once stopped).
  void restartProxy();

  LoginStore& store() { return store_; }

 private:
  Error openLoginSession(const LoginJob& job, const CpaLocation& where);
  // One reader per stream: every line redacted into the log; standard
  // output's lines also into the transcript and the link filter.
  void readLoginLines(const std::string& id, int fd, bool is_stdout, LoginRun& run);
  // Judges the exit once both readers have reached the end of their streams.
  void waitLogin(LoginJob job, LoginRun& run, std::optional<std::map<std::string, std::string>> before,
                 std::string folder);
  void reapLoginSessions(const std::vector<LoginJob>& jobs, std::string_view reason);
  void reapAfterGrace(const Ctx& ctx, const std::string& id, const std::string& code);
  std::string logPath() const;
  // Removes the provider's pid file unless it names another process.
  void forgetLoginPid(const std::string& code, pid_t pid);
  void appendLog(int fd, const std::string& id, const std::string& redacted);

  std::string home_;
  std::shared_ptr<Logger> log_;
  std::function<Result<CpaLocation>()> find_cpa_;
  std::function<std::string()> token_folder_;
  std::function<void(const std::string&)> forget_;
  std::function<void(const Ctx&)> restart_proxy_;
  LoginTimings timings_;
  LoginStore store_;
  std::mutex log_mu_;  // one line at a time into the shared log
  std::atomic<bool> stopping_{false};
  Tasks tasks_;
};

}  // namespace tv::llm
