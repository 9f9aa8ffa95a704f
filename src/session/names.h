// Names of new sessions: the requested one, or a default made of the product
// word and the local time, unique within the project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::session {

inline constexpr size_t kMaxSessionNameRunes = 120;

// The name trimmed and cut to its first 120 code points; in a name that is
// cut, invalid UTF-8 bytes become U+FFFD.
std::string cleanSessionName(std::string_view name);

// The rule of every printed name (checkShownName): no hidden (control or
// format) character. Errors: "tên cuộc chat chứa ký tự ẩn (U+XXXX)".
Error checkSessionName(std::string_view name);

// "TellVane hh:mm dd/mm/yy" in the time's own offset; when the project's
// sessions already use it, the first free of " 2" .. " 999" appended (the
// base name when every one is taken).
std::string defaultSessionName(const Time& at, std::string_view project, const std::vector<store::Session>& sessions);
// The same over the names already used in the project.
std::string defaultSessionName(const Time& at, const std::vector<std::string>& used);

// The requested name trimmed, else the default for now (local time). A store
// failure is logged and only loses the uniqueness.
std::string cleanOrDefaultSessionName(store::Store* st, std::string_view requested, std::string_view project,
                                      Logger& logger);

// The local time now, its offset kept.
Time localNow();

}  // namespace tv::session
