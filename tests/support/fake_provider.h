// The fake provider server (tests/fakeprovider/fakeprovider.py) on a free
// loopback port for one test, and the requests it recorded.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_lines.h"
#include "support/proc_helpers.h"

extern char** environ;

namespace tv::test {

class FakeProvider {
 public:
  struct Options {
    std::string cert, key;  // PEM files: the fake speaks TLS
    double slow_seconds = 30;
  };

  FakeProvider() : FakeProvider(Options{}) {}
  explicit FakeProvider(const Options& opt) {
    std::string script = std::string(TV_SOURCE_DIR) + "/tests/fakeprovider/fakeprovider.py";
    const std::string python = python3();
    std::vector<std::string> args = {python, script, "--port-file", dir_.join("port"), "--log", log(),
                                     "--slow", std::to_string(opt.slow_seconds)};
    if (!opt.cert.empty()) args.insert(args.end(), {"--cert", opt.cert, "--key", opt.key});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    bool up = pid_ > 0 && eventually([&] { return !readFile(dir_.join("port")).empty(); });
    if (up) port_ = std::stoi(readFile(dir_.join("port")));
    EXPECT_TRUE(up) << "the fake provider did not start";
  }
  ~FakeProvider() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return dir_.join("requests.jsonl"); }

  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> requests() const { return jsonLines(log()); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A suite sharing one fake provider; each test sees the requests made since
// it began through sent().
class FakeProviderSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { restartCount(); }

  void restartCount() { seen_ = fake_->requests().size(); }
  std::vector<nlohmann::json> sent() const {
    auto all = fake_->requests();
    return std::vector<nlohmann::json>(all.begin() + static_cast<long>(seen_), all.end());
  }

  static inline FakeProvider* fake_ = nullptr;
  size_t seen_ = 0;
};

}  // namespace tv::test
