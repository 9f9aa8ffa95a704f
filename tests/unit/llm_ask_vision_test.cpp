// The ask hook with a Zalo vision ticket: a live session of the fake agent
// asks, a real batch opened in the turn book carries the ticket, its images
// are read from the project's media cache by the daemon's doors and go to the
// fake provider's vision model in the user turn; a spent ticket sends none,
// and candidates without a vision model answer 503.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "daemon/zalo_tool_doors.h"
#include "http/handler.h"
#include "llm/feature.h"
#include "llm/gateway.h"
#include "session/registry.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_agent.h"
#include "support/fake_provider.h"
#include "support/http_doubles.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "zalo/media_cache.h"
#include "zalo/turn_book.h"

namespace tv::llm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the ask handler in-process, with a store, a registry and a spawned agent session behind
// it and only the provider faked over HTTP. SetUp builds the parts in dependency order, since the
// feature borrows the store and shares the registry and the turn book. A test then opens a batch,
// passes its ticket to ask(), and reads what reached the provider through sent() and imagesIn().
class LlmAskVision : public test::FakeProviderSuite {
 protected:
  void SetUp() override {
    FakeProviderSuite::SetUp();
    ::setenv("CLAUDE_CONFIG_DIR", (dir_ + "/claude-data").c_str(), 1);
    fs::create_directories(work_);
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    store_ = std::move(*st);
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("web", work_)));
    reg_ = session::Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    reg_->gentleWait = 10s;
    agent::Profile profile = agent::BuiltIn().at("claude-code");
    profile.Binary = test::installFakeAgent(dir_, "claude", "claude-code");
    auto s = reg_->SpawnNamed(profile, "web", work_, "n", false);
    ASSERT_OK(s);
    sid_ = s->id;
    ASSERT_TRUE(test::eventually([&] { return reg_->Get(sid_) != nullptr; }));

    LlmDeps d;
    d.store = store_.get();
    d.home = dir_;
    d.log = log_.logger;
    d.registry = reg_;
    // Holds its own reference to the registry, so the lookup stays valid for as long as the
    // feature keeps it. An unknown session gives nullopt, not an empty project name.
    d.live_project = [reg = reg_](std::string_view sid) -> std::optional<std::string> {
      auto live = reg->Get(sid);
      if (!live) return std::nullopt;
      return live->Project;
    };
    // The doors get the same book the fixture holds, so a batch begun through book_ is the one the
    // handler finds by its ticket.
    d.zalo = std::make_shared<daemon::ZaloTurnBookDoors>(book_, daemon::ZaloMediaState{d.live_project, store_.get()});
    d.git_check = [](const Ctx&, const std::string&, std::size_t, const std::vector<std::string>&) { return CheckRun{}; };
    feature_ = std::make_unique<LlmFeature>(std::move(d));
    ASSERT_OK(feature_->settings().setSetting(kSettingCustomBase, fake_->base()));
    // The fake picks its scenario from the key, so "text" here asks for an ordinary text answer.
    ASSERT_OK(feature_->keys().add("tuychon", "text"));
  }
  void TearDown() override {
    // The feature goes first because it holds a raw store pointer and shares the registry; the
    // session is stopped only after nothing can ask through it.
    feature_.reset();
    reg_->stopAll(false);
    reg_.reset();
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }

  // A batch for the session with one cached PNG; its ticket.
  std::string openBatchWithImage() {
    // The directory is keyed by account 1001 and thread 2002, the same ids set on the batch below.
    // If the two pairs differ, the file no longer lies in the batch's own cache directory.
    const std::string conv =
        work_ + "/.tellvane/zalo-media/" + zalo::zcaMediaKey("1001") + "/" + zalo::zcaMediaKey("2002");
    fs::create_directories(conv);
    // 8 signature bytes plus 6 of filler make 14, and media_size below is taken from this string
    // so that it matches the file on disk.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    test::writeFile(conv + "/p-0123abcd.png", png);
    zalo::ZcaMessage m;
    m.msg_id = "p";
    m.text = "ảnh đây";
    m.media_path = conv + "/p-0123abcd.png";
    m.media_type = "image/png";
    m.media_size = static_cast<int64_t>(png.size());
    zalo::ZcaRule rule;
    rule.session = sid_;
    auto batch = book_->begin({m}, rule);
    batch->account_id = "1001";
    batch->thread_id = "2002";
    return batch->vision_ticket;
  }

  struct Reply {
    int code;
    json body;
  };
  // Needs a live session, because the bearer token is read from its registry entry without a null
  // check.
  Reply ask(const json& body) {
    test::StringBody src(body.dump());
    http::Request r;
    r.method = "POST";
    r.path_values["sid"] = sid_;
    r.headers.set("Authorization", "Bearer " + reg_->Get(sid_)->StopHookCapability);
    r.body = &src;
    r.ctx = background();
    test::Recorder w;
    http::serveExchange(w, r, [&](http::Exchange& ex) { return feature_->handleLLMAskHook(ex); }, "ask",
                        *Logger::discard());
    // Parsing without exceptions turns a non-JSON body into a discarded value, so the status code
    // can still be checked.
    return {w.code, json::parse(w.body, nullptr, false)};
  }
  // The image parts the provider received in request `i`.
  size_t imagesIn(const json& request) const {
    size_t n = 0;
    for (const json& msg : request["body"].value("messages", json::array()))
      if (msg.contains("content") && msg["content"].is_array())
        for (const json& part : msg["content"])
          if (part.value("type", "") == "image_url" &&
              part["image_url"].value("url", "").starts_with("data:image/png;base64,"))
            ++n;
    return n;
  }

  test::TempDir tmp_;
  // Both paths derive from tmp_, which must stay declared above them because members initialise in
  // declaration order.
  std::string dir_ = tmp_.path(), work_ = tmp_.path() + "/work";
  test::CapturedLog log_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<session::Registry> reg_;
  std::shared_ptr<zalo::ZcaTurnBook> book_ = std::make_shared<zalo::ZcaTurnBook>();
  std::unique_ptr<LlmFeature> feature_;
  std::string sid_;
};

