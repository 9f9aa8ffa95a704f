/*
 * Binds the memory feature's C++ records to their JSON keys. Each describe specialization builds
 * one RecordDesc from member pointers and key strings, and the same description serves writing
 * through toJSON and reading through decode. Handlers fill or receive plain structs and do not
 * handle keys themselves, so renaming a key here changes the protocol without any compile error.
 * Some descriptions also cover stored data: configuration versions are decoded with
 * MemConfigBundle, so a renamed key there affects versions already saved.
 */
#include "memory/wire.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<memory::MemRecordList>() {
  using R = memory::MemRecordList;
  // A function-local static is built once, on first use, and C++ makes that initialization
  // thread-safe; the returned reference stays valid for later callers. The other descriptions
  // follow the same pattern.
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

// The flags ok and ids are written unconditionally, while duplicate and next appear just when they
// hold something, so a reader must treat their absence as the empty value.
template <>
const RecordDesc& describe<memory::MemRecordResponse>() {
  using R = memory::MemRecordResponse;
  static const RecordDesc d("MemRecordResponse", {
                                                     field<&R::ok>("ok"),
                                                     field<&R::ids>("ids"),
                                                     field<&R::duplicate>("duplicate", kOmitEmpty),
                                                     field<&R::next>("next", kOmitEmpty),
                                                 });
  return d;
}

// Belongs to the store namespace but is described here because MemConfig nests it as its "reach"
// object.
template <>
const RecordDesc& describe<store::MemReach>() {
  using R = store::MemReach;
  static const RecordDesc d("MemReach", {
      field<&R::peak>("peak"),
      field<&R::sessions>("sessions"),
      field<&R::batches>("batches"),
  });
  return d;
}

// Used both for the full configuration and for tree replies that fill little more than project and
// topics. Keys without kOmitEmpty, such as threshold, on_close and distill, are written even then,
// so in a tree reply they show defaults and not settings. The API key itself has no field;
// llm_key_set only tells that one exists.
template <>
const RecordDesc& describe<memory::MemConfig>() {
  using R = memory::MemConfig;
  static const RecordDesc d("MemConfig", {
      field<&R::project>("project", kOmitEmpty),
      field<&R::threshold>("threshold"),
      list<&R::topics>("topics"),
      field<&R::rev>("rev", kOmitEmpty),
      field<&R::on_context_full>("on_context_full"),
      field<&R::on_close>("on_close"),
      field<&R::writer>("writer", kOmitEmpty),
      field<&R::writer_agent>("writer_agent", kOmitEmpty),
      field<&R::llm_base_url>("llm_base_url", kOmitEmpty),
      field<&R::llm_model>("llm_model", kOmitEmpty),
      field<&R::llm_key_set>("llm_key_set", kOmitEmpty),
      field<&R::distill>("distill"),
      field<&R::writer_agents>("writer_agents", kOmitEmpty),
      field<&R::material_agents>("material_agents", kOmitEmpty),
      field<&R::context_agents>("context_agents", kOmitEmpty),
      object<&R::reach>("reach", kOmitEmpty),
      field<&R::max_topics>("max_topics", kOmitEmpty),
      field<&R::max_threshold>("max_threshold", kOmitEmpty),
  });
  return d;
}

// The stored form of a configuration version, also sent when one version is viewed. Apart from
// threshold, empty values are left out, so a missing key stands for an empty setting. There is no
// field for the API key, which is why a restore cannot bring one back.
template <>
const RecordDesc& describe<memory::MemConfigBundle>() {
  using R = memory::MemConfigBundle;
  static const RecordDesc d("MemConfigBundle", {
      field<&R::threshold>("threshold"),
      field<&R::on_context_full>("on_context_full", kOmitEmpty),
      field<&R::on_close>("on_close", kOmitEmpty),
      field<&R::distill>("distill", kOmitEmpty),
      field<&R::writer>("writer", kOmitEmpty),
      field<&R::writer_agent>("writer_agent", kOmitEmpty),
      field<&R::llm_base_url>("llm_base_url", kOmitEmpty),
      field<&R::llm_model>("llm_model", kOmitEmpty),
  });
  return d;
}

