// Interface values and the run-time values they hold.
//
// A Go interface field (interface{}, error) travels as the name of the
// concrete type of its value (empty for nil), then that value with its own
// type. `Any` is the C++ side of such a field: nil, or a concrete type name
// and a `Value`. A Value is a value of any wire type described at run time:
// what the decoder builds from the sender's type definitions, and what C++
// code builds to send (Any::Text, Any::Int, Any::StringMap, ...).
//
// The type names are the names under which Go registers the concrete types:
// "string", "int", "int64", "uint", "float64", "bool", "[]uint8",
// "map[string]interface {}", "[]interface {}" or a package-qualified record
// name. Go refuses names it has not registered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wire/gob/types.h"

namespace gob {

class Value;

// Run-time types. Static types are usable as run-time types as they are.
using TypePtr = std::shared_ptr<const TypeInfo>;
TypePtr RuntimeType(const TypeInfo& static_type);  // no ownership taken
TypePtr SliceOf(TypePtr elem, std::string name = "");
TypePtr ArrayOf(TypePtr elem, int64_t len, std::string name = "");
TypePtr MapOf(TypePtr key, TypePtr elem, std::string name = "");
// A record: its Go name and its fields (wire name, type) in order.
TypePtr RecordOf(std::string name, std::vector<std::pair<std::string, TypePtr>> fields);
// A self-encoding type: 0 its own encoding, 1 binary form, 2 text form.
TypePtr OpaqueOf(std::string name, uint8_t form);

// An interface value.
class Any {
 public:
  Any() = default;  // nil
  Any(std::string type_name, Value v);

  bool IsNil() const { return value_ == nullptr; }
  const std::string& TypeName() const { return name_; }
  // The concrete value; only when not nil.
  const Value& Get() const { return *value_; }

  static Any Text(std::string s);
  static Any Int(int64_t i);        // Go int
  static Any Uint(uint64_t u);      // Go uint
  static Any Float(double d);       // Go float64
  static Any Bool(bool b);
  static Any Blob(Bytes b);         // Go []byte
  // Go map[string]interface{}, entries in the given order.
  static Any StringMap(std::vector<std::pair<std::string, Any>> entries);
  // Go []interface{}.
  static Any List(std::vector<Any> elems);

  bool operator==(const Any& o) const;
  // Go's %v of the value, for logs and test messages.
  std::string DebugString() const;

 private:
  std::string name_;
  std::shared_ptr<const Value> value_;
};

class Value {
 public:
  // The zero value of `type`.
  explicit Value(TypePtr type);

  static Value OfBool(bool b);
  static Value OfInt(int64_t i);
  static Value OfUint(uint64_t u);
  static Value OfFloat(double d);
  static Value OfComplex(double re, double im);
  static Value OfText(std::string s);
  static Value OfBytes(std::string b);
  static Value OfInterface(Any a);
  // A list or array, a map (key, value alternating) or a record (one value per
  // field of the type, in order, or none for the zero record) of `type`. Elements of another type than the
  // type's parts make the encoder refuse the value.
  static Value Composite(TypePtr type, std::vector<Value> elems);
  // The bytes of a self-encoding type.
  static Value Opaque(TypePtr type, std::string bytes);

  Kind kind() const { return type_->kind; }
  const TypeInfo& type() const { return *type_; }
  const TypePtr& type_ptr() const { return type_; }

  bool AsBool() const { return u_ != 0; }
  int64_t AsInt() const { return static_cast<int64_t>(u_); }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  double Imag() const { return im_; }
  // Text, byte string or self-encoded bytes.
  const std::string& Str() const { return s_; }
  // List and array elements; map keys and values alternating; record
  // fields, one per field of the type, or none for a zero record.
  const std::vector<Value>& Elems() const { return elems_; }
  const Any& Interface() const { return any_; }
  // The value of the record field `name`; nullptr when the record has no
  // such field or is the zero record (without its fields made).
  const Value* Field(std::string_view name) const;
  // Whether this is the zero value of its type.
  bool IsZero() const;

  bool operator==(const Value& o) const;
  std::string DebugString() const;

  // Decoder access.
  void MakeFields();  // a record: one zero value per field
  void SetUint(uint64_t u) { u_ = u; }
  void SetFloat(double re, double im = 0) { f_ = re; im_ = im; }
  std::string* MutableStr() { return &s_; }
  std::vector<Value>* MutableElems() { return &elems_; }
  void SetInterface(Any a) { any_ = std::move(a); }

 private:
  TypePtr type_;
  uint64_t u_ = 0;  // bool, signed (two's complement) or unsigned integer
  double f_ = 0, im_ = 0;
  std::string s_;
  std::vector<Value> elems_;
  Any any_;
};

template <>
struct Traits<Any> {
  static const TypeInfo& Info();
};

}  // namespace gob
