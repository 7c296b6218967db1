/*
 * Derives what a composite type inherits from its parts: a text signature standing for its
 * structure, and whether an interface value can be reached through it. FinishComposite runs last
 * in building a type, once kind, name and parts are set. It reads the results stored in the direct
 * parts instead of walking down the tree, so the parts must be finished first.
 */
#include "wire/gob/types.h"

#include "wire/gob/value.h"

#include <atomic>

namespace gob {
namespace detail {

// Integer and float widths do not enter, so int8_t and int64_t both give "i". An optional takes
// its target's signature because a pointer travels as the value it points to. A map from text to a
// list of signed integers gives "{s:[i]}".
std::string Signature(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kBool: return "b";
    case Kind::kInt: return "i";
    case Kind::kUint: return "u";
    case Kind::kFloat: return "f";
    case Kind::kComplex: return "c";
    case Kind::kString: return "s";
    case Kind::kBytes: return "y";
    case Kind::kInterface: return "e";
    case Kind::kSlice: return "[" + t.elem->signature + "]";
    case Kind::kArray: return "[" + std::to_string(t.len) + ":" + t.elem->signature + "]";
    case Kind::kMap: return "{" + t.key->signature + ":" + t.elem->signature + "}";
    case Kind::kOptional: return t.elem->signature;
    case Kind::kOpaque: return "o" + std::to_string(t.opaque_kind) + t.name;
    case Kind::kStruct: {
      // The length before each name keeps punctuation inside a name from being taken for
      // structure. Record "P" with a signed field "A" gives "S1:P(1:A=i,)".
      std::string s = "S" + std::to_string(t.name.size()) + ":" + t.name + "(";
      for (const auto& f : t.fields) s += std::to_string(f.name.size()) + ":" + f.name + "=" + f.type->signature + ",";
      return s + ")";
    }
  }
  return "?";
}

namespace {

// A signature longer than this (types built from shared parts double at
// every level) gives way to a serial number, unique in the process.
constexpr size_t kMaxSignature = 2048;

// Two equal structures built separately get different serials, so they no longer count as the same
// type.
std::string SerialSignature() {
  static std::atomic<uint64_t> next{1};
  return "#" + std::to_string(next.fetch_add(1));
}

// Adds up the parts before anything is joined, so an oversized signature is never built.
// Punctuation and length prefixes are not counted.
size_t PartsLength(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kSlice:
    case Kind::kArray:
    case Kind::kOptional: return t.elem->signature.size();
    case Kind::kMap: return t.key->signature.size() + t.elem->signature.size();
    case Kind::kStruct: {
      size_t n = 0;
      for (const auto& f : t.fields) n += f.name.size() + f.type->signature.size();
      return n;
    }
    default: return 0;
  }
}

}  // namespace

std::string CapName(std::string s) {
  constexpr size_t kMax = 200;
  if (s.size() > kMax) {
    s.resize(kMax);
    s += "...";
  }
  return s;
}

void FinishComposite(TypeInfo* t) {
  switch (t->kind) {
    case Kind::kInterface:
      t->has_interface = true;
      break;
    case Kind::kSlice:
    case Kind::kArray:
    case Kind::kOptional:
      t->has_interface = t->elem->has_interface;
      break;
    case Kind::kMap:
      t->has_interface = t->key->has_interface || t->elem->has_interface;
      break;
    case Kind::kStruct:
      for (const auto& f : t->fields) t->has_interface = t->has_interface || f.type->has_interface;
      break;
    default:
      break;
  }
  t->signature = PartsLength(*t) + t->name.size() > kMaxSignature ? SerialSignature() : Signature(*t);
}

}  // namespace detail

const TypeInfo& Traits<Any>::Info() {
  static const TypeInfo* t = [] {
    // MakeScalar stores sizeof(Any) as the width, but width is meant for integers and floats only,
    // hence the reset.
    TypeInfo* i = detail::MakeScalar<Any>(Kind::kInterface, "interface {}");
    i->width = 0;
    return i;
  }();
  return *t;
}

}  // namespace gob
