/*
 * Turns records into JSON and back by walking a RecordDesc's flattened field list, reaching
 * members through void pointers. Value<T> holds the rules for one C++ type, and valueCodec<T>()
 * packs them into a table of function pointers that the record walkers call. The text functions
 * are thin layers that print the tree after encoding or parse it before decoding. Decoding stops
 * at the first error and does not undo fields already written, so a failed target may be half
 * changed.
 */
#include "ipc/codec.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/json.h"
#include "base/text.h"

namespace tv::ipc {
namespace {

using OJ = nlohmann::ordered_json;

// Go's names for the kinds of JSON value, as its decode errors show them.
std::string kindOf(const OJ& v) {
  switch (v.type()) {
    case OJ::value_t::null: return "null";
    case OJ::value_t::boolean: return "bool";
    case OJ::value_t::string: return "string";
    case OJ::value_t::array: return "array";
    case OJ::value_t::object: return "object";
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned:
    // Numbers carry their text, so -1 sent to a uint64 field is reported as "number -1".
    case OJ::value_t::number_float: return "number " + encodeJSON(v);
    default: return "value";
  }
}

// The path starts with the record's name, giving for example "cannot unmarshal string into field
// Foo.id of type int64".
Error typeError(const OJ& v, std::string_view path, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(v), path, type);
}

// Per value type: its name in errors, how it encodes and decodes, when it
// counts as empty, and what a JSON null does to it.
template <class T>
struct Value;

// There is no kNullResets here, so resetFn() yields nullptr and a JSON null leaves the string as
// it was. The other plain scalars work the same way.
template <>
struct Value<std::string> {
  static constexpr const char* kName = "string";
  static void encode(const std::string& v, OJ& o) { o = v; }
  static Error decode(const OJ& in, std::string& v, std::string_view path) {
    if (!in.is_string()) return typeError(in, path, kName);
    v = in.get_ref<const std::string&>();
    return {};
  }
  static bool empty(const std::string& v) { return v.empty(); }
  static void schema(OJ& o) { o = {{"type", "string"}}; }
};

template <>
struct Value<bool> {
  static constexpr const char* kName = "bool";
  static void encode(bool v, OJ& o) { o = v; }
  static Error decode(const OJ& in, bool& v, std::string_view path) {
    if (!in.is_boolean()) return typeError(in, path, kName);
    v = in.get<bool>();
    return {};
  }
  static bool empty(bool v) { return !v; }
  static void schema(OJ& o) { o = {{"type", "boolean"}}; }
};

template <>
struct Value<int64_t> {
  static constexpr const char* kName = "int64";
  static void encode(int64_t v, OJ& o) { o = v; }
  static Error decode(const OJ& in, int64_t& v, std::string_view path) {
    // nlohmann's parser stores negative integers as signed and the rest as unsigned, so both kinds
    // have to be accepted.
    if (in.type() == OJ::value_t::number_integer) {
      v = in.get<int64_t>();
      return {};
    }
    // 9223372036854775807 still fits; 9223372036854775808 falls through to the error instead of
    // wrapping to a negative number.
    if (in.type() == OJ::value_t::number_unsigned &&
        in.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v = static_cast<int64_t>(in.get<uint64_t>());
      return {};
    }
    // A number held as a float ends here even when it is whole, such as 1.0.
    return typeError(in, path, kName);
  }
  static bool empty(int64_t v) { return v == 0; }
  static void schema(OJ& o) { o = {{"type", "integer"}}; }
};

template <>
struct Value<uint64_t> {
  static constexpr const char* kName = "uint64";
  static void encode(uint64_t v, OJ& o) { o = v; }
  static Error decode(const OJ& in, uint64_t& v, std::string_view path) {
    if (in.type() == OJ::value_t::number_unsigned) {
      v = in.get<uint64_t>();
      return {};
    }
    // A tree built in code can hold a non-negative number as signed, which is accepted too;
    // negative ones are refused.
    if (in.type() == OJ::value_t::number_integer && in.get<int64_t>() >= 0) {
      v = static_cast<uint64_t>(in.get<int64_t>());
      return {};
    }
    return typeError(in, path, kName);
  }
  static bool empty(uint64_t v) { return v == 0; }
  static void schema(OJ& o) { o = {{"type", "integer"}, {"minimum", 0}}; }
};

template <>
struct Value<Time> {
  static constexpr const char* kName = "time";
  static void encode(const Time& v, OJ& o) { o = formatRFC3339Nano(v); }
  static Error decode(const OJ& in, Time& v, std::string_view path) {
    if (!in.is_string()) return typeError(in, path, kName);
    auto t = parseRFC3339(in.get_ref<const std::string&>());
    // Text that is not a valid time keeps the time parser's own error, with the field's path
    // added.
    if (!t) return wrap(t.error(), "json: field {}", path);
    v = *t;
    return {};
  }
  // A time is always written, even under kOmitEmpty.
  static bool empty(const Time&) { return false; }
  // RFC 3339 text.
  static void schema(OJ& o) { o = {{"type", "string"}}; }
};

// An optional value: absent is null. An optional list or map counts as
// empty when absent or empty; an optional scalar only when absent, so that
// a present 0 or false is still written.
template <class T>
struct Value<std::optional<T>> {
  static constexpr const char* kName = Value<T>::kName;
  static constexpr bool kNullResets = true;
  static void encode(const std::optional<T>& v, OJ& o) {
    if (v)
      Value<T>::encode(*v, o);
    else
      o = nullptr;
  }
  static Error decode(const OJ& in, std::optional<T>& v, std::string_view path) {
    // Starts from a copy of the present value so that maps merge: {"b":2} decoded over a held
    // {"a":1} gives both entries. Working on the copy also leaves v untouched when decoding fails.
    T t = v.value_or(T{});
    if (auto e = Value<T>::decode(in, t, path); !e.ok()) return e;
    v = std::move(t);
    return {};
  }
  static bool empty(const std::optional<T>& v) {
    if constexpr (requires { v->empty(); })
      return !v || v->empty();
    else
      return !v;
  }
  static void reset(std::optional<T>& v) { v.reset(); }
  static void schema(OJ& o) {
    Value<T>::schema(o);
    // Turns "integer" into ["integer","null"]. OJ::array is spelled out because nlohmann reads a
    // bare brace list of two strings in a pair as an object member.
    o["type"] = OJ::array({o["type"], "null"});
  }
};

template <class T>
struct Value<std::vector<T>> {
  // Any element type but string is named int64, which holds while string and int64 are the element
  // types instantiated below. Another element type needs its own name here.
  static constexpr const char* kName = std::is_same_v<T, std::string> ? "list of string" : "list of int64";
  static constexpr bool kNullResets = true;
  static void encode(const std::vector<T>& v, OJ& o) {
    // Set before the loop so that an empty list is written as [] and not null.
    o = OJ::array();
    for (const auto& e : v) Value<T>::encode(e, o.emplace_back());
  }
  static Error decode(const OJ& in, std::vector<T>& v, std::string_view path) {
    if (!in.is_array()) return typeError(in, path, kName);
    // Elements go into a new vector that replaces v after the last one succeeds, so a bad element
    // leaves the old list whole.
    std::vector<T> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      // A null element keeps its default: [1,null,3] becomes 1, 0, 3.
      if (in[i].is_null()) continue;
      if (auto e = Value<T>::decode(in[i], out[i], fmt::format("{}[{}]", path, i)); !e.ok()) return e;
    }
    v = std::move(out);
    return {};
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void reset(std::vector<T>& v) { v.clear(); }
  static void schema(OJ& o) {
    OJ items;
    Value<T>::schema(items);
    o = {{"type", "array"}, {"items", std::move(items)}};
  }
};

template <>
struct Value<std::map<std::string, int64_t>> {
  using M = std::map<std::string, int64_t>;
  static constexpr const char* kName = "map of int64";
  static constexpr bool kNullResets = true;
  // std::map orders keys bytewise, which is the order Go writes map keys in.
  static void encode(const M& v, OJ& o) {
    o = OJ::object();
    for (const auto& [k, n] : v) o[k] = n;
  }
  // Entries merge into the map, as Go's decoder does.
  static Error decode(const OJ& in, M& v, std::string_view path) {
    if (!in.is_object()) return typeError(in, path, kName);
    // Entries are stored as they are read, so a bad one leaves those before it in the map. Under
    // std::optional the working copy takes these changes instead.
    for (auto it = in.begin(); it != in.end(); ++it) {
      // A null entry stores 0, even over a held value: {"a":null} turns a=5 into a=0.
      int64_t n = 0;
      if (!it.value().is_null()) {
        if (auto e = Value<int64_t>::decode(it.value(), n, fmt::format("{}[{}]", path, quote(it.key()))); !e.ok()) return e;
      }
      v.insert_or_assign(it.key(), n);
    }
    return {};
  }
  static bool empty(const M& v) { return v.empty(); }
  static void reset(M& v) { v.clear(); }
  static void schema(OJ& o) { o = {{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}}; }
};

template <>
struct Value<std::map<std::string, std::string>> {
  using M = std::map<std::string, std::string>;
  static constexpr const char* kName = "map of string";
  static constexpr bool kNullResets = true;
  static void encode(const M& v, OJ& o) {
    o = OJ::object();
    for (const auto& [k, t] : v) o[k] = t;
  }
  static Error decode(const OJ& in, M& v, std::string_view path) {
    if (!in.is_object()) return typeError(in, path, kName);
    for (auto it = in.begin(); it != in.end(); ++it) {
      // A null entry stores empty text under its key, replacing what was there.
      std::string t;
      if (!it.value().is_null()) {
        if (auto e = Value<std::string>::decode(it.value(), t, fmt::format("{}[{}]", path, quote(it.key()))); !e.ok()) return e;
      }
      v.insert_or_assign(it.key(), std::move(t));
    }
    return {};
  }
  static bool empty(const M& v) { return v.empty(); }
  static void reset(M& v) { v.clear(); }
  static void schema(OJ& o) { o = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}; }
};

