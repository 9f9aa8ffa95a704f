/*
 * Checks whether local transcription can run from a home directory, and runs it as a child
 * process. Discover looks for the Python interpreter, ffmpeg and a complete model snapshot, and
 * MaterializeRunner writes the runner script into the same runtime directory. Runner::Transcribe
 * builds the command line, passes it to runChildTree with size-capped sinks and parses standard
 * output as one JSON object. runChildTree watches the output pipes, the root's exit and the
 * context in a single poll loop, and kills the process tree when the context ends, a sink refuses
 * or the root exits.
 */
#include "transcription/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/captured.h"
#include "platform/process.h"
#include "platform/tree.h"

namespace tv::transcription {

namespace fs = std::filesystem;

const Error ErrRunnerOutputLimit = Error::sentinel("transcription runner output exceeds limit");

namespace {

// The value of NAME in NAME=value entries; nothing when absent.
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  // The last matching entry wins, as each match overwrites the one before. "NAME=" yields an empty
  // string, which differs from nothing.
  std::optional<std::string> found;
  for (const std::string& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      found = e.substr(name.size() + 1);
  return found;
}

// stat follows links, so a link to a regular file counts and a dangling link does not. Cached
// model files and a venv's python are commonly such links.
bool regularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The newest complete snapshot of the model: entry names in descending
// order, the first holding both files; "" when none.
std::string completeSnapshot(const std::string& hub) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(hub) / kModelCacheName / "snapshots", ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it)
    if (e.symlink_status(ec).type() == fs::file_type::directory) names.push_back(e.path().filename().string());
  // Plain string order of the names decides which snapshot is tried first; no file time is read. A
  // snapshot lacking either file is passed over for the next name.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const std::string& n : names) {
    fs::path dir = fs::path(hub) / kModelCacheName / "snapshots" / n;
    if (regularFile(dir / "config.json") && regularFile(dir / "model.safetensors")) return dir.string();
  }
  return {};
}

