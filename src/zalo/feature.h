// The Zalo feature. For now its start-up clean-up (the message batches a
// previous daemon left open are settled before serving) and the turn book of
// open batches, which the gateway agent's tools consult.
#pragma once

#include <memory>

#include "base/log.h"
#include "http/feature.h"
#include "zalo/turn_book.h"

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

  const std::shared_ptr<ZcaTurnBook>& turnBook() const { return book_; }

 private:
  store::Store& store_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<ZcaTurnBook> book_ = std::make_shared<ZcaTurnBook>();
};

}  // namespace tv::zalo
