/*
 * Builds type descriptions at run time and the values that carry them. The type builders point at
 * their parts with raw pointers, keep those parts alive through `owned`, and finish the type last.
 * The value factories pair a static or run-time type with the storage member its kind uses. An Any
 * holds a type name and a shared constant Value, and a Value can hold an Any, which is how nesting
 * of mixed types works. Comparison, zero test and debug text switch on the kind and recurse
 * through the elements.
 */
#include "wire/gob/value.h"

#include <cstdio>

namespace gob {

// The result points at the type without keeping it alive, so it suits only a TypeInfo that lives
// as long as the process, as those from TypeOf do.
TypePtr RuntimeType(const TypeInfo& static_type) {
  return TypePtr(TypePtr(), &static_type);  // aliasing constructor: no ownership
}

namespace {

// The object operations stay null, which is what makes IsRuntime() true. The signature is still
// empty until Finish has run.
std::shared_ptr<TypeInfo> NewRuntime(Kind kind, std::string name) {
  auto t = std::make_shared<TypeInfo>();
  t->kind = kind;
  t->name = std::move(name);
  return t;
}

TypePtr Finish(std::shared_ptr<TypeInfo> t) {
  detail::FinishComposite(t.get());
  return t;
}

}  // namespace

// The raw pointer and the text are taken before the move into `owned`, which leaves `elem` null.
// Moving the shared pointer does not move the type, so t->elem stays valid. Parts must not be
// null.
TypePtr SliceOf(TypePtr elem, std::string name) {
  auto t = NewRuntime(Kind::kSlice, std::move(name));
  t->elem = elem.get();
  t->go_string = detail::CapName("[]" + elem->go_string);
  t->owned.push_back(std::move(elem));
  return Finish(std::move(t));
}

TypePtr ArrayOf(TypePtr elem, int64_t len, std::string name) {
  auto t = NewRuntime(Kind::kArray, std::move(name));
  t->elem = elem.get();
  t->len = len;
  t->go_string = detail::CapName("[" + std::to_string(len) + "]" + elem->go_string);
  t->owned.push_back(std::move(elem));
  return Finish(std::move(t));
}

TypePtr MapOf(TypePtr key, TypePtr elem, std::string name) {
  auto t = NewRuntime(Kind::kMap, std::move(name));
  t->key = key.get();
  t->elem = elem.get();
  t->go_string = detail::CapName("map[" + key->go_string + "]" + elem->go_string);
  t->owned.push_back(std::move(key));
  t->owned.push_back(std::move(elem));
  return Finish(std::move(t));
}

// Unlike MakeRecord, this keeps every field, whatever letter its name begins with. Offsets are 0
// because there is no C++ object to reach into. An unnamed record gets a placeholder text for
// messages, while its name stays empty.
TypePtr RecordOf(std::string name, std::vector<std::pair<std::string, TypePtr>> fields) {
  auto t = NewRuntime(Kind::kStruct, name);
  t->go_string = name.empty() ? "struct {...}" : name;
  for (auto& [fname, ftype] : fields) {
    t->fields.push_back({fname, ftype.get(), 0});
    t->owned.push_back(std::move(ftype));
  }
  return Finish(std::move(t));
}

// The form is part of the signature, so two opaque types of the same name but different form are
// different types.
TypePtr OpaqueOf(std::string name, uint8_t form) {
  auto t = NewRuntime(Kind::kOpaque, name);
  t->go_string = name;
  t->opaque_kind = form;
  return Finish(std::move(t));
}

// ---- Any ----

Any::Any(std::string type_name, Value v)
    : name_(std::move(type_name)), value_(std::make_shared<const Value>(std::move(v))) {}

// The name is kept apart from the value's own type: Int labels an int64_t value "int". Equality
// compares names first, so the same number under another name is not equal.
Any Any::Text(std::string s) { return Any("string", Value::OfText(std::move(s))); }
Any Any::Int(int64_t i) { return Any("int", Value::OfInt(i)); }
Any Any::Uint(uint64_t u) { return Any("uint", Value::OfUint(u)); }
Any Any::Float(double d) { return Any("float64", Value::OfFloat(d)); }
Any Any::Bool(bool b) { return Any("bool", Value::OfBool(b)); }
Any Any::Blob(Bytes b) {
  return Any("[]uint8", Value::OfBytes(std::string(b.begin(), b.end())));
}

Any Any::StringMap(std::vector<std::pair<std::string, Any>> entries) {
  static const TypePtr type =
      MapOf(RuntimeType(TypeOf<std::string>()), RuntimeType(TypeOf<Any>()));
  std::vector<Value> elems;
  elems.reserve(entries.size() * 2);
  // Keys and values alternate in one flat list, so {a: x, b: y} is stored as a, x, b, y, twice as
  // many elements as entries. Entries keep the caller's order, and repeated keys are not merged.
  for (auto& [k, v] : entries) {
    elems.push_back(Value::OfText(std::move(k)));
    elems.push_back(Value::OfInterface(std::move(v)));
  }
  return Any("map[string]interface {}", Value::Composite(type, std::move(elems)));
}

Any Any::List(std::vector<Any> elems) {
  static const TypePtr type = SliceOf(RuntimeType(TypeOf<Any>()));
  std::vector<Value> vals;
  vals.reserve(elems.size());
  for (auto& e : elems) vals.push_back(Value::OfInterface(std::move(e)));
  return Any("[]interface {}", Value::Composite(type, std::move(vals)));
}

// Nil is settled before value_ is dereferenced. Two nil values are equal only if their names are
// too.
bool Any::operator==(const Any& o) const {
  if (name_ != o.name_ || IsNil() != o.IsNil()) return false;
  return IsNil() || *value_ == *o.value_;
}

std::string Any::DebugString() const { return IsNil() ? "<nil>" : value_->DebugString(); }

// ---- Value ----

Value::Value(TypePtr type) : type_(std::move(type)) {}

// Does nothing once elements exist, so a repeated call cannot wipe fields already filled. Only one
// level is made: a field that is itself a record starts without its own fields.
void Value::MakeFields() {
  if (kind() != Kind::kStruct || !elems_.empty()) return;
  elems_.reserve(type_->fields.size());
  // Each field's type shares the ownership of the record's type.
  for (const auto& f : type_->fields) elems_.emplace_back(TypePtr(type_, f.type));
}

// Arrays and records are zero when all their elements are, so a record whose fields were never
// made counts as zero. Lists and maps are zero only when empty: the array [0 0] is zero, the list
// [0 0] is not.
bool Value::IsZero() const {
  switch (kind()) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint: return u_ == 0;
    case Kind::kFloat: return f_ == 0;
    case Kind::kComplex: return f_ == 0 && im_ == 0;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kOpaque: return s_.empty();
    case Kind::kInterface: return any_.IsNil();
    case Kind::kStruct:
    case Kind::kArray:
      for (const Value& e : elems_)
        if (!e.IsZero()) return false;
      return true;
    default: return elems_.empty();
  }
}

