/*
 * Ties the members of the four project-file records to their names on the wire, for the codec to
 * read and write them. Each table is a function-local static, built on the first call, even with
 * several threads, and returned by reference afterwards. Renaming a C++ member leaves the wire
 * format alone; changing a quoted name changes it for every reader.
 */
#include "projectfiles/wire.h"

namespace tv::ipc {

// `ignored` is the one field with kOmitEmpty, so a reader must take a missing key as false.
template <>
const RecordDesc& describe<projectfiles::ProjectFileEntry>() {
  using R = projectfiles::ProjectFileEntry;
  static const RecordDesc d("projectFileEntry", {
                                                    field<&R::name>("name"),
                                                    field<&R::path>("path"),
                                                    field<&R::directory>("directory"),
                                                    field<&R::size>("size"),
                                                    field<&R::modified>("modified"),
                                                    field<&R::revision>("revision"),
                                                    field<&R::ignored>("ignored", kOmitEmpty),
                                                });
  return d;
}

// readProjectTrash decodes meta.json through this table, so changing a name here would keep
// entries already on disk from being read as before.
template <>
const RecordDesc& describe<projectfiles::ProjectTrashEntry>() {
  using R = projectfiles::ProjectTrashEntry;
  static const RecordDesc d("projectTrashEntry", {
                                                     field<&R::id>("id"),
                                                     field<&R::path>("path"),
                                                     field<&R::at>("at"),
                                                 });
  return d;
}

// The table ties no field to an action: nothing here says that a rename needs `destination`, so
// that check belongs to the code that handles the record.
template <>
const RecordDesc& describe<projectfiles::ProjectFileAction>() {
  using R = projectfiles::ProjectFileAction;
  static const RecordDesc d("projectFileAction", {
                                                     field<&R::action>("action"),
                                                     field<&R::path>("path"),
                                                     field<&R::destination>("destination"),
                                                     field<&R::content>("content"),
                                                     field<&R::revision>("revision"),
                                                     field<&R::id>("id"),
                                                 });
  return d;
}

// No field has kOmitEmpty, so an empty column or a false `untracked` is not marked to be left out.
template <>
const RecordDesc& describe<projectfiles::ProjectGitEntry>() {
  using R = projectfiles::ProjectGitEntry;
  static const RecordDesc d("projectGitEntry", {
                                                   field<&R::path>("path"),
                                                   field<&R::staged>("staged"),
                                                   field<&R::unstaged>("unstaged"),
                                                   field<&R::untracked>("untracked"),
                                               });
  return d;
}

}  // namespace tv::ipc
