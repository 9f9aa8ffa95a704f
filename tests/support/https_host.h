// A loopback HTTPS file or Git host (tests/e2e/release_host.py) with a certificate
// made for the test, which a daemon trusts through TELLVANE_CA_FILE: it
// serves the files of a folder and logs one line per request.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tv::test {

class HttpsFileHost {
 public:
  // Made in `work` (its files folder "www", the certificate, the request log).
  // With `git`, the Git repositories in "www" are served through git's own
  // smart HTTP server (git http-backend) instead of plain files.
  explicit HttpsFileHost(const TempDir& work, bool git = false);
  // The same in the folder `dir` (made when missing), served by `script` of
  // tests/e2e/, which takes release_host.py's flags.
  HttpsFileHost(const std::string& dir, std::string_view script, bool git = false);
  ~HttpsFileHost();  // kills and reaps the host
  HttpsFileHost(const HttpsFileHost&) = delete;
  HttpsFileHost& operator=(const HttpsFileHost&) = delete;

  // Empty once it serves; else why it does not.
  const std::string& startError() const { return error_; }
  // https://127.0.0.1:<port>
  const std::string& base() const { return base_; }
  // The folder whose files are served.
  std::string www() const { return dir_ + "/www"; }
  // The certificate to trust (TELLVANE_CA_FILE).
  std::string caFile() const { return dir_ + "/cert.pem"; }
  // One line per request: "<method> <path> <Accept header>".
  std::string requestLog() const { return dir_ + "/requests.log"; }

 private:
  std::string dir_;
  std::string base_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace tv::test
