// `tellvane kb propose|pending|search`: the operator's door into the
// knowledge base's review queue and its spaces, through the daemon.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newKBCmd();
std::unique_ptr<Command> newKBProposeCmd();
std::unique_ptr<Command> newKBPendingCmd();
std::unique_ptr<Command> newKBSearchCmd();

// The queue branch a proposal goes to: the trimmed parent ("wiki" when
// empty) below "_pending/"; a parent outside wiki/ is refused.
Result<std::string> kbPendingParent(std::string_view parent);

// One line of the pending list: the name padded to 40 code points, the
// arrow, the target.
std::string kbPendingLine(std::string_view name, std::string_view target_id);

}  // namespace tv::cli
