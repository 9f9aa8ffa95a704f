#include "zalo/feature.h"

#include "store/store.h"
#include "store/zalo_batches.h"

namespace tv::zalo {

ZaloFeature::ZaloFeature(store::Store& store, std::shared_ptr<Logger> log)
    : store_(store), log_(log ? std::move(log) : Logger::discard()) {}

Error ZaloFeature::recover() {
  store::ZaloBatchSettlement settled = store::ZaloBatches(store_).SettleOpenZaloBatches();
  if (!settled.err.ok())
    log_->warn("không dọn được lô Zalo còn mở", {kv("err", settled.err)});
  else if (settled.closed > 0)
    log_->info("dọn lô Zalo còn mở của lần chạy trước",
               {kv("lo", settled.closed), kv("da_chot_hang_tin", settled.inbox_settled)});
  return Error();
}

}  // namespace tv::zalo
