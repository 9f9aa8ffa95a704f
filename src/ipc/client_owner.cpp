/*
 * Compares the uid of each listener row found for a loopback port with this process's effective
 * uid, and returns an error at the first one that differs.
 */
#include "ipc/client_owner.h"

#include <unistd.h>

#include "platform/nettable.h"

namespace tv::ipc {

Error checkListenerOwner(int port) {
  auto rows = platform::loopbackListenerRows(port);
  if (!rows) return Error();
  const uid_t me = geteuid();
  for (const platform::TcpRow& r : *rows) {
    if (r.uid != me)
      return errorf(
          "the program listening on 127.0.0.1:{} belongs to another user (uid {}), not to you (uid {}) — "
          "refusing to send it the daemon token; set TELLVANE_PORT to a free port",
          port, r.uid, me);
  }
  return Error();
}

}  // namespace tv::ipc
