// JSON with the behaviour of Go's encoding/json, over nlohmann::ordered_json.
//
// Every REST body and every record that travels as JSON goes through here,
// because the peers are Go programs and read and write what Go reads and
// writes:
//   - parsing never throws: a syntax error is an error value with Go's text
//     ("invalid character '<' looking for beginning of value", "unexpected end
//     of JSON input"); nothing is decoded from an input that does not parse;
//   - decoding into a record matches keys exactly first, then without regard
//     to case (as Go does); unknown keys are ignored; a wrongly typed value is
//     an error (the first one is reported, in Go's words: "json: cannot
//     unmarshal string into Go struct field T.f of type int64") while the rest
//     still decodes; null leaves a number, text or record unchanged and clears
//     a list, map or optional;
//   - encoding keeps the record's field order, writes `<`, `>`, `&`, U+2028 and
//     U+2029 as \u escapes, writes invalid UTF-8 as \ufffd, floats in Go's
//     shortest form (30, 1e+21) and integers exactly; NaN and infinities are
//     an error ("json: unsupported value: NaN").
//
// Declaring a record once:
//
//   struct ChunkRef {
//     std::string ChunkId;
//     int64_t Offset = 0;
//     std::optional<std::vector<std::string>> Hosts;  // a Go slice that may be nil
//   };
//   constexpr auto GoJsonFields(const ChunkRef*) {   // found by argument-dependent lookup
//     return gojson::Record<ChunkRef>("main.ChunkRef",
//                                     gojson::Field("chunkid", &ChunkRef::ChunkId),
//                                     gojson::Field("offset", &ChunkRef::Offset),
//                                     gojson::Field("hosts", &ChunkRef::Hosts, gojson::kOmitEmpty));
//   }
//   ChunkRef c;
//   errs::error err = gojson::Unmarshal(body, c);
//   std::string out;
//   err = gojson::Marshal(c, out);
// (A static member function `GoJsonFields()` works as well.)
//
// Types and their Go counterparts: bool; integers (int8 ... int64, uint8 ...
// uint64 by width); float (float32), double (float64); std::string; enums (as
// their integer); std::vector<uint8_t> ([]byte: base64 text); std::vector<T>
// (a slice that is never nil: [] when empty); std::optional<T> (a pointer or
// a slice or map that may be nil: null when empty); std::map / unordered_map
// with text or integer keys (keys sorted on output, as Go sorts them); Json
// (any value, kept as parsed, key order included); declared records. Other
// types take part by a specialisation of gojson::Codec<T> (see below).
//
// Where this differs from Go, on purpose or by the library underneath:
//   - input nested deeper than 1000 arrays or objects is refused (Go: 10000);
//   - a number beyond the range of float64 (1e400) is a parse error, where Go
//     reports a type error and decodes the rest;
//   - a Json value keeps integers exact (Go's interface{} makes them float64)
//     and its keys in input order; a repeated key keeps its first place and
//     its last value;
//   - the number in "cannot unmarshal number X" is written in Go's own form
//     of the parsed value ("100" for an input "1e2"); Go peers write that form.
#pragma once

#include "foundation/gotypes.h"
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace gojson {

using Json = nlohmann::ordered_json;

// Go's *json.UnmarshalTypeError: a JSON value that does not fit its target.
class TypeError : public errs::ErrorRecord {
 public:
  TypeError(std::string value, std::string type, std::string strct, std::string field)
      : Value(std::move(value)), Type(std::move(type)), Struct(std::move(strct)), Field(std::move(field)) {}
  std::string Error() const override;

  std::string Value;   // "string", "number", "number 1.5", "bool", "array", "object"
  std::string Type;    // Go type of the target ("int64", "[]string", "main.Inner")
  std::string Struct;  // name of the record holding the field, when in a record
  std::string Field;   // full path of JSON keys from the outermost record ("in.n")
};

// Writes Go's encoding of values into a text; keeps the first failure.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  std::string& out() { return out_; }
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // bits: 64 or 32 (the float32 form). NaN and infinities fail the encoding.
  void Float(double v, int bits);
  void String(std::string_view s);
  void Fail(errs::error err) {
    if (!err_) err_ = std::move(err);
  }
  const errs::error& error() const { return err_; }

 private:
  std::string& out_;
  errs::error err_;
};