// The sum is missing when the version's body could not be read, so a client should still show the
// row.
template <>
const RecordDesc& describe<memory::MemCfgVersion>() {
  using R = memory::MemCfgVersion;
  static const RecordDesc d("MemCfgVersion", {
      field<&R::id>("id"),
      field<&R::at>("at"),
      field<&R::sum>("sum", kOmitEmpty),
  });
  return d;
}

// Here "topics" is a number, the count of branches, and so a plain field; in MemConfig and
// MemTemplate the same key holds a list.
template <>
const RecordDesc& describe<memory::MemTreeVersion>() {
  using R = memory::MemTreeVersion;
  static const RecordDesc d("MemTreeVersion", {
      field<&R::id>("id"),
      field<&R::at>("at"),
      field<&R::topics>("topics"),
  });
  return d;
}

// Leaving out drop_llm_key means no consent: if the restore would delete the saved key, the answer
// is 409, and the client repeats the request with it set to true.
template <>
const RecordDesc& describe<memory::MemCfgRestoreRequest>() {
  using R = memory::MemCfgRestoreRequest;
  static const RecordDesc d("MemCfgRestoreRequest", {
      field<&R::id>("id"),
      field<&R::drop_llm_key>("drop_llm_key", kOmitEmpty),
  });
  return d;
}

// Both values take part in the lookup, so an id from another project is answered as not found.
template <>
const RecordDesc& describe<memory::MemTreeRestoreRequest>() {
  using R = memory::MemTreeRestoreRequest;
  static const RecordDesc d("MemTreeRestoreRequest", {
      field<&R::project>("project"),
      field<&R::id>("id"),
  });
  return d;
}

// Branches go under "topics" as a list, the same key and element type as in MemConfig, so a client
// can handle a template's tree like a configured one.
template <>
const RecordDesc& describe<memory::MemTemplate>() {
  using R = memory::MemTemplate;
  static const RecordDesc d("MemTemplate", {
      field<&R::name>("name"),
      field<&R::note>("note"),
      list<&R::topics>("topics"),
  });
  return d;
}

template <>
const RecordDesc& describe<memory::MemDistillDefault>() {
  using R = memory::MemDistillDefault;
  static const RecordDesc d("MemDistillDefault", {
      field<&R::text>("text"),
  });
  return d;
}

// The off flag is written even when false, so a client gets an explicit answer rather than a
// missing key.
template <>
const RecordDesc& describe<memory::MemChatState>() {
  using R = memory::MemChatState;
  static const RecordDesc d("MemChatState", {
      field<&R::sid>("sid"),
      field<&R::off>("off"),
  });
  return d;
}

template <>
const RecordDesc& describe<memory::MemCompleteRequest>() {
  using R = memory::MemCompleteRequest;
  static const RecordDesc d("MemCompleteRequest", {
      field<&R::job_id>("job_id"),
  });
  return d;
}

// An empty mode is left out, whereas branches and perms are present in each reply, even with
// nothing in them.
template <>
const RecordDesc& describe<memory::MemChatPerms>() {
  using R = memory::MemChatPerms;
  static const RecordDesc d("MemChatPerms", {
      field<&R::sid>("sid"),
      field<&R::mode>("mode", kOmitEmpty),
      list<&R::branches>("branches"),
      field<&R::perms>("perms"),
  });
  return d;
}

// Among the records described here, this is the one that carries the key text; the replies report
// llm_key_set instead. Adding the key to a reply would break that separation.
template <>
const RecordDesc& describe<memory::MemLLMKeyRequest>() {
  using R = memory::MemLLMKeyRequest;
  static const RecordDesc d("MemLLMKeyRequest", {
      field<&R::key>("key"),
  });
  return d;
}

// Unlike in MemConfig, the flag is written when false too, since it is the whole content of this
// reply.
template <>
const RecordDesc& describe<memory::MemLLMKeyState>() {
  using R = memory::MemLLMKeyState;
  static const RecordDesc d("MemLLMKeyState", {
      field<&R::llm_key_set>("llm_key_set"),
  });
  return d;
}

// The topic must name a single branch. The sid and project keys are optional, and the agents' door
// takes both from the session instead.
template <>
const RecordDesc& describe<memory::MemSnap>() {
  using R = memory::MemSnap;
  static const RecordDesc d("MemSnap", {
      field<&R::topic>("topic"),
      field<&R::body>("body"),
      field<&R::sid>("sid", kOmitEmpty),
      field<&R::project>("project", kOmitEmpty),
  });
  return d;
}

