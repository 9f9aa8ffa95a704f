/*
 * Gives the IPC codec the field tables of the session requests, stream events and resize messages,
 * tying each JSON-style key to a struct member. Each describe specialization builds its table
 * once, on the first call, and hands out the same object afterwards.
 */
#include "session/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<session::SpawnRequest>() {
  using R = session::SpawnRequest;
  // project and agent alone lack kOmitEmpty; the other five keys carry it.
  static const RecordDesc d("SpawnRequest", {
                                                field<&R::name>("name", kOmitEmpty),
                                                field<&R::project>("project"),
                                                field<&R::agent>("agent"),
                                                field<&R::cwd>("cwd", kOmitEmpty),
                                                field<&R::safe>("safe", kOmitEmpty),
                                                field<&R::initial_prompt>("initial_prompt", kOmitEmpty),
                                                field<&R::resume_id>("resume_id", kOmitEmpty),
                                            });
  return d;
}

template <>
const RecordDesc& describe<session::PromptRequest>() {
  static const RecordDesc d("PromptRequest", {field<&session::PromptRequest::text>("text")});
  return d;
}

template <>
const RecordDesc& describe<session::StreamEvent>() {
  // type has no omit flag because it tells the reader which of the other two to expect: data goes
  // with output and error, reason with done.
  static const RecordDesc d("StreamEvent", {
                                               field<&session::StreamEvent::type>("type"),
                                               field<&session::StreamEvent::data>("data", kOmitEmpty),
                                               field<&session::StreamEvent::reason>("reason", kOmitEmpty),
                                           });
  return d;
}

template <>
const RecordDesc& describe<session::ResizeMsg>() {
  // Neither size carries kOmitEmpty, unlike the optional keys above.
  static const RecordDesc d("ResizeMsg", {field<&session::ResizeMsg::cols>("cols"), field<&session::ResizeMsg::rows>("rows")});
  return d;
}

}  // namespace tv::ipc
