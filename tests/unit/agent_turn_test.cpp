/*
 * Feeds fake agent output to AwaitDone and AwaitQuiet and checks the reason each returns when a
 * turn ends: idle, waiting-input, exited, canceled or timeout. Both read from a ChunkQueue, but
 * AwaitQuiet is also handed the first chunk by its caller and reads the rest from the queue.
 * Feeder threads hold references to locals of the test, so each is joined before those locals go
 * out of scope. The final test checks appendTail, which keeps the end of a byte buffer without
 * splitting a character.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/turn.h"

namespace tv::agent {
namespace {

using namespace std::chrono_literals;

Chunk chunk(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Works on a copy of the built-in profile. A maxTurn of zero does not end a turn at once: the
// tests that leave it so still end by silence, exit, cancel or stop.
Profile fast(const std::string& name, Millis idle = Millis(150), Millis maxTurn = Millis(0)) {
  Profile p = BuiltIn().at(name);
  p.IdleThreshold = idle;
  p.MaxTurn = maxTurn;
  return p;
}

TEST(AgentTurn, ReasonsOfAQuietTurn) {
  struct Case {
    std::string name;
    std::string profile;
    std::vector<std::string> chunks;
    std::string want;
  };
  // The split question reads "Press Enter to confirm" only once the chunks are joined and the
  // escape sequences are taken out. The 5000 dots push the other question out of the text that is
  // matched, so the same silence then means idle.
  const std::vector<Case> cases = {
      {"no output", "claude-code", {}, "idle"},
      {"plain answer", "claude-code", {"● done\r\n> "}, "idle"},
      {"question split across chunks", "claude-code", {"Press \x1b[1mEn", "ter\x1b[0m to ", "\x1b[2Cconfirm"},
       "waiting-input"},
      {"codex trust question", "codex", {"Do you trust the files in this folder?"}, "waiting-input"},
      {"question pushed out of the tail", "claude-code", {"Do you want to proceed?", std::string(5000, '.')}, "idle"},
      {"opencode has no question patterns", "opencode", {"Do you want to proceed?"}, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q(64);
    for (const auto& s : c.chunks) ASSERT_TRUE(q.tryPush(chunk(s)));
    int seen = 0;
    auto reason = AwaitDone(background(), q, nullptr, [&](const Chunk&) { ++seen; }, fast(c.profile));
    EXPECT_EQ(reason, c.want);
    EXPECT_EQ(seen, static_cast<int>(c.chunks.size()));

    // The same turn watched only at its deadlines, its first chunk already
    // taken by the caller.
    if (c.chunks.empty()) continue;
    // The loop starts at 1 because chunk 0 goes straight to AwaitQuiet. Pushing it here too would
    // deliver it twice.
    ChunkQueue rest(64, ChunkQueue::Full::DropOldest);
    for (size_t i = 1; i < c.chunks.size(); ++i) ASSERT_TRUE(rest.tryPush(chunk(c.chunks[i])));
    std::string order;
    // Joining the text in the callback checks order as well as count, and shows that the chunk
    // passed by hand reaches the callback before the queued ones.
    reason = AwaitQuiet(background(), chunk(c.chunks[0]), rest, [&](const Chunk& k) { order += *k; }, fast(c.profile));
    EXPECT_EQ(reason, c.want);
    std::string all;
    for (const auto& k : c.chunks) all += k;
    EXPECT_EQ(order, all);
  }
}

TEST(AgentTurn, SilenceIsMeasuredFromTheLastChunk) {
  ChunkQueue q(64);
  auto start = Clock::now();
  std::thread feeder([&] {
    // The first push comes before any sleep, so the last one falls at about 250 ms and the turn
    // may end at 450 ms at the earliest. Silence counted from the start would end it at 200 ms.
    for (int i = 0; i < 6; ++i) {
      q.tryPush(chunk("tick"));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto reason = AwaitDone(background(), q, nullptr, nullptr, fast("claude-code", Millis(200)));
  feeder.join();
  EXPECT_EQ(reason, "idle");
  // Six chunks 50 ms apart, then 200 ms of silence.
  EXPECT_GE(Clock::now() - start, 450ms);

  // The same when the waiter looks only at its deadlines.
  ChunkQueue lazy(64, ChunkQueue::Full::DropOldest);
  start = Clock::now();
  std::thread ticker([&] {
    // Here the sleep comes first, so the last push falls at about 300 ms and the bound below is
    // 300 + 200 = 500 ms.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(50ms);
      lazy.tryPush(chunk("tick"));
    }
  });
  int seen = 0;
  reason = AwaitQuiet(background(), chunk("first"), lazy, [&](const Chunk&) { ++seen; },
                      fast("claude-code", Millis(200)));
  ticker.join();
  EXPECT_EQ(reason, "idle");
  // Six ticks from the queue and the first chunk passed by hand.
  EXPECT_EQ(seen, 7);
  EXPECT_GE(Clock::now() - start, 500ms);
}

TEST(AgentTurn, DeadlineWatchJudgesTheNewestOutput) {
  {  // far more output than the queue holds, ending on a question
    ChunkQueue q(8, ChunkQueue::Full::DropOldest);
    // Nothing reads during these pushes, so the queue of 8 overflows and drops from its old end.
    // The question, pushed last, has to survive.
    for (int i = 0; i < 200; ++i) q.tryPush(chunk(std::string(100, '.')));
    q.tryPush(chunk("Do you want to proceed?"));
    EXPECT_EQ(AwaitQuiet(background(), chunk("start"), q, nullptr, fast("claude-code")), "waiting-input");
  }
  {  // exit, after the last words are read
    ChunkQueue q(4, ChunkQueue::Full::DropOldest);
    q.tryPush(chunk(" words"));
    q.close();
    std::string seen;
    // The long idle threshold rules out silence as the reason, so only the closed queue can end
    // this turn quickly.
    EXPECT_EQ(AwaitQuiet(background(), chunk("last"), q, [&](const Chunk& c) { seen += *c; },
                         fast("codex", Millis(5000))),
              "exited");
    EXPECT_EQ(seen, "last words");
  }
  {  // cancellation and the turn limit
    ChunkQueue q(4, ChunkQueue::Full::DropOldest);
    auto [ctx, cancel] = withCancel(background());
    cancel();
    // The context is canceled before the call, so a chunk in hand does not put off the answer.
    EXPECT_EQ(AwaitQuiet(ctx, chunk("x"), q, nullptr, fast("codex", Millis(5000))), "canceled");
    std::atomic<bool> run{true};
    // A chunk every 20 ms stays well under the 300 ms idle threshold, which leaves the 800 ms
    // limit to end the turn.
    std::thread feeder([&] {
      while (run) {
        q.tryPush(chunk("x"));
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(AwaitQuiet(background(), chunk("x"), q, nullptr, fast("codex", Millis(300), Millis(800))), "timeout");
    run = false;
    feeder.join();
  }
}

TEST(AgentTurn, EndsByTimeoutExitCancelAndStop) {
  {  // output that never pauses ends only at the turn limit
    ChunkQueue q(1024);
    std::atomic<bool> run{true};
    std::thread feeder([&] {
      while (run) {
        q.tryPush(chunk("x"));
        std::this_thread::sleep_for(20ms);
      }
    });
    auto start = Clock::now();
    EXPECT_EQ(AwaitDone(background(), q, nullptr, nullptr, fast("codex", Millis(300), Millis(800))), "timeout");
    EXPECT_GE(Clock::now() - start, 750ms);
    run = false;
    feeder.join();
  }
  {  // closed queue
    ChunkQueue q(4);
    q.tryPush(chunk("last words"));
    q.close();
    std::string seen;
    EXPECT_EQ(AwaitDone(background(), q, nullptr, [&](const Chunk& c) { seen += *c; }, fast("codex", Millis(5000))),
              "exited");
    EXPECT_EQ(seen, "last words");
  }
  {  // cancellation
    ChunkQueue q(4);
    auto [ctx, cancel] = withCancel(background());
    // The thread gets its own copy of cancel and fires it while AwaitDone is already waiting.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    EXPECT_EQ(AwaitDone(ctx, q, nullptr, nullptr, fast("codex", Millis(5000))), "canceled");
    t.join();
  }
  {  // a stop value ends the turn at once even while output flows
    ChunkQueue q(1024);
    StopSignal stop;
    std::atomic<bool> run{true};
    std::thread feeder([&] {
      int n = 0;
      while (run) {
        q.tryPush(chunk("Do you want to"));
        // Signals on the fifth push and keeps pushing, so neither silence nor the 5 s threshold
        // can explain the idle result.
        if (++n == 5) stop.signal();
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_EQ(AwaitDone(background(), q, &stop, nullptr, fast("claude-code", Millis(5000))), "idle");
    run = false;
    feeder.join();
  }
  {  // the last words the hook overtook still reach the turn before it ends
    ChunkQueue q(64);
    StopSignal stop;
    std::string seen;
    std::thread late([&] {
      q.tryPush(chunk("thinking"));
      std::this_thread::sleep_for(50ms);
      stop.signal();
      // The reply comes 60 ms after the stop, so a turn that returned right at the signal would
      // lose it.
      std::this_thread::sleep_for(60ms);
      q.tryPush(chunk(" fake reply: hi"));
    });
    EXPECT_EQ(AwaitDone(background(), q, &stop, [&](const Chunk& c) { seen += *c; }, fast("claude-code", Millis(5000))),
              "idle");
    late.join();
    EXPECT_EQ(seen, "thinking fake reply: hi");
  }
  {  // a stop closed without a value changes nothing
    ChunkQueue q(4);
    StopSignal stop;
    stop.close();
    // After close, signal reports false, and the turn is judged by its silence and its last text
    // as if no stop had been passed.
    EXPECT_FALSE(stop.signal());
    q.tryPush(chunk("Esc to cancel"));
    EXPECT_EQ(AwaitDone(background(), q, &stop, nullptr, fast("claude-code")), "waiting-input");
  }
}

TEST(AgentTurn, TailKeepsTheLastBytes) {
  std::string buf;
  appendTail(buf, "abc", 4);
  appendTail(buf, "def", 4);
  EXPECT_EQ(buf, "cdef");
  appendTail(buf, "0123456789", 4);
  EXPECT_EQ(buf, "6789");
  // A cut inside a character moves past it, appended or in one chunk.
  appendTail(buf, "\u28ff\u28ff", 4);  // 6 bytes: the first would be cut
  // The last 4 bytes begin with the final byte of the first character, so the cut moves on by one
  // and 3 bytes stay.
  EXPECT_EQ(buf, "\u28ff");
  buf = "ab";
  appendTail(buf, "\u28ff", 4);
  EXPECT_EQ(buf, "b\u28ff");
  buf.clear();
  // Of 7 bytes the last 5 start at offset 2, inside the first character (bytes 1 to 3), so the cut
  // moves to offset 4.
  appendTail(buf, "x\u28ff\u28ff", 5);
  EXPECT_EQ(buf, "\u28ff");
}

}  // namespace
}  // namespace tv::agent
