// The JSON forms of the gateway's records: a provider as the settings views
// show it, a tool call, a reply as the ask hook answers it, a stored key (by
// its fingerprint only), a subscription account and a model of the proxy's
// catalogue.
#pragma once

#include "ipc/codec.h"
#include "llm/accounts.h"
#include "llm/keystore.h"
#include "llm/provider.h"
#include "llm/subs.h"

namespace tv::ipc {
template <>
const RecordDesc& describe<llm::Provider>();
template <>
const RecordDesc& describe<llm::Reply>();
template <>
const RecordDesc& describe<llm::Key>();
template <>
const RecordDesc& describe<llm::SubAccount>();
template <>
const RecordDesc& describe<llm::ModelCPA>();
}  // namespace tv::ipc
