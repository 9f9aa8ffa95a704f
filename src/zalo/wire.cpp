/*
 * Ties each Zalo record struct to its wire keys by specialising describe<T>() once per type. Each
 * specialisation builds its RecordDesc in a function-local static on the first call, which C++
 * makes thread-safe, and returns a reference that stays valid until the program ends. Vectors of
 * other records go through `list`, while scalars, string lists and count maps go through `field`.
 * The specialisations must be declared before their first use, which wire.h does, or the compiler
 * could instantiate the primary template instead. Several records look alike but differ in key
 * names or in which keys are marked kOmitEmpty, so one cannot stand in for another.
 */
#include "zalo/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<zalo::ZaloZcaGroup>() {
  using R = zalo::ZaloZcaGroup;
  // Just `avatar` is marked kOmitEmpty; `total` is not, so a count of 0 is not treated as a
  // missing value. ZcaGroupEntry has the same four keys without that mark.
  static const RecordDesc d("ZaloZcaGroup", {field<&R::id>("id"), field<&R::name>("name"), field<&R::total>("total"),
                                             field<&R::avatar>("avatar", kOmitEmpty)});
  return d;
}

// The served form of a member has one `name` under `uid`, whereas the bridge's ZcaMemberEntry has
// `id` and two names, so converting one into the other means choosing a name.
template <>
const RecordDesc& describe<zalo::ZcaMember>() {
  using R = zalo::ZcaMember;
  static const RecordDesc d("ZcaMember", {field<&R::uid>("uid"), field<&R::name>("name"),
                                          field<&R::avatar>("avatar", kOmitEmpty)});
  return d;
}

// The vector here is not optional, so the struct cannot tell "no list" from an empty one, unlike
// ZaloZcaGroupList below.
template <>
const RecordDesc& describe<zalo::ZcaMemberList>() {
  static const RecordDesc d("ZcaMemberList", {list<&zalo::ZcaMemberList::members>("members")});
  return d;
}

// `groups` is an optional vector: an unset list and a list with no groups are two different
// states, and code filling the struct must choose between them.
template <>
const RecordDesc& describe<zalo::ZaloZcaGroupList>() {
  static const RecordDesc d("ZaloZcaGroupList", {list<&zalo::ZaloZcaGroupList::groups>("groups")});
  return d;
}

// This record is used twice: inside the served ZaloPendingMembers and as the element of the
// bridge's ZcaPendingMembersReply. Changing a key here changes both formats at once.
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

// `members` is optional as in ZaloZcaGroupList, and `group_id` says which group the list belongs
// to even when it is unset.
template <>
const RecordDesc& describe<zalo::ZaloPendingMembers>() {
  using R = zalo::ZaloPendingMembers;
  static const RecordDesc d("ZaloPendingMembers", {
                                                      field<&R::group_id>("group_id"),
                                                      list<&R::members>("members"),
                                                  });
  return d;
}

// `approve` is an optional bool, so a request without a decision stays distinct from one that says
// false. A plain bool would turn a forgotten key into a rejection.
template <>
const RecordDesc& describe<zalo::ZaloPendingReviewRequest>() {
  using R = zalo::ZaloPendingReviewRequest;
  static const RecordDesc d("ZaloPendingReviewRequest", {
                                                            field<&R::members>("members"),
                                                            field<&R::approve>("approve"),
                                                        });
  return d;
}

// Here `approve` is a plain bool, since by now the decision is known, while `results` is optional
// and can be unset, unlike the map in ZcaReviewReply.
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

// The key `created_at` is filled from `source_at`, the one place here where key and member differ.
// The struct's later members, from `media_path` to `replayed`, are left out on purpose because
// they are the daemon's own state; a new member reaches the wire only if it is added to this list.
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

// `t` tells the kind of line, after which the same line can be read again with a narrower record
// such as ZcaSelfEvent or ZcaErrorReply. Keys shared with those records, like `msg` and
// `global_id`, must keep the same spelling in both.
template <>
const RecordDesc& describe<zalo::ZcaEvent>() {
  using R = zalo::ZcaEvent;
  static const RecordDesc d("ZcaEvent", {
                                            field<&R::t>("t"),
                                            field<&R::image>("image"),
                                            field<&R::url>("url"),
                                            field<&R::account_id>("account_id"),
                                            field<&R::account_name>("account_name"),
                                            field<&R::account_avatar>("account_avatar"),
                                            field<&R::global_id>("global_id"),
                                            field<&R::id>("id"),
                                            field<&R::msg>("msg"),
                                        });
  return d;
}

// Carries both message ids, as ZcaMessage does, but neither a sender nor a group flag: the account
// itself is the writer.
template <>
const RecordDesc& describe<zalo::ZcaSelfEvent>() {
  using R = zalo::ZcaSelfEvent;
  static const RecordDesc d("ZcaSelfEvent", {
                                                field<&R::thread_id>("thread_id"),
                                                field<&R::msg_id>("msg_id"),
                                                field<&R::cli_msg_id>("cli_msg_id"),
                                                field<&R::text>("text"),
                                            });
  return d;
}

