// The tool loop through the real provider client against the fake provider,
// which follows a plan of replies step by step: what each request offers and
// carries, when tools run, where the step limit ends the loop, and how the
// vision list moves from model to model.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/tools.h"
#include "llm_tools_fixture.h"
#include "support/fake_provider.h"

namespace tv::llm {
namespace {

using nlohmann::json;

class LlmToolLoop : public test::FakeProviderSuite, public tools_kit::LlmToolsKit {
 protected:
  Provider openai() const {
    Provider p;
    EXPECT_TRUE(findProvider("openai", p));
    p.base_url = fake_->base();
    return p;
  }
  static RunProfile profile(const char* id) {
    RunProfile r;
    EXPECT_TRUE(findProfile(id, r));
    return r;
  }
  static Request ask(const json& plan) {
    Request r;
    r.system = "Bạn là trợ lý.\n[[fakeplan:" + plan.dump() + "]]";
    r.turns.push_back(Turn{std::string(kRoleUser), "câu hỏi", {}, {}, {}, {}});
    r.model = "gpt-test";
    return r;
  }
  Result<Reply> loop(const RunProfile& prof, Request req) {
    ClientCaller caller;
    return tools_->callWithTools(background(), caller, "text", "0001", openai(), prof, std::move(req));
  }
  // The messages of request `i` after the system text and the question.
  json messagesAfterQuestion(size_t i) const {
    json m = sent().at(i)["body"]["messages"];
    return json(m.begin() + 2, m.end());
  }
};

// A plan step that calls `names` in order, each with `args`.
json loopCalls(const std::vector<std::string>& names, const json& args = json::object()) {
  json calls = json::array();
  for (const std::string& n : names) calls.push_back({{"name", n}, {"args", args}});
  return {{"calls", calls}};
}

std::vector<std::string> loopToolNames(const json& body) {
  std::vector<std::string> out;
  for (const json& t : body.value("tools", json::array())) out.push_back(t["function"]["name"]);
  return out;
}

TEST_F(LlmToolLoop, AProfileWithoutStepsSendsOnePlainRequest) {
  auto r = loop(profile("cost"), ask({{"steps", {loopCalls({"list_projects"})}}}));
  ASSERT_OK(r);
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["body"].contains("tools"));
  EXPECT_EQ(r->text, "xin chào");
}

TEST_F(LlmToolLoop, TheStepPastTheLimitGetsTheClosingInstructionAndIsNotRun) {
  ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("web", home_.join("web"), Time::now(), "001")));
  auto r = loop(profile("speed"), ask({{"steps", {loopCalls({"list_projects"}), loopCalls({"list_sessions"})}}}));
  ASSERT_OK(r);
  EXPECT_EQ(r->text, "xin chào");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(loopToolNames(reqs[0]["body"]), tools_kit::kToolsTableNames);
  EXPECT_EQ(loopToolNames(reqs[1]["body"]), tools_kit::kToolsTableNames);

  json first = messagesAfterQuestion(1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["role"], "assistant");
  EXPECT_EQ(first[0]["tool_calls"][0]["function"]["name"], "list_projects");
  EXPECT_EQ(first[1]["role"], "tool");
  EXPECT_EQ(first[1]["tool_call_id"], "call_0_0");
  EXPECT_EQ(first[1]["content"], "1 dự án:\n- web (mã 001) — " + home_.join("web") + "\n");

  EXPECT_FALSE(reqs[2]["body"].contains("tools"));
  json last = messagesAfterQuestion(2);
  ASSERT_EQ(last.size(), 3u) << last.dump();
  EXPECT_EQ(last[2]["role"], "user");
  EXPECT_EQ(last[2]["content"], std::string(kToolStepsExhausted));
  for (const json& m : last) EXPECT_NE(m.value("tool_call_id", ""), "call_1_0");
}

