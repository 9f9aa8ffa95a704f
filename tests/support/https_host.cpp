#include "support/https_host.h"

#include <filesystem>

#include "platform/process.h"
#include "support/proc_helpers.h"

namespace tv::test {

HttpsFileHost::HttpsFileHost(const TempDir& work, bool git) : HttpsFileHost(work.path(), "release_host.py", git) {}

HttpsFileHost::HttpsFileHost(const std::string& dir, std::string_view script, bool git) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  auto gen = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_ + "/key.pem",
                         "-out", caFile()});
  if (gen.exit_code != 0) {
    error_ = "openssl: " + gen.err;
    return;
  }
  std::filesystem::create_directories(www());
  const std::string portFile = dir_ + "/port";
  platform::SpawnSpec s;
  s.argv = {python3(), std::string(TV_SOURCE_DIR) + "/tests/e2e/" + std::string(script), "--dir", www(), "--cert", caFile(),
            "--key", dir_ + "/key.pem", "--port-file", portFile, "--log", requestLog()};
  if (git) s.argv.push_back("--git");
  s.env = platform::currentEnviron();
  auto pid = platform::spawnProcess(s);
  if (!pid) {
    error_ = pid.error().message();
    return;
  }
  pid_ = *pid;
  if (!eventually([&] { return std::filesystem::exists(portFile); })) {
    error_ = "the host wrote no port";
    return;
  }
  base_ = "https://127.0.0.1:" + readFile(portFile);
  writeFile(requestLog(), "");
}

HttpsFileHost::~HttpsFileHost() {
  if (pid_ <= 0) return;
  (void)platform::killProcessTree(pid_);
  (void)platform::waitPid(pid_);
}

}  // namespace tv::test
