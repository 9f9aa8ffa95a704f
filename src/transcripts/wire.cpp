/*
 * Builds the field tables through which the ipc codec handles the bubble and activity records.
 * Each specialisation pairs member pointers with key strings in one table and hands out a
 * reference to it. The order of entries is the order in which keys are written, so moving an entry
 * changes the output even though the struct stays the same.
 */
#include "transcripts/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<transcripts::SessionBubbleTurn>() {
  using R = transcripts::SessionBubbleTurn;
  // The function-local static is built on the first call, under the language's thread-safe
  // initialisation, and later calls return the same object, so the reference stays valid.
  static const RecordDesc d("SessionBubbleTurn", {
                                                     field<&R::prompt>("prompt", kOmitEmpty),
                                                     field<&R::response>("response", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<transcripts::SessionBubble>() {
  using R = transcripts::SessionBubble;
  // Only reason carries kOmitEmpty here; the flags do not, and turns goes through list rather than
  // field.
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
const RecordDesc& describe<transcripts::SessionActivity>() {
  using R = transcripts::SessionActivity;
  // supported is unmarked while usage_limited is marked kOmitEmpty, so the two flags are not
  // treated alike when false.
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
