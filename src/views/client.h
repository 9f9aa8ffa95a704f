// The portal viewer's routes as the command line calls them.
#pragma once

#include <string>

#include "ipc/client.h"
#include "views/wire.h"

namespace tv::views {

// POST /view: puts the file at the absolute `path` on the portal's viewer.
Result<views::ViewEntry> addView(const ipc::Client& c, const Ctx& ctx, const std::string& path);

}  // namespace tv::views
