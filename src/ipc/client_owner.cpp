#include "ipc/client_owner.h"

#include <unistd.h>

#include <string>

#include "base/files.h"
#include "platform/nettable.h"

namespace tv::ipc {

std::vector<uid_t> loopbackListenerUids(std::string_view table, int port, bool v6) {
  std::vector<uid_t> uids;
  for (const platform::TcpRow& r : platform::loopbackListeners(table, port, v6)) uids.push_back(r.uid);
  return uids;
}

Error checkListenerOwner(int port) {
  uid_t me = geteuid();
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    Result<std::string> table = readFileLimited(path, 64u << 20);
    if (!table) continue;
    for (uid_t uid : loopbackListenerUids(*table, port, v6)) {
      if (uid != me)
        return errorf(
            "the program listening on 127.0.0.1:{} belongs to another user (uid {}), not to you (uid {}) — "
            "refusing to send it the daemon token; set TELLVANE_PORT to a free port",
            port, uid, me);
    }
  }
  return Error();
}

}  // namespace tv::ipc