// Walks a parsed value into typed targets; keeps the first error and the
// record and key path that Go's errors name.
class Decoder {
 public:
  // A value of the wrong kind for a target of Go type `type`.
  void TypeError(const Json& j, std::string_view type);
  // A value with an explicit Go description (e.g. "number 300").
  void TypeErrorText(std::string value, std::string_view type);
  void SaveError(errs::error err) {
    if (!err_) err_ = std::move(err);
  }
  const errs::error& error() const { return err_; }

  // While alive, errors are reported as in field `key` of record `go_type`.
  class FieldScope {
   public:
    FieldScope(Decoder& d, std::string_view go_type, std::string_view key);
    ~FieldScope();
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    Decoder& d_;
    std::string_view saved_struct_;
    size_t saved_depth_;
  };

 private:
  errs::error err_;
  std::string_view struct_;            // record type of the innermost matched field
  std::vector<std::string_view> path_;  // JSON keys of the matched fields
};

// How a C++ type maps to JSON. A specialisation provides:
//   static std::string GoType();                          // for error texts
//   static void Encode(Encoder&, const T&);
//   static void Decode(Decoder&, const Json&, T&);
//   static bool IsEmpty(const T&);                        // optional: omitempty
template <class T, class Enable = void>
struct Codec;

// --- declaring records ---

inline constexpr unsigned kOmitEmpty = 1;  // Go's ",omitempty"

