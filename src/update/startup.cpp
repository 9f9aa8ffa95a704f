/*
 * Tidies up after an earlier update at daemon start, with nothing reported back to the caller.
 */
#include "update/startup.h"

#include "session/launch_env.h"
#include "update/pending.h"
#include "update/target.h"

namespace tv::update {

void cleanupPreviousUpdate(const std::string& home, Logger& log) {
  auto exe = session::selfExecutable();
  // Without the path of the running executable, neither backup nor marker is touched.
  if (!exe) return;
  if (Error e = CleanupBackup(*exe); !e.ok()) {
    log.warn("không dọn được bản lưu của lần cập nhật trước", {kv("err", e)});
    return;
  }
  if (Error e = ClearPending(home); !e.ok())
    log.warn("không dọn được trạng thái bản cập nhật đã kích hoạt", {kv("err", e)});
}

}  // namespace tv::update
