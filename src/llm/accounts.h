// The subscription proxy's token folder as the daemon sees it: where the
// folder is, how one token file becomes an account, the listings, and the one
// change the daemon makes to those files (the "disabled" flag). Nothing is
// cached: every call reads the folder afresh. Where the proxy program and its
// own configuration are comes from the settings llm.cpa.bin and
// llm.cpa.config, which the caller reads and passes in.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::llm {

// One account: one token file of the proxy.
struct SubAccount {
  std::string provider;  // "nha": lower-case provider code
  std::string file;      // "tep": the token file's name, as listed
  std::string label;     // "ten": the e-mail, else the name without ".json"
  bool disabled = false;  // "tat": paused
  std::string prefix;     // "tien_to": the account's model-name prefix
};

inline constexpr std::string_view kCpaServeConfig = "cpa-serve.yaml";

// The two settings that locate the proxy program (empty: search).
struct CpaSettings {
  std::string bin;     // llm.cpa.bin
  std::string config;  // llm.cpa.config
};
struct CpaLocation {
  std::string program;
  std::string config;
};
// The program: the setting, else "cli-proxy-api" on PATH, else
// ~/.cliproxyapi/cli-proxy-api, refused when another user can change it
// (ownCPAProgram); its configuration: the setting, else config.yaml beside
// the program as named, else (a program reached through a link) beside the
// real one; it must exist and is refused as the program is (ownCPAConfig).
// Every start of the proxy, every login and PUT /llm/cpa take this search.
Result<CpaLocation> findCPA(const CpaSettings& settings);

// The token folder: the auth-dir line of cpa-serve.yaml in `home`; when that
// file or line is missing, the auth-dir line of the program's own
// configuration (findCPA), so that a login before the shared proxy first
// wrote cpa-serve.yaml lands where the proxy will look; else (or for an empty
// value) ~/.cli-proxy-api. Never fails.
std::string cpaAuthDir(const std::string& home, const CpaSettings& settings);
// The value of the first line of the YAML file that begins, in its first
// column, with "auth-dir:", trimmed and unquoted; nullopt when the file
// cannot be read or has no such line.
std::optional<std::string> authDirLine(const std::string& yaml_path);

// Without one pair of enclosing quotes ('' and \" \\ undone inside).
std::string unquoteYAMLScalar(std::string_view text);
// A leading "~" (alone, or before "/" or "\") becomes the user's home folder.
std::string expandTilde(std::string_view path);

// The account of one file of `folder`; nullopt when the name is not one.
std::optional<SubAccount> readAccountFile(const std::string& folder, std::string_view name);
// folder/name when the name is a plain token file name, else nullopt.
std::optional<std::string> accountPath(std::string_view folder, std::string_view name);
// Every account of the folder, in byte order of the file names.
std::vector<SubAccount> listSubAccounts(const std::string& folder);
// Accounts grouped by provider, listing order kept; with `codes`, only theirs.
std::map<std::string, std::vector<SubAccount>> subAccountsByProvider(const std::string& folder,
                                                                     const std::set<std::string>* codes);

// Rewrites the file's "disabled" flag; every other key and value is written
// back as read (keys sorted, two-space indent, numbers in their own digits).
// Written through name + ".tmp" (0600) and a rename, under one process-wide
// lock, so two rewrites never share the temporary file. A refused name is
// EINVAL.
Error setAccountDisabled(const std::string& folder, std::string_view name, bool disabled);

// The views over the token folder, limited to the subscription catalogue.
std::map<std::string, std::vector<SubAccount>> subAccountsNow(const std::string& folder);
// Codes with at least one account that is not paused.
std::set<std::string> loggedInSubProviders(const std::string& folder);
// The account whose file name is exactly `name`.
std::optional<SubAccount> findSubAccount(const std::string& folder, std::string_view name);

}  // namespace tv::llm
