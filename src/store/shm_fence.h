// A fence around the store connection's own uses of SQLite's WAL locks.
//
// SQLite before 3.51.3 (and 3.50.7, 3.44.6) has a data race in WAL mode: a
// connection that starts the log over (the first write after the whole log
// was checkpointed) while another connection is checkpointing can leave the
// shared index saying that frames are in the database file when they are
// not, and a later checkpoint then skips part of a transaction: an index
// with more entries than its table, a page that is not a b-tree page,
// committed rows gone. The library that Debian 12 ships is 3.40.1. The daemon
// has one connection, which never checkpoints while it writes; the race
// needs another program (the sqlite3 shell, a backup tool) checkpointing
// beside the daemon's writes, or writing beside its checkpoints.
//
// Every store connection is opened through the VFS named here: SQLite's own
// unix VFS, unchanged, except on a connection that was given a fence. While
// such a connection holds the write lock and not the checkpoint lock, the
// fence holds a read lock on the checkpoint lock's byte of the shared index,
// and while it holds the checkpoint lock and not the write lock, a read lock
// on the write lock's byte. Another connection that asks for the lock the
// fence covers is told SQLITE_BUSY, as when a connection holds it, and tries
// again as SQLite does. The fence is taken before the connection's own lock;
// when another connection holds the lock it covers, the fence waits for it
// up to 2 ms, then the connection's lock is refused with SQLITE_BUSY and its
// busy handler waits. The fence's locks are
// open file description locks (F_OFD_SETLK), which conflict with SQLite's
// process-owned ones also inside this process, and belong to the descriptor
// they were taken through.
#pragma once

#include "base/error.h"

struct sqlite3;

namespace tv::store {

// The name of the fenced VFS, registered on the first call.
const char* fencedVfsName();

// Gives the connection's main database a fence, taken through shm_fd: a
// descriptor of its shared index (<database>-shm) open for reading, which the
// caller keeps open until it takes the fence away again with -1 (closing it
// drops the fence's locks, and any lock this process holds on the file). A
// connection not opened through fencedVfsName() is refused.
Error setShmFence(sqlite3* db, int shm_fd);

}  // namespace tv::store
