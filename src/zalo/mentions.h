// Which tags a sentence sent into a Zalo group may carry, and under which
// name: an agent's reply may tag only the batch's senders and the group's
// members; a direct send only needs complete entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zalo/wire.h"

namespace tv::zalo {

struct ZcaTurn;

// One tag: the user id and the name written after the at sign in the text
// (empty in an agent's request when the daemon is to fill it).
struct ZcaReplyMention {
  std::string uid;
  std::string name;
  bool operator==(const ZcaReplyMention&) const = default;
};

// The group's members, asked only when a mention names someone who did not
// write in the batch.
using ZcaMemberLookup = std::function<Result<std::vector<ZcaMember>>()>;

// The tags of an agent's sentence for an open batch; any refusal rejects the
// whole request. `lookup` may be empty.
Result<std::vector<ZcaReplyMention>> zcaMentionsForTurn(const ZcaTurn& turn,
                                                        const std::vector<ZcaReplyMention>& mentions,
                                                        std::string_view text, const ZcaMemberLookup& lookup);
// The first non-empty candidate written right after an at sign in the text.
std::optional<std::string> zcaMentionNameInText(std::string_view text, const std::vector<std::string>& candidates);
// The tags whose name is empty or not written right after an at sign.
std::vector<ZcaReplyMention> zcaMentionsMissingInText(std::string_view text,
                                                      const std::vector<ZcaReplyMention>& mentions);
// The tags of a direct send: complete entries, first of each uid.
Result<std::vector<ZcaReplyMention>> zcaMentionsForSend(const std::vector<ZcaReplyMention>& mentions);

}  // namespace tv::zalo