template <class T, class M>
struct FieldSpec {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldSpec<T, M> Field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class T, class... F>
struct RecordSpec {
  std::string_view go_type;  // with its package, as Go prints it: "main.Inner"
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordSpec<T, F...> Record(std::string_view go_type, F... fields) {
  return {go_type, std::tuple<F...>(fields...)};
}

// --- the calls ---

namespace detail {
template <class T>
concept Supported = requires { &Codec<T>::Encode; };
// Parses text into a value whose objects keep repeated keys in order.
errs::error ParseDom(std::string_view data, Json& out);
// Makes repeated keys of every object one (the last value wins, at the first
// key's place), as Go's map does.
void CollapseDuplicates(Json& j);
}  // namespace detail

// Go's json.Unmarshal into `out` (which keeps what the input does not set).
template <class T>
errs::error Unmarshal(std::string_view data, T& out) {
  static_assert(detail::Supported<T>, "no gojson::Codec for this type: declare GoJsonFields()");
  Json dom;
  if (errs::error err = detail::ParseDom(data, dom)) return err;
  if constexpr (std::is_same_v<T, Json>) {
    detail::CollapseDuplicates(dom);
    out = std::move(dom);
    return {};
  } else {
    Decoder d;
    Codec<T>::Decode(d, dom, out);
    return d.error();
  }
}

// Go's json.Marshal; `out` is cleared when it fails.
template <class T>
errs::error Marshal(const T& v, std::string& out) {
  static_assert(detail::Supported<T>, "no gojson::Codec for this type: declare GoJsonFields()");
  std::string buf;
  Encoder e(buf);
  Codec<T>::Encode(e, v);
  if (e.error()) {
    out.clear();
    return e.error();
  }
  out = std::move(buf);
  return {};
}

// Go's json.Indent over a compact encoding (what Marshal writes): each
// element on a line of its own, starting with `prefix` and one `indent` per
// level of nesting; empty lists and objects stay "[]" and "{}"; no newline at
// the end.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

// Go's json.MarshalIndent; `out` is cleared when it fails.
template <class T>
errs::error MarshalIndent(const T& v, std::string_view prefix, std::string_view indent, std::string& out) {
  std::string compact;
  if (errs::error err = Marshal(v, compact)) {
    out.clear();
    return err;
  }
  out = Indent(compact, prefix, indent);
  return {};
}

// Decodes an already parsed value with the same rules as Unmarshal.
template <class T>
errs::error FromJson(const Json& j, T& out) {
  Decoder d;
  Codec<T>::Decode(d, j, out);
  return d.error();
}

// The value as a parsed JSON value (what Marshal writes, read back).
template <class T>
errs::error ToJson(const T& v, Json& out) {
  std::string text;
  if (errs::error err = Marshal(v, text)) return err;
  return Unmarshal(text, out);
}

// --- codecs ---

namespace detail {
errs::error Base64Decode(std::string_view s, std::string& out);
void AppendBase64(std::string& out, const uint8_t* data, size_t n);
// Go's key match of the second pass: equal without regard to ASCII case, and
// the Kelvin sign and long s match k and s.
bool FoldEqual(std::string_view name, std::string_view key);
// Integer and float targets: false (and maybe an error) when not set.
bool DecodeSigned(Decoder& d, const Json& j, int64_t min, int64_t max, std::string_view type, int64_t& out);
bool DecodeUnsigned(Decoder& d, const Json& j, uint64_t max, std::string_view type, uint64_t& out);
bool DecodeFloat(Decoder& d, const Json& j, int bits, double& out);
// Map keys: text, or an integer in Go's strconv form.
bool ParseSignedKey(std::string_view s, int64_t min, int64_t max, int64_t& out);
bool ParseUnsignedKey(std::string_view s, uint64_t max, uint64_t& out);
void EncodeJson(Encoder& e, const Json& j);
std::string_view RecordName(std::string_view go_type);

template <class T>
constexpr const char* IntName() { return gotypes::ExactIntName<T>(); }

template <class T> struct IsSliceOrMap : std::false_type {};
template <class T, class A> struct IsSliceOrMap<std::vector<T, A>> : std::true_type {};
template <class K, class V, class C, class A> struct IsSliceOrMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsSliceOrMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T> struct IsMapType : std::false_type {};
template <class K, class V, class C, class A> struct IsMapType<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapType<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsByteSlice : std::false_type {};
template <class A> struct IsByteSlice<std::vector<uint8_t, A>> : std::true_type {};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

template <class T>
concept HasMemberFields = requires { T::GoJsonFields(); };
template <class T>
concept HasFreeFields = requires { GoJsonFields(static_cast<const T*>(nullptr)); };

template <class T>
auto FieldsOf() {
  if constexpr (HasMemberFields<T>) {
    return T::GoJsonFields();
  } else {
    return GoJsonFields(static_cast<const T*>(nullptr));
  }
}
}  // namespace detail

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static void Encode(Encoder& e, bool v) { e.Bool(v); }
  static void Decode(Decoder& d, const Json& j, bool& v) {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else if (!j.is_null()) {
      d.TypeError(j, "bool");
    }
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string GoType() { return detail::IntName<T>(); }
  static void Encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>) {
      e.Int(v);
    } else {
      e.Uint(v);
    }
  }
  static void Decode(Decoder& d, const Json& j, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (detail::DecodeSigned(d, j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), GoType(), x)) {
        v = static_cast<T>(x);
      }
    } else {
      uint64_t x;
      if (detail::DecodeUnsigned(d, j, std::numeric_limits<T>::max(), GoType(), x)) v = static_cast<T>(x);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static std::string GoType() { return Codec<U>::GoType(); }
  static void Encode(Encoder& e, T v) { Codec<U>::Encode(e, static_cast<U>(v)); }
  static void Decode(Decoder& d, const Json& j, T& v) {
    U u = static_cast<U>(v);
    Codec<U>::Decode(d, j, u);
    v = static_cast<T>(u);
  }
  static bool IsEmpty(T v) { return static_cast<U>(v) == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr int kBits = sizeof(T) == 4 ? 32 : 64;
  static std::string GoType() { return kBits == 32 ? "float32" : "float64"; }
  static void Encode(Encoder& e, T v) { e.Float(static_cast<double>(v), kBits); }
  static void Decode(Decoder& d, const Json& j, T& v) {
    double x;
    if (detail::DecodeFloat(d, j, kBits, x)) v = static_cast<T>(x);
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static void Encode(Encoder& e, const std::string& v) { e.String(v); }
  static void Decode(Decoder& d, const Json& j, std::string& v) {
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else if (!j.is_null()) {
      d.TypeError(j, "string");
    }
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Json> {
  static std::string GoType() { return "interface {}"; }
  static void Encode(Encoder& e, const Json& v) { detail::EncodeJson(e, v); }
  static void Decode(Decoder&, const Json& j, Json& v) {
    v = j;
    detail::CollapseDuplicates(v);
  }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
};

// []byte: base64 text (an array of numbers decodes too, as in Go).
template <class A>
struct Codec<std::vector<uint8_t, A>> {
  static std::string GoType() { return "[]uint8"; }
  static void Encode(Encoder& e, const std::vector<uint8_t, A>& v) {
    std::string& out = e.out();
    out.push_back('"');
    detail::AppendBase64(out, v.data(), v.size());
    out.push_back('"');
  }
  static void Decode(Decoder& d, const Json& j, std::vector<uint8_t, A>& v) {
    if (j.is_null()) {
      v.clear();
    } else if (j.is_string()) {
      std::string bytes;
      if (errs::error err = detail::Base64Decode(j.get_ref<const std::string&>(), bytes)) {
        d.SaveError(std::move(err));
        return;
      }
      v.assign(bytes.begin(), bytes.end());
    } else if (j.is_array()) {
      size_t i = 0;
      for (const Json& e : j) {
        if (i >= v.size()) v.emplace_back();
        Codec<uint8_t>::Decode(d, e, v[i]);
        ++i;
      }
      v.resize(i);
    } else {
      d.TypeError(j, GoType());
    }
  }
  static bool IsEmpty(const std::vector<uint8_t, A>& v) { return v.empty(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
  static void Encode(Encoder& e, const std::vector<T, A>& v) {
    e.out().push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) e.out().push_back(',');
      Codec<T>::Encode(e, v[i]);
    }
    e.out().push_back(']');
  }
  // Elements decode into the elements already there, as Go reuses a slice.
  static void Decode(Decoder& d, const Json& j, std::vector<T, A>& v) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) {
      d.TypeError(j, GoType());
      return;
    }
    size_t i = 0;
    for (const Json& e : j) {
      if (i >= v.size()) v.emplace_back();
      Codec<T>::Decode(d, e, v[i]);
      ++i;
    }
    v.resize(i);
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

// A Go array [N]T: always N elements; on input extra elements are skipped,
// missing ones zeroed, and null leaves the array as it is.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string GoType() { return "[" + std::to_string(N) + "]" + Codec<T>::GoType(); }
  static void Encode(Encoder& e, const std::array<T, N>& v) {
    e.out().push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) e.out().push_back(',');
      Codec<T>::Encode(e, v[i]);
    }
    e.out().push_back(']');
  }
  static void Decode(Decoder& d, const Json& j, std::array<T, N>& v) {
    if (j.is_null()) return;
    if (!j.is_array()) {
      d.TypeError(j, GoType());
      return;
    }
    std::size_t i = 0;
    for (const Json& e : j) {
      if (i >= N) break;
      Codec<T>::Decode(d, e, v[i]);
      ++i;
    }
    for (; i < N; ++i) v[i] = T{};
  }
  static bool IsEmpty(const std::array<T, N>&) { return N == 0; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string GoType() { return Codec<T>::GoType(); }
  static void Encode(Encoder& e, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(e, *v);
    } else {
      e.Null();
    }
  }
  // A nil slice or map comes into being only for a value of the right kind
  // (and []byte only for valid base64); a nil pointer for any value but null.
  static void Decode(Decoder& d, const Json& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) {
      if constexpr (detail::IsByteSlice<T>::value) {
        if (j.is_string()) {
          std::string bytes;
          if (errs::error err = detail::Base64Decode(j.get_ref<const std::string&>(), bytes)) {
            d.SaveError(std::move(err));
          } else {
            v.emplace(bytes.begin(), bytes.end());
          }
          return;
        }
        if (!j.is_array()) return d.TypeError(j, GoType());
      } else if constexpr (detail::IsSliceOrMap<T>::value) {
        const bool fits = detail::IsMapType<T>::value ? j.is_object() : j.is_array();
        if (!fits) return d.TypeError(j, GoType());
      }
      v.emplace();
    }
    Codec<T>::Decode(d, j, *v);
  }
  // Go's omitempty: a nil pointer, or a slice or map that is nil or empty.
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsSliceOrMap<T>::value) {
      return v->empty();
    } else {
      return false;
    }
  }
};