// A descriptor closed when it goes out of scope.
struct EngineFd {
  int fd = -1;
  ~EngineFd() { reset(); }
  // Setting fd to -1 makes a second call harmless, so runChildTree can close the write ends early
  // and still leave the rest to the destructor.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// O_CLOEXEC keeps both ends out of unrelated children started meanwhile; an inherited write end
// would hold back end of file on the reader.
bool enginePipe(EngineFd& r, EngineFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Reads what `fd` holds into `sink`; false at end of file, on an error or
// once the sink refused (`refused` set).
bool drainInto(int fd, const std::function<bool(std::string_view)>& sink, bool& refused) {
  // `fd` must be non-blocking, since EAGAIN is what ends the loop with the stream still open.
  // After a refusal the bytes are still read but dropped, so the child does not stall on a full
  // pipe.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (!refused && !sink(std::string_view(buf, static_cast<size_t>(n)))) refused = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

// ---- Layout

std::string venvPython(std::string_view home) {
  return (fs::path(std::string(home)) / kVenvDirName / "bin" / "python").string();
}

std::string RunnerScriptPath(std::string_view home) {
  return (fs::path(std::string(home)) / kVenvDirName / kRunnerScriptName).string();
}

// The directory must exist before the script can be written into it. Both are private to the owner
// (0700 and 0600), and an existing script does not skip the write.
Result<std::string> MaterializeRunner(std::string_view home) {
  const std::string dir = (fs::path(std::string(home)) / kVenvDirName).string();
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "create local transcription runtime"));
  const std::string path = RunnerScriptPath(home);
  if (Error e = writeFileAtomic(path, runnerScriptText(), 0600); !e.ok())
    return fail(wrap(e, "write local transcription runner"));
  return path;
}

// ---- Readiness

std::optional<std::string> lookPathOnPath(std::string_view name) {
  auto found = platform::lookPath(std::string(name), platform::currentEnviron());
  if (!found) return std::nullopt;
  return *found;
}

// HF_HUB_CACHE is used as it stands, HF_HOME gets "hub" added (/data/hf gives /data/hf/hub), and
// otherwise the default below the home directory applies. A blank variable counts as unset.
// Without HOME the password entry is asked; if that fails too, the result is empty.
std::string hubCacheDir(const std::vector<std::string>& env) {
  if (auto v = envValue(env, "HF_HUB_CACHE"); v && !trimSpace(*v).empty()) return *v;
  if (auto v = envValue(env, "HF_HOME"); v && !trimSpace(*v).empty()) return (fs::path(*v) / "hub").string();
  std::string home = envValue(env, "HOME").value_or("");
  if (home.empty())
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  if (home.empty()) return {};
  return (fs::path(home) / ".cache" / "huggingface" / "hub").string();
}

// Stops at the first thing missing and names it in `detail`, with `ready` still false and the
// paths found so far filled in. An empty `lookup` searches PATH, and an absent `env` means the
// current environment.
Discovery Discover(std::string_view home, const PathLookup& lookup,
                   const std::optional<std::vector<std::string>>& env) {
  Discovery d;
  d.venv_dir = (fs::path(std::string(home)) / kVenvDirName).string();
  d.python = venvPython(home);
  if (!regularFile(d.python)) {
    d.detail = kDetailNotInstalled;
    return d;
  }
  std::optional<std::string> ffmpeg = lookup ? lookup("ffmpeg") : lookPathOnPath("ffmpeg");
  if (!ffmpeg) {
    d.detail = kDetailNoFFmpeg;
    return d;
  }
  d.ffmpeg = *ffmpeg;
  const std::string hub = hubCacheDir(env ? *env : platform::currentEnviron());
  const std::string snapshot = hub.empty() ? std::string() : completeSnapshot(hub);
  if (snapshot.empty()) {
    d.detail = kDetailNoModel;
    return d;
  }
  d.model_dir = snapshot;
  d.ready = true;
  d.detail = kDetailReady;
  return d;
}

// ---- The runner

Runner NewRunner(std::string_view python, std::string_view model_dir, std::chrono::milliseconds limit) {
  Runner r;
  r.python = trimmed(python);
  r.model_dir = trimmed(model_dir);
  // A zero or negative limit selects the default, so a Runner made here has a positive one.
  r.limit = limit.count() > 0 ? limit : std::chrono::milliseconds(kRecognitionLimit);
  return r;
}

Runner NewPythonRunner(std::string_view python, std::string_view script, std::string_view model_dir,
                       std::chrono::milliseconds limit) {
  Runner r = NewRunner(python, model_dir, limit);
  // The script becomes the first argument after the interpreter, ahead of the options Transcribe
  // appends. A blank script adds nothing.
  if (!trimSpace(script).empty()) r.args.push_back(trimmed(script));
  return r;
}

// Accepts one JSON object with non-empty `text`. A missing or null `language` or `duration_ms`
// keeps its default, while a wrong type is an error: 1500 passes as a duration, 1500.0 does not.
Result<RunnerResult> parseRunnerResult(std::string_view out) {
  auto parsed = parseJSONStrict(out);
  if (!parsed) return fail(wrap(parsed.error(), "invalid transcription result"));
  const nlohmann::ordered_json& j = *parsed;
  if (!j.is_object()) return fail(Error("invalid transcription result: the answer is not a JSON object"));
  RunnerResult r;
  auto text = [&](const char* key, std::string& into) -> Error {
    if (!j.contains(key) || j[key].is_null()) return Error();
    if (!j[key].is_string()) return errorf("invalid transcription result: {} is not a string", key);
    into = j[key].get<std::string>();
    return Error();
  };
  if (Error e = text("text", r.text); !e.ok()) return fail(e);
  if (Error e = text("language", r.language); !e.ok()) return fail(e);
  if (j.contains("duration_ms") && !j["duration_ms"].is_null()) {
    if (!j["duration_ms"].is_number_integer())
      return fail(Error("invalid transcription result: duration_ms is not an integer"));
    r.duration_ms = j["duration_ms"].get<int64_t>();
  }
  r.text = trimmed(r.text);
  if (r.text.empty()) return fail(Error("invalid transcription result: empty text"));
  if (r.duration_ms < 0) return fail(Error("invalid transcription result: negative duration"));
  return r;
}

// Runs one recognition under the runner's own limit, on top of whatever the caller's context
// imposes; a null context is replaced by the background one.
Result<RunnerResult> Runner::Transcribe(const Ctx& ctx, const std::string& audio) const {
  if (python.empty() || model_dir.empty()) return fail(Error("local transcription runner is not configured"));
  auto [limited, stop] = withTimeout(ctx ? ctx : background(), limit);
  std::vector<std::string> argv{python};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string& a : {std::string("--audio"), audio, std::string("--model-dir"), model_dir,
                               std::string("--language"), std::string("vi"), std::string("--task"),
                               std::string("transcribe")})
    argv.push_back(a);
  std::string out, err;
  // Each stream has its own cap. A chunk that would pass it is refused whole, and a total of
  // exactly kRunnerOutputLimit is still accepted.
  auto capped = [](std::string& into) {
    return [&into](std::string_view chunk) {
      if (into.size() + chunk.size() > kRunnerOutputLimit) return false;
      into.append(chunk);
      return true;
    };
  };
  ChildEnd end = runChildTree(limited, argv, platform::currentEnviron(), {capped(out), capped(err)});
  // Read before stop(), so that they show how the context stood when the child ended.
  const bool ended = limited->done();
  const Error why = limited->err();
  stop();
  if (end.refused) return fail(ErrRunnerOutputLimit);
  if (!end.error.ok()) {
    if (ended) return fail(Error::withCause("local transcription timed out: " + why.message(), why));
    // Without a word on standard error (the interpreter did not start), the
    // run's own failure says what went wrong.
    std::string said = trimmed(err);
    return fail(Error("local transcription runner failed: " + (said.empty() ? end.error.message() : said)));
  }
  return parseRunnerResult(out);
}

