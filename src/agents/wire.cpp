/*
 * Gives the codec a field table for each record in wire.h, so that routes can return plain structs
 * and leave the writing to it. A specialisation of describe pairs every key with a pointer to the
 * member behind it. The tables are function-local statics: each is built on its first use, once
 * even if several threads ask together, and the reference handed out stays valid for later calls.
 * A member added to a struct stays off the wire until it is listed here as well.
 */
#include "agents/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<agents::AgentInfo>() {
  using R = agents::AgentInfo;
  // Only path is marked kOmitEmpty; the flags carry no such mark, so a false is not treated as a
  // missing value.
  static const RecordDesc d("AgentInfo", {
                                             field<&R::id>("id"),
                                             field<&R::name>("name"),
                                             field<&R::binary>("binary"),
                                             field<&R::path>("path", kOmitEmpty),
                                             field<&R::installed>("installed"),
                                             field<&R::supported>("supported"),
                                             field<&R::enabled>("enabled"),
                                             field<&R::system>("system"),
                                             field<&R::locked>("locked"),
                                             field<&R::can_resume>("can_resume"),
                                         });
  return d;
}

template <>
const RecordDesc& describe<agents::PackageExecutor>() {
  using R = agents::PackageExecutor;
  static const RecordDesc d("PackageExecutor", {
                                                   field<&R::id>("id"),
                                                   field<&R::name>("name"),
                                                   field<&R::ready>("ready"),
                                               });
  return d;
}

template <>
const RecordDesc& describe<agents::PackagePlan>() {
  using R = agents::PackagePlan;
  // executors is a vector of records, so it goes through list, with the PackageExecutor table
  // above describing its elements.
  static const RecordDesc d("PackagePlan", {
                                               field<&R::title>("title"),
                                               field<&R::prompt>("prompt"),
                                               list<&R::executors>("executors"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<agents::AgentIntent>() {
  using R = agents::AgentIntent;
  // The single flag still travels as an object, {"enabled": true}, not as a bare boolean.
  static const RecordDesc d("AgentIntent", {field<&R::enabled>("enabled")});
  return d;
}

template <>
const RecordDesc& describe<agents::AgentLogoutResult>() {
  using R = agents::AgentLogoutResult;
  // A logout command that printed nothing leaves output empty and its key out, while live_sessions
  // carries no such mark for a count of 0.
  static const RecordDesc d("AgentLogoutResult", {
                                                     field<&R::agent>("agent"),
                                                     field<&R::name>("name"),
                                                     field<&R::output>("output", kOmitEmpty),
                                                     field<&R::live_sessions>("live_sessions"),
                                                 });
  return d;
}

}  // namespace tv::ipc
