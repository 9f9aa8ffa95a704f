// The gateway agent's tools as the tool tests build them: a real store, key
// store and settings on a temporary home, a real turn book behind the
// daemon's doors, and live sessions given by a map.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/zalo_tool_doors.h"
#include "llm/tools.h"
#include "projectfiles/git.h"
#include "store/projects.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::llm::tools_kit {

// The turn book's doors of the daemon, with the Zalo pipeline's own steps
// (replies, attachment reading, memory confirmation) answered by the test.
class ToolsTestDoors final : public ZaloToolDoors {
 public:
  explicit ToolsTestDoors(std::shared_ptr<zalo::ZcaTurnBook> book) : real_(std::move(book)) {}
  bool hasOpenForSession(std::string_view sid) const override { return real_.hasOpenForSession(sid); }
  std::optional<std::string> openBatchSession(std::string_view id) const override { return real_.openBatchSession(id); }
  Result<ZcaReplyOutcome> applyReply(const Ctx&, std::string_view batch_id, const ZcaReplyAsk& ask) override {
    replies.emplace_back(std::string(batch_id), ask);
    if (!reply_error.ok()) return fail(reply_error);
    return outcome;
  }
  std::optional<ZcaClaimedAttachment> claimAttachment(std::string_view handle, std::string_view sid) override {
    return real_.claimAttachment(handle, sid);
  }
  Result<std::optional<std::string>> readAttachment(const Ctx&, const std::string& project_path,
                                                    const ZcaClaimedAttachment& claim) override {
    read_from = project_path;
    const auto* c = static_cast<const zalo::ZcaAttachmentClaim*>(claim.claim.get());
    if (c->message.media_type == "application/zip") return std::optional<std::string>();
    return std::optional<std::string>("text of " + c->message.msg_id);
  }
  Error applyMemoryComplete(const Ctx&, std::string_view job_id) override {
    completed.emplace_back(job_id);
    return Error();
  }
  ZcaVisionClaim claimVisionTicket(const Ctx& ctx, std::string_view sid, std::string_view ticket) override {
    return real_.claimVisionTicket(ctx, sid, ticket);
  }

  ZcaReplyOutcome outcome;
  Error reply_error;
  std::vector<std::pair<std::string, ZcaReplyAsk>> replies;
  std::string read_from;
  std::vector<std::string> completed;

 private:
  daemon::ZaloTurnBookDoors real_;
};

// The tools over a store of their own in a fresh home, the real key store
// and settings, a turn book and a map of live sessions to their projects.
struct LlmToolsKit {
  LlmToolsKit() {
    auto opened = store::Store::Open(home_.join("tellvane.db"));
    EXPECT_OK(opened);
    if (opened) store_ = std::move(*opened);
    keys_ = std::make_unique<KeyStore>(home_.path());
    settings_ = std::make_unique<GatewaySettings>(*store_, proxy_);
    doors_ = std::make_shared<ToolsTestDoors>(book_);
    tools_ = std::make_unique<GatewayTools>(deps());
  }

  // The tools' seams over this kit's store, keys, doors and live sessions.
  ToolDeps deps() {
    ToolDeps d;
    d.store = store_.get();
    d.keys = keys_.get();
    d.settings = settings_.get();
    d.proxy = &proxy_;
    d.live_project = [this](std::string_view sid) -> std::optional<std::string> {
      auto it = live_.find(std::string(sid));
      if (it == live_.end()) return std::nullopt;
      return it->second;
    };
    d.zalo = doors_;
    d.checks.git = [](const Ctx& ctx, const std::string& dir, std::size_t limit, const std::vector<std::string>& a) {
      projectfiles::GitOutput g = projectfiles::projectGitCheck(ctx, dir, limit, a);
      return CheckRun{std::move(g.out), g.truncated, std::move(g.error)};
    };
    return d;
  }
  // The tools again, with `packages` offered after the agent's own.
  void usePackages(std::vector<PackageTool> packages) {
    ToolDeps d = deps();
    d.packages = std::move(packages);
    tools_ = std::make_unique<GatewayTools>(std::move(d));
  }

  // A registered project "web" at a fresh folder, and session `sid` live in it.
  std::string liveInProject(const std::string& sid) {
    std::string root = home_.join("web");
    std::filesystem::create_directories(root);
    if (!store::Projects(*store_).Project("web")) {
      EXPECT_OK(store::Projects(*store_).AddProject(test::projectRow("web", root)));
    }
    live_[sid] = "web";
    return root;
  }
  std::shared_ptr<zalo::ZcaTurn> openBatch(const std::string& sid, const std::string& media_type = "") {
    zalo::ZcaMessage m;
    m.msg_id = "m" + std::to_string(++msgs_);
    m.text = "hello";
    if (!media_type.empty()) {
      m.media_path = home_.join("media.bin");
      m.media_type = media_type;
    }
    zalo::ZcaRule rule;
    rule.session = sid;
    return book_->begin({m}, rule);
  }
  ToolCallResult run(const std::string& sid, const std::string& name, const std::string& args = "{}") {
    return tools_->runToolCall(background(), sid, "call-7", name, args);
  }

  test::TempDir home_;
  std::unique_ptr<store::Store> store_;
  NoSubProxy proxy_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<GatewaySettings> settings_;
  std::shared_ptr<zalo::ZcaTurnBook> book_ = std::make_shared<zalo::ZcaTurnBook>();
  std::shared_ptr<ToolsTestDoors> doors_;
  std::map<std::string, std::string> live_;
  std::unique_ptr<GatewayTools> tools_;
  int msgs_ = 0;
};

// The table's names in their order.
inline const std::vector<std::string> kToolsTableNames = {
    "run_workspace_check", "write_workspace_file", "list_workspace_files", "read_workspace_file",
    "inspect_attachment",  "list_projects",        "list_sessions",        "llm_status",
    "fetch_public_url",    "zalo_reply",           "memory_complete"};


}  // namespace tv::llm::tools_kit
