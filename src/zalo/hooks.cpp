/*
 * Runs one phase of a rule's Python hook as a child process and turns its output into an answer. A
 * run checks the script, finds an interpreter, refreshes the driver in the bridge folder, feeds
 * the payload to the child and decodes the JSON it prints. A failure at any of these steps yields
 * an answer without an opinion, so the caller keeps its default. The interpreter search is the
 * state that runs share, guarded by a mutex and done once per runner.
 */
#include "zalo/hooks.h"

#include <filesystem>

#include "base/embed.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/captured.h"
#include "platform/childenv.h"
#include "zalo/rule_store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaHookResult>() {
  using R = zalo::ZcaHookResult;
  static const RecordDesc d("zcaHookResult", {
                                                 field<&R::ok>("ok"),
                                                 field<&R::has>("has"),
                                                 field<&R::out>("out"),
                                                 field<&R::err>("err"),
                                             });
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

// Builds the child's environment from the helper environment with Python forced to UTF-8, so
// Vietnamese text survives whatever the system's code page is. Inherited values of both variables
// are removed first, since with duplicates it is unclear which one wins.
std::vector<std::string> hookEnviron(const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  for (std::string& e : platform::helperChildEnviron(environ))
    if (!e.starts_with("PYTHONIOENCODING=") && !e.starts_with("PYTHONUTF8=")) env.push_back(std::move(e));
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONUTF8=1");
  return env;
}

// The first `n` bytes (cut at a character) and "…" when longer.
std::string cutForLog(std::string_view s, size_t n) {
  // Past this line s[n] exists, so the loop can step back while it points into the middle of a
  // UTF-8 character. For "aé" (three bytes) and n = 2, s[2] is a continuation byte, n drops to 1
  // and the result is "a…".
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

}  // namespace

// Really starts the program instead of trusting its name, because a file called python can be
// version 2 or a stub that runs nothing.
bool workingPython(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit) {
  auto [probe, cancel] = withTimeout(ctx, limit);
  platform::CaptureSpec spec;
  spec.argv = {bin, "-c", "import sys;print(sys.version_info[0])"};
  spec.env = env;
  spec.out_limit = 256;
  spec.err_limit = 4096;
  spec.kill_tree = true;
  platform::CaptureResult r = platform::runCaptured(probe, spec);
  cancel();
  std::string out = trimmed(r.out.data);
  // Both conditions matter: a clean exit with no output is rejected, and so is an output of "2".
  return r.error.ok() && !out.empty() && out.front() == '3';
}

Error writeZcaHookDriver(const std::string& bridge_dir) {
  auto script = embed::file("zalo/tellvane-hook.py");
  if (!script) return Error("the hook driver is not embedded");
  std::string path = (fs::path(bridge_dir) / kZcaHookDriverName).string();
  // The limit is one byte above the script's size, so a longer file cannot pass for an equal one.
  if (auto have = readFileLimited(path, script->size() + 1); have && *have == *script) return Error();
  // Replaced atomically, so a run starting meanwhile reads either version whole.
  return writeFileAtomic(path, *script, 0644);
}

ZcaHookRunner::ZcaHookRunner(ZcaHookDeps deps) : deps_(std::move(deps)) {
  // Guarantees a logger, which pythonPath and run dereference without a check.
  if (!deps_.log) deps_.log = Logger::discard();
}

Result<std::string> ZcaHookRunner::pythonPath() {
  // Held through the whole search, probes included, so a first caller may wait for up to three
  // probe limits while later ones return at once.
  std::lock_guard<std::mutex> g(python_mu_);
  if (python_) return *python_;
  std::vector<std::string> env = hookEnviron(deps_.environ);
  for (const char* name : {"python3", "python", "py"}) {
    if (!deps_.look_path) break;
    auto bin = deps_.look_path(name);
    if (!bin) continue;
    if (workingPython(background(), *bin, env, deps_.probe_limit)) {
      python_ = *bin;
      return *python_;
    }
    deps_.log->info("zca hook: bỏ qua một Python không chạy được", {kv("bin", *bin)});
  }
  // Failure is kept as well: a Python installed afterwards is not noticed until a new runner is
  // made.
  python_ = fail(Error("không thấy Python chạy được trên PATH (đã thử python3, python, py)"));
  return *python_;
}

