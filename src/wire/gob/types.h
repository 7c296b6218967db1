// C++ types as the encoding sees them.
//
// Every C++ type that travels has one TypeInfo: its wire kind, its Go type
// text (for error messages and type names), its parts (element, key, fields)
// and the few type-erased operations the encoder and decoder need to reach
// into the object. The TypeInfo of a type is built once, on first use, by
// TypeOf<T>().
//
// The C++ type decides the wire type, and must mirror the peer's Go type,
// because Go refuses a mismatch:
//   bool                         bool
//   int8_t .. int64_t            signed integer     (Go int, int8 .. int64)
//   uint8_t .. uint64_t          unsigned integer   (Go uint, uint8 .. uint64)
//   float, double                floating point
//   std::string                  text               (Go string)
//   gob::Bytes                   byte string        (Go []byte)
//   std::vector<T>               list               (Go []T; not for bool)
//   std::array<T, N>             fixed array        ([16]uint8 for Go [16]byte)
//   std::map / unordered_map     map
//   std::optional<T>             pointer            (Go *T; absent = nil)
//   gob::Any                     interface value    (Go interface{}, error)
//   a declared record            record             (Go struct)
//
// A record is declared once, next to its C++ type, with its Go type name and
// its travelling fields (wire name and member):
//
//   struct StopInfo { uint64_t RunID = 0; };
//   GOB_RECORD(StopInfo, "StopInfo", gob::F("RunID", &StopInfo::RunID))
//
// Records must be default-constructible; recursive record types are not
// supported. Only fields whose names begin with a capital letter travel.
#pragma once

#include "foundation/gotypes.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gob {

// Go []byte.
using Bytes = std::vector<uint8_t>;

// Predefined type numbers.
enum WireId : int64_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  kWireTypeId = 16,  // 16..24: the records of type definitions
  kFirstUserId = 64,  // definitions below this number are refused
};

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kString,
  kBytes,
  kInterface,
  kSlice,
  kArray,
  kMap,
  kStruct,
  kOptional,  // a pointer: travels as the value it points to
  kOpaque,    // a self-encoding value (its own byte form)
};

struct TypeInfo;

struct FieldInfo {
  std::string name;             // wire name
  const TypeInfo* type = nullptr;
  size_t offset = 0;            // of the member within the record
};

// How a type is described and reached. Static types (TypeOf<T>) live for the
// life of the process; types built at run time for interface values (see
// value.h) keep their parts alive through `owned`, and have no C++ operations.
struct TypeInfo {
  Kind kind = Kind::kBool;
  uint8_t width = 0;            // bytes of an integer or float C++ type
  bool has_interface = false;   // an interface value is reachable from here
  std::string go_string;        // Go's text of the type: "[]string", "StopInfo"
  std::string name;             // name sent in the type definition ("" for unnamed)
  const TypeInfo* elem = nullptr;  // list, array, map value, pointer target
  const TypeInfo* key = nullptr;   // map key
  int64_t len = 0;                 // array length
  std::vector<FieldInfo> fields;   // record
  uint8_t opaque_kind = 0;         // kOpaque: 0 gob, 1 binary, 2 text form
  std::string signature;           // structural identity (a serial number for huge types)
  std::vector<std::shared_ptr<const TypeInfo>> owned;  // run-time types only

  // C++ object operations (static types).
  size_t size = 0;
  size_t align = 0;
  void (*construct)(void*) = nullptr;
  void (*destroy)(void*) = nullptr;
  // list, array: element count, contiguous storage, new length (list only)
  size_t (*count)(const void*) = nullptr;
  void* (*data)(void*) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
  void (*reserve)(void*, size_t) = nullptr;
  // map: visit entries; find-or-add an entry (its value reset to zero)
  void (*for_each)(const void*, void* ctx, void (*fn)(void* ctx, const void* k, const void* v)) = nullptr;
  void* (*emplace)(void* map, void* key) = nullptr;
  // pointer: whether it holds a value; the value; make a fresh value
  bool (*has)(const void*) = nullptr;
  void* (*get)(void*) = nullptr;
  void* (*make)(void*) = nullptr;

  bool IsRuntime() const { return construct == nullptr; }
};

template <class T, class Enable = void>
struct Traits;

