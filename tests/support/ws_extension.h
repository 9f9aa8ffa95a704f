// The browser extension's side of a real daemon's bridge link, as a test
// scripts it: every command is answered through `answer` on a thread of the
// link's own and kept with its arguments and arrival time. Commands of one
// action with one cursor can be held back until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_peer.h"

namespace tv::test {

class WsExtensionLink {
 public:
  // What one command is answered with: data, or an error.
  struct Answer {
    nlohmann::json data;
    std::string error;
  };
  struct Call {
    std::string action;
    nlohmann::json args;
    std::chrono::steady_clock::time_point at;
  };
  using Answerer = std::function<Answer(const std::string& action, const nlohmann::json& args)>;

  WsExtensionLink(std::unique_ptr<WsPeer> peer, Answerer answer)
      : peer_(std::move(peer)), answer_(std::move(answer)) {
    reader_ = std::thread([this] { loop(); });
  }
  // The daemon ends the link (its stop, its death); then the thread ends.
  ~WsExtensionLink() {
    release();
    if (reader_.joinable()) reader_.join();
  }
  WsExtensionLink(const WsExtensionLink&) = delete;
  WsExtensionLink& operator=(const WsExtensionLink&) = delete;

  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls of one action, in order.
  std::vector<Call> callsOf(const std::string& action) {
    std::vector<Call> out;
    for (Call& c : calls())
      if (c.action == action) out.push_back(std::move(c));
    return out;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.action);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Commands of `action` whose "cursor" argument is `cursor` wait (recorded,
  // not answered) until release().
  void hold(const std::string& action, const std::string& cursor) {
    std::lock_guard lk(mu_);
    held_action_ = action;
    held_cursor_ = cursor;
    holding_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      auto r = peer_->read();
      if (!r) return;
      nlohmann::json f = nlohmann::json::parse(r.data, nullptr, false);
      if (!f.is_object() || f.value("type", "") != "command") continue;
      const std::string action = f.value("action", "");
      nlohmann::json args = f.contains("args") ? f["args"] : nlohmann::json::object();
      {
        std::unique_lock lk(mu_);
        calls_.push_back({action, args, std::chrono::steady_clock::now()});
        if (holding_ && action == held_action_ && args.value("cursor", "") == held_cursor_)
          cv_.wait(lk, [this] { return !holding_; });
      }
      Answer a = answer_(action, args);
      nlohmann::json reply = {{"type", "result"}, {"id", f.value("id", "")}};
      if (!a.error.empty())
        reply["error"] = a.error;
      else
        reply["data"] = a.data;
      if (!peer_->write(reply.dump(), false)) return;
    }
  }

  std::unique_ptr<WsPeer> peer_;
  Answerer answer_;
  std::mutex mu_;  // guards calls_ and the hold
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::string held_action_, held_cursor_;
  bool holding_ = false;
  std::thread reader_;
};

}  // namespace tv::test