namespace detail {
// Maps with text or integer keys, for both std::map and std::unordered_map.
template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static_assert(std::is_same_v<K, std::string> || (std::is_integral_v<K> && !std::is_same_v<K, bool>),
                "JSON map keys are text or integers");

  static std::string GoType() { return "map[" + Codec<K>::GoType() + "]" + Codec<V>::GoType(); }

  static std::string KeyText(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return k;
    } else {
      return std::to_string(k);
    }
  }

  static void Encode(Encoder& e, const M& m) {
    // Go writes the keys sorted by their text.
    std::vector<std::pair<std::string, const V*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) items.emplace_back(KeyText(k), &v);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    e.out().push_back('{');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) e.out().push_back(',');
      e.String(items[i].first);
      e.out().push_back(':');
      Codec<V>::Encode(e, *items[i].second);
    }
    e.out().push_back('}');
  }

  // Entries are added to those already there; each value decodes fresh.
  static void Decode(Decoder& d, const Json& j, M& m) {
    if (j.is_null()) {
      m.clear();
      return;
    }
    if (!j.is_object()) {
      d.TypeError(j, GoType());
      return;
    }
    for (const auto& [key, val] : j.template get_ref<const Json::object_t&>()) {
      V elem{};
      Codec<V>::Decode(d, val, elem);
      if constexpr (std::is_same_v<K, std::string>) {
        m.insert_or_assign(key, std::move(elem));
      } else if constexpr (std::is_signed_v<K>) {
        int64_t k;
        if (!ParseSignedKey(key, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(), k)) {
          d.TypeErrorText("number " + key, Codec<K>::GoType());
          continue;
        }
        m.insert_or_assign(static_cast<K>(k), std::move(elem));
      } else {
        uint64_t k;
        if (!ParseUnsignedKey(key, std::numeric_limits<K>::max(), k)) {
          d.TypeErrorText("number " + key, Codec<K>::GoType());
          continue;
        }
        m.insert_or_assign(static_cast<K>(k), std::move(elem));
      }
    }
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
};
}  // namespace detail

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : detail::MapCodec<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : detail::MapCodec<std::unordered_map<K, V, H, E, A>> {};

