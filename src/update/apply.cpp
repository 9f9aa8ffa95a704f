/*
 * Swaps a staged executable into an installed location, with or without waiting for the daemon to
 * leave its home. Each procedure runs its steps in a local body that may return early; the code
 * after it then releases the locks still held, closes the target and joins those errors to the
 * result. Without a restart, a pending marker tells of the installed version. Otherwise the home
 * wait comes first, then the swap under the executable lock, then a hand-off record or an app
 * start.
 */
#include "update/apply.h"

#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "base/timefmt.h"
#include "config/homelock.h"
#include "platform/legacy_console.h"
#include "platform/visible_app.h"
#include "update/handoff.h"
#include "update/locks.h"
#include "update/pending.h"
#include "update/target.h"

namespace tv::update {

using namespace std::chrono_literals;

// Attached as the cause of the refusal below, so the message can carry the pending version while
// the cause stays this one value.
const Error ErrUpdateWaiting = Error::sentinel("an installed TellVane update is waiting for the next app open");

namespace {

constexpr auto kHomeWait = 60s;
constexpr auto kHomeRetry = 150ms;

// Each line is flushed at once, so progress shows while the helper is still waiting or swapping.
void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

// Releases a held lock, naming the failure with `what`.
Error releaseLock(std::unique_ptr<ApplyLock>& lock, std::string_view what) {
  // An empty pointer counts as success, which lets the closing code call this again after an early
  // release. The pointer is reset even when Release fails, so a release is tried once.
  if (!lock) return Error();
  Error e = lock->Release();
  lock.reset();
  return wrap(e, "{}", what);
}

}  // namespace

Error applyUpdateWithoutRestart(std::ostream& out, const std::string& target, const std::string& staged,
                                const std::string& home, const std::string& version) {
  say(out, "update-apply: thay binary mà không khởi động lại");
  auto t = OpenInstalledTarget(target);
  if (!t) return wrap(t.error(), "mở vùng binary cài đặt");
  std::unique_ptr<ApplyLock> exe_lock;
  std::unique_ptr<ApplyLock> apply_lock;
  auto body = [&]() -> Error {
    auto locked = t->Lock();
    if (!locked) return wrap(locked.error(), "khóa binary cài đặt");
    exe_lock = std::move(*locked);
    auto exists = t->Exists();
    if (!exists) return wrap(exists.error(), "kiểm tra binary cài đặt");
    // With no installed binary there is nothing to replace, so this path takes no apply lock and
    // neither reads nor writes the pending marker.
    if (!*exists) {
      if (Error e = t->PlaceOrSwap(staged); !e.ok()) return wrap(e, "cài binary đầu tiên");
      say(out, "update-apply: đã cài binary đầu tiên");
      return Error();
    }
    auto applying = LockApply(home);
    if (!applying) return wrap(applying.error(), "khóa lượt cập nhật");
    apply_lock = std::move(*applying);
    // The marker is read under the apply lock, and a non-empty one refuses the update before
    // anything is written.
    auto pending = ReadPending(home);
    if (!pending) return wrap(pending.error(), "đọc trạng thái bản đang chờ");
    if (!pending->empty())
      return Error::withCause(fmt::format("{}: {}", ErrUpdateWaiting.message(), *pending), ErrUpdateWaiting);
    // The marker goes in before the swap: if writing it fails, the binary is still untouched, and
    // if the swap fails, the marker is taken back.
    if (Error e = WritePending(home, version); !e.ok()) return wrap(e, "ghi trạng thái bản đang chờ");
    if (Error swap = t->PlaceOrSwap(staged); !swap.ok()) {
      Error cleared = ClearPending(home);
      if (cleared.ok()) return wrap(swap, "thay binary không khởi động lại");
      // Both failures appear in the text, but the swap error remains the cause because it is what
      // stopped the update.
      return Error::withCause(fmt::format("thay binary không khởi động lại: {}; dọn trạng thái chờ: {}", swap, cleared),
                              swap);
    }
    say(out, "update-apply: đã cài; phiên đang chạy được giữ nguyên");
    say(out, "update-apply: mở lại TellVane để dùng bản mới");
    return Error();
  };
  Error result = body();
  // A braced list is evaluated left to right, so the apply lock goes first, then the executable
  // lock, the reverse of how they were taken, and the target closes last.
  return Error::join({result, releaseLock(apply_lock, "nhả khóa lượt cập nhật"),
                      releaseLock(exe_lock, "nhả khóa binary cài đặt"), wrap(t->Close(), "đóng vùng binary cài đặt")});
}

Error waitForHomeFreeWithin(const Ctx& ctx, const std::string& home, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto claimed = config::LockHome(home);
    if (claimed) {
      Error released = (*claimed)->Release();
      return wrap(released, "claim được home nhưng không nhả được");
    }
    // The deadline is tested after a failed claim, so even a limit of 0 makes one attempt. The
    // final pause may run past the limit by up to one retry interval.
    if (std::chrono::steady_clock::now() >= deadline)
      return wrap(claimed.error(), "chờ {} mà home {} vẫn bị pid {} giữ", goDuration(limit), home,
                  config::LockHolderPid(home));
    // A null context falls back to background(); with a real one, an error from the sleep ends the
    // wait early.
    if (Error e = sleepFor(ctx ? ctx : background(), kHomeRetry); !e.ok()) return wrap(e, "chờ home {}", home);
  }
}

Error waitForHomeFree(const Ctx& ctx, const std::string& home) { return waitForHomeFreeWithin(ctx, home, kHomeWait); }

