// The one codec of every wire record. A record describes itself once as a
// field list (key, member, options); encoding and decoding both walk it.
//
//   template <> const RecordDesc& describe<Foo>() {
//     static const RecordDesc d("Foo", {field<&Foo::id>("id"),
//                                       field<&Foo::note>("note", kOmitEmpty),
//                                       embed<&Foo::tuning>(),
//                                       list<&Foo::items>("items")});
//     return d;
//   }
//
// Encoding writes keys in field order, embedded records' fields in place.
// kOmitEmpty leaves a key out for "", false, 0, an absent optional and an
// empty or absent list or map; times are never left out. Lists and maps held
// in std::optional write null when absent; plain vectors and maps are never
// null. Decoding overlays an object onto a record the way Go does: keys match
// exactly, else without regard to ASCII case; absent keys and null scalars
// leave the field as it is, null lists, maps and optionals reset it; unknown
// keys are ignored unless the mode is strict; a wrong type fails naming the
// field. The heavy code lives in codec.cpp; this header stays light.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::ipc {

struct RecordDesc;

// The description of record R; each record specialises it (declared next to
// the record, defined in a source file).
template <class R>
const RecordDesc& describe();

enum FieldOpt : unsigned { kAlways = 0, kOmitEmpty = 1 };

enum class DecodeMode {
  kLenient,  // unknown keys are ignored (replies, stored documents)
  kStrict,   // unknown keys are refused (the daemon's request reader)
};

// Pointer to a member inside a record, type-erased.
using Access = void* (*)(void*);

// Encoding, decoding and emptiness of one value type.
struct ValueCodec {
  const char* type_name;  // named in decode errors
  void (*encode)(const void* v, nlohmann::ordered_json& out);
  // `path` names the field for error texts.
  Error (*decode)(const nlohmann::ordered_json& in, void* v, std::string_view path);
  bool (*empty)(const void* v);
  void (*reset)(void* v);  // what a JSON null does; nullptr: nothing
  // Writes the JSON Schema of the type ({"type": ...}); absent optionals as null.
  void (*schema)(nlohmann::ordered_json& out);
};

// The value types a field may hold.
template <class T>
inline constexpr bool kWireValue =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, Time> || std::is_same_v<T, std::optional<int64_t>> ||
    std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::optional<Time>> ||
    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::optional<std::vector<std::string>>> ||
    std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::optional<std::vector<int64_t>>> ||
    std::is_same_v<T, std::map<std::string, int64_t>> ||
    std::is_same_v<T, std::optional<std::map<std::string, int64_t>>> || std::is_same_v<T, std::map<std::string, std::string>>;

template <class T>
const ValueCodec& valueCodec();  // defined in codec.cpp for every kWireValue type

// A list of records: std::vector<R> or std::optional<std::vector<R>>.
struct ListOps {
  bool (*is_null)(const void* list);
  size_t (*size)(const void* list);
  const void* (*data)(const void* list);
  void* (*reset_to)(void* list, size_t n);  // n default elements; returns the first
  void (*set_null)(void* list);
  size_t stride;
  bool nullable;  // an absent list is written as null
};

// A nested record held in std::optional: absent is null, or left out with
// kOmitEmpty.
struct OptionalOps {
  bool (*has)(const void* opt);
  const void* (*get)(const void* opt);
  void* (*emplace)(void* opt);  // the held record, made first when absent
  void (*reset)(void* opt);
};

namespace detail {

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
  static void* get(void* r) { return &(static_cast<R*>(r)->*M); }
};

template <class L>
struct ListTraits;
template <class E>
struct ListTraits<std::vector<E>> {
  using Elem = E;
  static bool isNull(const void*) { return false; }
  static const std::vector<E>& vec(const void* l) { return *static_cast<const std::vector<E>*>(l); }
  static size_t size(const void* l) { return vec(l).size(); }
  static const void* data(const void* l) { return vec(l).data(); }
  static void* resetTo(void* l, size_t n) {
    auto& v = *static_cast<std::vector<E>*>(l);
    v.clear();
    v.resize(n);
    return v.data();
  }
  static void setNull(void* l) { static_cast<std::vector<E>*>(l)->clear(); }
  static constexpr bool kNullable = false;
};
template <class E>
struct ListTraits<std::optional<std::vector<E>>> {
  using Elem = E;
  using L = std::optional<std::vector<E>>;
  static bool isNull(const void* l) { return !static_cast<const L*>(l)->has_value(); }
  static size_t size(const void* l) { return isNull(l) ? 0 : (*static_cast<const L*>(l))->size(); }
  static const void* data(const void* l) { return isNull(l) ? nullptr : (*static_cast<const L*>(l))->data(); }
  static void* resetTo(void* l, size_t n) {
    auto& o = *static_cast<L*>(l);
    o.emplace(n);
    return o->data();
  }
  static void setNull(void* l) { static_cast<L*>(l)->reset(); }
  static constexpr bool kNullable = true;
};

