/*
 * Runs a catalogue entry's native recipe for the current system and judges the outcome by what is
 * found on disk and whether it runs. The operations first resolve the recipe, then list possible
 * program paths, and launch those paths only where proof of health is needed. Failures from these
 * steps carry a NativeError, whose AssistedSafe flag also steers the search: a safe failure moves
 * on to the next path, an unsafe one stops it. The methods are const and keep nothing between
 * calls; the probe limit is the one value cached for the process.
 */
#include "agentsetup/native.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "agentsetup/output.h"
#include "base/text.h"
#include "base/timer_seam.h"

namespace tv::agentsetup {

namespace {

using namespace std::chrono_literals;

// How long the check of an installed binary may run: 30 s, or what
// TELLVANE_TEST_AGENT_PROBE_MS (base/timer_seam.h) holds, read once on first use.
std::chrono::nanoseconds probeLimit() {
  static const std::chrono::nanoseconds limit = timerSeam("AGENT_PROBE", std::chrono::nanoseconds(30s));
  return limit;
}

// For failures met before this attempt has started a process, so another way of setting up may
// begin at once.
Error assistedSafe(Error cause) { return nativeError(cause, {true, false, nullptr}); }

// "<verb> <id> bằng <runner> không xong: <cause><output note>"
Error nativeFailure(std::string_view verb, const Error& cause, std::string_view output, bool safe,
                    std::shared_ptr<Event> pending, const Entry& e, const NativeRecipe& r) {
  Error c = Error::withCause(
      fmt::format("{} {} bằng {} không xong: {}{}", verb, e.ID, r.Runner, cause.message(), nativeOutputNote(output)),
      cause);
  // Compared by pointer: unsettledProcess() stands for an end that cannot be known, while another
  // event is one that will still fire. This must be read before pending is moved into the payload
  // on the next line.
  const bool unknown = pending && pending == unsettledProcess();
  return nativeError(c, {safe, unknown, std::move(pending)});
}

// A removal path that could take the user's whole home (or more) with it.
std::optional<std::string> unsafeRemoval(const std::vector<std::string>& args) {
  // With HOME unset or empty, homeClean stays empty and matches nothing, because cleanPath returns
  // at least "."; the root and absolute-path checks still apply.
  const char* home = std::getenv("HOME");
  const std::string homeClean = home && *home ? cleanPath(home) : "";
  bool operands = false;
  for (const auto& a : args) {
    // Options are skipped only until "--" or the first plain word; from then on each argument is a
    // path, even one that starts with "-". With HOME=/home/u, {"-rf", "--", "/home/u/"} passes
    // over the first two, cleans the third to /home/u and returns it.
    if (!operands) {
      if (a == "--") operands = true;
      else if (!a.starts_with("-")) operands = true;
      else continue;
      if (a == "--") continue;
    }
    // The comparison needs the cleaned form, since "/home/u/../.." is really "/". The argument is
    // returned as written, so the message shows what the recipe held.
    std::string c = cleanPath(a);
    if (!a.starts_with("/") || c == "/" || c == homeClean) return a;
  }
  return std::nullopt;
}

}  // namespace

Error nativeError(const Error& cause, NativeError ne) {
  std::string text = cause.ok() ? "native setup failed" : cause.message();
  return Error::withPayload(std::move(text), std::move(ne), cause);
}

// An error without a NativeError payload answers false, so an unclassified failure stops a search
// instead of letting another process start.
bool AssistedFallbackSafe(const Error& err) {
  const auto* ne = err.as<NativeError>();
  return ne && ne->AssistedSafe;
}

// The returned pointer leads into e.Native, so it is valid only while the entry lives and that map
// is unchanged.
Result<const NativeRecipe*> NativeSetup::recipe(const Entry& e) const {
  const std::string os = goos();
  auto it = e.Native.find(os);
  if (it == e.Native.end()) return fail(assistedSafe(errorf("{} chưa có công thức cài native cho {}", e.Name, os)));
  if (trimSpace(it->second.Runner).empty())
    return fail(assistedSafe(errorf("công thức cài native của {} thiếu tên trình cài", e.ID)));
  return &it->second;
}

// The order of the result matters: recipe folders in their listed order, then the look-up's path.
// FindInstalled takes the front element, and the health search returns the first one that runs.
Result<std::vector<NativeSetup::Candidate>> NativeSetup::binaryCandidates(const Entry& e, const NativeRecipe& r) const {
  const bool windows = goos() == "windows";
  std::vector<Candidate> out;
  std::vector<std::string> keys;
  auto offer = [&](const std::string& path, bool managed) {
    if (!VerifyBinary(path, e).ok()) return;
    std::string key = cleanPath(path);
    // Lower-casing applies to the comparison key alone; the candidate keeps its path as offered.
    if (windows) key = toLowerASCII(key);
    // A path offered twice keeps its first place, and managed can only be raised. If a search
    // folder already gave /opt/x/bin/tool, the look-up offering it again with false leaves it
    // managed.
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(key);
      out.push_back({path, managed});
    } else if (managed) {
      out[static_cast<size_t>(at - keys.begin())].managed = true;
    }
  };
  const auto names = binaryAliasesFor(goos(), e);
  for (const auto& dir : r.SearchDirs) {
    auto d = expandNativeDir(dir);
    // A folder with an unset variable is left out instead of failing the whole search; a relative
    // one would depend on the working directory.
    if (!d || !d->starts_with("/")) continue;
    for (const auto& n : names) offer(*d + "/" + n, true);
  }
  auto found = look(e.Binary);
  if (found) {
    offer(*found, false);
  } else if (SetupProcessSettlementUnknown(found.error())) {
    // An ordinary look-up failure just adds no candidate. This kind discards even the candidates
    // gathered above, because a process may be unsettled and nothing further should be started.
    return fail(found.error());
  }
  return out;
}

