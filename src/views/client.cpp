#include "views/client.h"

namespace tv::views {

Result<ipc::ViewEntry> addView(const ipc::Client& c, const Ctx& ctx, const std::string& path) {
  ipc::ViewRequest vr;
  vr.path = path;
  return c.call<ipc::ViewEntry>(ctx, "POST", "/view", &vr);
}

}  // namespace tv::views
