// The environment of a helper child that runs outside code for the daemon
// (the Zalo bridge under Node, the Python filter hooks): only what a program
// needs to find itself, its user, its language, its clock, its temporary and
// cache folders and the network's proxies and certificates. Everything else
// of the daemon's environment stays out, its keys and every TELLVANE_
// variable with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv::platform {

// Whether a variable of that name passes: PATH, HOME, USER, LOGNAME, LANG,
// LANGUAGE, LC_*, TZ, TMPDIR, XDG_CONFIG_HOME, XDG_CACHE_HOME,
// NODE_EXTRA_CA_CERTS, SSL_CERT_FILE, SSL_CERT_DIR, and HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY, NO_PROXY in either case.
bool helperChildVariable(std::string_view name);
// The entries (NAME=value) of `env` that pass, in order.
std::vector<std::string> helperChildEnviron(const std::vector<std::string>& env);

}  // namespace tv::platform
