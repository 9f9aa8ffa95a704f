// Who listens on a loopback port: the client hands its token only to a
// listener of its own user, so that another local account cannot collect it
// by answering on the daemon's port first.
#pragma once

#include "base/error.h"

namespace tv::ipc {

// Fails when a listener reachable at 127.0.0.1:`port` belongs to a user other
// than this process's effective user. Nothing listening, or a machine whose
// listeners cannot be listed, pass: then there is no one to refuse.
Error checkListenerOwner(int port);

}  // namespace tv::ipc
