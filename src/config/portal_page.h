// The page `tellvane portal` opens instead of the portal link itself: the
// link carries a one-time key, and every local user can read a process's
// argv and environment, so the browser opener only ever sees the path of a
// 0600 file in the home that redirects to the link. The daemon removes the
// page once its key is spent, and stale ones as keys expire or it restarts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::config {

// <dir>/portal-open-<32 hex digits of the key's SHA-256>.html: the daemon
// finds the page of a key it holds, and the name tells nothing of the key.
std::string portalPagePath(const std::string& dir, std::string_view key);

// Creates that page (exclusively, mode 0600, no link followed) redirecting
// to `url` by a meta refresh and by script; returns its path.
Result<std::string> writePortalPage(const std::string& dir, std::string_view key, std::string_view url);

// Removes the page of `key`, when there is one.
void removePortalPage(const std::string& dir, std::string_view key);

// Removes every page last changed more than `age` ago (all of them for 0).
void removeStalePortalPages(const std::string& dir, std::chrono::seconds age);

}  // namespace tv::config
