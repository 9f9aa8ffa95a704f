// The JSON forms of the gateway's records: a provider as the settings views
// show it, a tool call, and a reply as the ask hook answers it.
#pragma once

#include "ipc/codec.h"
#include "llm/provider.h"

namespace tv::ipc {
template <>
const RecordDesc& describe<llm::Provider>();
template <>
const RecordDesc& describe<llm::Reply>();
}  // namespace tv::ipc