Value Value::OfBool(bool b) {
  Value v(RuntimeType(TypeOf<bool>()));
  v.u_ = b ? 1 : 0;
  return v;
}
Value Value::OfInt(int64_t i) {
  Value v(RuntimeType(TypeOf<int64_t>()));
  // The bits are kept as two's complement in the unsigned member, so -1 is stored as all ones.
  // Zero tests and equality can then treat signed and unsigned alike.
  v.u_ = static_cast<uint64_t>(i);
  return v;
}
Value Value::OfUint(uint64_t u) {
  Value v(RuntimeType(TypeOf<uint64_t>()));
  v.u_ = u;
  return v;
}
Value Value::OfFloat(double d) {
  Value v(RuntimeType(TypeOf<double>()));
  v.f_ = d;
  return v;
}
Value Value::OfComplex(double re, double im) {
  // No C++ type maps to the complex kind, so its type is built here once and shared by later
  // calls.
  static const TypePtr type = [] {
    auto t = std::make_shared<TypeInfo>();
    t->kind = Kind::kComplex;
    t->go_string = "complex128";
    detail::FinishComposite(t.get());
    return TypePtr(t);
  }();
  Value v(type);
  v.f_ = re;
  v.im_ = im;
  return v;
}
Value Value::OfText(std::string s) {
  Value v(RuntimeType(TypeOf<std::string>()));
  v.s_ = std::move(s);
  return v;
}
Value Value::OfBytes(std::string b) {
  Value v(RuntimeType(TypeOf<Bytes>()));
  v.s_ = std::move(b);
  return v;
}
Value Value::OfInterface(Any a) {
  Value v(RuntimeType(TypeOf<Any>()));
  v.any_ = std::move(a);
  return v;
}
// The elements are taken as given. The caller must lay them out to suit the type: alternating keys
// and values for a map, one element per field in field order for a record.
Value Value::Composite(TypePtr type, std::vector<Value> elems) {
  Value v(std::move(type));
  v.elems_ = std::move(elems);
  return v;
}
Value Value::Opaque(TypePtr type, std::string bytes) {
  Value v(std::move(type));
  v.s_ = std::move(bytes);
  return v;
}

