#include "ipc/records.h"

namespace tv::ipc {

Error APIError::toError() const { return Error::withPayload("daemon: " + message, *this); }

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<ErrorResponse>() {
  static const RecordDesc d("ErrorResponse", {field<&ErrorResponse::error>("error")});
  return d;
}

template <>
const RecordDesc& describe<StatusResponse>() {
  using R = StatusResponse;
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

template <>
const RecordDesc& describe<AgentInfo>() {
  using R = AgentInfo;
  static const RecordDesc d("AgentInfo", {
                                             field<&R::id>("id"),
                                             field<&R::name>("name"),
                                             field<&R::binary>("binary"),
                                             field<&R::path>("path", kOmitEmpty),
                                             field<&R::installed>("installed"),
                                             field<&R::supported>("supported"),
                                             field<&R::enabled>("enabled"),
                                             field<&R::system>("system"),
                                             field<&R::locked>("locked"),
                                             field<&R::can_resume>("can_resume"),
                                         });
  return d;
}

template <>
const RecordDesc& describe<PromptTuning>() {
  using R = PromptTuning;
  static const RecordDesc d("PromptTuning", {
                                                field<&R::prompt_prefix>("prompt_prefix"),
                                                field<&R::prompt_prefix_on>("prompt_prefix_on"),
                                                field<&R::prompt_suffix>("prompt_suffix"),
                                                field<&R::prompt_suffix_on>("prompt_suffix_on"),
                                                field<&R::remind_every>("remind_every"),
                                                field<&R::smart_remind>("smart_remind"),
                                            });
  return d;
}

template <>
const RecordDesc& describe<BrainConfig>() {
  using R = BrainConfig;
  static const RecordDesc d("BrainConfig", {
                                               field<&R::brain_root>("brain_root"),
                                               field<&R::brain_mode>("brain_mode"),
                                               field<&R::published_dirs>("published_dirs"),
                                               field<&R::legacy_read_raw>("legacy_read_raw"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<Project>() {
  using R = Project;
  static const RecordDesc d("Project", {
                                           field<&R::id>("id"),
                                           field<&R::name>("name"),
                                           field<&R::path>("path"),
                                           field<&R::created_at>("created_at"),
                                           embed<&R::brain>(),
                                           embed<&R::tuning>(),
                                       });
  return d;
}

template <>
const RecordDesc& describe<Session>() {
  using R = Session;
  static const RecordDesc d("Session", {
                                           field<&R::id>("id"),
                                           field<&R::project>("project"),
                                           field<&R::name>("name", kOmitEmpty),
                                           field<&R::agent>("agent"),
                                           field<&R::cwd>("cwd"),
                                           field<&R::branch>("branch", kOmitEmpty),
                                           field<&R::git_root>("git_root", kOmitEmpty),
                                           field<&R::worktree>("worktree", kOmitEmpty),
                                           field<&R::claude_session_id>("claude_session_id"),
                                           field<&R::status>("status"),
                                           field<&R::pid>("pid"),
                                           field<&R::exit_code>("exit_code", kOmitEmpty),
                                           field<&R::log_path>("log_path"),
                                           field<&R::created_at>("created_at"),
                                           field<&R::updated_at>("updated_at"),
                                           field<&R::safe>("safe", kOmitEmpty),
                                           field<&R::rss>("rss", kOmitEmpty),
                                           field<&R::credential_failure>("credential_failure", kOmitEmpty),
                                           field<&R::credential_note>("credential_note", kOmitEmpty),
                                           embed<&R::tuning>(),
                                       });
  return d;
}

template <>
const RecordDesc& describe<SpawnRequest>() {
  using R = SpawnRequest;
  static const RecordDesc d("SpawnRequest", {
                                                field<&R::name>("name", kOmitEmpty),
                                                field<&R::project>("project"),
                                                field<&R::agent>("agent"),
                                                field<&R::cwd>("cwd", kOmitEmpty),
                                                field<&R::safe>("safe", kOmitEmpty),
                                                field<&R::initial_prompt>("initial_prompt", kOmitEmpty),
                                                field<&R::resume_id>("resume_id", kOmitEmpty),
                                            });
  return d;
}

template <>
const RecordDesc& describe<PromptRequest>() {
  static const RecordDesc d("PromptRequest", {field<&PromptRequest::text>("text")});
  return d;
}

template <>
const RecordDesc& describe<StreamEvent>() {
  static const RecordDesc d("StreamEvent", {
                                               field<&StreamEvent::type>("type"),
                                               field<&StreamEvent::data>("data", kOmitEmpty),
                                               field<&StreamEvent::reason>("reason", kOmitEmpty),
                                           });
  return d;
}

template <>
const RecordDesc& describe<ResizeMsg>() {
  static const RecordDesc d("ResizeMsg", {field<&ResizeMsg::cols>("cols"), field<&ResizeMsg::rows>("rows")});
  return d;
}

template <>
const RecordDesc& describe<RunRequest>() {
  static const RecordDesc d("RunRequest", {
                                              field<&RunRequest::project>("project"),
                                              field<&RunRequest::n>("n"),
                                              field<&RunRequest::prompt>("prompt"),
                                          });
  return d;
}

template <>
const RecordDesc& describe<RunMember>() {
  using R = RunMember;
  static const RecordDesc d("RunMember", {
                                             field<&R::run_id>("run_id"),
                                             field<&R::idx>("idx"),
                                             field<&R::sid>("sid"),
                                             field<&R::worktree>("worktree"),
                                             field<&R::branch>("branch"),
                                             field<&R::outcome>("outcome"),
                                             field<&R::finished_at>("finished_at", kOmitEmpty),
                                         });
  return d;
}

template <>
const RecordDesc& describe<Run>() {
  using R = Run;
  static const RecordDesc d("Run", {
                                       field<&R::id>("id"),
                                       field<&R::project>("project"),
                                       field<&R::prompt>("prompt"),
                                       field<&R::n>("n"),
                                       field<&R::created_at>("created_at"),
                                       field<&R::base_commit>("base_commit"),
                                       list<&R::members>("members", kOmitEmpty),
                                   });
  return d;
}

template <>
const RecordDesc& describe<ViewRequest>() {
  static const RecordDesc d("ViewRequest", {field<&ViewRequest::path>("path")});
  return d;
}

template <>
const RecordDesc& describe<ViewEntry>() {
  using R = ViewEntry;
  static const RecordDesc d("ViewEntry", {
                                             field<&R::id>("id"),
                                             field<&R::path>("path"),
                                             field<&R::name>("name"),
                                             field<&R::size>("size"),
                                             field<&R::kind>("kind"),
                                             field<&R::at>("at"),
                                         });
  return d;
}

template <>
const RecordDesc& describe<MemTopic>() {
  using R = MemTopic;
  static const RecordDesc d("MemTopic", {
                                            field<&R::id>("id", kOmitEmpty),
                                            field<&R::name>("name"),
                                            field<&R::mode>("mode"),
                                            field<&R::desc>("desc", kOmitEmpty),
                                            field<&R::read>("read", kOmitEmpty),
                                            field<&R::note>("note", kOmitEmpty),
                                            field<&R::note_conflict>("note_conflict", kOmitEmpty),
                                            field<&R::depth>("depth", kOmitEmpty),
                                            field<&R::snap_on>("snap_on", kOmitEmpty),
                                            field<&R::snap_note>("snap_note", kOmitEmpty),
                                            field<&R::snap_max>("snap_max", kOmitEmpty),
                                            field<&R::snap_conflict>("snap_conflict", kOmitEmpty),
                                            field<&R::note_max>("note_max", kOmitEmpty),
                                            field<&R::agent_hidden>("agent_hidden", kOmitEmpty),
                                        });
  return d;
}

template <>
const RecordDesc& describe<MemRecord>() {
  using R = MemRecord;
  static const RecordDesc d("MemRecord", {
                                             field<&R::id>("id"),
                                             field<&R::topic>("topic"),
                                             field<&R::title>("title", kOmitEmpty),
                                             field<&R::prompt>("prompt"),
                                             field<&R::answer>("answer"),
                                             field<&R::tags>("tags", kOmitEmpty),
                                             field<&R::sid>("sid", kOmitEmpty),
                                             field<&R::project>("project", kOmitEmpty),
                                             field<&R::batch>("batch", kOmitEmpty),
                                             field<&R::source_kind>("source_kind", kOmitEmpty),
                                             field<&R::source_account_id>("source_account_id", kOmitEmpty),
                                             field<&R::source_thread_id>("source_thread_id", kOmitEmpty),
                                             field<&R::source_first_event_id>("source_first_event_id", kOmitEmpty),
                                             field<&R::source_last_event_id>("source_last_event_id", kOmitEmpty),
                                             field<&R::group_id>("group_id", kOmitEmpty),
                                             field<&R::created_at>("created_at"),
                                             field<&R::deleted_at>("deleted_at", kOmitEmpty),
                                         });
  return d;
}

template <>
const RecordDesc& describe<MemRecordList>() {
  using R = MemRecordList;
  static const RecordDesc d("MemRecordList", {
                                                 list<&R::records>("records"),
                                                 field<&R::counts>("counts"),
                                                 list<&R::topics>("topics"),
                                                 field<&R::total>("total"),
                                                 field<&R::unread>("unread", kOmitEmpty),
                                                 field<&R::trash>("trash"),
                                             });
  return d;
}

template <>
const RecordDesc& describe<MemRecordResponse>() {
  using R = MemRecordResponse;
  static const RecordDesc d("MemRecordResponse", {
                                                     field<&R::ok>("ok"),
                                                     field<&R::ids>("ids"),
                                                     field<&R::duplicate>("duplicate", kOmitEmpty),
                                                     field<&R::next>("next", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<KBNodeRequest>() {
  using R = KBNodeRequest;
  static const RecordDesc d("KBNodeRequest", {
                                                 field<&R::parent_id>("parent_id", kOmitEmpty),
                                                 field<&R::name>("name"),
                                                 field<&R::kind>("kind", kOmitEmpty),
                                                 field<&R::short_text>("short", kOmitEmpty),
                                                 field<&R::body>("body", kOmitEmpty),
                                                 field<&R::tags>("tags", kOmitEmpty),
                                                 field<&R::refs>("refs", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<KBNode>() {
  using R = KBNode;
  static const RecordDesc d("KBNode", {
                                          field<&R::id>("id"),
                                          field<&R::parent_id>("parent_id"),
                                          field<&R::name>("name"),
                                          field<&R::kind>("kind", kOmitEmpty),
                                          field<&R::short_text>("short", kOmitEmpty),
                                          field<&R::body>("body", kOmitEmpty),
                                          field<&R::tags>("tags", kOmitEmpty),
                                          field<&R::status>("status"),
                                          field<&R::refs>("refs", kOmitEmpty),
                                          field<&R::dir>("dir", kOmitEmpty),
                                          field<&R::bot_reads>("bot_reads"),
                                          field<&R::writable>("writable"),
                                          field<&R::parse_err>("parse_err", kOmitEmpty),
                                      });
  return d;
}

template <>
const RecordDesc& describe<KBPendingItem>() {
  using R = KBPendingItem;
  static const RecordDesc d("KBPendingItem", {
                                                 embed<&R::node>(),
                                                 field<&R::target_id>("target_id"),
                                                 field<&R::target_space>("target_space"),
                                             });
  return d;
}

template <>
const RecordDesc& describe<KBPendingResult>() {
  using R = KBPendingResult;
  static const RecordDesc d("KBPendingResult", {
                                                   list<&R::items>("items"),
                                                   field<&R::truncated>("truncated", kOmitEmpty),
                                                   field<&R::note>("note", kOmitEmpty),
                                               });
  return d;
}

template <>
const RecordDesc& describe<KBSearchHit>() {
  using R = KBSearchHit;
  static const RecordDesc d("KBSearchHit", {
                                               field<&R::id>("id"),
                                               field<&R::name>("name"),
                                               field<&R::line>("line"),
                                               field<&R::text>("text"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<KBSearchResult>() {
  using R = KBSearchResult;
  static const RecordDesc d("KBSearchResult", {
                                                  list<&R::hits>("hits"),
                                                  field<&R::truncated>("truncated", kOmitEmpty),
                                                  field<&R::note>("note", kOmitEmpty),
                                              });
  return d;
}

template <>
const RecordDesc& describe<ZaloZcaGroup>() {
  static const RecordDesc d("ZaloZcaGroup", {field<&ZaloZcaGroup::id>("id"), field<&ZaloZcaGroup::name>("name")});
  return d;
}

template <>
const RecordDesc& describe<ZaloZcaGroupList>() {
  static const RecordDesc d("ZaloZcaGroupList", {list<&ZaloZcaGroupList::groups>("groups")});
  return d;
}

template <>
const RecordDesc& describe<ZaloPendingMember>() {
  using R = ZaloPendingMember;
  static const RecordDesc d("ZaloPendingMember", {
                                                     field<&R::uid>("uid"),
                                                     field<&R::name>("name"),
                                                     field<&R::avatar>("avatar", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<ZaloPendingMembers>() {
  using R = ZaloPendingMembers;
  static const RecordDesc d("ZaloPendingMembers", {
                                                      field<&R::group_id>("group_id"),
                                                      list<&R::members>("members"),
                                                  });
  return d;
}

template <>
const RecordDesc& describe<ZaloPendingReviewRequest>() {
  using R = ZaloPendingReviewRequest;
  static const RecordDesc d("ZaloPendingReviewRequest", {
                                                            field<&R::members>("members"),
                                                            field<&R::approve>("approve"),
                                                        });
  return d;
}

template <>
const RecordDesc& describe<ZaloPendingReview>() {
  using R = ZaloPendingReview;
  static const RecordDesc d("ZaloPendingReview", {
                                                     field<&R::group_id>("group_id"),
                                                     field<&R::approve>("approve"),
                                                     field<&R::results>("results"),
                                                 });
  return d;
}

}  // namespace tv::ipc
