/*
 * Maps the knowledge records to their JSON keys, one describe specialisation per record, which the
 * codec uses for both reading and writing. Each descriptor is a function-local static: it is built
 * on the first call, safely even with several threads, and the returned reference stays valid
 * afterwards. A key changed here changes the routes' format, and for the source policy also the
 * text kept in settings.
 */
#include "knowledge/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<knowledge::SessionKBSource>() {
  using R = knowledge::SessionKBSource;
  // These three keys appear inside a saved policy and, through embed, in every catalogue choice.
  static const RecordDesc d("sessionKBSource",
                            {field<&R::kind>("kind"), field<&R::path>("path"), field<&R::vault>("vault")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::SessionKBPolicy>() {
  using R = knowledge::SessionKBPolicy;
  // Policies already saved are read back through these keys, so a renamed key would no longer find
  // its old value. The sources use list because the member is an optional vector.
  static const RecordDesc d("sessionKBPolicy",
                            {field<&R::mode>("mode"), field<&R::project>("project"), list<&R::sources>("sources")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::ContextSourceChoice>() {
  using R = knowledge::ContextSourceChoice;
  // The embedded source has no key of its own: kind, path and vault stand beside label in one flat
  // object.
  static const RecordDesc d("contextSourceChoice", {embed<&R::source>(), field<&R::label>("label")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::KBCheckRequest>() {
  using R = knowledge::KBCheckRequest;
  static const RecordDesc d("kbCheckRequest", {field<&R::sid>("sid"), field<&R::question>("question"),
                                               field<&R::expected>("expected"), field<&R::scopes>("scopes")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::MemoryPreviewRequest>() {
  using R = knowledge::MemoryPreviewRequest;
  // The limit is the one number here; the other values are text.
  static const RecordDesc d("memoryPreviewRequest",
                            {field<&R::project>("project"), field<&R::kind>("kind"), field<&R::topic>("topic"),
                             field<&R::find>("find"), field<&R::limit>("limit")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::KBProposeHookRequest>() {
  using R = knowledge::KBProposeHookRequest;
  // Fields marked kOmitEmpty are left out when empty, while name and body are written regardless.
  // The member is short_text because "short" is a reserved word in C++.
  static const RecordDesc d("kbProposeHookRequest",
                            {field<&R::operation_id>("operation_id", kOmitEmpty),
                             field<&R::evidence>("evidence", kOmitEmpty), field<&R::name>("name"),
                             field<&R::kind>("kind", kOmitEmpty), field<&R::short_text>("short", kOmitEmpty),
                             field<&R::body>("body"), field<&R::tags>("tags", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<knowledge::KBReviewRequest>() {
  using R = knowledge::KBReviewRequest;
  // No field is omitted when empty, so the target's id and revision are written even for an action
  // that leaves them blank.
  static const RecordDesc d("kbReviewRequest",
                            {field<&R::id>("id"), field<&R::revision>("revision"), field<&R::action>("action"),
                             field<&R::target_id>("target_id"), field<&R::target_revision>("target_revision"),
                             field<&R::scopes>("scopes")});
  return d;
}

template <>
const RecordDesc& describe<knowledge::KBLearnRequest>() {
  using R = knowledge::KBLearnRequest;
  // The keys are independent in form; which combination names a source is not decided here.
  static const RecordDesc d("kbLearnRequest", {field<&R::sid>("sid"), field<&R::operation_id>("operation_id"),
                                               field<&R::task_id>("task_id"), field<&R::version_id>("version_id")});
  return d;
}

}  // namespace tv::ipc
