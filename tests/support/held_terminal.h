// A quiet process in a pseudo-terminal of its own (`sleep`, its terminal on
// every standard stream), standing for a program a user started in a
// terminal; what reaches that terminal is gathered from its master as it
// comes, carriage returns left out.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pty.h"

namespace tv::test {

class HeldTerminal {
 public:
  // Returns once the child holds the terminal (pid() > 0), or failed a
  // test expectation.
  HeldTerminal();
  ~HeldTerminal();  // kills the child, closes the terminal
  HeldTerminal(const HeldTerminal&) = delete;
  HeldTerminal& operator=(const HeldTerminal&) = delete;

  pid_t pid() const;
  // The terminal device the child's standard output is on, "" when none.
  std::string device() const;
  // What the terminal showed so far; clear() forgets it.
  std::string seen() const;
  void clear();

 private:
  std::unique_ptr<platform::Pty> pty_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards seen_
  std::string seen_;
};

}  // namespace tv::test
