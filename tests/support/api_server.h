// The daemon's frame (daemon::Api: routes, authentication, HTTP server) run
// inside the test process on a loopback port, over a real store in a home
// the test gives it; background tasks are off. For route tests that need
// the whole frame but no separate process.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "daemon/api.h"
#include "http/server.h"
#include "store/store.h"
#include "support/http_client.h"

namespace tv::test {

class ApiServer {
 public:
  // Opens <home>/tellvane.db and starts serving; startError() is empty when it did.
  ApiServer(const std::string& home, const std::string& token);
  ~ApiServer();  // closes the server and joins its thread
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  const std::string& startError() const { return start_error_; }
  int port() const { return listener_.port(); }
  store::Store& store() { return *store_; }
  daemon::Api& api() { return *api_; }

  // One call on a fresh connection; the token is sent when `auth`.
  RawReply call(const std::string& method, const std::string& path, const std::string& body = "",
                bool auth = true) const;

 private:
  std::string token_;
  std::string start_error_;
  std::unique_ptr<store::Store> store_;
  http::Listener listener_;
  std::unique_ptr<daemon::Api> api_;
  std::thread thread_;
};

}  // namespace tv::test
