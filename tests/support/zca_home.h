// The bridge fixture with the zca-js stand-in logged in as account "100" and
// rule "r1" (group "g1", one second of debounce) targeting its session:
// emitting messages, the batch prompts the agent took, the agent's replies,
// and reading the store and the daemon log.
#pragma once

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/zca_daemon_home.h"

namespace tv::test {

class ZcaRuleHome : public ZcaDaemonHome {
 protected:
  void SetUp() override {
    const nlohmann::json scenario = {
        {"ownId", "100"},
        {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
        {"context", {{"imei", "i"}, {"cookie", nlohmann::json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}};
    ASSERT_NO_FATAL_FAILURE(startWithBridge(scenario));
    ASSERT_NO_FATAL_FAILURE(saveRules({rule()}));
  }
  nlohmann::json rule() const {
    return {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", sid_}, {"debounce_sec", 1}};
  }
  // Saves the default slot's rules and waits until the session is idle
  // again (the first save: until it took the onboarding text).
  void saveRules(const std::vector<nlohmann::json>& rules, bool onboards = true) {
    const size_t before = records().size();
    auto saved = call("PUT", "/zalo/zca/rules", nlohmann::json(rules).dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    if (onboards) {
      ASSERT_TRUE(eventually([&] { return records().size() > before; }, std::chrono::seconds(60))) << daemonOutput();
    }
    ASSERT_TRUE(idle());
  }

  // One incoming message of sender 5 ("Lan"); `data` merged into its data.
  void emit(const std::string& id, const std::string& content, const std::string& thread = "g1",
            const nlohmann::json& data = nlohmann::json::object()) {
    nlohmann::json d = {{"msgId", id}, {"cliMsgId", "c" + id}, {"uidFrom", "5"}, {"dName", "Lan"}, {"content", content}};
    d.update(data);
    control({{"emit", "message"},
             {"args", nlohmann::json::array({{{"type", 1}, {"threadId", thread}, {"data", d}}})}});
  }
  // The prompts the agent took that contain `marker`, in order.
  std::vector<std::string> prompts(std::string_view marker) const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : records())
      if (r.contains("prompt") && r["prompt"].get<std::string>().find(marker) != std::string::npos)
        out.push_back(r["prompt"]);
    return out;
  }
  // Emits one message, waits for its batch prompt and for the session to be
  // idle again; the batch id ("" when none came).
  std::string batchFor(const std::string& id, const std::string& content, const std::string& thread = "g1",
                       const nlohmann::json& data = nlohmann::json::object()) {
    const size_t before = prompts("[Tin gom #L").size();
    emit(id, content, thread, data);
    EXPECT_TRUE(eventually([&] { return prompts("[Tin gom #L").size() == before + 1; }, std::chrono::seconds(60)))
        << daemonOutput();
    std::vector<std::string> got = prompts("[Tin gom #L");
    std::smatch m;
    if (got.size() <= before || !std::regex_search(got.back(), m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]")))
      return "";
    EXPECT_TRUE(idle());
    return m[1].str();
  }
  RawReply reply(const std::string& batch, const nlohmann::json& body) const {
    nlohmann::json b = body;
    b["batch_id"] = batch;
    CallOptions o;
    o.body = b.dump();
    o.headers = {"Authorization: Bearer " + batch, "Content-Type: application/json"};
    return httpCall(port_, "POST", "/zalo/zca/reply", o);
  }
  // Closes the batch ("done" or "skip") and waits until the store has it closed.
  void closeBatch(const std::string& batch, const std::string& how) {
    auto r = reply(batch, {{"action", how}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually([&] {
      auto st = openStore();
      auto row = store::ZaloBatches(*st).ZaloBatch(batch);
      return row && row->state != "open";
    }, std::chrono::seconds(60)));
  }
  // A hook door call of the session with its capability (`capability`
  // replaces it when given).
  RawReply hook(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string* capability = nullptr) const {
    CallOptions o;
    o.body = body;
    o.headers = {"Authorization: Bearer " + (capability ? *capability : hookCapability(sid_)),
                 "Content-Type: application/json"};
    return httpCall(port_, method, path, o);
  }
  // The first column of the first row as text ("<no row>", "NULL").
  std::string sql(const std::string& query) const {
    auto st = openStore();
    std::string out = "<no row>";
    EXPECT_OK(st->readTx([&](store::Tx& tx) -> Error {
      auto q = tx.queryRow(query);
      if (!q) return q.error().is(store::ErrNoRows) ? Error() : q.error();
      out = q->row().isNull(0) ? "NULL" : q->row().text(0);
      return {};
    }));
    return out;
  }
  // The daemon log's lines with this message.
  std::vector<std::string> logLines(const std::string& msg) const {
    std::vector<std::string> out;
    const std::string t = daemonOutput();
    for (std::string_view line : split(t, "\n"))
      if (line.find("msg=\"" + msg + "\"") != std::string_view::npos) out.emplace_back(line);
    return out;
  }

};

}  // namespace tv::test
