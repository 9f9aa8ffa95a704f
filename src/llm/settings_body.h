// The reader of the gateway's own routes and hooks: one JSON value of at
// most kSettingsBodyCap bytes (what follows it ignored), decoded over a
// record with unknown keys ignored; anything else is 400 "thân JSON không
// đọc được: " and the decoder's error.
#pragma once

#include "http/exchange.h"
#include "http/handler.h"
#include "ipc/codec.h"
#include "llm/feature.h"

namespace tv::llm {

template <class R>
Result<R> readSettingsBody(http::Exchange& ex) {
  auto body = ex.readBody(kSettingsBodyCap);
  R rec{};
  Error e = body ? ipc::decodeRecordText(ipc::describe<R>(), *body, &rec, ipc::DecodeMode::kLenient) : body.error();
  if (!e.ok()) return fail(http::clientError(400, "thân JSON không đọc được: " + e.message()));
  return rec;
}

}  // namespace tv::llm
