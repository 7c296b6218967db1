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
// One convention of this system differs from Go: a number verb (%d %b %o %e
// %f %g ...) given an error prints the error's text, as %s would.
//
// A C++ type becomes printable by one of:
//   - a free function `gofmt::Value GoValue(const T&)` found by argument-
//     dependent lookup, or a member `gofmt::Value GoValue() const`;
//   - a member `std::string Error() const`: the value prints as an error
//     (its text), as Go prints an `error`.
// Built in: bool, every integer type (with Go's type names: int for C++ int
// and 64-bit signed integers, int8, int16, uint8 ... uint64), float and double, std::string / string_view / const char*,
// errs::error, std::vector<T>, std::map<K,V>, std::unordered_map<K,V>,
// std::optional<T> (nil when empty), std::chrono durations (as Go's
// time.Duration), raw pointers (%p), and gofmt::Value itself.
//
// Also here, because the JSON and logging layers need the same rules: Go's
// UTF-8 decoding, strconv.IsPrint, strconv.Quote, strconv.FormatFloat and
// time.Duration.String.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace gofmt {

// A value as Go's fmt package sees it: a kind, the Go type name used in the
// markers of bad verbs and by %T, and the data.
//
// Nil: an empty type (or "error", "interface {}") is a nil interface and
// prints "<nil>"; a type starting with "*" is a nil pointer, with "[]" a nil
// list ("[]"), with "map[" a nil map ("map[]").
class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Pointer, List, Record, Map };

  Value();  // nil
  static Value Nil(std::string type = "");
  static Value Bool(bool b);
  static Value Int(int64_t v, std::string type = "int");
  static Value Uint(uint64_t v, std::string type = "uint");
  static Value Float(double v, std::string type = "float64");  // "float32": printed as float32
  static Value String(std::string s, std::string type = "string");
  static Value Bytes(std::string b);  // []byte
  static Value ErrorText(std::string text, std::string type = "*errors.errorString");
  static Value Pointer(const void* p, std::string type);
  static Value List(std::vector<Value> elems, std::string type = "[]interface {}");
  // fields: (Go field name, value) in declaration order.
  static Value Record(std::string type, std::vector<std::pair<std::string, Value>> fields);
  // Printed with keys sorted as Go's fmt sorts them.
  static Value Map(std::vector<std::pair<Value, Value>> entries, std::string type);
  // `v` with a Go String() method that returns `text`: %v %s %q %x %X print
  // the text, every other verb prints `v` itself (as Go does for a Stringer).
  static Value Stringer(Value v, std::string text);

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
  bool has_string() const { return has_str_; }
  const std::string& string_text() const;  // the String() text; empty without one

 private:
  Kind kind_ = Kind::Nil;
  bool b_ = false;
  bool has_str_ = false;
  std::string type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;  // text of String/Bytes/Error; String() text of scalar kinds
  const void* p_ = nullptr;
  struct Composite;
  std::shared_ptr<const Composite> c_;
};

// Go's time.Duration.String: "1.5s", "350ms", "2m0s", "1h2m3.5s", "0s", "1.234µs".
std::string DurationString(std::chrono::nanoseconds d);

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
// C++ int and 64-bit integers both stand for Go's int, the type Go code uses
// for nearly every signed number (and the type of an untyped constant).
template <class T> constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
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
  } else if constexpr (std::is_same_v<std::remove_cv_t<T>, const char*> || std::is_same_v<std::remove_cv_t<T>, char*>) {
    return v ? Value::String(std::string(v)) : Value::Nil("*uint8");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (detail::IsDuration<D>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    return Value::Stringer(Value::Int(ns.count(), "time.Duration"), DurationString(ns));
  } else if constexpr (detail::IsOptional<D>::value) {
    return v ? ToValue(*v) : Value::Nil();
  } else if constexpr (detail::IsVector<D>::value) {
    std::vector<Value> elems;
    elems.reserve(v.size());
    for (const auto& e : v) elems.push_back(ToValue(e));
    return Value::List(std::move(elems), "[]" + detail::GoTypeName<typename D::value_type>());
  } else if constexpr (detail::IsMap<D>::value) {
    std::vector<std::pair<Value, Value>> entries;
    entries.reserve(v.size());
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
  else if constexpr (IsDuration<T>::value) return "time.Duration";
  else if constexpr (IsVector<T>::value) return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + GoTypeName<typename T::key_type>() + "]" + GoTypeName<typename T::mapped_type>();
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

// --- Go's UTF-8 and strconv rules, shared with the JSON and logging layers ---

// One step of Go's utf8.DecodeRune: the rune and its length in bytes. An
// invalid or truncated sequence gives U+FFFD with length 1; empty input gives
// U+FFFD with length 0.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space (Unicode tables of Go 1.19).
bool IsPrint(char32_t r);
// Go's strconv.Quote: a double-quoted Go string literal of s.
std::string Quote(std::string_view s);
// Go's strconv.AppendFloat: fmt is one of 'b' 'e' 'E' 'f' 'g' 'G' 'x' 'X';
// prec -1 gives the fewest digits that read back exactly; bit_size 32 or 64.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size);

}  // namespace gofmt
