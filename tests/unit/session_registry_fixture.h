// The session registry over an in-memory store with the fake agent as Claude
// Code in real pseudo terminals, and the session routes' handlers called with
// a recorded reply: shared by the registry tests and its race tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/profile.h"
#include "http/handler.h"
#include "session/registry.h"
#include "session/routes.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/http_doubles.h"
#include "support/proc_helpers.h"

namespace tv::session::testing {

using namespace std::chrono_literals;

using ::tv::test::eventually;

// A registry over an in-memory store, with the fake agent as Claude Code. Its
// Claude data folder (where the fake agent keeps its transcripts, which a
// continue checks) is the test's own.
class RegistryWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (dir_ + "/claude-data").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/work");
    agentPath_ = test::installFakeAgent(dir_, "claude", "claude-code");
    auto st = store::Store::Open(":memory:");
    ASSERT_OK(st);
    st_ = std::move(*st);
    reg_ = Registry::NewRegistry(st_.get(), dir_, 1, "token", nullptr);
    reg_->gentleWait = 10s;
    profile_ = agent::BuiltIn().at("claude-code");
    profile_.Binary = agentPath_;
  }
  void TearDown() override {
    reg_->stopAll(false);
    reg_.reset();
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }

  store::Session spawnIdle() {
    auto s = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
    EXPECT_OK(s);
    if (!s) return {};
    EXPECT_TRUE(eventually([&] { return status(s->id) == "idle"; })) << status(s->id);
    // The row turns idle a moment before the live session's own activity.
    EXPECT_TRUE(eventually([&] {
      auto l = reg_->Get(s->id);
      return l && l->activity() == "idle";
    }));
    return *s;
  }
  std::string status(const std::string& sid) {
    auto row = store::Sessions(*st_).Session(sid);
    return row ? row->status : row.error().message();
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.path(), agentPath_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<Registry> reg_;
  agent::Profile profile_;
};

// Handlers over the real store, called with a recorded reply.
struct Call {
  int code;
  std::string body;
};
inline Call callRoute(SessionRoutes& routes, Error (SessionRoutes::*h)(http::Exchange&),
               const std::string& sid, const std::string& body, const std::string& query = "") {
  test::StringBody src(body);
  http::Request r;
  r.path_values["sid"] = sid;
  r.raw_query = query;
  r.body = &src;
  r.ctx = background();
  test::Recorder w;
  http::serveExchange(w, r, [&](http::Exchange& ex) { return (routes.*h)(ex); }, "test route", *Logger::discard());
  return {w.code, w.body};
}

}  // namespace tv::session::testing