// The cheap checks come first, and no process starts until the script, the interpreter and the
// driver are ready. A blank script is the ordinary case of a rule without a hook and returns
// without a log line.
ZcaHookAnswer ZcaHookRunner::run(const Ctx& ctx, std::string_view phase_in, const std::string& script,
                                 const nlohmann::ordered_json& payload) {
  const std::string phase(phase_in);
  Logger& log = *deps_.log;
  if (trimSpace(script).empty()) return {};
  // Checked again before every run: the file may have changed since it was attached.
  if (std::string problem = zcaHookFileProblem(deps_.daemon_home, script); !problem.empty()) {
    log.warn("zca hook: tệp hook không hợp lệ, dùng mặc định",
             {kv("pha", phase), kv("script", script), kv("err", problem)});
    return {};
  }
  auto python = pythonPath();
  if (!python) {
    log.warn("zca hook: bỏ qua vì không có Python", {kv("pha", phase), kv("err", python.error())});
    return {};
  }
  if (!deps_.bridge_dir) return {};
  auto dir = deps_.bridge_dir();
  if (!dir) return {};
  // Has to succeed before the child starts, because the command line names the driver by its bare
  // file name, resolved in the bridge folder set as the working directory below.
  if (Error e = writeZcaHookDriver(*dir); !e.ok()) {
    log.error("zca hook: ghi bộ chạy", {kv("err", e)});
    return {};
  }
  std::string input;
  // nlohmann's dump throws on strings that are not valid UTF-8, which message text from outside
  // could contain.
  try {
    input = payload.dump();
  } catch (const std::exception& e) {
    log.error("zca hook: dựng payload", {kv("pha", phase), kv("err", e.what())});
    return {};
  }
  platform::CaptureSpec spec;
  spec.argv = {*python, std::string(kZcaHookDriverName), script, phase};
  spec.env = hookEnviron(deps_.environ);
  spec.input = std::move(input);
  spec.out_limit = kZcaHookStreamLimit;
  spec.err_limit = kZcaHookStreamLimit;
  spec.dir = *dir;
  spec.kill_tree = true;
  auto [limited, cancel] = withTimeout(ctx, deps_.limit);
  platform::CaptureResult r = platform::runCaptured(limited, spec);
  // True only when the hook's own limit ran out: if the caller's context has ended too, the run is
  // reported as a plain failure. It is read before cancel() so that the cancellation cannot affect
  // the answer.
  bool timed_out = limited->err().is(ErrDeadlineExceeded) && !ctx->done();
  cancel();
  // Logged for successful runs too, so what a script writes to standard error is visible while it
  // is being developed.
  if (std::string_view err = trimSpace(r.err.data); !err.empty())
    log.info("zca hook: stderr", {kv("pha", phase), kv("out", cutForLog(err, 2000))});
  if (!r.error.ok()) {
    if (timed_out)
      log.warn("zca hook: hết hạn, dùng mặc định",
               {kv("pha", phase), kv("script", script),
                kv("han", std::to_string(deps_.limit.count() / 1000) + "s")});
    else
      log.warn("zca hook: chạy thất bại, dùng mặc định", {kv("pha", phase), kv("script", script), kv("err", r.error)});
    return {};
  }
  auto result = ipc::decode<ZcaHookResult>(trimSpace(r.out.data));
  if (!result) {
    log.warn("zca hook: bộ chạy trả về dữ liệu không đọc được, dùng mặc định",
             {kv("pha", phase), kv("raw", cutForLog(r.out.data, 300))});
    return {};
  }
  // The process ran and answered, but the driver reports an error, so `has` and `out` are ignored.
  if (!result->ok) {
    log.warn("zca hook: lỗi trong tệp hook, dùng mặc định", {kv("pha", phase), kv("script", script), kv("err", result->err)});
    return {};
  }
  return {result->out, result->has};
}

ZcaHookAnswer ZcaHookRunner::run(const Ctx& ctx, std::string_view phase, const std::string& script,
                                 const ZcaHookPayload& payload) {
  return run(ctx, phase, script, ipc::toJSON(payload));
}

}  // namespace tv::zalo
