// Project update, rename and removal (Projects::UpdateProject, RemoveProject).
// Other tables name a project by its name; a rename moves the name in every
// one of them inside the update's transaction. The list below is that set of
// columns, in the order the rename moves them.
#pragma once

#include <span>
#include <string_view>

namespace tv::store {

struct ProjectNameColumn {
  std::string_view table;
  std::string_view column;
  // How the rename moves it: a plain rewrite of the column, or the per-table
  // move that first drops rows already under the new name (versions,
  // snapshots, read marks), or the schedule rewrite that raises the revision.
  enum class Move { kRewrite, kReplace, kSchedule } move;
  // Names the rows in the errors: "update %s of project %s: %w" for a
  // rewrite, "clear %s at new project name: %w" / "rename %s project: %w"
  // for a replacing move.
  std::string_view label;
};

// Every column that holds a project's name (mem_hot keys notes by the
// project's id and is left alone; the topic tree lives under a settings key).
std::span<const ProjectNameColumn> projectNameColumns();

}  // namespace tv::store
