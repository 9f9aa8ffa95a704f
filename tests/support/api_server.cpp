#include "support/api_server.h"

namespace tv::test {

ApiServer::ApiServer(const std::string& home, const std::string& token) : token_(token) {
  auto s = store::Store::Open(home + "/tellvane.db");
  if (!s) {
    start_error_ = s.error().message();
    return;
  }
  store_ = std::move(*s);
  auto l = http::Listener::listenLoopback(0);
  if (!l) {
    start_error_ = l.error().message();
    return;
  }
  listener_ = std::move(*l);
  daemon::ApiDeps d;
  d.dir = home;
  d.port = listener_.port();
  d.token = token;
  d.store = store_.get();
  d.options.skip_background = true;
  api_ = daemon::New(std::move(d));
  thread_ = std::thread([this] { (void)api_->server().serve(listener_); });
}

ApiServer::~ApiServer() {
  if (api_) api_->server().close();
  if (thread_.joinable()) thread_.join();
}

RawReply ApiServer::call(const std::string& method, const std::string& path, const std::string& body,
                         bool auth) const {
  return httpCall(port(), method, path, CallOptions().withBody(body).withToken(auth ? token_ : ""));
}

}  // namespace tv::test
