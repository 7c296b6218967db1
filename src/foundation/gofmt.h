// Go-compatible formatting.
//
// The system's log lines and messages are written as format strings with Go's
// verbs (%s %d %v %+v %t %f %.4f %q %x %p ...), and its peers read what Go's
// fmt package prints. This module takes those format strings verbatim and
// prints values exactly as Go would: records as {a b} or {A:a B:b}, lists as
// [x 5], maps as map[k:v] with sorted keys, errors as their text, and Go's
// marker for a verb that does not fit its value (%!u(int=5), %!d(string=x),
// %!v(MISSING), %!(EXTRA ...)).
//
// A C++ type becomes printable by one of:
//   - a free function `gofmt::Value GoValue(const T&)` found by argument-
//     dependent lookup, or a member `gofmt::Value GoValue() const`;
//   - a member `std::string Error() const`: the value prints as an error
//     (its text), as Go prints an `error`.
// Built in: bool, every integer type (with Go's type names: int, int64,
// uint8, ...), float and double, std::string / string_view / const char*,
// errs::error, std::vector<T>, std::map<K,V>, std::optional<T> (nil when
// empty), raw pointers (%p), and gofmt::Value itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace gofmt {

// A value as Go's fmt package sees it: a kind, the Go type name used in the
// markers of bad verbs, and the data.
class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Pointer, List, Record, Map };

  Value();  // nil
  static Value Nil(std::string type = "");
  static Value Bool(bool b);
  static Value Int(int64_t v, std::string type = "int");
  static Value Uint(uint64_t v, std::string type = "uint");
  static Value Float(double v, std::string type = "float64");
  static Value String(std::string s, std::string type = "string");
  static Value Bytes(std::string b);  // []byte
  static Value ErrorText(std::string text, std::string type = "*errors.errorString");
  static Value Pointer(const void* p, std::string type);
  static Value List(std::vector<Value> elems, std::string type = "[]interface {}");
  // fields: (Go field name, value) in declaration order.
  static Value Record(std::string type, std::vector<std::pair<std::string, Value>> fields);
  // Printed with keys sorted as Go's fmt sorts them.
  static Value Map(std::vector<std::pair<Value, Value>> entries, std::string type);

  Kind kind() const { return kind_; }
  const std::string& type() const { return type_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const std::string& text() const { return s_; }  // String, Bytes, Error
  const void* pointer() const { return p_; }
  const std::vector<Value>& elems() const;                                // List
  const std::vector<std::pair<std::string, Value>>& fields() const;       // Record
  const std::vector<std::pair<Value, Value>>& entries() const;            // Map

 private:
  Kind kind_ = Kind::Nil;
  std::string type_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  const void* p_ = nullptr;
  struct Composite;
  std::shared_ptr<const Composite> c_;
};

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}
template <class T> std::string GoTypeName();
}  // namespace detail

// Converts any printable C++ value to a Value.
template <class T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (requires { GoValue(v); }) {
    return GoValue(v);
  } else if constexpr (requires { v.GoValue(); }) {
    return v.GoValue();
  } else if constexpr (std::is_same_v<D, errs::error>) {
    return v ? Value::ErrorText(v.Error()) : Value::Nil("error");
  } else if constexpr (requires { { v.Error() } -> std::convertible_to<std::string>; }) {
    return Value::ErrorText(v.Error());
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return Value::Int(v, "int32");  // a lone char prints as Go's rune does
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value::Int(static_cast<int64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_integral_v<D>) {
    return Value::Uint(static_cast<uint64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::Float(static_cast<double>(v), sizeof(D) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (detail::IsOptional<D>::value) {
    return v ? ToValue(*v) : Value::Nil();
  } else if constexpr (detail::IsVector<D>::value) {
    std::vector<Value> elems;
    elems.reserve(v.size());
    for (const auto& e : v) elems.push_back(ToValue(e));
    return Value::List(std::move(elems), "[]" + detail::GoTypeName<typename D::value_type>());
  } else if constexpr (detail::IsMap<D>::value) {
    std::vector<std::pair<Value, Value>> entries;
    for (const auto& [k, val] : v) entries.emplace_back(ToValue(k), ToValue(val));
    return Value::Map(std::move(entries), "map[" + detail::GoTypeName<typename D::key_type>() + "]" +
                                              detail::GoTypeName<typename D::mapped_type>());
  } else if constexpr (std::is_pointer_v<D>) {
    return Value::Pointer(static_cast<const void*>(v), "*" + detail::GoTypeName<std::remove_cv_t<std::remove_pointer_t<D>>>());
  } else {
    static_assert(sizeof(T) == 0, "type is not printable: give it a GoValue()");
  }
}

namespace detail {
template <class T> std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return IntTypeName<T>();
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, errs::error>) return "error";
  else return "interface {}";
}
}  // namespace detail

// Go's fmt.Sprintf over already converted values.
std::string SprintfV(std::string_view format, std::span<const Value> args);
// Go's fmt.Sprint over already converted values.
std::string SprintV(std::span<const Value> args);
// The whole list printed as ONE []interface{} value with %v: "[a b c]".
std::string SprintListV(std::span<const Value> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfV(format, {});
  } else {
    const Value vals[] = {ToValue(args)...};
    return SprintfV(format, vals);
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const Value vals[] = {ToValue(args)...};
    return SprintV(vals);
  }
}

template <class... A>
std::string SprintList(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "[]";
  } else {
    const Value vals[] = {ToValue(args)...};
    return SprintListV(vals);
  }
}

}  // namespace gofmt
