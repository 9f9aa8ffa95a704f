#include "session/initial_prompt.h"

#include <thread>

#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

namespace {
constexpr auto kSettleLimit = 120s;
constexpr auto kTurnCeiling = std::chrono::minutes(30);
}  // namespace

Error waitSessionSettled(const Ctx& ctx, Registry& reg, const std::string& sid) {
  if (!reg.store()) return Error("wait for session: no store");
  const auto deadline = Clock::now() + kSettleLimit;
  for (;;) {
    auto row = reg.store()->Session(sid);
    if (!row) return wrapf(row.error(), "đọc hàng session {}: {}", sid, row.error());
    const std::string& st = row->status;
    if (st == "idle") return Error();
    if (st == "exited" || st == "failed" || st == "orphaned")
      return errorf("session {} đã kết thúc ({}) trước khi kịp gửi lượt đầu", sid, st);
    if (st == "waiting-input")
      return errorf(
          "session {} đang chờ người trả lời một hộp thoại của agent; lượt đầu không gửi để khỏi trả lời hộ", sid);
    if (Clock::now() >= deadline) return errorf("session {} chưa dựng xong sau 2m0s", sid);
    if (Error e = sleepFor(ctx, 200ms)) return e;
  }
}

Error pumpPrompt(const Ctx& ctx, Registry& reg, const std::shared_ptr<Live>& live, const std::string& text) {
  if (ctx->done()) return ctx->err();
  if (!live->TryAcquireTurn()) return Error("session đang giữa một lượt khác");
  HeldTurn held(*live, 256);

  const std::string sid = live->ID;
  auto turn = live->claude().BeginClaudePrompt(
      text, [&] { return reg.setStatusErr(sid, "running"); }, [&] { return live->SubmitPrompt(text); },
      [] { return Error(); });
  if (!turn) return turn.error();
  held.finish = turn->finish;

  // A turn limit that passes is re-armed until the overall ceiling.
  auto [limited, cancel] = withTimeout(ctx, kTurnCeiling);
  std::string reason;
  do {
    reason = agent::AwaitDone(limited, *held.sub.queue, turn->stop.get(), nullptr, live->Profile);
  } while (reason == agent::kReasonTimeout && !limited->done());
  const bool ceiling = limited->done() && !ctx->done();
  cancel();
  if (reason == agent::kReasonIdle) return reg.setStatusErr(sid, "idle");
  if (reason == agent::kReasonWaitingInput) {
    (void)reg.setStatusErr(sid, "waiting-input");
    return Error("agent đang chờ người dùng trả lời");
  }
  if (reason == agent::kReasonExited) return Error("agent đã thoát trước khi hoàn tất lượt");
  if (ceiling) {
    Error why("lượt agent không kết thúc trong hạn");
    return wrapf(why, "{} (quá 30m0s, luồng agent không tới trạng thái nào)", why);
  }
  return ctx->err() ? ctx->err() : errorf("turn ended: {}", reason);
}

Error deliverInitialPromptErr(const Ctx& ctx, Registry& reg, const std::string& sid, const std::string& text) {
  auto live = reg.Get(sid);
  if (!live) return errorf("session {} không còn sống", sid);
  if (Error e = waitSessionSettled(ctx, reg, sid)) return e;
  return pumpPrompt(ctx, reg, live, text);
}

void deliverInitialPrompt(const Ctx& ctx, std::shared_ptr<Registry> reg, std::string sid, std::string text,
                          std::shared_ptr<Logger> logger) {
  std::thread([ctx = ctx ? ctx : background(), reg = std::move(reg), sid = std::move(sid), text = std::move(text),
               logger = logger ? std::move(logger) : Logger::discard()] {
    if (Error e = deliverInitialPromptErr(ctx, *reg, sid, text))
      logger->warn("không gửi được lượt đầu", {kv("sid", sid), kv("err", e)});
  }).detach();
}

}  // namespace tv::session
