// Test helpers: run a program (usually the built tellvane) with a chosen
// environment and capture its output and exit status; temporary folders.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tv::test {

struct ProcOptions {
  std::vector<std::string> set_env;    // "NAME=value", replacing any inherited value
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string stdin_data;              // written to the child's standard input, then closed
  std::string cwd;                     // working folder; empty: the test's own
  std::chrono::milliseconds timeout{60000};  // then the child is killed
};

struct ProcResult {
  int exit_code = -1;    // -1 when killed by a signal or not started
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;  // why the program could not be started
};

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opt = {});
// Runs the tellvane binary of this build with `args`.
ProcResult runTellvane(const std::vector<std::string>& args, const ProcOptions& opt = {});
std::string tellvaneBinary();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tv::test