template <class T>
struct OptionalTraits {
  static constexpr bool kIs = false;
  using Elem = T;
};
template <class R>
struct OptionalTraits<std::optional<R>> {
  static constexpr bool kIs = true;
  using Elem = R;
  using O = std::optional<R>;
  static bool has(const void* o) { return static_cast<const O*>(o)->has_value(); }
  static const void* get(const void* o) { return &**static_cast<const O*>(o); }
  static void* emplace(void* o) {
    auto& v = *static_cast<O*>(o);
    if (!v) v.emplace();
    return &*v;
  }
  static void reset(void* o) { static_cast<O*>(o)->reset(); }
};

template <class T>
const OptionalOps& optionalOps() {
  using Tr = OptionalTraits<T>;
  static const OptionalOps ops{&Tr::has, &Tr::get, &Tr::emplace, &Tr::reset};
  return ops;
}

template <class L>
const ListOps& listOps() {
  using T = ListTraits<L>;
  static const ListOps ops{&T::isNull, &T::size, &T::data, &T::resetTo, &T::setNull, sizeof(typename T::Elem),
                              T::kNullable};
  return ops;
}

}  // namespace detail

// One entry of a record's field list.
struct FieldSpec {
  enum class Kind { kValue, kEmbedded, kRecord, kRecordList };
  Kind kind;
  const char* key;  // nullptr for an embedded record
  unsigned opts;
  Access access;
  const ValueCodec* value = nullptr;  // kValue
  const RecordDesc* record = nullptr;  // kEmbedded, kRecord, kRecordList (the element)
  const ListOps* list = nullptr;       // kRecordList
  const char* desc = nullptr;          // its description in a generated JSON Schema
  const OptionalOps* optional = nullptr;  // kRecord held in std::optional
};

// A plain value: text, boolean, integer, time, optional, list or map of those.
// `desc` describes it in a generated JSON Schema.
template <auto M>
FieldSpec field(const char* key, unsigned opts = kAlways, const char* desc = nullptr) {
  using T = typename detail::MemberOf<M>::Type;
  static_assert(kWireValue<T>, "not a wire value type; use embed, object or list for records");
  return {FieldSpec::Kind::kValue, key, opts, &detail::MemberOf<M>::get, &valueCodec<T>(), nullptr, nullptr, desc};
}

// A record whose fields are written at this record's level.
template <auto M>
FieldSpec embed() {
  using T = typename detail::MemberOf<M>::Type;
  return {FieldSpec::Kind::kEmbedded, nullptr, kAlways, &detail::MemberOf<M>::get, nullptr, &describe<T>()};
}

// A record written as a nested object (never omitted, as in Go). Held in
// std::optional it is null when absent, or left out with kOmitEmpty.
template <auto M>
FieldSpec object(const char* key, unsigned opts = kAlways) {
  using T = typename detail::MemberOf<M>::Type;
  using Tr = detail::OptionalTraits<T>;
  if constexpr (Tr::kIs) {
    return {FieldSpec::Kind::kRecord,    key,     opts,    &detail::MemberOf<M>::get,
            nullptr, &describe<typename Tr::Elem>(), nullptr, nullptr, &detail::optionalOps<T>()};
  } else {
    return {FieldSpec::Kind::kRecord, key, kAlways, &detail::MemberOf<M>::get, nullptr, &describe<T>()};
  }
}