// Detects whether Value<T> declares kNullResets. Its presence decides, not its value, so declaring
// it false would still count as resetting.
template <class T, class = void>
struct NullResets : std::false_type {};
template <class T>
struct NullResets<T, std::void_t<decltype(Value<T>::kNullResets)>> : std::true_type {};


template <class T>
void (*resetFn())(void*) {
  // The test is made at compile time because scalar Value types have no reset() to call. The
  // lambda captures nothing, so it converts to a plain function pointer.
  if constexpr (NullResets<T>::value) {
    return [](void* v) { Value<T>::reset(*static_cast<T*>(v)); };
  } else {
    return nullptr;
  }
}

// `path` names the value for error texts ("Rec.field[2].inner"). It is one
// buffer for the whole decode: each level appends its part and takes it off
// again, so that no field costs a string of its own.
Error decodeRecordAt(const RecordDesc& d, const OJ& in, void* rec, DecodeMode mode, std::string& path);

// What is appended to the path while one of these lives is taken off again
// when it goes.
class PathPart {
 public:
  explicit PathPart(std::string& path) : path_(path), size_(path.size()) {}
  // Runs on early returns as well, after the error text has been built from the longer path.
  ~PathPart() { path_.resize(size_); }
  PathPart(const PathPart&) = delete;
  PathPart& operator=(const PathPart&) = delete;