template <class T>
const TypeInfo& TypeOf() {
  return Traits<std::remove_cv_t<T>>::Info();
}

namespace detail {

// Sets has_interface and the signature of a type from its parts.
void FinishComposite(TypeInfo* t);
// The structural identity of a wire type: equal signatures, equal wire type.
std::string Signature(const TypeInfo& t);
// A Go type text cut to a length fit for messages.
std::string CapName(std::string s);

// Fills the generic parts of a static TypeInfo for the C++ type T.
template <class T>
void SetObjectOps(TypeInfo* t) {
  t->size = sizeof(T);
  t->align = alignof(T);
  t->construct = [](void* p) { new (p) T(); };
  t->destroy = [](void* p) { static_cast<T*>(p)->~T(); };
}

// Builds the static TypeInfo of a scalar.
template <class T>
TypeInfo* MakeScalar(Kind kind, std::string go) {
  auto* t = new TypeInfo;
  t->kind = kind;
  t->width = static_cast<uint8_t>(sizeof(T));
  t->go_string = std::move(go);
  SetObjectOps<T>(t);
  FinishComposite(t);
  return t;
}

template <class T>
constexpr const char* IntName() { return gotypes::ExactIntName<T>(); }


template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
};

}  // namespace detail

template <>
struct Traits<bool> {
  static const TypeInfo& Info() {
    static const TypeInfo* t = detail::MakeScalar<bool>(Kind::kBool, "bool");
    return *t;
  }
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(sizeof(T) <= 8);
  static const TypeInfo& Info() {
    static const TypeInfo* t =
        detail::MakeScalar<T>(std::is_signed_v<T> ? Kind::kInt : Kind::kUint, detail::IntName<T>());
    return *t;
  }
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float or double");
  static const TypeInfo& Info() {
    static const TypeInfo* t =
        detail::MakeScalar<T>(Kind::kFloat, sizeof(T) == 4 ? "float32" : "float64");
    return *t;
  }
};

template <>
struct Traits<std::string> {
  static const TypeInfo& Info() {
    static const TypeInfo* t = detail::MakeScalar<std::string>(Kind::kString, "string");
    return *t;
  }
};

template <>
struct Traits<Bytes> {
  static const TypeInfo& Info() {
    static const TypeInfo* t = [] {
      TypeInfo* i = detail::MakeScalar<Bytes>(Kind::kBytes, "[]uint8");
      i->width = 0;
      return i;
    }();
    return *t;
  }
};

template <class T, class A>
struct Traits<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is not contiguous; use another element type");
  using V = std::vector<T, A>;
  static const TypeInfo& Info() {
    static const TypeInfo* t = [] {
      auto* i = new TypeInfo;
      i->kind = Kind::kSlice;
      i->elem = &TypeOf<T>();
      i->go_string = "[]" + i->elem->go_string;
      detail::SetObjectOps<V>(i);
      i->count = [](const void* p) { return static_cast<const V*>(p)->size(); };
      i->data = [](void* p) -> void* { return static_cast<V*>(p)->data(); };
      i->resize = [](void* p, size_t n) { static_cast<V*>(p)->resize(n); };
      i->reserve = [](void* p, size_t n) { static_cast<V*>(p)->reserve(n); };
      detail::FinishComposite(i);
      return i;
    }();
    return *t;
  }
};

template <class T, size_t N>
struct Traits<std::array<T, N>> {
  using V = std::array<T, N>;
  static const TypeInfo& Info() {
    static const TypeInfo* t = [] {
      auto* i = new TypeInfo;
      i->kind = Kind::kArray;
      i->elem = &TypeOf<T>();
      i->len = static_cast<int64_t>(N);
      i->go_string = "[" + std::to_string(N) + "]" + i->elem->go_string;
      detail::SetObjectOps<V>(i);
      i->count = [](const void*) { return N; };
      i->data = [](void* p) -> void* { return static_cast<V*>(p)->data(); };
      detail::FinishComposite(i);
      return i;
    }();
    return *t;
  }
};