// A list of records: std::vector<R>, or std::optional<std::vector<R>> where
// an absent list must read as null.
template <auto M>
FieldSpec list(const char* key, unsigned opts = kAlways) {
  using L = typename detail::MemberOf<M>::Type;
  using E = typename detail::ListTraits<L>::Elem;
  return {FieldSpec::Kind::kRecordList, key, opts, &detail::MemberOf<M>::get, nullptr, &describe<E>(),
          &detail::listOps<L>()};
}

// A record's field list with embedded records flattened in place.
struct RecordDesc {
  struct Flat {
    const FieldSpec* spec;
    Access path[4];  // accessors from the outer record down to the member
    int depth;
    void* locate(void* rec) const;
    const void* locate(const void* rec) const { return locate(const_cast<void*>(rec)); }
  };

  // Aborts on a duplicate key: a programming error in the field list.
  RecordDesc(const char* name, std::initializer_list<FieldSpec> fields);
  RecordDesc(const RecordDesc&) = delete;  // `flat` points into `specs`
  RecordDesc& operator=(const RecordDesc&) = delete;

  const char* name;
  std::vector<FieldSpec> specs;
  std::vector<Flat> flat;
};

// The type-erased entry points; the templates below are the usual way in.
void encodeRecord(const RecordDesc& d, const void* rec, nlohmann::ordered_json& out);
Error decodeRecord(const RecordDesc& d, const nlohmann::ordered_json& in, void* rec, DecodeMode mode);
void encodeRecordList(const RecordDesc& d, const ListOps& ops, const void* list, nlohmann::ordered_json& out);
Error decodeRecordList(const RecordDesc& d, const ListOps& ops, const nlohmann::ordered_json& in, void* list,
                       DecodeMode mode);
// Text forms: compact Go text; strict mode also parses strictly (one value,
// no byte-order mark, UTF-8 only).
std::string encodeRecordText(const RecordDesc& d, const void* rec);
std::string encodeRecordListText(const RecordDesc& d, const ListOps& ops, const void* list);
Error decodeRecordText(const RecordDesc& d, std::string_view text, void* rec, DecodeMode mode);
Error decodeRecordListText(const RecordDesc& d, const ListOps& ops, std::string_view text, void* list,
                           DecodeMode mode);

// JSON value of a record or of a list of records. J stays ordered_json; as a
// parameter it only defers the need for the complete JSON type to callers.
template <class R, class J = nlohmann::ordered_json>
J toJSON(const R& r) {
  J j;
  encodeRecord(describe<R>(), &r, j);
  return j;
}
template <class R, class J = nlohmann::ordered_json>
J toJSON(const std::vector<R>& v) {
  J j;
  encodeRecordList(describe<R>(), detail::listOps<std::vector<R>>(), &v, j);
  return j;
}

// Overlays `j` onto `out` (fields it does not name keep their values).
template <class R, class J>
Error decodeInto(const J& j, R& out, DecodeMode mode = DecodeMode::kLenient) {
  return decodeRecord(describe<R>(), j, &out, mode);
}
template <class R, class J>
Result<R> fromJSON(const J& j, DecodeMode mode = DecodeMode::kLenient) {
  R r{};
  if (auto e = decodeRecord(describe<R>(), j, &r, mode); !e.ok()) return fail(e);
  return r;
}

// Compact JSON text (no final newline).
template <class R>
std::string encode(const R& r) {
  return encodeRecordText(describe<R>(), &r);
}
template <class R>
std::string encode(const std::vector<R>& v) {
  return encodeRecordListText(describe<R>(), detail::listOps<std::vector<R>>(), &v);
}

template <class R>
Error decodeTextInto(std::string_view text, R& out, DecodeMode mode = DecodeMode::kLenient) {
  return decodeRecordText(describe<R>(), text, &out, mode);
}
template <class R>
Result<R> decode(std::string_view text, DecodeMode mode = DecodeMode::kLenient) {
  R r{};
  if (auto e = decodeRecordText(describe<R>(), text, &r, mode); !e.ok()) return fail(e);
  return r;
}
template <class R>
Result<std::vector<R>> decodeList(std::string_view text, DecodeMode mode = DecodeMode::kLenient) {
  std::vector<R> v;
  if (auto e = decodeRecordListText(describe<R>(), detail::listOps<std::vector<R>>(), text, &v, mode); !e.ok()) return fail(e);
  return v;
}

}  // namespace tv::ipc