// Declared records.
template <class T>
struct Codec<T, std::enable_if_t<detail::HasMemberFields<T> || detail::HasFreeFields<T>>> {
  static const auto& Spec() {
    static const auto spec = detail::FieldsOf<T>();
    return spec;
  }
  static std::string GoType() { return std::string(Spec().go_type); }

  static void Encode(Encoder& e, const T& v) {
    e.out().push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (EncodeField(e, v, f, first), ...); }, Spec().fields);
    e.out().push_back('}');
  }

  // Each key goes to the field of the same name, else to the first field
  // whose name matches without regard to case; other keys are skipped.
  static void Decode(Decoder& d, const Json& j, T& v) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      d.TypeError(j, GoType());
      return;
    }
    const auto& spec = Spec();
    for (const auto& item : j.get_ref<const Json::object_t&>()) {
      const auto& key = item.first;  // plain references: lambdas capture them on every compiler
      const auto& val = item.second;
      const bool done = std::apply(
          [&](const auto&... f) { return (DecodeField(d, v, f, key, val, true) || ...); }, spec.fields);
      if (!done) {
        std::apply([&](const auto&... f) { return (DecodeField(d, v, f, key, val, false) || ...); }, spec.fields);
      }
    }
  }

 private:
  template <class M>
  static void EncodeField(Encoder& e, const T& v, const FieldSpec<T, M>& f, bool& first) {
    const M& m = v.*f.member;
    if ((f.flags & kOmitEmpty) && detail::IsEmptyValue(m)) return;
    if (!first) e.out().push_back(',');
    first = false;
    e.String(f.name);
    e.out().push_back(':');
    Codec<M>::Encode(e, m);
  }

  template <class M>
  static bool DecodeField(Decoder& d, T& v, const FieldSpec<T, M>& f, const std::string& key, const Json& val,
                          bool exact) {
    if (exact ? f.name != key : !detail::FoldEqual(f.name, key)) return false;
    Decoder::FieldScope scope(d, Spec().go_type, f.name);
    Codec<M>::Decode(d, val, v.*f.member);
    return true;
  }
};

}  // namespace gojson
