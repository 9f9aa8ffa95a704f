/*
 * Wraps the path in a ViewRequest, posts it and returns the entry sent back.
 */
#include "views/client.h"

#include "views/wire.h"

namespace tv::views {

Result<views::ViewEntry> addView(const ipc::Client& c, const Ctx& ctx, const std::string& path) {
  views::ViewRequest vr;
  vr.path = path;
  return c.call<views::ViewEntry>(ctx, "POST", "/view", &vr);
}

}  // namespace tv::views
