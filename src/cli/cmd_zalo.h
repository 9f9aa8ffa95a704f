// `tellvane zalo pending|review`: the people waiting to join the default
// account's Zalo groups, listed and settled through the daemon.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "zalo/wire.h"

namespace tv::cli {

std::unique_ptr<Command> newZaloCmd();
std::unique_ptr<Command> newZaloPendingCmd();
std::unique_ptr<Command> newZaloReviewCmd();

// The --member values trimmed, repeats dropped (first appearance kept);
// none, or an empty one, is refused.
Result<std::vector<std::string>> normalizeZaloReviewMembers(const std::vector<std::string>& values);

// One row per waiting person (group id, uid, name), no header; a single
// line when nobody waits.
Error printZaloPending(std::ostream& out, const std::vector<zalo::ZaloPendingMembers>& groups);

// "uid<TAB>code" per member in the given order; a member the reply has no
// status for, or any non-zero code, fails (lines already printed stay).
Error printZaloReview(std::ostream& out, const std::vector<std::string>& members,
                      const zalo::ZaloPendingReview& review);

}  // namespace tv::cli
