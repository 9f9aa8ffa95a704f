#include "support/held_terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/proc_helpers.h"

namespace tv::test {

HeldTerminal::HeldTerminal() {
  auto pty = platform::Pty::Start({"/bin/sleep", "600"}, "", {"PATH=/usr/bin:/bin"}, 80, 24);
  EXPECT_TRUE(pty.has_value()) << (pty ? "" : pty.error().message());
  if (!pty) return;
  pty_ = std::move(*pty);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      auto n = pty_->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard<std::mutex> g(mu_);
      for (char c : std::string_view(buf, *n))
        if (c != '\r') seen_ += c;  // the line discipline's carriage returns
    }
  });
  // Until the child has its terminal on its streams, it stands for nothing.
  EXPECT_TRUE(eventually([&] { return device().starts_with("/dev/pts/"); })) << device();
}

HeldTerminal::~HeldTerminal() {
  if (!pty_) return;
  ::kill(pty_->Pid(), SIGKILL);
  (void)pty_->Close();
  reader_.join();
  (void)pty_->Wait();
}

pid_t HeldTerminal::pid() const { return pty_ ? pty_->Pid() : -1; }

std::string HeldTerminal::device() const {
  char target[256];
  ssize_t n = ::readlink(fmt::format("/proc/{}/fd/1", pid()).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string HeldTerminal::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void HeldTerminal::clear() {
  std::lock_guard<std::mutex> g(mu_);
  seen_.clear();
}

}  // namespace tv::test