namespace detail {
template <class M>
const TypeInfo* MakeMapInfo() {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  auto* i = new TypeInfo;
  i->kind = Kind::kMap;
  i->key = &TypeOf<K>();
  i->elem = &TypeOf<V>();
  i->go_string = "map[" + i->key->go_string + "]" + i->elem->go_string;
  SetObjectOps<M>(i);
  i->count = [](const void* p) { return static_cast<const M*>(p)->size(); };
  i->for_each = [](const void* p, void* ctx, void (*fn)(void*, const void*, const void*)) {
    for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, &k, &v);
  };
  i->emplace = [](void* p, void* k) -> void* {
    auto [it, inserted] = static_cast<M*>(p)->try_emplace(std::move(*static_cast<K*>(k)));
    if (!inserted) it->second = V();
    return &it->second;
  };
  if constexpr (requires(M m) { m.reserve(size_t{}); }) {
    i->reserve = [](void* p, size_t n) { static_cast<M*>(p)->reserve(n); };
  }
  FinishComposite(i);
  return i;
}
}  // namespace detail

template <class K, class V, class C, class A>
struct Traits<std::map<K, V, C, A>> {
  static const TypeInfo& Info() {
    static const TypeInfo* t = detail::MakeMapInfo<std::map<K, V, C, A>>();
    return *t;
  }
};

template <class K, class V, class H, class E, class A>
struct Traits<std::unordered_map<K, V, H, E, A>> {
  static const TypeInfo& Info() {
    static const TypeInfo* t = detail::MakeMapInfo<std::unordered_map<K, V, H, E, A>>();
    return *t;
  }
};

template <class T>
struct Traits<std::optional<T>> {
  using O = std::optional<T>;
  static const TypeInfo& Info() {
    static const TypeInfo* t = [] {
      auto* i = new TypeInfo;
      i->kind = Kind::kOptional;
      i->elem = &TypeOf<T>();
      i->go_string = "*" + i->elem->go_string;
      detail::SetObjectOps<O>(i);
      i->has = [](const void* p) { return static_cast<const O*>(p)->has_value(); };
      i->get = [](void* p) -> void* { return &**static_cast<O*>(p); };
      i->make = [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); };
      detail::FinishComposite(i);
      return i;
    }();
    return *t;
  }
};

// One travelling field of a record: its wire name and its member.
template <class C, class M>
detail::FieldDef<C, M> F(std::string_view name, M C::*member) {
  return {name, member};
}

// Builds the TypeInfo of the record T from its fields, in declaration order.
template <class T, class... Ms>
const TypeInfo* MakeRecord(std::string_view go_name, detail::FieldDef<T, Ms>... fields) {
  static_assert(std::is_default_constructible_v<T>, "records must be default-constructible");
  auto* info = new TypeInfo;
  info->kind = Kind::kStruct;
  info->go_string = std::string(go_name);
  info->name = std::string(go_name);
  detail::SetObjectOps<T>(info);
  // Member offsets, measured on one real object.
  auto probe = std::make_unique<T>();
  const auto* base = reinterpret_cast<const char*>(probe.get());
  auto add = [&](std::string_view name, const TypeInfo* type, const void* member) {
    // Only names that begin with a capital letter travel (Go's exported fields).
    if (name.empty() || name[0] < 'A' || name[0] > 'Z') return;
    info->fields.push_back({std::string(name), type,
                            static_cast<size_t>(static_cast<const char*>(member) - base)});
  };
  (add(fields.name, &TypeOf<Ms>(), &(probe.get()->*fields.member)), ...);
  detail::FinishComposite(info);
  return info;
}

// Declares the record type `Type` (in the namespace of Type, at namespace
// scope): GOB_RECORD(Type, "GoName", gob::F("Field", &Type::Field), ...).
#define GOB_RECORD(Type, GoName, ...)                                              \
  inline const ::gob::TypeInfo& GobTypeOf(const Type*) {                           \
    static const ::gob::TypeInfo* gob_info =                                       \
        ::gob::MakeRecord<Type>(GoName __VA_OPT__(, ) __VA_ARGS__);                \
    return *gob_info;                                                              \
  }

template <class T>
struct Traits<T, std::enable_if_t<std::is_class_v<T> &&
                                  requires(const T* p) { { GobTypeOf(p) } -> std::same_as<const TypeInfo&>; }>> {
  static const TypeInfo& Info() { return GobTypeOf(static_cast<const T*>(nullptr)); }
};

}  // namespace gob
