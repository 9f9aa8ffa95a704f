/*
 * Converts between Time values and the text of time columns, and lends the same conversion to SQL.
 * The SQL callback goes through fixedFormOf, so C++ code and queries agree on the fixed form of a
 * stored text. registerTimeFunctions must have run on a connection before a statement that names
 * the function is prepared there.
 */
#include "store/timecol.h"

#include <sqlite3.h>

#include "store/sqlite.h"

namespace tv::store {

std::string ts(const Time& t) { return formatFixed9(t); }

std::string tsShort(const Time& t) { return formatRFC3339Nano(t.utc()); }

Result<Time> parseTime(std::string_view text) { return parseRFC3339(text); }

Time parseTimeOrZero(std::string_view text) {
  auto t = parseRFC3339(text);
  return t ? *t : Time();
}

Result<std::optional<Time>> parseNullableTime(const std::optional<std::string>& text) {
  if (!text) return std::optional<Time>();
  auto t = parseRFC3339(*text);
  if (!t) return fail(t.error());
  return std::optional<Time>(*t);
}

std::optional<std::string> fixedFormOf(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return std::nullopt;
  return formatFixed9(*t);
}

namespace {

void fixedTsFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before its byte count: sqlite3_value_text may convert the value, and the
  // count must describe the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  auto out = fixedFormOf(std::string_view(p ? p : "", static_cast<size_t>(n)));
  if (!out) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which die with `out` on return.
  sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Error registerTimeFunctions(Db& db) {
  if (!db.isOpen()) return ErrDbClosed;
  std::string name(kFixedTsFunction);
  int rc = sqlite3_create_function_v2(db.handle(), name.c_str(), 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      fixedTsFunc, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : db.errorFor(rc);
}

}  // namespace tv::store
