// The small text shapers of Zalo prompts: chat text folded onto one line
// within a length, a rule's description block, a message's media line, and
// a rule's per-message template filled from a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "zalo/wire.h"

namespace tv::zalo {

// White space folded to single blanks; more than n code points are cut to
// n and "…".
std::string zcaPromptField(std::string_view text, size_t n);

// A message's media kind and title joined with " / ", blanks and slashes off
// both ends, on one line within n code points; "" when both are blank.
std::string zcaMediaLabel(std::string_view kind, std::string_view title, size_t n);

// "- <label>: <value on one line>\n" for each of role, tone, goal and
// workflow that is not blank, in that order; "" when all four are.
std::string zcaGroupDetail(const ZcaRule& rule);

// The tail of a saved-media line: prefix, path, " · " type, " · " size
// " byte", " · " label (or "tệp") and "]".
std::string zcaMediaBracket(std::string_view prefix, std::string_view path, std::string_view media_type,
                            int64_t size, std::string_view label);
// The one line that tells the agent about a message's media (a shared link,
// a saved file, a failed download, media known but not fetched); "" when
// the message has none.
std::string zcaMediaPromptLine(const ZcaMessage& m);

// The template placeholders' values for a message, by name without braces:
// nick, zalo_uid, group ("tin nhắn riêng" for a direct message), thread_id,
// message (the text, or the media line when the text is empty).
std::map<std::string, std::string, std::less<>> zcaTemplateValues(const ZcaMessage& m);
// Every known "{name}" replaced by its value in one left-to-right pass;
// values are not scanned again and unknown braces stay.
std::string renderZcaTemplate(std::string_view tmpl, const ZcaMessage& m);



// The batch id line every batch prompt begins with, with its line feed.
std::string zcaBatchHeader(std::string_view batch_id);

// "### BỐI CẢNH NHÓM HIỆN TẠI: <title>" (the group name, or "hội thoại
// <thread>"), the rule's description when `show_detail`, its forbidden line
// and the closing line with two line feeds.
std::string zcaGroupContext(std::string_view group_name, std::string_view thread_id, bool show_detail,
                            const ZcaRule& rule);

// The whole text typed for one batch: the id line (and the late notice when
// not blank), the group context, the rule's template (or the default one)
// filled with every message's text and media line and the warnings, and the
// reply footer of the target agent ("yarrowgate" gets its tool's). A group
// message without a name takes the slot's remembered group name. `handles`
// by message index, for the gateway agent only.
std::string zcaBatchPromptTextWithAttachments(std::string_view batch_id, const std::vector<ZcaMessage>& msgs,
                                              const std::vector<std::string>& handles, bool show_detail,
                                              const ZcaRule& rule, std::string_view late_notice,
                                              std::string_view profile_name);

// How long the oldest message of the batch waited (0 when none has a
// receive time).
std::chrono::nanoseconds zcaBatchLateness(const std::vector<ZcaMessage>& msgs, const Time& now);
// "%d phút", "%d giờ[ %d phút]" or "%d ngày[ %d giờ]", whole units truncated.
std::string zcaLateness(std::chrono::nanoseconds d);
// The late notice of a batch that waited 300 s or more; "" otherwise.
std::string zcaStaleNotice(const std::vector<ZcaMessage>& msgs, const Time& now);

}  // namespace tv::zalo
