// The session core alone, without the daemon around it: one live session
// (terminal, reader, transcript, tail and fan-out) running a command, its
// transcript written to OUT. Runs until killed; bench/session_bench.py
// compares its throughput with the bare-terminal floor and the daemon.
//
// Usage: tellvane_bench_live OUT COLS ROWS CMD...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/profile.h"
#include "base/tasks.h"
#include "platform/pty.h"
#include "session/live.h"
#include "session/transcript.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT COLS ROWS CMD...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> cmd(argv + 4, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto pty = tv::platform::Pty::Start(cmd, "", env, std::atoi(argv[2]), std::atoi(argv[3]));
  if (!pty) {
    std::fprintf(stderr, "%s\n", pty.error().message().c_str());
    return 1;
  }
  auto transcript = tv::session::Transcript::Open(argv[1], "0000", nullptr);
  if (!transcript) {
    std::fprintf(stderr, "transcript: %s\n", transcript.error().message().c_str());
    return 1;
  }
  tv::session::LiveParams p;
  p.id = "0000";
  p.project = "bench";
  p.profile = tv::agent::BuiltIn().at("opencode");
  p.pty = std::move(*pty);
  auto live = tv::session::Live::Create(std::move(p));
  tv::Tasks io(tv::background());
  if (tv::Error e = live->startWaiter(io); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  if (tv::Error e = live->startReader(io, std::move(*transcript)); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  (void)live->outputDone().wait(tv::background());
  (void)live->exited().wait(tv::background());
  io.stop();
  return 0;
}
