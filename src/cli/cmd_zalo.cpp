/*
 * Builds the two Zalo waiting-list subcommands and carries their requests to the client that
 * client() returns. Each run function gathers its input, calls the zalo client functions and hands
 * the complete reply to a printer, so a failed request leaves no partial table behind. Review
 * input passes through normalizeZaloReviewMembers first, and the same cleaned list then drives
 * both the request and the printed result. Failures travel back as Error values and are not
 * printed here.
 */
#include "cli/cmd_zalo.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tabwriter.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "zalo/client.h"

namespace tv::cli {

namespace {

Error runZaloPending(Invocation& inv) {
  auto c = client(inv.ctx);
  if (!c) return c.error();
  const std::string group = trimmed(inv.textValue("group"));
  std::vector<zalo::ZaloPendingMembers> all;
  if (!group.empty()) {
    auto one = zalo::getZaloPendingMembers(*c, inv.ctx, group);
    if (!one) return one.error();
    all.push_back(std::move(*one));
  } else {
    auto groups = zalo::listZaloGroups(*c, inv.ctx);
    if (!groups) return groups.error();
    // Groups are asked one after another, and the first failure drops what was collected so far;
    // the wrapped error names the group, because the user did not choose it.
    for (const zalo::ZaloZcaGroup& g : *groups) {
      auto one = zalo::getZaloPendingMembers(*c, inv.ctx, g.id);
      if (!one) return wrap(one.error(), "đọc người chờ của nhóm {}", quote(g.name));
      all.push_back(std::move(*one));
    }
  }
  if (inv.boolValue("json")) return printJSON(inv.out, ipc::toJSON(all));
  return printZaloPending(inv.out, all);
}

// All flag checks come before client(), so a wrong command line is reported without contacting
// anything.
Error runZaloReview(Invocation& inv) {
  const std::string group = trimmed(inv.textValue("group"));
  if (group.empty()) return Error("thiếu --group");
  auto members = normalizeZaloReviewMembers(inv.listValue("member"));
  if (!members) return members.error();
  const bool approve = inv.boolValue("approve");
  // Equal values mean that both flags were given or neither was; past this line, approve alone
  // carries the decision.
  if (approve == inv.boolValue("reject")) return Error("cần đúng một trong --approve hoặc --reject");
  auto c = client(inv.ctx);
  if (!c) return c.error();
  auto review = zalo::reviewZaloPendingMembers(*c, inv.ctx, group, *members, approve);
  if (!review) return review.error();
  return printZaloReview(inv.out, *members, *review);
}

}  // namespace

Result<std::vector<std::string>> normalizeZaloReviewMembers(const std::vector<std::string>& values) {
  if (values.empty()) return fail(Error("thiếu --member"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& v : values) {
    std::string uid = trimmed(v);
    if (uid.empty()) return fail(Error("--member không được rỗng"));
    // insert().second is true only for a uid not seen before: " 12", "7", "12" becomes "12", "7".
    // The set detects repeats while the vector keeps the order for the output.
    if (seen.insert(uid).second) out.push_back(std::move(uid));
  }
  return out;
}

Error printZaloPending(std::ostream& out, const std::vector<zalo::ZaloPendingMembers>& groups) {
  TabWriter tw = newTabWriter(out);
  bool anyone = false;
  for (const zalo::ZaloPendingMembers& g : groups) {
    // An absent member list counts as nobody waiting, the same as an empty one.
    if (!g.members) continue;
    for (const zalo::ZaloPendingMember& m : *g.members) {
      anyone = true;
      tw.print("{}\t{}\t{}\n", escapeControls(g.group_id), escapeControls(m.uid), escapeControls(m.name));
    }
  }
  if (!anyone) tw.write("không có người chờ duyệt\n");
  return tw.flush();
}

Error printZaloReview(std::ostream& out, const std::vector<std::string>& members,
                      const zalo::ZaloPendingReview& review) {
  // Stands in for a reply without results, so the first member asked about fails the lookup below
  // instead of an absent map being read.
  static const ipc::CountMap kNoResults;
  const ipc::CountMap& results = review.results ? *review.results : kNoResults;
  bool refused = false;
  for (const std::string& uid : members) {
    auto it = results.find(uid);
    if (it == results.end()) {
      out.flush();
      return errorf("Zalo không trả trạng thái của {}", uid);
    }
    out << fmt::format("{}\t{}\n", escapeControls(uid), it->second);
    // A refusal is only remembered here, so the codes of the remaining members are still printed
    // before the command fails.
    if (it->second != 0) refused = true;
  }
  out.flush();
  if (refused) return Error("Zalo từ chối ít nhất một người; xem mã trạng thái ở trên");
  return Error();
}

std::unique_ptr<Command> newZaloPendingCmd() {
  auto cmd = std::make_unique<Command>("pending", "Liệt kê người đang chờ duyệt vào nhóm Zalo");
  cmd->addText("group", "", "ID nhóm Zalo; bỏ trống để kiểm mọi nhóm");
  cmd->addBool("json", "in JSON");
  cmd->run = runZaloPending;
  return cmd;
}

std::unique_ptr<Command> newZaloReviewCmd() {
  auto cmd = std::make_unique<Command>("review", "Duyệt hoặc từ chối người chờ vào nhóm Zalo");
  cmd->addText("group", "", "ID nhóm Zalo (bắt buộc)");
  // The final true splits on commas, so "--member 1,2 --member 3" yields three values.
  cmd->addList("member", "UID người chờ; lặp cờ cho nhiều người (bắt buộc)", true);
  cmd->addBool("approve", "duyệt người đã chỉ rõ");
  cmd->addBool("reject", "từ chối người đã chỉ rõ");
  cmd->run = runZaloReview;
  return cmd;
}

std::unique_ptr<Command> newZaloCmd() {
  auto cmd = std::make_unique<Command>("zalo", "Đọc và duyệt người chờ vào nhóm Zalo");
  cmd->add(newZaloPendingCmd());
  cmd->add(newZaloReviewCmd());
  return cmd;
}

}  // namespace tv::cli
