/*
 * Ties the coordinator's request and reply structs to tables of wire names, so code that asks for
 * describe<T>() gets the field list of T. Each specialization builds one RecordDesc in a
 * function-local static on its first call and returns a reference to that same object from then
 * on; the language guarantees a single construction even when threads arrive together. The tables
 * name members through member pointers and hold no request data. A member added to a struct in
 * wire.h stays out of its table until an entry is written here.
 */
#include "coord/wire.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<coord::CoordinatorConfigRequest>() {
  using R = coord::CoordinatorConfigRequest;
  // zalo and alerts are std::optional records, so they use object<> where the scalars and the
  // managed list use field<>. Those two and alerts_reviewed carry kOmitEmpty; enabled,
  // observe_all, assign and notify do not.
  static const RecordDesc d("coordinatorConfigRequest",
                            {field<&R::revision>("revision"), field<&R::enabled>("enabled"),
                             field<&R::observe_all>("observe_all"), field<&R::assign>("assign"),
                             field<&R::notify>("notify"), field<&R::overdue_minutes>("overdue_minutes"),
                             field<&R::managed>("managed"), object<&R::zalo>("zalo", kOmitEmpty),
                             object<&R::alerts>("alerts", kOmitEmpty),
                             field<&R::alerts_reviewed>("alerts_reviewed", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorAssignRequest>() {
  using R = coord::CoordinatorAssignRequest;
  // target, title, request and key have no omit mark, while the batch, the reviewer and the
  // criteria may be empty and are marked for it.
  static const RecordDesc d("coordinatorAssignRequest",
                            {field<&R::target>("target"), field<&R::title>("title"), field<&R::request>("request"),
                             field<&R::key>("key"), field<&R::source_batch>("source_batch", kOmitEmpty),
                             field<&R::reviewer>("reviewer", kOmitEmpty),
                             field<&R::criteria>("criteria", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorReportRequest>() {
  using R = coord::CoordinatorReportRequest;
  // Entries are bound by member pointer, so their order need not follow the struct, which declares
  // evidence and attempt right after id.
  static const RecordDesc d("coordinatorReportRequest",
                            {field<&R::id>("id"), field<&R::state>("state"), field<&R::note>("note"),
                             field<&R::result>("result"), field<&R::evidence>("evidence"),
                             field<&R::attempt>("attempt")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorReviewRequest>() {
  using R = coord::CoordinatorReviewRequest;
  // attempt and review_revision are int64_t among strings. The member pointer carries the type, so
  // the entry has no type of its own to keep in step with wire.h.
  static const RecordDesc d("coordinatorReviewRequest",
                            {field<&R::id>("id"), field<&R::decision>("decision"), field<&R::note>("note"),
                             field<&R::evidence>("evidence"), field<&R::attempt>("attempt"),
                             field<&R::review_revision>("review_revision")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorCancelRequest>() {
  using R = coord::CoordinatorCancelRequest;
  static const RecordDesc d("coordinatorCancelRequest", {field<&R::id>("id"), field<&R::note>("note")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorReplyRequest>() {
  using R = coord::CoordinatorReplyRequest;
  static const RecordDesc d("coordinatorReplyRequest", {field<&R::id>("id"), field<&R::message>("message")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorStatusSession>() {
  using R = coord::CoordinatorStatusSession;
  static const RecordDesc d("coordinatorStatusSession",
                            {field<&R::id>("id"), field<&R::name>("name"), field<&R::project>("project"),
                             field<&R::agent>("agent"), field<&R::status>("status"), field<&R::updated>("updated"),
                             field<&R::managed>("managed")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorStatus>() {
  using R = coord::CoordinatorStatus;
  // sessions and tasks are vectors of records and take list<>, while config is a single nested
  // record and takes object<>.
  static const RecordDesc d("coordinatorStatus", {list<&R::sessions>("sessions"), list<&R::tasks>("tasks"),
                                                  object<&R::config>("config")});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorTurn>() {
  using R = coord::CoordinatorTurn;
  static const RecordDesc d("coordinatorTurn", {field<&R::prompt>("prompt", kOmitEmpty),
                                                field<&R::response>("response", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<coord::CoordinatorSessionView>() {
  using R = coord::CoordinatorSessionView;
  static const RecordDesc d("coordinatorSessionView",
                            {object<&R::session>("session"), field<&R::status>("status"),
                             field<&R::supported>("supported"), list<&R::turns>("turns"), field<&R::note>("note")});
  return d;
}

}  // namespace tv::ipc