// ---- Children

ChildEnd runChildTree(const Ctx& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const ChildSinks& sinks) {
  // A context that is already over starts no process.
  ChildEnd end;
  if (Error e = ctx->err(); !e.ok()) {
    end.error = e;
    return end;
  }
  // Without an error sink, standard error shares the output pipe and both reach sinks.out in the
  // order written.
  const bool merged = !sinks.err;
  EngineFd out_r, out_w, err_r, err_w, wake_r, wake_w;
  if (!enginePipe(out_r, out_w) || (!merged && !enginePipe(err_r, err_w)) || !enginePipe(wake_r, wake_w)) {
    end.error = wrap(errnoError(), "pipe");
    return end;
  }
  platform::SpawnSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.stdinFd = -1;
  spec.stdoutFd = out_w.fd;
  spec.stderrFd = merged ? out_w.fd : err_w.fd;
  auto started = platform::ProcessTree::start(std::move(spec));
  // The parent has to drop its write ends, or the read ends would not see end of file after the
  // children are gone. This comes before the check so that a failed start closes them as well.
  out_w.reset();
  err_w.reset();
  if (!started) {
    end.error = started.error();
    return end;
  }
  std::unique_ptr<platform::ProcessTree> tree = std::move(*started);
  for (int fd : {out_r.fd, err_r.fd, wake_r.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The descriptor turns readable when the root exits, which lets poll wait for exit and output
  // together. If the call fails it is -1, and the loop asks the tree every 20 ms instead.
  EngineFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, tree->pid(), 0))};

  std::mutex wake_mu;
  int wake_fd = wake_w.fd;
  // The callback may run on another thread, so it merely writes a byte to wake the poll and leaves
  // the kill to the loop. wake_mu guards wake_fd against the shutdown below.
  uint64_t cb = ctx->onCancel([&wake_mu, &wake_fd] {
    std::lock_guard lk(wake_mu);
    if (wake_fd >= 0) (void)!::write(wake_fd, "x", 1);
  });

  bool out_open = true, err_open = !merged, exited = false, killed = false;
  // Once the root has exited and the rest of the tree was killed, its
  // streams close at once; this only bounds a stray holder.
  Clock::time_point grace_end{};
  // Ends once the root has exited and both streams are closed, or when the grace period runs out.
  while (!exited || out_open || err_open) {
    pollfd fds[4];
    // An index of -1 marks a source left out of this round. For a merged run in progress, output
    // is 0, the pidfd 1 and the wake pipe 2, so n is 3 and i_err stays -1.
    int n = 0, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (out_open) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    // The wake byte is not read back. Once the tree is killed the pipe must stay out of the set,
    // or poll would return at once each time.
    if (!killed) fds[i_wake = n++] = {wake_r.fd, POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (pidfd.fd < 0) {
      timeout = 20;  // no pidfd: look at the root now and then
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
    // Tests for any event, not just POLLIN, because a closed write end may show up as POLLHUP
    // alone; the read then returns 0 and marks the stream closed.
    if (i_out >= 0 && fds[i_out].revents) out_open = drainInto(out_r.fd, sinks.out, end.refused);
    if (i_err >= 0 && fds[i_err].revents) err_open = drainInto(err_r.fd, sinks.err, end.refused);
    if (!killed && (end.refused || (i_wake >= 0 && fds[i_wake].revents))) {
      (void)tree->kill();
      killed = true;
    }
    if (!exited && ((i_pid >= 0 && fds[i_pid].revents) || (pidfd.fd < 0 && tree->exitedStatus()))) {
      exited = true;
      (void)tree->kill();  // what the root left behind
      // The grace period starts at the root's exit: up to two seconds to collect output still in
      // the pipes, even if a stray process holds them open.
      grace_end = Clock::now() + std::chrono::seconds(2);
    }
  }
  ctx->removeCallback(cb);
  {
    // Taking the lock waits out a write in progress, and -1 keeps a later one off a descriptor
    // about to be closed.
    std::lock_guard lk(wake_mu);
    wake_fd = -1;
  }
  auto status = tree->waitExit();
  (void)tree->release();
  // The refusal is checked first because it also sets `killed`, and would otherwise be reported as
  // a timeout. A context that is over by now outranks the exit status, even a status of 0.
  if (end.refused) {
    end.error = ErrRunnerOutputLimit;
  } else if (killed || ctx->done()) {
    end.error = ctx->err().ok() ? errnoError(ETIMEDOUT) : ctx->err();
  } else if (!status) {
    end.error = status.error();
  } else if (status->code != 0) {
    end.error = platform::exitError(*status);
  }
  return end;
}

}  // namespace tv::transcription
