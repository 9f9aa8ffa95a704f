/*
 * Supplies the field descriptions of the daemon's own wire records and turns an APIError into a
 * general Error. Each describe specialization ties a record's members to their JSON keys and
 * returns one shared descriptor. A member reaches that descriptor only by being listed here, so a
 * field added to a struct in the header needs its entry as well.
 */
#include "ipc/records.h"

namespace tv::ipc {

// The payload is a copy of the whole APIError, so a caller can still get the status code and the
// bare message, while the text has the "daemon: " prefix.
Error APIError::toError() const { return Error::withPayload("daemon: " + message, *this); }

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<ErrorResponse>() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this first initialisation safe when several threads call at once.
  static const RecordDesc d("ErrorResponse", {field<&ErrorResponse::error>("error")});
  return d;
}

// This specialization is also declared in the header, as the language requires before a use
// elsewhere would instantiate the general template.
template <>
const RecordDesc& describe<StatusResponse>() {
  using R = StatusResponse;
  // The member pointers are checked at compile time, but the key strings are not: renaming a
  // member breaks the build here, while changing a string changes the wire format. The memory,
  // user and host fields may be left out when empty; the four before them carry no such flag.
  static const RecordDesc d("StatusResponse", {
                                                  field<&R::app>("app"),
                                                  field<&R::version>("version"),
                                                  field<&R::pid>("pid"),
                                                  field<&R::started_at>("started_at"),
                                                  field<&R::mem_used>("mem_used", kOmitEmpty),
                                                  field<&R::mem_total>("mem_total", kOmitEmpty),
                                                  field<&R::user>("user", kOmitEmpty),
                                                  field<&R::host>("host", kOmitEmpty),
                                              });
  return d;
}

template <>
const RecordDesc& describe<ShutdownRequest>() {
  static const RecordDesc d("ShutdownRequest", {field<&ShutdownRequest::force>("force")});
  return d;
}

template <>
const RecordDesc& describe<ShutdownResponse>() {
  static const RecordDesc d("ShutdownResponse", {
                                                    field<&ShutdownResponse::stopping>("stopping"),
                                                    field<&ShutdownResponse::sessions>("sessions"),
                                                });
  return d;
}

template <>
const RecordDesc& describe<PortalKeyResponse>() {
  static const RecordDesc d("PortalKeyResponse", {
                                                     field<&PortalKeyResponse::key>("key"),
                                                     field<&PortalKeyResponse::url>("url"),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<UpdateStatus>() {
  using R = UpdateStatus;
  // live_session_ids has no kOmitEmpty because its type is optional: an absent list is written as
  // null, not dropped. The flags stay unmarked too, so false is distinct from a missing key.
  // check_error and error are separate keys, and either may be omitted without the other.
  static const RecordDesc d("UpdateStatus", {
                                                field<&R::enabled>("enabled"),
                                                field<&R::current>("current"),
                                                field<&R::latest>("latest", kOmitEmpty),
                                                field<&R::pending>("pending", kOmitEmpty),
                                                field<&R::available>("available"),
                                                field<&R::notes>("notes", kOmitEmpty),
                                                field<&R::size>("size", kOmitEmpty),
                                                field<&R::checked_at>("checked_at"),
                                                field<&R::check_error>("check_error", kOmitEmpty),
                                                field<&R::state>("state"),
                                                field<&R::step>("step", kOmitEmpty),
                                                field<&R::error>("error", kOmitEmpty),
                                                field<&R::downloaded_bytes>("downloaded_bytes"),
                                                field<&R::total_bytes>("total_bytes"),
                                                field<&R::progress_percent>("progress_percent"),
                                                field<&R::waiting_for_idle>("waiting_for_idle"),
                                                field<&R::blocking_tasks>("blocking_tasks"),
                                                field<&R::restarting>("restarting"),
                                                field<&R::can_restart>("can_restart"),
                                                field<&R::live_sessions>("live_sessions"),
                                                field<&R::live_session_ids>("live_session_ids"),
                                                field<&R::live_session_snapshot>("live_session_snapshot"),
                                            });
  return d;
}

}  // namespace tv::ipc
