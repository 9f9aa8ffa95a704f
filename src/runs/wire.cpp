#include "runs/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<runs::RunRequest>() {
  static const RecordDesc d("RunRequest", {
                                              field<&runs::RunRequest::project>("project"),
                                              field<&runs::RunRequest::n>("n"),
                                              field<&runs::RunRequest::prompt>("prompt"),
                                          });
  return d;
}

}  // namespace tv::ipc