// Succeeds only if the program was seen to end with status 0. AssistedSafe follows o.exited, so a
// program that ended badly or never started lets the search continue, while one not seen to end
// halts it.
Error NativeSetup::probe(const Ctx& ctx, const Entry& e, const NativeRecipe& r, const std::string& path) const {
  if (r.VerifyArgs.empty()) return assistedSafe(errorf("xác minh {}: công thức native thiếu lệnh kiểm tra", e.ID));
  const auto most = probeLimit();
  // Timeout can only shorten the probe. With the 30 s default, a Timeout of 5 s gives 5 s, 15
  // minutes gives 30 s, and 0 or less gives 30 s.
  auto limit = Timeout > std::chrono::nanoseconds::zero() && Timeout < most ? Timeout : most;
  RunOutcome o = runCommand(ctx, limit, path, r.VerifyArgs, {});
  if (o.error.ok() && o.exited) return Error();
  Error cause = o.error.ok() ? Error("trạng thái tiến trình kiểm tra không xác định") : o.error;
  Error c = Error::withCause(fmt::format("xác minh binary {} tại {} không chạy được: {}{}", e.ID, quote(path),
                                         cause.message(), nativeOutputNote(o.output)),
                             cause);
  return nativeError(c, {o.exited, o.settlement_unknown, o.pending});
}

// Read err only when found is false: after a success it may still hold an earlier candidate's
// failure. An empty list gives no path and no error, which is how Install tells "nothing there"
// from "there but broken".
NativeSetup::Found NativeSetup::findHealthyCandidates(const Ctx& ctx, const Entry& e, const NativeRecipe& r,
                                                      const std::vector<Candidate>& cands, Error& err) const {
  err = Error();
  Found last;
  for (const auto& c : cands) {
    Error pe = probe(ctx, e, r, c.path);
    if (pe.ok()) return {c.path, true};
    last = {c.path, false};
    err = pe;
    // The failed probe may still be running, so no further program is started beside it.
    if (!AssistedFallbackSafe(pe)) return last;
  }
  return last;
}

NativeSetup::Found NativeSetup::findHealthyBinary(const Ctx& ctx, const Entry& e, const NativeRecipe& r,
                                                  Error& err) const {
  auto cands = binaryCandidates(e, r);
  if (!cands) {
    err = cands.error();
    return {};
  }
  return findHealthyCandidates(ctx, e, r, *cands, err);
}

Error NativeSetup::VerifyInstalled(const Ctx& ctx, const Entry& e, const std::string& path) const {
  auto r = recipe(e);
  if (!r) return r.error();
  if (Error v = VerifyBinary(path, e); !v.ok()) return assistedSafe(wrap(v, "xác minh binary {}", e.ID));
  return probe(ctx, e, **r, path);
}

// An empty optional means that nothing was found; an error means that the question could not be
// answered.
Result<std::optional<std::string>> NativeSetup::FindInstalled(const Entry& e) const {
  auto r = recipe(e);
  if (!r) return fail(r.error());
  auto cands = binaryCandidates(e, **r);
  if (!cands) return fail(cands.error());
  if (cands->empty()) return std::optional<std::string>();
  return std::optional<std::string>(cands->front().path);
}

NativeSetup::Found NativeSetup::FindHealthyInstalled(const Ctx& ctx, const Entry& e, Error& err) const {
  auto r = recipe(e);
  if (!r) {
    err = r.error();
    return {};
  }
  return findHealthyBinary(ctx, e, **r, err);
}

