// Rows the tests store again and again, with the fields every stored row
// needs; a test sets whatever else its case is about.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::test {

// A project `name` at `path`; an empty id lets the store draw one.
store::Project projectRow(const std::string& name, const std::string& path, Time created_at = Time::now(),
                          const std::string& id = "");

// A session `id` of `project` with `status`, created and updated at `at`.
store::Session sessionRow(const std::string& id, const std::string& project, const std::string& status,
                          Time at = Time::now());

// Sets a home up as an operator would before its daemon starts: the
// `projects` registered and the agents of `enabled_agents` (profile names,
// e.g. "claude-code") enabled, in the home's database (made when missing),
// closed afterwards.
Error seedHome(const std::string& home, const std::vector<store::Project>& projects,
               const std::vector<std::string>& enabled_agents);

}  // namespace tv::test
