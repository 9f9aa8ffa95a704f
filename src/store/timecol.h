// Time stamps in text columns. Two forms are written: the fixed form (UTC,
// exactly nine fraction digits, Z; 30 characters, so text order is time
// order) and the short form (UTC, trailing fraction zeros cut). Readers
// accept both, and any RFC 3339 offset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

class Db;

// Fixed form: 2025-03-04T05:06:07.080000000Z.
std::string ts(const Time& t);
// Short form: 2025-03-04T05:06:07.08Z, 2025-03-04T05:06:07Z.
std::string tsShort(const Time& t);

// Parses a stored time of either form (RFC 3339, fraction of 0..9 digits).
Result<Time> parseTime(std::string_view text);
// The same, with the zero time for text that does not parse.
Time parseTimeOrZero(std::string_view text);
// An optional time column: NULL gives no time and no error; present text is
// parsed and its error returned unchanged.
Result<std::optional<Time>> parseNullableTime(const std::optional<std::string>& text);

// Name of the SQL function that maps a time text of either form to the fixed
// form, so that ORDER BY and comparisons over mixed-form columns follow the
// instant: `ORDER BY fixed_ts(created_at)`, `fixed_ts(created_at) <= ?` with a
// bound made by ts(). NULL stays NULL; text that is not a time is returned
// unchanged. Deterministic, so it may appear in WHERE and ORDER BY freely.
inline constexpr std::string_view kFixedTsFunction = "fixed_ts";

// What fixed_ts gives for a stored time text: its fixed form, or nothing when
// the text is not a time (fixed_ts then returns the text unchanged).
std::optional<std::string> fixedFormOf(std::string_view text);

// Registers fixed_ts on a connection.
Error registerTimeFunctions(Db& db);

}  // namespace tv::store