// A save that changed the text gives {"ok":true,"topic":"Món ăn"}; one that found the same text
// adds "unchanged":true.
template <>
const RecordDesc& describe<memory::MemSnapResponse>() {
  using R = memory::MemSnapResponse;
  static const RecordDesc d("MemSnapResponse", {
      field<&R::ok>("ok"),
      field<&R::topic>("topic", kOmitEmpty),
      field<&R::unchanged>("unchanged", kOmitEmpty),
  });
  return d;
}

// Three replies share this shape. The list fills all the fields, a single version fills topic_id
// and body, and a restore adds the branch name. Since at has no omission flag, it is written in
// the last two as well, holding just its default.
template <>
const RecordDesc& describe<memory::MemSnapView>() {
  using R = memory::MemSnapView;
  static const RecordDesc d("MemSnapView", {
      field<&R::topic_id>("topic_id"),
      field<&R::topic>("topic", kOmitEmpty),
      field<&R::body>("body"),
      field<&R::at>("at"),
      field<&R::on>("on", kOmitEmpty),
  });
  return d;
}

// Carries the size in chars in place of the body, which is fetched by id through the
// single-version route.
template <>
const RecordDesc& describe<memory::MemSnapVersion>() {
  using R = memory::MemSnapVersion;
  static const RecordDesc d("MemSnapVersion", {
      field<&R::id>("id"),
      field<&R::at>("at"),
      field<&R::chars>("chars"),
  });
  return d;
}

// An empty topic_id is refused with 400 by the restore handler, and the id must belong to that
// same project and branch.
template <>
const RecordDesc& describe<memory::MemSnapRestoreRequest>() {
  using R = memory::MemSnapRestoreRequest;
  static const RecordDesc d("MemSnapRestoreRequest", {
      field<&R::project>("project"),
      field<&R::topic_id>("topic_id"),
      field<&R::id>("id"),
  });
  return d;
}

// The record name starts with a lower-case letter, unlike the C++ type; the string is independent
// of the type, so renaming the struct does not change it.
template <>
const RecordDesc& describe<memory::HotMemoryInput>() {
  using R = memory::HotMemoryInput;
  static const RecordDesc d("hotMemoryInput", {
      field<&R::project>("project"),
      field<&R::topic>("topic"),
      field<&R::body>("body"),
      field<&R::scope>("scope"),
  });
  return d;
}

// Both keys go through list, so notes and topics travel together in one reply.
template <>
const RecordDesc& describe<memory::HotMemoryList>() {
  using R = memory::HotMemoryList;
  static const RecordDesc d("HotMemoryList", {
      list<&R::notes>("notes"),
      list<&R::topics>("topics"),
  });
  return d;
}

template <>
const RecordDesc& describe<memory::MemOK>() {
  using R = memory::MemOK;
  static const RecordDesc d("MemOK", {
      field<&R::ok>("ok"),
  });
  return d;
}

// The id and pending keys appear just when set, while note is always written, so a client can rely
// on having a message to show.
template <>
const RecordDesc& describe<memory::MemProposeReply>() {
  using R = memory::MemProposeReply;
  static const RecordDesc d("MemProposeReply", {
      field<&R::ok>("ok"),
      field<&R::id>("id", kOmitEmpty),
      field<&R::pending>("pending", kOmitEmpty),
      field<&R::note>("note"),
  });
  return d;
}

template <>
const RecordDesc& describe<memory::MemConflictResolveRequest>() {
  using R = memory::MemConflictResolveRequest;
  static const RecordDesc d("MemConflictResolveRequest", {
      field<&R::resolution>("resolution"),
  });
  return d;
}

// Echoes the id and the resolution alongside ok, all without omission, so the reply can be matched
// to its conflict without the request.
template <>
const RecordDesc& describe<memory::MemConflictResolved>() {
  using R = memory::MemConflictResolved;
  static const RecordDesc d("MemConflictResolved", {
      field<&R::ok>("ok"),
      field<&R::id>("id"),
      field<&R::resolution>("resolution"),
  });
  return d;
}

}  // namespace tv::ipc
