#include "zalo/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<zalo::ZaloZcaGroup>() {
  static const RecordDesc d("ZaloZcaGroup", {field<&zalo::ZaloZcaGroup::id>("id"), field<&zalo::ZaloZcaGroup::name>("name")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloZcaGroupList>() {
  static const RecordDesc d("ZaloZcaGroupList", {list<&zalo::ZaloZcaGroupList::groups>("groups")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloPendingMember>() {
  using R = zalo::ZaloPendingMember;
  static const RecordDesc d("ZaloPendingMember", {
                                                     field<&R::uid>("uid"),
                                                     field<&R::name>("name"),
                                                     field<&R::avatar>("avatar", kOmitEmpty),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloPendingMembers>() {
  using R = zalo::ZaloPendingMembers;
  static const RecordDesc d("ZaloPendingMembers", {
                                                      field<&R::group_id>("group_id"),
                                                      list<&R::members>("members"),
                                                  });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloPendingReviewRequest>() {
  using R = zalo::ZaloPendingReviewRequest;
  static const RecordDesc d("ZaloPendingReviewRequest", {
                                                            field<&R::members>("members"),
                                                            field<&R::approve>("approve"),
                                                        });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloPendingReview>() {
  using R = zalo::ZaloPendingReview;
  static const RecordDesc d("ZaloPendingReview", {
                                                     field<&R::group_id>("group_id"),
                                                     field<&R::approve>("approve"),
                                                     field<&R::results>("results"),
                                                 });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaMessage>() {
  using R = zalo::ZcaMessage;
  static const RecordDesc d("ZcaMessage", {
                                              field<&R::msg_id>("msg_id"),
                                              field<&R::cli_msg_id>("cli_msg_id"),
                                              field<&R::from_uid>("from_uid"),
                                              field<&R::is_group>("is_group"),
                                              field<&R::thread_id>("thread_id"),
                                              field<&R::d_name>("d_name"),
                                              field<&R::group_name>("group_name"),
                                              field<&R::text>("text"),
                                              field<&R::media_url>("media_url"),
                                              field<&R::media_kind>("media_kind"),
                                              field<&R::media_title>("media_title"),
                                              field<&R::source_at>("created_at", kOmitEmpty),
                                          });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaRule>() {
  using R = zalo::ZcaRule;
  static const RecordDesc d("ZcaRule", {
                                           field<&R::id>("id"),
                                           field<&R::account_slot>("account_slot", kOmitEmpty),
                                           field<&R::filter_script>("filter_script", kOmitEmpty),
                                           field<&R::all_dm>("all_dm"),
                                           field<&R::groups>("groups"),
                                           field<&R::session>("session"),
                                           field<&R::debounce_sec>("debounce_sec"),
                                           field<&R::template_text>("template"),
                                           field<&R::role>("role", kOmitEmpty),
                                           field<&R::tone>("tone", kOmitEmpty),
                                           field<&R::goal>("goal", kOmitEmpty),
                                           field<&R::workflow>("workflow", kOmitEmpty),
                                           field<&R::forbidden>("forbidden", kOmitEmpty),
                                           field<&R::kb_scopes>("kb_scopes", kOmitEmpty),
                                       });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaQueueMessage>() {
  using R = zalo::ZcaQueueMessage;
  static const RecordDesc d("ZcaQueueMessage", {
                                                   field<&R::name>("name"),
                                                   field<&R::text>("text"),
                                                   field<&R::media_url>("media_url", kOmitEmpty),
                                                   field<&R::media_kind>("media_kind", kOmitEmpty),
                                                   field<&R::received_at>("received_at"),
                                               });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaQueueBatch>() {
  using R = zalo::ZcaQueueBatch;
  static const RecordDesc d("ZcaQueueBatch", {
                                                 field<&R::batch_id>("batch_id"),
                                                 field<&R::thread_id>("thread_id"),
                                                 field<&R::title>("title"),
                                                 field<&R::is_group>("is_group"),
                                                 field<&R::created_at>("created_at"),
                                                 field<&R::merge_until>("merge_until"),
                                                 field<&R::merging>("merging", kOmitEmpty),
                                                 field<&R::sent>("sent"),
                                                 list<&R::messages>("messages"),
                                             });
  return d;
}

}  // namespace tv::ipc
