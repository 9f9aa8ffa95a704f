// A slot's runner fed by the real bridge script over the zca-js stand-in, as
// the daemon's reader and waiter feed it, and the calls the stand-in
// recorded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "zalo/runner.h"
#include "zalo/turn_book.h"

namespace tv::test {

// A batch of one message from Lan ("hỏi giá", uid 5) on slot "default" of
// account "100", the stand-in's own, begun in `book` for rule r1 of session s1.
inline std::shared_ptr<zalo::ZcaTurn> beginLanBatch(zalo::ZcaTurnBook& book) {
  zalo::ZcaMessage m;
  m.msg_id = "m1";
  m.from_uid = "5";
  m.thread_id = "5";
  m.d_name = "Lan";
  m.text = "hỏi giá";
  m.slot_id = "default";
  m.account_id = "100";
  m.received_at = Time::now();
  zalo::ZcaRule rule;
  rule.id = "r1";
  rule.session = "s1";
  std::shared_ptr<zalo::ZcaTurn> batch = book.begin({m}, rule);
  batch->slot_id = "default";
  batch->account_id = "100";
  return batch;
}

struct ZcaRunnerRig {
  CapturedLog log;
  std::shared_ptr<zalo::ZcaRunner> runner;
  FakeZcaBridge bridge;

  // Returns once the bridge has logged in as `own_id` and listens; it feeds
  // `fed` when given (a slot's runner of the feature), else a runner of its own.
  ZcaRunnerRig(const std::string& scenario, const std::string& own_id,
               std::shared_ptr<zalo::ZcaRunner> fed = std::make_shared<zalo::ZcaRunner>())
      : runner(std::move(fed)),
        bridge(scenario, [this](const std::string& l) { runner->line(l, *log.logger); },
               [this] { runner->stopped(); }) {
    runner->started(bridge.pid(), std::make_shared<zalo::ZcaPipeStdin>(bridge.takeStdin()));
    EXPECT_TRUE(eventually([&] {
      zalo::ZcaState st = runner->snapshot();
      return st.account_id == own_id && st.connected;
    }, std::chrono::seconds(30))) << "no login: " << log.text();
  }

  // The recorded calls of the stand-in's method `name`, each call's arguments.
  std::vector<nlohmann::json> calls(std::string_view name) const {
    std::vector<nlohmann::json> out;
    std::string text = readFile(bridge.accountDir() + "/fakezca-calls.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      auto j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
      if (j.is_object() && j.value("call", "") == name) out.push_back(j["args"]);
      start = nl + 1;
    }
    return out;
  }
  // How many calls of `name` had `first` as their first argument.
  int callsWith(std::string_view name, const nlohmann::json& first) const {
    int n = 0;
    for (const nlohmann::json& args : calls(name))
      if (args.is_array() && !args.empty() && args[0] == first) ++n;
    return n;
  }
};

}  // namespace tv::test
