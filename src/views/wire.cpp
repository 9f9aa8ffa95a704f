/*
 * Tells the codec which keys the viewer's request and entry carry and which member each key stands
 * for. Each description is built on the first call and shared afterwards. The key names are part
 * of the HTTP API, so renaming one breaks callers that use the old name.
 */
#include "views/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<views::ViewRequest>() {
  static const RecordDesc d("ViewRequest", {field<&views::ViewRequest::path>("path")});
  return d;
}

template <>
const RecordDesc& describe<views::ViewEntry>() {
  using R = views::ViewEntry;
  static const RecordDesc d("ViewEntry", {
                                             field<&R::id>("id"),
                                             field<&R::path>("path"),
                                             field<&R::name>("name"),
                                             field<&R::size>("size"),
                                             field<&R::kind>("kind"),
                                             field<&R::at>("at"),
                                         });
  return d;
}

}  // namespace tv::ipc
