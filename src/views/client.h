// The portal viewer's routes as the command line calls them.
#pragma once

#include <string>

#include "ipc/client.h"
#include "ipc/records.h"

namespace tv::views {

// POST /view: puts the file at the absolute `path` on the portal's viewer.
Result<ipc::ViewEntry> addView(const ipc::Client& c, const Ctx& ctx, const std::string& path);

}  // namespace tv::views