 private:
  std::string& path_;
  size_t size_;
};

Error decodeListAt(const RecordDesc& d, const ListOps& ops, const OJ& in, void* list, DecodeMode mode,
                   std::string& path) {
  if (in.is_null()) {
    ops.set_null(list);
    return {};
  }
  if (!in.is_array()) return typeError(in, path, fmt::format("list of {}", d.name));
  // The old elements are dropped, so a list is replaced and not merged. The list gets its full
  // size here and does not grow in the loop, which keeps data valid; for an empty array data may
  // be null, but the loop does not run.
  auto* data = static_cast<char*>(ops.reset_to(list, in.size()));
  for (size_t i = 0; i < in.size(); ++i) {
    PathPart part(path);
    fmt::format_to(std::back_inserter(path), "[{}]", i);
    // The element type is erased, so elements are found by byte offset. A null element leaves its
    // record at the defaults.
    if (auto e = decodeRecordAt(d, in[i], data + i * ops.stride, mode, path); !e.ok()) return e;
  }
  return {};
}

// Looks through all fields for an exact match first. With fields "id" and "ID", the input key "ID"
// finds the second one although the first would match without regard to case.
const RecordDesc::Flat* findField(const RecordDesc& d, const std::string& key) {
  for (const auto& f : d.flat) {
    if (key == f.spec->key) return &f;
  }
  // Go matches a key without regard to case when no field has it exactly.
  for (const auto& f : d.flat) {
    if (equalFoldASCII(key, f.spec->key)) return &f;
  }
  return nullptr;
}

