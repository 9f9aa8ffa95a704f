// The old app's terminal, for the update helper's legacy form: where the app
// that started the update ran, found through its pid. A Linux process cannot
// join another's terminal session, so the helper does not take the terminal
// over; it opens the device for writing and puts its progress and its last
// hint there, where the user who started the app is looking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::platform {

class LegacyConsole {
 public:
  ~LegacyConsole();
  LegacyConsole(const LegacyConsole&) = delete;
  LegacyConsole& operator=(const LegacyConsole&) = delete;

  // The device's path ("/dev/pts/3").
  const std::string& device() const { return device_; }
  // Writes `text` whole (retrying short writes and interrupts); a terminal
  // that takes nothing for a second (held back with Ctrl+S) fails the write.
  Error write(std::string_view text);
  // Lets the terminal go; runs once and gives the first result on every
  // later call.
  Error close();

 private:
  friend Result<std::unique_ptr<LegacyConsole>> attachLegacyUpdateConsole(int64_t pid);
  LegacyConsole(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
  int fd_;
  std::string device_;
  bool closed_ = false;
  Error close_result_;
};

// The terminal of process `pid`: the first of its standard streams
// (/proc/<pid>/fd/0, 1, 2) that is open on a terminal device, opened for
// writing (never as a controlling terminal). Refused unless the process and
// the device both belong to this process's user: "invalid legacy console pid
// %d" outside 1..4294967295, else an error naming why (no such process,
// another user's process or terminal, no terminal on its streams).
Result<std::unique_ptr<LegacyConsole>> attachLegacyUpdateConsole(int64_t pid);

}  // namespace tv::platform
