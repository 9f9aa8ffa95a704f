#include "scheduler/feature.h"

#include "platform/tree.h"

namespace tv::scheduler {

Error SchedulerFeature::recover() {
  std::shared_ptr<Logger> log = deps_.log ? deps_.log : Logger::discard();
  platform::logProcessTreeForm(*log);
  recoverInterruptedSchedulesAtStart(deps_.base_ctx ? deps_.base_ctx : background(), *deps_.store, *log,
                                     defaultScheduleReapDeps(), deps_.recover_operation);
  return Error();
}

}  // namespace tv::scheduler