Error decodeRecordAt(const RecordDesc& d, const OJ& in, void* rec, DecodeMode mode, std::string& path) {
  if (in.is_null()) return {};
  if (!in.is_object()) return typeError(in, path, d.name);
  // Keys are applied in input order, so when "id" and "ID" both match one scalar field, the later
  // value stays.
  for (auto it = in.begin(); it != in.end(); ++it) {
    const RecordDesc::Flat* f = findField(d, it.key());
    if (!f) {
      if (mode == DecodeMode::kStrict) return errorf("json: unknown field {}", quote(it.key()));
      continue;
    }
    const FieldSpec& s = *f->spec;
    void* p = f->locate(rec);
    // Must come before the appends, because it records the length to return to. "Foo" grows to
    // "Foo.id" for this field and shrinks back before the next key; the field's declared key is
    // used, not the input's spelling.
    PathPart part(path);
    path += '.';
    path += s.key;
    std::string& sub = path;
    const OJ& v = it.value();
    Error e;
    switch (s.kind) {
      case FieldSpec::Kind::kValue:
        // Nulls are handled here because the scalar, list and map decoders would refuse them as a
        // wrong type.
        if (v.is_null()) {
          if (s.value->reset) s.value->reset(p);
        } else {
          e = s.value->decode(v, p, sub);
        }
        break;
      case FieldSpec::Kind::kRecord:
        // For a record held directly, a null returns early from decodeRecordAt and changes
        // nothing; for an optional one it clears the record.
        if (!s.optional) {
          e = decodeRecordAt(*s.record, v, p, mode, sub);
        } else if (v.is_null()) {
          s.optional->reset(p);
        } else {
          // emplace keeps a record that is already held, so the input overlays it. An absent one
          // is created first and stays present even if decoding then fails.
          e = decodeRecordAt(*s.record, v, s.optional->emplace(p), mode, sub);
        }
        break;
      case FieldSpec::Kind::kRecordList: e = decodeListAt(*s.record, *s.list, v, p, mode, sub); break;
      case FieldSpec::Kind::kEmbedded: break;  // flattened away
    }
    if (!e.ok()) return e;
  }
  return {};
}

// Walks the specs depth first, so embedded fields land where the embedding stands. A field of a
// record embedded in the outer one gets two accessors: outer to embedded, then embedded to field.
void flatten(const RecordDesc& d, const Access* prefix, int depth, std::vector<RecordDesc::Flat>& out) {
  for (const auto& s : d.specs) {
    // Flat::path has four slots and path[depth] is written below, so a field can sit under at most
    // three nested embeddings.
    TV_CHECK_MSG(depth < 4, fmt::format("record {}: embedding too deep", d.name));
    // The spec pointer refers into d.specs, which for an embedded record belongs to that record's
    // own descriptor; it must outlive this one.
    RecordDesc::Flat f{&s, {}, depth + 1};
    for (int i = 0; i < depth; ++i) f.path[i] = prefix[i];
    f.path[depth] = s.access;
    if (s.kind == FieldSpec::Kind::kEmbedded) {
      flatten(*s.record, f.path, depth + 1, out);
    } else {
      out.push_back(f);
    }
  }
}

}  // namespace

template <class T>
const ValueCodec& valueCodec() {
  using V = Value<T>;
  // One table per type, built on the first call and shared by all fields of that type. The casts
  // trust that the pointer leads to exactly a T, which field<M>() ensures by taking T from the
  // member itself.
  static const ValueCodec c{
      V::kName,
      [](const void* v, OJ& o) { V::encode(*static_cast<const T*>(v), o); },
      [](const OJ& in, void* v, std::string_view path) { return V::decode(in, *static_cast<T*>(v), path); },
      [](const void* v) { return V::empty(*static_cast<const T*>(v)); },
      resetFn<T>(),
      [](OJ& o) { V::schema(o); },
  };
  return c;
}

// The header only declares the template, so each type admitted by kWireValue needs a line here;
// without it, a field of that type fails to link.
template const ValueCodec& valueCodec<std::string>();
template const ValueCodec& valueCodec<bool>();
template const ValueCodec& valueCodec<int64_t>();
template const ValueCodec& valueCodec<uint64_t>();
template const ValueCodec& valueCodec<Time>();
template const ValueCodec& valueCodec<std::optional<int64_t>>();
template const ValueCodec& valueCodec<std::optional<bool>>();
template const ValueCodec& valueCodec<std::optional<Time>>();
template const ValueCodec& valueCodec<std::vector<std::string>>();
template const ValueCodec& valueCodec<std::optional<std::vector<std::string>>>();
template const ValueCodec& valueCodec<std::vector<int64_t>>();
template const ValueCodec& valueCodec<std::optional<std::vector<int64_t>>>();
template const ValueCodec& valueCodec<std::map<std::string, int64_t>>();
template const ValueCodec& valueCodec<std::optional<std::map<std::string, int64_t>>>();
template const ValueCodec& valueCodec<std::map<std::string, std::string>>();

void* RecordDesc::Flat::locate(void* rec) const {
  // Each accessor takes the address of the enclosing record and returns that of the member, so the
  // order from outermost to innermost matters.
  for (int i = 0; i < depth; ++i) rec = path[i](rec);
  return rec;
}