const Value* Value::Field(std::string_view name) const {
  if (kind() != Kind::kStruct) return nullptr;
  // The second bound covers a record whose fields are not made yet: the lookup then returns null,
  // just as for an unknown name. The pointer leads into elems_ and is good only while that list is
  // unchanged.
  for (size_t i = 0; i < type_->fields.size() && i < elems_.size(); ++i)
    if (type_->fields[i].name == name) return &elems_[i];
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  // Comparing signatures rather than pointers lets types built separately match when their
  // structure is equal. Past this line both sides have the same kind, so one switch serves both.
  if (type_->signature != o.type_->signature) return false;
  if (kind() == Kind::kStruct && elems_.size() != o.elems_.size()) {
    // A record without its fields made is the zero record.
    return (elems_.empty() ? o : *this).IsZero();
  }
  switch (kind()) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
      return u_ == o.u_;
    case Kind::kFloat:
      return f_ == o.f_;
    case Kind::kComplex:
      return f_ == o.f_ && im_ == o.im_;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kOpaque:
      return s_ == o.s_;
    case Kind::kInterface:
      return any_ == o.any_;
    case Kind::kMap: {  // maps have no order: every entry of one is in the other
      if (elems_.size() != o.elems_.size()) return false;
      // With equal sizes and distinct keys, searching in one direction is enough. Each entry may
      // scan the whole other map, so the cost grows with the square of the size.
      for (size_t i = 0; i + 1 < elems_.size(); i += 2) {
        bool found = false;
        for (size_t j = 0; j + 1 < o.elems_.size() && !found; j += 2)
          found = elems_[i] == o.elems_[j] && elems_[i + 1] == o.elems_[j + 1];
        if (!found) return false;
      }
      return true;
    }
    default:
      return elems_ == o.elems_;
  }
}

std::string Value::DebugString() const {
  switch (kind()) {
    case Kind::kBool: return u_ ? "true" : "false";
    case Kind::kInt: return std::to_string(AsInt());
    case Kind::kUint: return std::to_string(u_);
    case Kind::kFloat:
    case Kind::kComplex: {
      char buf[64];
      // "%g" leaves the extra im_ argument unused. "%+g" writes the sign of the imaginary part
      // itself, so 1 and -2 give "(1-2i)".
      std::snprintf(buf, sizeof buf, kind() == Kind::kFloat ? "%g" : "(%g%+gi)", f_, im_);
      return buf;
    }
    case Kind::kString:
      return s_;
    case Kind::kBytes:
    case Kind::kOpaque: {
      std::string out = "[";
      for (size_t i = 0; i < s_.size(); ++i)
        out += (i ? " " : "") + std::to_string(static_cast<uint8_t>(s_[i]));
      return out + "]";
    }
    case Kind::kInterface:
      return any_.DebugString();
    case Kind::kMap: {
      // Entries appear in stored order, unsorted, so two maps that compare equal can print
      // differently.
      std::string out = "map[";
      for (size_t i = 0; i + 1 < elems_.size(); i += 2)
        out += (i ? " " : "") + elems_[i].DebugString() + ":" + elems_[i + 1].DebugString();
      return out + "]";
    }
    case Kind::kStruct: {
      // Field names are left out: a record holding 1 and "a" prints as "{1 a}", and one without
      // its fields made as "{}".
      std::string out = "{";
      for (size_t i = 0; i < elems_.size(); ++i) out += (i ? " " : "") + elems_[i].DebugString();
      return out + "}";
    }
    default: {
      std::string out = "[";
      for (size_t i = 0; i < elems_.size(); ++i) out += (i ? " " : "") + elems_[i].DebugString();
      return out + "]";
    }
  }
}

}  // namespace gob
