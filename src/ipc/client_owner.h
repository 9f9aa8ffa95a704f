// Who listens on a loopback port: the client hands its token only to a
// listener of its own user, so that another local account cannot collect it
// by answering on the daemon's port first.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::ipc {

// The uids of the LISTEN sockets in a /proc/net/tcp (or tcp6, `v6`) table that
// a connection to 127.0.0.1:`port` can reach: bound to 127.0.0.1, to the
// wildcard address, or (v6) to the wildcard or a v4-mapped 127.0.0.1.
std::vector<uid_t> loopbackListenerUids(std::string_view table, int port, bool v6);

// Fails when a listener reachable at 127.0.0.1:`port` belongs to a user other
// than this process's effective user. Nothing listening, or tables that
// cannot be read, pass: then there is no one to refuse.
Error checkListenerOwner(int port);

}  // namespace tv::ipc