RecordDesc::RecordDesc(const char* n, std::initializer_list<FieldSpec> fields) : name(n), specs(fields) {
  // Runs after specs is filled, because flat keeps pointers into it; changing specs later would
  // leave them dangling.
  flatten(*this, nullptr, 0, flat);
  for (size_t i = 0; i < flat.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Checked on the flattened list, so a clash between an embedded field and an outer one is
      // found too. The comparison is exact: "id" and "ID" may coexist.
      TV_CHECK_MSG(std::string_view(flat[i].spec->key) != flat[j].spec->key,
                   fmt::format("record {}: duplicate key {}", name, flat[i].spec->key));
    }
  }
}

void encodeRecord(const RecordDesc& d, const void* rec, OJ& out) {
  out = OJ::object();
  // Room for every field at once: a growing object moves (and copies the
  // keys of) all the members before each new one.
  out.get_ref<OJ::object_t&>().reserve(d.flat.size());
  for (const auto& f : d.flat) {
    const FieldSpec& s = *f.spec;
    const void* p = f.locate(rec);
    bool omit = (s.opts & kOmitEmpty) != 0;
    switch (s.kind) {
      case FieldSpec::Kind::kValue:
        // Decided before out[s.key] is touched, because operator[] would already insert the key
        // with a null.
        if (omit && s.value->empty(p)) continue;
        s.value->encode(p, out[s.key]);
        break;
      case FieldSpec::Kind::kRecord:
        if (!s.optional) {
          encodeRecord(*s.record, p, out[s.key]);
        } else if (s.optional->has(p)) {
          encodeRecord(*s.record, s.optional->get(p), out[s.key]);
        } else if (!omit) {
          out[s.key] = nullptr;
        }
        break;
      case FieldSpec::Kind::kRecordList:
        // An absent optional list has size 0 as well, so absent and empty are both left out.
        if (omit && s.list->size(p) == 0) continue;
        encodeRecordList(*s.record, *s.list, p, out[s.key]);
        break;
      case FieldSpec::Kind::kEmbedded: break;  // flattened away
    }
  }
}

void encodeRecordList(const RecordDesc& d, const ListOps& ops, const void* list, OJ& out) {
  // True only for an absent optional list; an empty plain vector goes on to be written as [].
  if (ops.is_null(list)) {
    out = nullptr;
    return;
  }
  out = OJ::array();
  const auto* data = static_cast<const char*>(ops.data(list));
  // emplace_back adds a null that encodeRecord turns into an object before the next append can
  // move the array's elements.
  for (size_t i = 0, n = ops.size(list); i < n; ++i) encodeRecord(d, data + i * ops.stride, out.emplace_back());
}

Error decodeRecord(const RecordDesc& d, const OJ& in, void* rec, DecodeMode mode) {
  // The record's name is the root of every path in this decode, as in "Foo.items[2].id".
  std::string path = d.name;
  return decodeRecordAt(d, in, rec, mode, path);
}

Error decodeRecordList(const RecordDesc& d, const ListOps& ops, const OJ& in, void* list, DecodeMode mode) {
  // The prefix marks a list at the top level, so an error in its third element reads
  // "[]Foo[2].id".
  std::string path = fmt::format("[]{}", d.name);
  return decodeListAt(d, ops, in, list, mode, path);
}

std::string encodeRecordText(const RecordDesc& d, const void* rec) {
  OJ j;
  encodeRecord(d, rec, j);
  return encodeJSON(j);
}

std::string encodeRecordListText(const RecordDesc& d, const ListOps& ops, const void* list) {
  OJ j;
  encodeRecordList(d, ops, list, j);
  return encodeJSON(j);
}

namespace {
Result<OJ> parseFor(std::string_view text, DecodeMode mode) {
  // The same mode acts twice: it picks the parser here, and later decides whether unknown keys are
  // refused.
  return mode == DecodeMode::kStrict ? parseJSONStrict(text) : parseJSONLenient(text);
}
}  // namespace

Error decodeRecordText(const RecordDesc& d, std::string_view text, void* rec, DecodeMode mode) {
  auto j = parseFor(text, mode);
  // Text that does not parse returns before rec is touched, unlike an error found later in a
  // field.
  if (!j) return j.error();
  return decodeRecord(d, *j, rec, mode);
}

Error decodeRecordListText(const RecordDesc& d, const ListOps& ops, std::string_view text, void* list,
                           DecodeMode mode) {
  auto j = parseFor(text, mode);
  // A parse error also leaves the list as it was; once decoding starts, its old elements are gone.
  if (!j) return j.error();
  return decodeRecordList(d, ops, *j, list, mode);
}

}  // namespace tv::ipc
