// The gateway agent's zalo_reply tool through the daemon's doors into the
// Zalo feature's reply path, with the real bridge script over the zca-js
// stand-in as the default slot's bridge: the sentence reaches the chat as
// chat text and "done" closes the batch.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/zalo_tool_doors.h"
#include "llm_tools_fixture.h"
#include "support/captured_log.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "support/zca_rig.h"
#include "zalo/feature.h"

namespace tv::daemon::zalo_reply_tool_test {
namespace {

using json = nlohmann::json;

TEST(ZaloReplyTool, TheGatewayAgentsReplyReachesTheBridgeAndClosesTheBatch) {
  llm::tools_kit::LlmToolsKit kit;
  test::CapturedLog log;
  zalo::ZaloDeps d;
  d.store = kit.store_.get();
  d.home = kit.home_.join("zhome");
  d.log = log.logger;
  d.base_ctx = background();
  auto feature = std::make_unique<zalo::ZaloFeature>(std::move(d));
  std::shared_ptr<zalo::ZcaRunner> runner = feature->bridges().runnerOf("default");
  ASSERT_TRUE(runner);
  // The first callback feeds the script's output lines to the runner and the second reports its
  // exit. Both use runner and log by reference, so the bridge is declared after them and destroyed
  // before them.
  test::FakeZcaBridge bridge(
      R"({"ownId":"100"})", [&](const std::string& line) { runner->line(line, *log.logger); },
      [&] { runner->stopped(); });
  runner->started(bridge.pid(), std::make_shared<zalo::ZcaPipeStdin>(bridge.takeStdin()));
  ASSERT_TRUE(test::eventually([&] {
    zalo::ZcaState st = runner->snapshot();
    return st.connected && st.account_id == "100";
  })) << log.text();

  std::shared_ptr<zalo::ZcaTurn> batch = test::beginLanBatch(*feature->turnBook());

  auto doors = std::make_shared<ZaloTurnBookDoors>(feature->turnBook());
  // The doors hold no reply logic of their own here: this callback carries an accepted reply into
  // the feature.
  doors->setReplier([&](const std::shared_ptr<zalo::ZcaTurn>& b, const zalo::ZcaReplyRequest& req) {
    return feature->applyZcaReply(b, req);
  });
  llm::ToolDeps deps = kit.deps();
  deps.zalo = doors;
  kit.tools_ = std::make_unique<llm::GatewayTools>(std::move(deps));

  // Another session's tool never reaches the batch.
  llm::ToolCallResult foreign = kit.run("s2", "zalo_reply", json{{"batch_id", batch->id}, {"action", "done"}}.dump());
  EXPECT_TRUE(foreign.is_error);
  // The refused call must leave the batch open, or the s1 call below would have nothing to close.
  EXPECT_FALSE(batch->done.isSet());

  // One call both speaks and closes. The action is matched whatever its case.
  llm::ToolCallResult r =
      kit.run("s1", "zalo_reply", json{{"batch_id", batch->id}, {"action", "DONE"}, {"message", "**Giá** là 50k"}}.dump());
  EXPECT_FALSE(r.is_error) << r.content << log.text();
  EXPECT_EQ(r.content, "Đã gửi 1 câu và CHỐT lô. Lô kế sẽ được bơm vào.");
  EXPECT_TRUE(batch->done.isSet());
  // Closing also takes the batch out of the turn book, so its id no longer resolves.
  EXPECT_FALSE(feature->turnBook()->get(batch->id));

  std::vector<std::string> sent;
  const std::string calls = test::readFile(bridge.accountDir() + "/fakezca-calls.jsonl");
  // The log holds one JSON object a line. The non-throwing parse turns an empty piece after the
  // last newline into a discarded value, which is_object() filters out.
  for (std::string_view line : split(calls, "\n")) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("call", "") == "sendMessage") {
      sent.push_back(j["args"][0].value("msg", ""));
      EXPECT_EQ(j["args"][1], "5");
      EXPECT_EQ(j["args"][2], 0) << "a direct chat";
    }
  }
  // Comparing the whole list also proves that "DONE" sent no message of its own, and that the bold
  // marks were stripped.
  EXPECT_EQ(sent, std::vector<std::string>{"Giá là 50k"});

  bridge.kill();
}

}  // namespace
}  // namespace tv::daemon::zalo_reply_tool_test
