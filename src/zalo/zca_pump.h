// The Zalo side of the prompt pump: whether a batch prompt may start a turn
// of its own or be typed into the turn already running ("injection"), the
// injection itself, the retries of a Zalo pump, the wait for a target
// session to come alive, and the cancellation of one batch's pump.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "session/live.h"
#include "session/pump.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

struct ZcaTurn;

// "session Zalo chưa sẵn sàng": the session's stored status does not take a
// Zalo prompt now; always wrapped, retryable.
extern const Error errZaloSessionNotReady;
// "session Zalo đang dừng ở một hộp thoại": the agent asks a question;
// always wrapped, final.
extern const Error errZaloSessionDialog;

// As batch delivery and onboarding call retryZcaPump and waitForZcaSession.
inline constexpr int kZcaPumpTries = 24;
inline constexpr auto kZcaPumpPause = std::chrono::seconds(5);
inline constexpr int kZcaSessionWaitTries = 12;
inline constexpr auto kZcaSessionWaitPause = std::chrono::seconds(5);

// Success when the stored status is "idle". "doc trang thai session <sid>:
// <err>" when the row cannot be read; errZaloSessionDialog as "<text>: <sid>"
// for "waiting-input"; errZaloSessionNotReady as "<text>: <sid> dang o trang
// thai <quoted status>" for any other.
Error zaloSessionReady(store::Store& st, const std::string& sid);
// The same, accepting "running" too.
Error zaloSessionAcceptsInject(store::Store& st, const std::string& sid);

// Whether a Zalo prompt goes into the session without a turn of its own
// now: its turn is taken, or its stored status is "running".
bool zcaPromptCanInjectNow(store::Store& st, const session::Live& live, const std::string& sid);
// Whether a pump that just failed with `err` falls back to injection: a busy
// turn or a not-ready session that accepts injection.
bool zcaPumpRaceCanInject(store::Store& st, const std::string& sid, const Error& err);

// zaloSessionReady (nothing typed on its error), then the pump's turn.
Error pumpZcaPrompt(session::PromptPump& pump, store::Store& st, const Ctx& ctx, session::Live& live,
                    const std::string& sid, const std::string& text);
// Types the prompt into the session without taking its turn, writing a
// status or waiting: through the control server under the session's typing
// lock when it has one, else with SubmitPrompt.
Error injectZcaPrompt(store::Store& st, const Ctx& ctx, session::Live& live, const std::string& sid,
                      const std::string& text);

// A context under `base` that ends with the batch's done signal, the
// session's exit or its cancel step, whichever comes first; `turn` and
// `live` may be null (they add no signal) and must outlive the cancel step,
// which the caller must call.
std::pair<Ctx, CancelFn> zcaPumpContext(const Ctx& base, const ZcaTurn* turn, const session::Live* live);

// A busy turn or a not-ready session (the dialog error is final).
bool zcaPumpRetryable(const Error& err);
// Up to `tries` attempts (at least one), `pause` apart, while the error is
// retryable; the last attempt's error, also when `ctx` ends during a pause.
Error retryZcaPump(const Ctx& ctx, const std::function<Error(const Ctx&)>& attempt, int tries, Clock::duration pause);
// Up to `tries` lookups (at least one), `pause` apart; the session once one
// finds it, null when none did or `stop` ended the wait.
using ZcaSessionLookup = std::function<std::shared_ptr<session::Live>()>;
std::shared_ptr<session::Live> waitForZcaSession(const ZcaSessionLookup& lookup, int tries, Clock::duration pause,
                                                 const Ctx& stop);

}  // namespace tv::zalo
