#include "memory/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<memory::MemRecordList>() {
  using R = memory::MemRecordList;
  static const RecordDesc d("MemRecordList", {
                                                 list<&R::records>("records"),
                                                 field<&R::counts>("counts"),
                                                 list<&R::topics>("topics"),
                                                 field<&R::total>("total"),
                                                 field<&R::unread>("unread", kOmitEmpty),
                                                 field<&R::trash>("trash"),
                                             });
  return d;
}

template <>
const RecordDesc& describe<memory::MemRecordResponse>() {
  using R = memory::MemRecordResponse;
  static const RecordDesc d("MemRecordResponse", {
                                                     field<&R::ok>("ok"),
                                                     field<&R::ids>("ids"),
                                                     field<&R::duplicate>("duplicate", kOmitEmpty),
                                                     field<&R::next>("next", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<memory::SessionBubbleTurn>() {
  using R = memory::SessionBubbleTurn;
  static const RecordDesc d("SessionBubbleTurn", {
                                                     field<&R::prompt>("prompt", kOmitEmpty),
                                                     field<&R::response>("response", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<memory::SessionBubble>() {
  using R = memory::SessionBubble;
  static const RecordDesc d("SessionBubble", {
                                                 field<&R::ok>("ok"),
                                                 field<&R::supported>("supported"),
                                                 field<&R::agent>("agent"),
                                                 field<&R::status>("status"),
                                                 field<&R::waiting>("waiting"),
                                                 field<&R::waiting_input>("waiting_input"),
                                                 list<&R::turns>("turns"),
                                                 field<&R::reason>("reason", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<memory::SessionActivity>() {
  using R = memory::SessionActivity;
  static const RecordDesc d("SessionActivity", {
                                                   field<&R::id>("id"),
                                                   field<&R::excerpt>("excerpt", kOmitEmpty),
                                                   field<&R::revision>("revision", kOmitEmpty),
                                                   field<&R::reason>("reason", kOmitEmpty),
                                                   field<&R::supported>("supported"),
                                                   field<&R::usage_limited>("usage_limited", kOmitEmpty),
                                                   field<&R::usage_note>("usage_note", kOmitEmpty),
                                               });
  return d;
}

}  // namespace tv::ipc
