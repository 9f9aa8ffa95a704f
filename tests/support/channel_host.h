// A loopback HTTPS release channel (tests/e2e/update_host.py) with a
// certificate made for the test, which the update code trusts through
// TELLVANE_CA_FILE: the files host of https_host.h that also answers chosen
// paths with a status, a redirect, another stated length or a slow body.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/https_host.h"
#include "support/proc_helpers.h"

namespace tv::test {

class ChannelHost : public HttpsFileHost {
 public:
  // Made in `dir` (its files folder "www", the certificate, the request log).
  explicit ChannelHost(const std::string& dir) : HttpsFileHost(dir, "update_host.py") {}

  // Empty once it serves; else why it does not.
  const std::string& error() const { return startError(); }
  std::string manifestURL() const { return base() + "/latest.json"; }
  // Per-path answers (see update_host.py).
  void rules(const nlohmann::json& r) const { writeFile(www() + "/rules.json", r.dump()); }
};

}  // namespace tv::test
