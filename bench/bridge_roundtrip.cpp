// Command round trips through the browser bridge: Invoke on the hub, the
// command frame over the link to a scripted extension on loopback, its result
// frame back. The baseline is the frame's bare WebSocket echo: the same
// server, the same peer program echoing on a connection of its own, frames
// of the same size matched to their callers by id. Prints both medians for
// one caller and for 8 at once; exits 1 when the bridge's median is more
// than 1.5 times the echo's. BENCH_ITERATIONS round trips per caller (2000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "browser/feature.h"
#include "http/auth.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/server.h"
#include "support/ws_peer.h"

using namespace tv;
using Ms = std::chrono::duration<double, std::micro>;

namespace {

constexpr const char* kOrigin = "chrome-extension://benchbenchbenchbenchbenchbenchbe";

// The extension's side: answers each command with a result, echoes
// everything else as it came.
void peerLoop(test::WsPeer& peer) {
  for (;;) {
    test::WsRead r = peer.read();
    if (!r) return;
    auto j = parseJSONLenient(r.data);
    if (j && j->is_object() && j->value("type", "") == "command") {
      nlohmann::ordered_json res = {{"type", "result"}, {"id", (*j)["id"]}, {"data", {{"pong", true}}}};
      if (!peer.write(encodeJSON(res), false)) return;
    } else if (!(j && j->is_object() && (j->value("type", "") == "paired" || j->value("type", "") == "connected"))) {
      if (!peer.write(r.data, false)) return;
    }
  }
}

// The echo's server side: callers write a frame with their id and wait for
// it to come back; one reader hands each echo to its caller.
struct EchoSide {
  std::unique_ptr<http::WebSocket> ws;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> back;
  std::atomic<uint64_t> next{0};

  void readLoop() {
    for (;;) {
      auto m = ws->read(background());
      if (!m) return;
      auto j = parseJSONLenient(m->data);
      if (!j) return;
      std::lock_guard<std::mutex> g(mu);
      back[(*j)["id"].get<std::string>()] = true;
      cv.notify_all();
    }
  }
  void roundTrip() {
    std::string id = std::to_string(next++) + std::string(32, 'x');  // as long as a command id
    nlohmann::ordered_json frame = {{"type", "command"}, {"id", id}, {"action", "ping"}, {"args", nullptr}};
    (void)ws->write(encodeJSON(frame), false);
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return back.count(id) > 0; });
    back.erase(id);
  }
};

// The median round trip, in microseconds, of `callers` threads each running
// `iterations` of `trip`.
double median(int callers, int iterations, const std::function<void()>& trip) {
  std::vector<std::vector<double>> per(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < iterations; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        trip();
        per[c].push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all[all.size() / 2];
}

}  // namespace

int main() {
  const char* it = std::getenv("BENCH_ITERATIONS");
  const int iterations = it ? std::max(10, std::atoi(it)) : 2000;
  char tmpl[] = "/tmp/tv-bench-bridge-XXXXXX";
  std::string home = ::mkdtemp(tmpl);

  browser::BrowserBridgeDeps deps;
  deps.dir = home;
  deps.own_peer = [](const http::Request&) { return true; };
  deps.enroll_origin = kOrigin;
  browser::BrowserBridgeFeature bridge(std::move(deps));

  http::Router router;
  http::AuthPolicy auth;
  http::Routes routes(router, auth, nullptr);
  if (Error e = bridge.routes(routes); !e.ok()) {
    std::fprintf(stderr, "routes: %s\n", e.message().c_str());
    return 1;
  }
  EchoSide echo;
  std::mutex echo_mu;
  std::condition_variable echo_cv;
  bool echo_done = false;
  (void)router.handle("GET /bench/echo", [&](http::ResponseWriter& w, http::Request& r) {
    auto ws = w.upgradeWebSocket(r);
    if (!ws) return;
    echo.ws = std::move(*ws);
    echo.readLoop();
    std::lock_guard<std::mutex> g(echo_mu);
    echo_done = true;
    echo_cv.notify_all();
  });
  auto listener = http::Listener::listenLoopback(0);
  if (!listener) return 1;
  const int port = listener->port();
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); }, http::ServerOptions{});
  std::thread serving([&] { (void)server.serve(*listener); });

  bridge.hub().OpenEnrollment(std::chrono::seconds(120));
  test::WsDialOptions dial;
  dial.headers.push_back({"Origin", kOrigin});
  std::string why;
  auto link = test::connectWs(port, "/browser-bridge/connect?enroll=1", dial, &why);
  auto echo_peer = test::connectWs(port, "/bench/echo", dial, &why);
  if (!link || !echo_peer) {
    std::fprintf(stderr, "dial: %s\n", why.c_str());
    return 1;
  }
  std::thread link_thread([&] { peerLoop(*link); });
  std::thread echo_thread([&] { peerLoop(*echo_peer); });
  while (!echo.ws) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 200 && !bridge.hub().Invoke(background(), "ping", "").error.ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  bool failed = false;
  auto invoke = [&] {
    if (!bridge.hub().Invoke(background(), "ping", "").error.ok()) failed = true;
  };
  int code = 0;
  for (int callers : {1, 8}) {
    double e = median(callers, iterations, [&] { echo.roundTrip(); });
    double b = median(callers, iterations, invoke);
    bool ok = b <= 1.5 * e;
    std::fflush(stdout);
    std::printf("%d caller(s): bridge median %.1f µs, bare echo %.1f µs, ratio %.2f (goal <= 1.50)%s\n", callers, b, e,
                b / e, ok ? "" : "  FAILED");
    if (!ok) code = 1;
  }
  if (failed) {
    std::fprintf(stderr, "some round trips failed\n");
    code = 1;
  }
  link->drop();
  echo_peer->drop();
  server.close();
  link_thread.join();
  echo_thread.join();
  serving.join();
  {
    std::unique_lock<std::mutex> lk(echo_mu);
    echo_cv.wait_for(lk, std::chrono::seconds(5), [&] { return echo_done; });
  }
  echo.ws.reset();  // before the server that made it
  std::filesystem::remove_all(home);
  return code;
}
