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

}  // namespace tv::ipc
