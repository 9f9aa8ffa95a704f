// The database schema: the create script of every table, the ordered column
// additions for databases made by older versions, and the ordered index
// statements. There is no schema version: all three run at every open and are
// idempotent. A new column is only ever appended by a column addition.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace tv::store {

class Sql;

// One statement text creating every table of the store (42, each
// CREATE TABLE IF NOT EXISTS), run as a single multi-statement execution.
extern const std::string_view kCreateScript;

struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view type;  // type, constraint and default of the new column
};
// In the order in which migrate() applies them.
std::span<const ColumnAddition> columnAdditions();
// CREATE [UNIQUE] INDEX IF NOT EXISTS statements, in the order migrate() runs them.
std::span<const std::string_view> indexStatements();
// Names of every table of the store, in create-script order.
std::span<const std::string_view> tableNames();

// Drops the indexes of earlier builds that this one no longer makes, adds the
// missing columns in list order, gives the Zalo inbox rows without a time key
// theirs (with fixed_ts, which must be registered on the connection), then
// runs the index statements. Errors: "drop index %s: %w", hasColumn's
// unchanged, "add %s.%s: %w", "fill Zalo inbox time keys: %w", "create index: %w".
Error migrate(Sql& db);

// Whether `table` has a column named exactly `column` (byte comparison). A
// table that does not exist has no columns. The table name is bound.
Result<bool> hasColumn(Sql& db, std::string_view table, std::string_view column);

}  // namespace tv::store
