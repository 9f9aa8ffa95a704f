// `portal` (a one-time key and the browser) and `view` (files into the
// portal's viewer).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace tv::cli {

using UrlOpener = std::function<Error(std::string_view)>;

// Mints a portal key, prints the URL and has `open` start a browser on a
// private page in the home that redirects to it (the daemon removes the page
// once the key is spent); a browser that cannot be started is reported on
// `out` and is no failure.
Error runPortal(const Ctx& ctx, std::ostream& out, const UrlOpener& open);

std::unique_ptr<Command> newPortalCmd();
std::unique_ptr<Command> newViewCmd();

}  // namespace tv::cli
