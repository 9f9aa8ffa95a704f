/*
 * Runs the two commands that bring the portal to the user. runPortal loads the configuration, asks
 * the daemon for a key, prints its URL and then hands the opener a page written under the
 * configured folder, so the URL is on screen before a browser is tried. The view command sends the
 * absolute path of each named file to the daemon and carries on past the ones that fail.
 */
#include "cli/cmd_portal.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_paths.h"
#include "daemon/client.h"
#include "config/portal_page.h"
#include "platform/browser.h"
#include "views/client.h"

namespace tv::cli {

Error runPortal(const Ctx& ctx, std::ostream& out, const UrlOpener& open) {
  auto cfg = config::Load();
  if (!cfg) return cfg.error();
  auto c = client(ctx);
  if (!c) return c.error();
  auto key = daemon::getPortalKey(*c, ctx);
  if (!key) return key.error();
  out << "portal: " << escapeControls(key->url) << "\n" << std::flush;
  // The opener gets the path of a private page, never the link: another
  // local user could read the key from its argv and spend it first.
  auto noBrowser = [&](const Error& e) {
    out << fmt::format("could not launch a browser ({}) — open the URL above\n", e);
    return Error();
  };
  auto page = config::writePortalPage(cfg->Dir, key->key, key->url);
  if (!page) return noBrowser(page.error());
  if (Error e = open(*page); !e.ok()) {
    // No browser took the page, so it is removed here; after a successful open it has to stay for
    // the browser to read.
    config::removePortalPage(cfg->Dir, key->key);
    return noBrowser(e);
  }
  return Error();
}

std::unique_ptr<Command> newPortalCmd() {
  auto cmd = std::make_unique<Command>("portal", "Open the web portal in your browser");
  cmd->run = [](Invocation& inv) -> Error { return runPortal(inv.ctx, inv.out, platform::openBrowserReal); };
  return cmd;
}

std::unique_ptr<Command> newViewCmd() {
  auto cmd = std::make_unique<Command>("view <file> [file...]", "Show a file in the portal's viewer");
  cmd->args = minimumArgs(1);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    // Keeps the first failure as the command's result, while each one is reported on err as it
    // happens. With three files and a bad second one, the first and third are still shown and the
    // second's error is returned.
    Error first;
    for (const auto& arg : inv.args) {
      auto abs = absolutePath(arg);
      if (!abs) {
        inv.err << fmt::format("không dựng được đường dẫn tuyệt đối cho {}: {}\n", arg, abs.error());
        if (first.ok()) first = abs.error();
        continue;
      }
      auto entry = views::addView(*c, inv.ctx, *abs);
      if (!entry) {
        inv.err << fmt::format("không mở được {}: {}\n", *abs, entry.error());
        if (first.ok()) first = entry.error();
        continue;
      }
      inv.out << fmt::format("đã đưa {} lên trình xem của portal ({}, {} byte)\n", escapeControls(entry->name),
                             escapeControls(entry->kind), entry->size);
    }
    return first;
  };
  return cmd;
}

}  // namespace tv::cli
