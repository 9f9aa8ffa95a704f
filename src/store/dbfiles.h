// The database's files on disk: the database and its -wal and -shm
// companions are never links and are private to their user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tv::store {

// Before SQLite opens `path`: refuses when the database, its -wal or its -shm
// is a symbolic link (SQLite would follow it); creates a missing database
// file empty with mode 0600, and sets existing ones of this user to 0600, so
// the companions SQLite creates with the database's mode are private too.
Error prepareDatabaseFiles(const std::string& path);

// A database file that cannot be used as it is: SQLite finds it damaged (a
// failed quick check, a page it cannot read, a header that is not a
// database's), or it was lost (refuseLostStore). Compared through any
// wrapping; the errors that carry it name the file and the way out.
extern const Error ErrStoreDamaged;  // "database is damaged"

// "database <path> is damaged (<detail>): restore it from its backup, or move
// it aside with its -wal and -shm files to start with an empty store", with
// ErrStoreDamaged as its cause.
Error damagedStoreError(const std::string& path, std::string_view detail);

// Before Open, in a home whose session transcripts (`countTranscripts`, asked
// only when the file is missing or empty) say that it had a store. A database file without a byte is refused (Open
// would make it a new empty store and every session would be forgotten
// without a word) with "database <path> is empty (0 bytes) while the home
// holds <n> session transcripts: the store was lost; " and the same way out
// as damagedStoreError, carrying ErrStoreDamaged. A missing file
// is allowed (moving a damaged store aside is the way out) and logged at WARN
// "new empty database in a home with session transcripts". With no
// transcripts, or a file that holds data, nothing is said.
Error refuseLostStore(const std::string& path, const std::function<int64_t()>& countTranscripts, Logger& log);

// "database <path> <what> while the home holds <n> session transcripts: the
// store was lost; " and the way out, carrying ErrStoreDamaged.
Error lostStoreError(const std::string& path, std::string_view what, int64_t transcripts);

}  // namespace tv::store