Error applyUpdate(const Ctx& ctx, std::ostream& out, const std::string& target, const std::string& staged,
                  int64_t wait_pid, const std::string& home, const std::string& handoff) {
  const bool handing_off = !handoff.empty();
  // The legacy form writes to the old app's terminal as well, where the
  // user who started the update is looking. The relaunched app still opens
  // in a terminal of its own: a process cannot start another in a terminal
  // whose shell has taken it back.
  std::unique_ptr<platform::LegacyConsole> console;
  // Only the legacy form with a positive pid tries to attach; a failed attach is reported and the
  // update goes on without a console.
  if (!handing_off && wait_pid > 0) {
    auto attached = platform::attachLegacyUpdateConsole(wait_pid);
    if (attached)
      console = std::move(*attached);
    else
      say(out, fmt::format("update-apply: khong the giu console cu ({}); se mo console moi", attached.error()));
  }
  // A terminal that went away or stopped taking lines loses the rest of
  // them, never the update.
  bool console_writes = console != nullptr;
  auto progress = [&](std::string_view line) {
    say(out, line);
    // The first failed write turns console output off for good, while the stream keeps getting
    // every line.
    if (console_writes) console_writes = console->write(std::string(line) + "\r\n").ok();
  };
  // The last lines a held console gets when the app is not running again.
  auto hint = [&](const Error& e) {
    progress(fmt::format("update-apply: {}", e));
    progress(fmt::format("Chay bang tay: {}", platform::manualAppCommand(target)));
  };
  // Every call builds a fresh Handoff, so an error text does not carry over into a later state.
  // Callers check handing_off first, since the path is empty otherwise.
  auto record = [&](std::string_view state, std::string_view step, std::string error = "") {
    Handoff h;
    h.State = std::string(state);
    h.Step = std::string(step);
    h.Target = target;
    h.Error = std::move(error);
    return WriteHandoff(handoff, std::move(h));
  };
  // The target and lock live outside body so that they can be released and closed whichever return
  // it takes.
  std::optional<RootedTarget> t;
  std::unique_ptr<ApplyLock> exe_lock;
  auto body = [&]() -> Error {
    progress(fmt::format("update-apply: chờ daemon pid {} nhả home lock ở {}", wait_pid, home));
    if (handing_off)
      if (Error e = record(kHandoffWaitingLock, "Dang cho daemon nha khoa"); !e.ok()) return e;
    // Nothing has been opened or locked yet, so a timeout here leaves the installed binary alone
    // and the message names where the staged one lies.
    if (Error e = waitForHomeFree(ctx, home); !e.ok()) {
      Error err = Error::withCause(fmt::format("{} — KHÔNG thay binary; bản mới vẫn nằm ở {}", e, staged), e);
      if (console) progress(fmt::format("update-apply: {}", err));
      return err;
    }
    auto opened = OpenInstalledTarget(target);
    if (!opened) return wrap(opened.error(), "mở vùng binary cài đặt");
    t = std::move(*opened);
    auto locked = t->Lock();
    if (!locked) return wrap(locked.error(), "khóa binary cài đặt");
    exe_lock = std::move(*locked);
    progress("update-apply: home đã rảnh, thay binary");
    if (handing_off)
      if (Error e = record(kHandoffSwapping, "Dang thay binary"); !e.ok()) return e;
    if (Error swap = t->PlaceOrSwap(staged); !swap.ok()) {
      if (!console) return swap;
      // The old executable is back in place: the user gets it running again.
      progress(fmt::format("update-apply: thay binary that bai: {}", swap));
      progress("update-apply: khoi dong lai binary dung duoc");
      Error err = swap;
      // The lock is released before the app starts; if the release fails, no start is attempted
      // and both errors are returned.
      if (Error released = releaseLock(exe_lock, "nhả khóa binary cài đặt"); !released.ok())
        err = Error::join({swap, released});
      else if (Error started = platform::startVisibleApp(target); !started.ok()) {
        progress(fmt::format("update-apply: khong khoi dong lai duoc: {}", started));
        err = Error::withCause(fmt::format("{}; khoi dong lai binary dung duoc: {}", swap, started), swap);
      }
      hint(err);
      return err;
    }
    progress(fmt::format("update-apply: đã thay {}", target));
    // The lock is given up before the ready state is recorded or the app is started, so whoever
    // goes on next does not meet it held by this helper.
    if (Error e = releaseLock(exe_lock, "nhả khóa binary cài đặt"); !e.ok()) return e;
    if (handing_off) return record(kHandoffReady, "Binary moi da san sang");
    if (Error e = platform::startVisibleApp(target); !e.ok()) {
      Error err = wrap(e, "khởi động app hiển thị");
      if (console) {
        progress(fmt::format("update-apply: khong khoi dong app moi duoc: {}", e));
        hint(err);
      }
      return err;
    }
    progress("update-apply: đã khởi động lại");
    return Error();
  };
  Error result = body();
  // After a normal swap the lock pointer is already empty and adds no error; t is empty when the
  // home wait or the open failed.
  result = Error::join({result, releaseLock(exe_lock, "nhả khóa binary cài đặt"),
                        t ? wrap(t->Close(), "đóng vùng binary cài đặt") : Error()});
  // This runs after the join, so a failed close also replaces an earlier ready state with failed.
  // A write error is dropped because the result already reports a failure.
  if (handing_off && !result.ok()) (void)record(kHandoffFailed, "Cap nhat that bai", result.message());
  // The console closes last, after all progress lines; a close error is only printed and leaves
  // the result as it was.
  if (console)
    if (Error e = console->close(); !e.ok()) say(out, fmt::format("update-apply: dong console cu: {}", e));
  return result;
}

}  // namespace tv::update