TEST_F(LlmAskVision, ATicketSendsItsBatchsImagesOnce) {
  ASSERT_OK(feature_->settings().setSetting(kSettingCustomModel, "gpt-4o-mini"));
  const std::string ticket = openBatchWithImage();
  Reply first = ask({{"hoi", "trong ảnh có gì?"}, {"anh_ticket", ticket}});
  ASSERT_EQ(first.code, 200) << first.body.dump();
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"].value("model", ""), "gpt-4o-mini");
  EXPECT_EQ(imagesIn(got[0]), 1u) << got[0].dump();

  // Drops the first ask from the count, so the size check below sees the second request alone.
  restartCount();
  Reply again = ask({{"hoi", "còn ảnh kia?"}, {"anh_ticket", ticket}});
  ASSERT_EQ(again.code, 200) << again.body.dump();
  got = sent();
  ASSERT_EQ(got.size(), 1u);
  // A spent ticket does not fail the ask: the question still goes out and answers 200, just
  // without its picture, and the log line is the trace of that.
  EXPECT_EQ(imagesIn(got[0]), 0u);
  EXPECT_NE(log_.text().find("llm: ticket ảnh Zalo không hợp lệ hoặc đã dùng"), std::string::npos);
}

TEST_F(LlmAskVision, CandidatesWithoutAVisionModelAnswer503) {
  ASSERT_OK(feature_->settings().setSetting(kSettingCustomModel, "fake-model"));
  Reply r = ask({{"hoi", "ảnh?"}, {"anh_ticket", openBatchWithImage()}});
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body.value("error", ""), "không có model đọc ảnh đang khả dụng");
  // The refusal comes before any provider call, so a model that cannot see images is never sent
  // the question with the picture silently dropped.
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(log_.text().find("llm: tài khoản không có model đọc ảnh"), std::string::npos);

  // Without a ticket the same candidate answers in text.
  EXPECT_EQ(ask({{"hoi", "chào"}}).code, 200);
}

}  // namespace
}  // namespace tv::llm