// The group is keyed `group_id` here, while ZcaMessage gives a group's id as `thread_id` and its
// name as `group_name`.
template <>
const RecordDesc& describe<zalo::ZcaGroupNameEvent>() {
  using R = zalo::ZcaGroupNameEvent;
  static const RecordDesc d("ZcaGroupNameEvent", {field<&R::group_id>("group_id"), field<&R::name>("name")});
  return d;
}

// None of the four keys is marked kOmitEmpty, not even `avatar`, which ZaloZcaGroup does mark.
template <>
const RecordDesc& describe<zalo::ZcaGroupEntry>() {
  using R = zalo::ZcaGroupEntry;
  static const RecordDesc d("ZcaGroupEntry", {field<&R::id>("id"), field<&R::name>("name"),
                                              field<&R::total>("total"), field<&R::avatar>("avatar")});
  return d;
}

// Shares the key `groups` with ZaloZcaGroupList, but the elements are ZcaGroupEntry and the vector
// is not optional.
template <>
const RecordDesc& describe<zalo::ZcaGroupsReply>() {
  static const RecordDesc d("ZcaGroupsReply", {list<&zalo::ZcaGroupsReply::groups>("groups")});
  return d;
}

// Both names are kept apart, `d_name` and `zalo_name`, so that the reader of the reply can decide
// which one to show.
template <>
const RecordDesc& describe<zalo::ZcaMemberEntry>() {
  using R = zalo::ZcaMemberEntry;
  static const RecordDesc d("ZcaMemberEntry", {field<&R::id>("id"), field<&R::d_name>("d_name"),
                                               field<&R::zalo_name>("zalo_name"), field<&R::avatar>("avatar")});
  return d;
}

// The key `members` also occurs in ZcaPendingMembersReply with other element keys: `id` and
// `d_name` here, `uid` and `name` there. Reading a reply with the wrong one of the two would miss
// those values.
template <>
const RecordDesc& describe<zalo::ZcaMembersReply>() {
  static const RecordDesc d("ZcaMembersReply", {list<&zalo::ZcaMembersReply::members>("members")});
  return d;
}

// The elements are store::ZaloUser, a type of the contact store, so a change to that struct's
// fields has to keep this reply in mind.
template <>
const RecordDesc& describe<zalo::ZcaFriendsReply>() {
  static const RecordDesc d("ZcaFriendsReply", {list<&zalo::ZcaFriendsReply::friends>("friends")});
  return d;
}

// The elements are ZaloPendingMember, the same struct the HTTP reply uses, so they can pass from
// one to the other without conversion.
template <>
const RecordDesc& describe<zalo::ZcaPendingMembersReply>() {
  static const RecordDesc d("ZcaPendingMembersReply", {list<&zalo::ZcaPendingMembersReply::members>("members")});
  return d;
}

// Maps user ids to a status count map that is not optional; ZaloPendingReview holds the same kind
// of map as an optional.
template <>
const RecordDesc& describe<zalo::ZcaReviewReply>() {
  static const RecordDesc d("ZcaReviewReply", {field<&zalo::ZcaReviewReply::results>("results")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaUserInfoReply>() {
  using R = zalo::ZcaUserInfoReply;
  static const RecordDesc d("ZcaUserInfoReply", {field<&R::uid>("uid"), field<&R::global_id>("global_id"),
                                                 field<&R::username>("username")});
  return d;
}

// The two bundle keys are marked kOmitEmpty because a send without a ZIP has neither; `msg_id` is
// not.
template <>
const RecordDesc& describe<zalo::ZcaSentReply>() {
  using R = zalo::ZcaSentReply;
  static const RecordDesc d("ZcaSentReply", {field<&R::msg_id>("msg_id"),
                                             field<&R::bundle_sha256>("bundle_sha256", kOmitEmpty),
                                             field<&R::attachment_msg_ids>("attachment_msg_ids", kOmitEmpty)});
  return d;
}

// One record serves several error kinds, so everything except `msg` is marked kOmitEmpty. A caller
// has to look at `partial_sent` before sending again: when it is true the text is already out, and
// `msg_id` with `attachment_msg_ids` tells what was sent.
template <>
const RecordDesc& describe<zalo::ZcaErrorReply>() {
  using R = zalo::ZcaErrorReply;
  static const RecordDesc d("ZcaErrorReply", {field<&R::msg>("msg"), field<&R::code>("code", kOmitEmpty),
                                              field<&R::partial_sent>("partial_sent", kOmitEmpty),
                                              field<&R::msg_id>("msg_id", kOmitEmpty),
                                              field<&R::attachment_msg_ids>("attachment_msg_ids", kOmitEmpty)});
  return d;
}

// Rules are kept in the settings under these keys, so renaming one would cut off the values
// already stored. The member for `template` is called `template_text` because `template` is a C++
// keyword. `all_dm`, `groups`, `session` and `debounce_sec` are not marked kOmitEmpty, so false,
// an empty list and 0 count as real settings.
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

// The two media keys are marked kOmitEmpty, since many messages are plain text; `received_at` is
// not.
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

// Two kinds of row share this list. A conversation still being merged has an empty `batch_id` and
// `merging` true; an open batch has an id and a zero `merge_until`. Just `merging` is marked
// kOmitEmpty, so the other keys do not depend on the kind of row.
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
