// A stand-in browser extension on a real hub: the link answers each command
// through `answer`, as the test scripts it, and keeps every action with its
// arguments in order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/hub.h"

namespace tv::test {

class ScriptedExtension {
 public:
  using Answer = std::function<browser::BridgeResult(const std::string& action, const nlohmann::json& args)>;
  Answer answer;

  // Attaches the link to `hub`, which must outlive it.
  explicit ScriptedExtension(browser::BridgeHub& hub) : hub_(hub), link_(std::make_shared<browser::BridgeConnection>()) {
    link_->send = [this, &hub](const browser::BridgeCommand& c) {
      browser::BridgeResult r;
      {
        std::lock_guard<std::mutex> g(mu_);
        calls_.emplace_back(c.action, nlohmann::json::parse(c.args));
        r = answer(c.action, calls_.back().second);
      }
      hub.resolveResult(c.id, r.data, r.err);
      return Error();
    };
    link_->close = [] {};
    hub.attachConnection(link_);
  }

  // Takes the link down, as a closed browser does.
  void detach() { hub_.detachConnection(link_); }

  // The actions and their arguments so far.
  std::vector<std::pair<std::string, nlohmann::json>> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The actions so far, each named by `label` (the action itself when empty).
  std::vector<std::string> actions(
      const std::function<std::string(const std::string&, const nlohmann::json&)>& label = {}) {
    std::vector<std::string> out;
    for (const auto& [a, args] : calls()) out.push_back(label ? label(a, args) : a);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
  browser::BridgeHub& hub_;
  browser::BridgeConnectionPtr link_;
};

}  // namespace tv::test