TEST_F(LlmToolLoop, StepsOfZaloRepliesAloneAreNotCounted) {
  auto batch = openBatch("0001");
  json reply = {{"batch_id", batch->id}, {"action", "send"}, {"message", "chào"}};
  json plan = {{"steps",
                {{{"calls", {{{"name", "zalo_reply"}, {"args", reply}}, {{"name", "zalo_reply"}, {"args", reply}}}}},
                 {{"calls", {{{"name", "zalo_reply"}, {"args", reply}}, {{"name", "llm_status"}, {"args", json::object()}}}}},
                 {{"text", "xong"}}}}};
  doors_->outcome.sent = 1;
  auto r = loop(profile("speed"), ask(plan));
  ASSERT_OK(r);
  EXPECT_EQ(r->text, "xong");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 3u);
  for (const json& req : reqs) EXPECT_TRUE(req["body"].contains("tools"));
  EXPECT_EQ(doors_->replies.size(), 3u);
  json last = messagesAfterQuestion(2);
  ASSERT_EQ(last.size(), 6u);
  EXPECT_EQ(last[4]["tool_call_id"], "call_1_0");
  EXPECT_EQ(last[5]["tool_call_id"], "call_1_1");
  EXPECT_TRUE(last[5]["content"].get<std::string>().starts_with("Kho: ")) << last[5];
}

TEST_F(LlmToolLoop, NoWordsAfterASuccessfulZaloReplyEndTheTurn) {
  auto batch = openBatch("0001");
  doors_->outcome.closed = true;
  json good = loopCalls({"zalo_reply"}, {{"batch_id", batch->id}, {"action", "done"}});
  auto r = loop(profile("balanced"), ask({{"steps", {good, "empty"}}}));
  ASSERT_OK(r);
  EXPECT_EQ(r->text, std::string(kRepliedThroughZalo));
  EXPECT_EQ(r->model, "gpt-test-reported");
  EXPECT_EQ(r->input_tokens, 12);
  EXPECT_EQ(r->output_tokens, 3);
  EXPECT_EQ(r->provider, "");

  restartCount();
  json refused = loopCalls({"zalo_reply"}, {{"batch_id", "Lgone"}, {"action", "done"}});
  auto failed = loop(profile("balanced"), ask({{"steps", {refused, "empty"}}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrNoText)) << failed.error().message();
}

TEST_F(LlmToolLoop, ResultsFollowTheirCallsInTheModelsOrder) {
  auto r = loop(profile("balanced"), ask({{"steps", {loopCalls({"list_projects", "llm_status", "nosuch"})}}}));
  ASSERT_OK(r);
  json m = messagesAfterQuestion(1);
  ASSERT_EQ(m.size(), 4u);
  ASSERT_EQ(m[0]["tool_calls"].size(), 3u);
  const std::vector<std::string> names = {"list_projects", "llm_status", "nosuch"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[0]["tool_calls"][i]["function"]["name"], names[i]);
    EXPECT_EQ(m[i + 1]["role"], "tool");
    EXPECT_EQ(m[i + 1]["tool_call_id"], "call_0_" + std::to_string(i));
  }
  EXPECT_EQ(m[1]["content"], "Chưa có dự án nào.");
  EXPECT_TRUE(m[2]["content"].get<std::string>().starts_with("Kho: 0 khoá API"));
  EXPECT_TRUE(m[3]["content"].get<std::string>().starts_with("LỖI: không có tool tên nosuch."));
}

TEST_F(LlmToolLoop, TheVisionListMovesOnOnlyWhenAModelRefusesImages) {
  auto visionAsk = [](const json& by_model) {
    Request r = ask({{"by_model", by_model}});
    r.turns[0].images.push_back(ImageInput{"image/png", "PNG"});
    return r;
  };
  auto models = [&] {
    std::vector<std::string> out;
    for (const json& req : sent()) out.push_back(req["body"]["model"]);
    return out;
  };
  ClientCaller caller;
  const std::vector<std::string> list = {"", "model-a", "model-b"};

  auto r = tools_->callVisionModels(background(), caller, "text", "0001", openai(), profile("balanced"),
                                    visionAsk({{"model-a", "vision"}}), list);
  ASSERT_OK(r);
  EXPECT_EQ(r->model, "model-b-reported");
  EXPECT_EQ(models(), (std::vector<std::string>{"model-a", "model-b"}));

  restartCount();
  auto down = tools_->callVisionModels(background(), caller, "text", "0001", openai(), profile("balanced"),
                                       visionAsk({{"model-a", "e503"}}), list);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().is(ErrVisionUnsupported));
  EXPECT_EQ(models(), std::vector<std::string>{"model-a"});

  restartCount();
  auto none = tools_->callVisionModels(background(), caller, "text", "0001", openai(), profile("balanced"),
                                       visionAsk(json::object()), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoVisionModel));
  EXPECT_EQ(none.error().message(), "không có model đọc ảnh đang khả dụng");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tv::llm