NativeSetup::InstallResult NativeSetup::Install(const Ctx& ctx, const Entry& e) const {
  InstallResult res;
  auto rr = recipe(e);
  if (!rr) {
    res.error = rr.error();
    return res;
  }
  const NativeRecipe& r = **rr;
  if (r.InstallScriptURL.empty() && r.Install.Program.empty()) {
    res.error = assistedSafe(errorf("công thức cài native của {} thiếu lệnh cài", e.ID));
    return res;
  }
  step(fmt::format("Đang cài {} bằng {}", e.Name, r.Runner));
  // When a recipe holds both, the script address wins and Install.Program is not run.
  RunOutcome o = !r.InstallScriptURL.empty() ? runInstallerScript(ctx, e.ID, r)
                                             : runCommand(ctx, timeout(), r.Install.Program, r.Install.Args, r.Install.Env);
  res.output = o.output;
  // The script was refused and never ran. Returning here keeps the search below from presenting an
  // older copy as the result of this install.
  if (o.error.is(ErrInstallerNotPinned)) {
    res.error = nativeFailure("cài", o.error, o.output, true, nullptr, e, r);
    return res;
  }
  if (!o.exited) {
    // The installer may still be working, so a path found now is only a hint: it is not probed,
    // verified stays false and the error is marked unsafe for a second attempt.
    auto cands = binaryCandidates(e, r);
    if (cands && !cands->empty()) res.path = cands->front().path;
    Error cause = o.error.ok() ? Error("trạng thái tiến trình cài native không xác định") : o.error;
    res.error = nativeFailure("cài", cause, o.output, false, o.pending, e, r);
    return res;
  }
  step("Đang xác minh binary " + e.Binary);
  Error err;
  // The search runs even after a non-zero exit. An installer that ends with status 1 but leaves a
  // program that runs counts as a success, and o.error is then dropped.
  Found f = findHealthyBinary(ctx, e, r, err);
  if (f.found) {
    step("Cài " + e.Name + " xong");
    res.path = f.path;
    res.verified = true;
    return res;
  }
  // Either a candidate exists but fails its probe, and its path goes back with that error, or
  // listing the candidates failed and the path stays empty.
  if (!err.ok()) {
    res.path = f.path;
    res.error = err;
    return res;
  }
  // Reached only when there was no candidate at all, so the installer's own error, if it gave one,
  // is the best explanation.
  Error cause = o.error.ok() ? errorf("không tìm thấy binary {} sau khi trình cài kết thúc", quote(e.Binary)) : o.error;
  res.error = nativeFailure("cài", cause, o.output, true, nullptr, e, r);
  return res;
}

Error NativeSetup::Uninstall(const Ctx& ctx, const Entry& e) const {
  // A plain error without a payload, so AssistedFallbackSafe is false for this refusal, unlike the
  // recipe refusals below.
  if (e.System || e.ID == "opencode") return errorf("không gỡ {}: đó là agent hệ thống", e.ID);
  auto rr = recipe(e);
  if (!rr) return rr.error();
  const NativeRecipe& r = **rr;
  if (r.Uninstall.Program.empty()) return assistedSafe(errorf("công thức cài native của {} thiếu lệnh gỡ", e.ID));
  // rm -rf only ever runs on absolute paths below the root and the home folder.
  if (r.Uninstall.Program == "/bin/rm" || r.Uninstall.Program == "rm") {
    // Expanded for the check alone, since a path such as ${HOME} reveals its target only by value;
    // runCommand below still receives the recipe's own strings.
    auto cmd = expandNativeCommand({r.Uninstall.Program, r.Uninstall.Args, r.Uninstall.Env});
    if (!cmd) return assistedSafe(wrap(cmd.error(), "mở rộng lệnh native"));
    if (auto bad = unsafeRemoval(cmd->args))
      return assistedSafe(errorf("không gỡ {}: không xoá {} (phải là đường dẫn tuyệt đối, không phải / hay thư mục nhà)",
                                 e.ID, quote(*bad)));
  }
  step(fmt::format("Đang gỡ {} bằng {}", e.Name, r.Runner));
  RunOutcome o = runCommand(ctx, timeout(), r.Uninstall.Program, r.Uninstall.Args, r.Uninstall.Env);
  step("Đang xác minh " + e.Binary + " đã được gỡ");
  if (!o.exited) {
    Error cause = o.error.ok() ? Error("trạng thái tiến trình gỡ native không xác định") : o.error;
    return nativeFailure("gỡ", cause, o.output, false, o.pending, e, r);
  }
  auto cands = binaryCandidates(e, r);
  if (!cands) return cands.error();
  // Once the command has ended, its exit status is not consulted; what remains decides. A copy in
  // a search folder is a failure even if it no longer runs, while one known only from the look-up
  // counts only if it runs.
  for (const auto& c : *cands)
    if (c.managed)
      return nativeFailure("gỡ",
                           errorf("binary {} vẫn còn trong thư mục do trình cài quản lý tại {}", quote(e.Binary),
                                  quote(c.path)),
                           o.output, true, nullptr, e, r);
  if (!cands->empty()) {
    Error err;
    Found f = findHealthyCandidates(ctx, e, r, *cands, err);
    if (f.found)
      return nativeFailure("gỡ", errorf("binary {} vẫn chạy được tại {}", quote(e.Binary), quote(f.path)), o.output,
                           true, nullptr, e, r);
    // A leftover that fails its probe is accepted as removed, but if the probe may still be
    // running the result is open and its error goes back.
    if (!err.ok() && !AssistedFallbackSafe(err)) return err;
  }
  step("Gỡ " + e.Name + " xong");
  return Error();
}

}  // namespace tv::agentsetup
