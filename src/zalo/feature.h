// The Zalo feature. For now only its start-up clean-up: the message batches
// a previous daemon left open are settled before serving.
#pragma once

#include <memory>

#include "base/log.h"
#include "http/feature.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

class ZaloFeature final : public http::Feature {
 public:
  ZaloFeature(store::Store& store, std::shared_ptr<Logger> log);

  std::string_view name() const override { return "zalo"; }
  // Settles open batches; a failure is logged and never stops the daemon.
  Error recover() override;

 private:
  store::Store& store_;
  std::shared_ptr<Logger> log_;
};

}  // namespace tv::zalo
