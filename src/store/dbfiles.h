// The database's files on disk: the database and its -wal and -shm
// companions are never links and are private to their user.
#pragma once

#include <string>

#include "base/error.h"

namespace tv::store {

// Before SQLite opens `path`: refuses when the database, its -wal or its -shm
// is a symbolic link (SQLite would follow it); creates a missing database
// file empty with mode 0600, and sets existing ones of this user to 0600, so
// the companions SQLite creates with the database's mode are private too.
Error prepareDatabaseFiles(const std::string& path);

}  // namespace tv::store
