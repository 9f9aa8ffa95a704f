#include "kb/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<kb::KBNodeRequest>() {
  using R = kb::KBNodeRequest;
  static const RecordDesc d("KBNodeRequest", {
                                                 field<&R::parent_id>("parent_id", kOmitEmpty),
                                                 field<&R::name>("name"),
                                                 field<&R::kind>("kind", kOmitEmpty),
                                                 field<&R::short_text>("short", kOmitEmpty),
                                                 field<&R::body>("body", kOmitEmpty),
                                                 field<&R::tags>("tags", kOmitEmpty),
                                                 field<&R::refs>("refs", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<kb::KBNodeInfo>() {
  using R = kb::KBNodeInfo;
  static const RecordDesc d("KBNode", {
                                          field<&R::id>("id"),
                                          field<&R::parent_id>("parent_id"),
                                          field<&R::name>("name"),
                                          field<&R::kind>("kind", kOmitEmpty),
                                          field<&R::short_text>("short", kOmitEmpty),
                                          field<&R::body>("body", kOmitEmpty),
                                          field<&R::tags>("tags", kOmitEmpty),
                                          field<&R::status>("status"),
                                          field<&R::refs>("refs", kOmitEmpty),
                                          field<&R::dir>("dir", kOmitEmpty),
                                          field<&R::bot_reads>("bot_reads"),
                                          field<&R::writable>("writable"),
                                          field<&R::parse_err>("parse_err", kOmitEmpty),
                                      });
  return d;
}

template <>
const RecordDesc& describe<kb::KBPendingItem>() {
  using R = kb::KBPendingItem;
  static const RecordDesc d("KBPendingItem", {
                                                 embed<&R::node>(),
                                                 field<&R::target_id>("target_id"),
                                                 field<&R::target_space>("target_space"),
                                             });
  return d;
}

template <>
const RecordDesc& describe<kb::KBPendingResult>() {
  using R = kb::KBPendingResult;
  static const RecordDesc d("KBPendingResult", {
                                                   list<&R::items>("items"),
                                                   field<&R::truncated>("truncated", kOmitEmpty),
                                                   field<&R::note>("note", kOmitEmpty),
                                               });
  return d;
}

template <>
const RecordDesc& describe<kb::KBSearchHit>() {
  using R = kb::KBSearchHit;
  static const RecordDesc d("KBSearchHit", {
                                               field<&R::id>("id"),
                                               field<&R::name>("name"),
                                               field<&R::line>("line"),
                                               field<&R::text>("text"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<kb::KBSearchResult>() {
  using R = kb::KBSearchResult;
  static const RecordDesc d("KBSearchResult", {
                                                  list<&R::hits>("hits"),
                                                  field<&R::truncated>("truncated", kOmitEmpty),
                                                  field<&R::note>("note", kOmitEmpty),
                                              });
  return d;
}

}  // namespace tv::ipc
