/*
 * Turns objects described by TypeInfo, and run-time Values, into length-prefixed gob messages
 * appended to the encoder's buffer. Each call first numbers and writes the definitions its types
 * still need, then those of values held in interfaces, and last the value message, which refers to
 * types by number. Static objects are read through offsets and accessors in Obj and Struct,
 * run-time values through Dyn and DynStruct; the two meet in Interface. The buffer, the list of
 * gaps, the sent-type tables and the next number are shared by all calls, so a failed call winds
 * all four back to the mark taken at its start.
 */
#include "wire/gob/encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "wire/gob/varint.h"

namespace gob {

namespace {

// Raised inside one Encode call and turned into its error; never leaves it.
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Kinds whose type number is fixed, so no definition is sent for them. It must agree with
// PredefinedId: a kind accepted here but absent there would be written with number 0.
bool IsPredefined(Kind k) {
  switch (k) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kComplex:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kInterface:
      return true;
    default:
      return false;
  }
}

int64_t PredefinedId(Kind k) {
  switch (k) {
    case Kind::kBool: return kBoolId;
    case Kind::kInt: return kIntId;
    case Kind::kUint: return kUintId;
    case Kind::kFloat: return kFloatId;
    case Kind::kComplex: return kComplexId;
    case Kind::kString: return kStringId;
    case Kind::kBytes: return kBytesId;
    case Kind::kInterface: return kInterfaceId;
    default: return 0;
  }
}

// Sign-extends a signed field of 1, 2, 4 or 8 bytes; a width other than 1, 2 or 4 reads 8 bytes.
// The width must match the object's real field, as the pointer carries no type.
int64_t LoadInt(const void* p, uint8_t width) {
  switch (width) {
    case 1: return *static_cast<const int8_t*>(p);
    case 2: return *static_cast<const int16_t*>(p);
    case 4: return *static_cast<const int32_t*>(p);
    default: return *static_cast<const int64_t*>(p);
  }
}

uint64_t LoadUint(const void* p, uint8_t width) {
  switch (width) {
    case 1: return *static_cast<const uint8_t*>(p);
    case 2: return *static_cast<const uint16_t*>(p);
    case 4: return *static_cast<const uint32_t*>(p);
    default: return *static_cast<const uint64_t*>(p);
  }
}

// A 4-byte float widens to double without loss, so FloatBits gets a double whatever the field's
// width.
double LoadFloat(const void* p, uint8_t width) {
  return width == 4 ? static_cast<double>(*static_cast<const float*>(p)) : *static_cast<const double*>(p);
}

}  // namespace

// One Encode call: writes into the encoder's buffer and, on failure, puts the
// encoder back as it was.
class EncodeRun {
 public:
  // The mark is taken before the first byte is written or number given out, so Rollback undoes the
  // whole call, definitions included.
  explicit EncodeRun(Encoder& e) : e_(e), mark_(e.Checkpoint()) {}

  void Rollback() { e_.RollbackTo(mark_); }

  // Definitions have to be complete before Begin opens the value message, since SendTypes writes
  // whole messages into the same buffer. The value is sent even when it is zero; leaving out zeros
  // applies to record fields.
  void Top(const TypeInfo& type, const void* obj) {
    SendTypes(type);
    if (type.has_interface) CollectInterfaces(type, obj);
    const size_t msg = Begin();
    PutInt(IdOf(type));
    const TypeInfo* t = &type;
    // Pointers have no form of their own on the wire, so they are followed to the value. A nil one
    // has nothing to send at this level, and the throw also takes back the definitions just
    // written.
    while (t->kind == Kind::kOptional) {
      if (!t->has(obj)) throw EncodeError("gob: cannot encode nil pointer of type " + t->go_string);
      obj = t->get(const_cast<void*>(obj));
      t = t->elem;
    }
    if (t->kind == Kind::kStruct) {
      Struct(*t, obj);
    } else {
      // A value that is not a record is preceded by a zero byte; a record starts directly with its
      // first field delta.
      PutUint(0);
      Obj(*t, obj);
    }
    EndMessage(msg);
  }

  // The run-time counterpart of Top, with the same order: the value's own type, the types inside
  // its interfaces, then the message.
  void TopValue(const Value& v) {
    SendTypes(v.type());
    CollectValue(v);
    const size_t msg = Begin();
    PutInt(IdOf(v.type()));
    if (v.kind() == Kind::kStruct) {
      DynStruct(v.type(), v);
    } else {
      PutUint(0);
      Dyn(v.type(), v);
    }
    EndMessage(msg);
  }

 private:
  // ---- output ----
  uint8_t* Room(size_t n) {
    if (e_.len_ + n > e_.cap_) e_.Grow(e_.len_ + n);
    return reinterpret_cast<uint8_t*>(e_.buf_.get()) + e_.len_;
  }
  void PutUint(uint64_t v) { e_.len_ += gob::PutUint(Room(kMaxVarint), v); }
  void PutInt(int64_t v) { PutUint(ZigZag(v)); }
  void PutBytes(const void* p, size_t n) {
    PutUint(n);
    // An empty string or byte list may have a null data pointer, which memcpy must not be given
    // even for zero bytes.
    if (n) {
      std::memcpy(Room(n), p, n);
      e_.len_ += n;
    }
  }

  // A count-delimited stretch (a message, an interface value): reserve the
  // longest count, write the body, then move the body down behind the count.
  size_t Begin() {
    Room(kMaxVarint);
    e_.len_ += kMaxVarint;
    return e_.len_ - kMaxVarint;
  }
  // Closes the innermost open stretch. With a 5-byte body the count takes one byte, so the body
  // moves to pos + 1 and len_ becomes pos + 6. Source and destination can overlap, hence memmove.
  void End(size_t pos) {
    const size_t body = e_.len_ - pos - kMaxVarint;
    if (body >= Encoder::kMaxMessage) throw EncodeError("gob: encoder: message too big");
    uint8_t count[kMaxVarint];
    const size_t k = gob::PutUint(count, body);
    char* base = e_.buf_.get() + pos;
    if (k != kMaxVarint) std::memmove(base + k, base + kMaxVarint, body);
    std::memcpy(base, count, k);
    e_.len_ = pos + k + body;
  }
  // The end of a whole message: a large one stays where it is, its count
  // written just before it and the rest of the reservation left as a gap.
  void EndMessage(size_t pos) {
    const size_t body = e_.len_ - pos - kMaxVarint;
    // Below kGapFrom the move is made at once and no gap is recorded; from there on the body stays
    // put and Output or Pieces deals with the gap.
    if (body < Encoder::kGapFrom) return End(pos);
    if (body >= Encoder::kMaxMessage) throw EncodeError("gob: encoder: message too big");
    uint8_t count[kMaxVarint];
    const size_t k = gob::PutUint(count, body);
    std::memcpy(e_.buf_.get() + pos + kMaxVarint - k, count, k);
    // Messages are finished one after another, so gaps_ stays sorted and free of overlaps, as
    // Output and Pieces need. With pos 100 and a 3-byte count, the gap runs from 100 to 100 +
    // kMaxVarint - 3.
    if (k != kMaxVarint) e_.gaps_.emplace_back(pos, pos + kMaxVarint - k);
  }

  // ---- type definitions ----
  int64_t Lookup(const TypeInfo& t) const {
    if (t.IsRuntime()) {
      auto it = e_.sent_runtime_.find(t.signature);
      return it == e_.sent_runtime_.end() ? 0 : it->second;
    }
    auto it = e_.sent_.find(&t);
    return it == e_.sent_.end() ? 0 : it->second;
  }

  int64_t IdOf(const TypeInfo& t) const {
    // An optional shares the number of what it holds, so a pointer to T and T itself look the same
    // to the reader.
    if (t.kind == Kind::kOptional) return IdOf(*t.elem);
    if (IsPredefined(t.kind)) return PredefinedId(t.kind);
    const int64_t id = Lookup(t);
    if (id == 0) throw EncodeError("gob: internal error: type " + t.go_string + " not defined");
    return id;
  }

  // Numbers every type reachable from `t` that the stream has not had, in the
  // order the definitions go out: a type before its parts.
  void Assign(const TypeInfo& t, std::vector<const TypeInfo*>* order) {
    if (t.kind == Kind::kOptional) return Assign(*t.elem, order);
    if (IsPredefined(t.kind) || Lookup(t) != 0) return;
    // The number is recorded before the parts are visited, which ends the recursion for types that
    // contain themselves. A record holding a slice of itself gets n, the slice gets n + 1, and the
    // second visit to the record finds n and returns.
    const int64_t id = e_.next_id_++;
    if (t.IsRuntime()) {
      e_.sent_runtime_.emplace(t.signature, id);
    } else {
      e_.sent_.emplace(&t, id);
    }
    order->push_back(&t);
    switch (t.kind) {
      case Kind::kSlice:
      case Kind::kArray:
        Assign(*t.elem, order);
        break;
      case Kind::kMap:
        Assign(*t.key, order);
        Assign(*t.elem, order);
        break;
      case Kind::kStruct:
        for (const auto& f : t.fields) Assign(*f.type, order);
        break;
      default:
        break;
    }
  }

  // All numbers are assigned before the first definition is written, because Define asks for the
  // numbers of a type's parts, which may come later in the order or refer back to the type. A type
  // already sent adds nothing.
  void SendTypes(const TypeInfo& t) {
    std::vector<const TypeInfo*> order;
    Assign(t, &order);
    for (const TypeInfo* d : order) Define(*d);
  }

  void Common(const TypeInfo& t) {
    PutUint(1);  // CommonType, field 0 of every definition
    if (!t.name.empty()) {
      PutUint(1);
      PutBytes(t.name.data(), t.name.size());
    }
    // Field numbers travel as the distance from the last field sent. With a name the id follows it
    // at distance 1; without one the name is skipped and the id is at distance 2. The closing 0
    // ends this inner record.
    PutUint(t.name.empty() ? 2 : 1);
    PutInt(IdOf(t));
    PutUint(0);
  }

  // Writes one definition as a message of its own. The first delta picks the kind's field in the
  // definition record: 1 for an array, 2 for a slice, 3 for a record, 4 for a map, and 5 plus
  // opaque_kind for an opaque type.
  void Define(const TypeInfo& t) {
    const size_t msg = Begin();
    // The negative number marks the message as a definition; value messages carry the positive
    // one.
    PutInt(-IdOf(t));
    switch (t.kind) {
      case Kind::kArray:
        PutUint(1);
        Common(t);
        PutUint(1);
        PutInt(IdOf(*t.elem));
        // A zero field is left out, here as in any record, so an array of length 0 is defined
        // without its length.
        if (t.len != 0) {
          PutUint(1);
          PutInt(t.len);
        }
        break;
      case Kind::kSlice:
        PutUint(2);
        Common(t);
        PutUint(1);
        PutInt(IdOf(*t.elem));
        break;
      case Kind::kStruct:
        PutUint(3);
        Common(t);
        if (!t.fields.empty()) {
          PutUint(1);
          // The field list is a count followed by one small record each: delta 1 and the name,
          // delta 1 and the type number, then 0. A record without fields leaves out the whole
          // list.
          PutUint(t.fields.size());
          for (const auto& f : t.fields) {
            PutUint(1);
            PutBytes(f.name.data(), f.name.size());
            PutUint(1);
            PutInt(IdOf(*f.type));
            PutUint(0);
          }
        }
        break;
      case Kind::kMap:
        PutUint(4);
        Common(t);
        PutUint(1);
        PutInt(IdOf(*t.key));
        PutUint(1);
        PutInt(IdOf(*t.elem));
        break;
      case Kind::kOpaque:
        PutUint(5 + t.opaque_kind);
        Common(t);
        break;
      default:
        throw EncodeError("gob: internal error: no definition for " + t.go_string);
    }
    PutUint(0);  // end of the kind's record
    PutUint(0);  // end of the definition
    EndMessage(msg);
  }

  // Sends the types of every interface value reachable from the object, so
  // that the value message needs no definition inside it.
  void CollectInterfaces(const TypeInfo& t, const void* p) {
    // Cuts off branches whose type cannot hold an interface, so large plain slices and maps are
    // not walked element by element.
    if (!t.has_interface) return;
    switch (t.kind) {
      case Kind::kInterface: {
        const Any& a = *static_cast<const Any*>(p);
        if (!a.IsNil()) {
          // The type held is known from the value alone, so it is sent here, and its contents are
          // then searched for further interfaces. This must reach every interface that Obj later
          // writes, or IdOf throws there.
          SendTypes(a.Get().type());
          CollectValue(a.Get());
        }
        break;
      }
      case Kind::kOptional:
        if (t.has(p)) CollectInterfaces(*t.elem, t.get(const_cast<void*>(p)));
        break;
      case Kind::kSlice:
      case Kind::kArray: {
        const size_t n = t.count(p);
        const char* d = static_cast<const char*>(t.data(const_cast<void*>(p)));
        for (size_t i = 0; i < n; ++i) CollectInterfaces(*t.elem, d + i * t.elem->size);
        break;
      }
      case Kind::kMap: {
        struct Ctx {
          EncodeRun* run;
          const TypeInfo* t;
        } ctx{this, &t};
        // for_each takes a plain callback and a context pointer, so the run and the map's type are
        // passed through ctx instead of being captured.
        t.for_each(p, &ctx, [](void* c, const void* k, const void* v) {
          auto* x = static_cast<Ctx*>(c);
          x->run->CollectInterfaces(*x->t->key, k);
          x->run->CollectInterfaces(*x->t->elem, v);
        });
        break;
      }
      case Kind::kStruct:
        for (const auto& f : t.fields)
          CollectInterfaces(*f.type, static_cast<const char*>(p) + f.offset);
        break;
      default:
        break;
    }
  }

  void CollectValue(const Value& v) {
    if (!v.type().has_interface) return;
    if (v.kind() == Kind::kInterface) {
      const Any& a = v.Interface();
      if (!a.IsNil()) {
        SendTypes(a.Get().type());
        CollectValue(a.Get());
      }
      return;
    }
    // Elems holds the parts of records, lists and maps alike, with map keys and values side by
    // side, so one loop covers them.
    for (const Value& e : v.Elems()) CollectValue(e);
  }

  // ---- values of static types ----
  static bool Zero(const TypeInfo& t, const void* p) {
    switch (t.kind) {
      case Kind::kBool: return !*static_cast<const bool*>(p);
      case Kind::kInt: return LoadInt(p, t.width) == 0;
      case Kind::kUint: return LoadUint(p, t.width) == 0;
      case Kind::kFloat: return LoadFloat(p, t.width) == 0;
      case Kind::kString: return static_cast<const std::string*>(p)->empty();
      case Kind::kBytes: return static_cast<const Bytes*>(p)->empty();
      case Kind::kSlice:
      case Kind::kMap: return t.count(p) == 0;
      case Kind::kInterface: return static_cast<const Any*>(p)->IsNil();
      case Kind::kOptional: return !t.has(p) || Zero(*t.elem, t.get(const_cast<void*>(p)));
      default: return false;  // records and arrays always travel
    }
  }

  void Struct(const TypeInfo& t, const void* p) {
    const char* base = static_cast<const char*>(p);
    int64_t last = -1;
    const int64_t n = static_cast<int64_t>(t.fields.size());
    for (int64_t i = 0; i < n; ++i) {
      const FieldInfo& f = t.fields[i];
      const void* fp = base + f.offset;
      if (Zero(*f.type, fp)) continue;
      // The delta counts from the last field sent, starting at -1, so it is at least 1 and 0 is
      // free to end the record. With fields 0 and 3 set, the output is 1, value, 3, value, 0.
      PutUint(static_cast<uint64_t>(i - last));
      last = i;
      Obj(*f.type, fp);
    }
    PutUint(0);
  }

  void Elements(const TypeInfo& t, const void* p, size_t n) {
    const TypeInfo& et = *t.elem;
    const char* d = static_cast<const char*>(t.data(const_cast<void*>(p)));
    // This shortcut must write the same bytes as the kString case of Obj.
    if (et.kind == Kind::kString) {  // the common list of texts, without the dispatch
      for (size_t i = 0; i < n; ++i) {
        const auto& s = *reinterpret_cast<const std::string*>(d + i * et.size);
        PutBytes(s.data(), s.size());
      }
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const void* ep = d + i * et.size;
      // Elements are found by position under a count already written, so a nil one cannot be
      // skipped and fails the call. Zero elements are written in full for the same reason.
      if (et.kind == Kind::kOptional && !et.has(ep)) throw EncodeError("gob: encodeArray: nil element");
      Obj(et, ep);
    }
  }

  void Obj(const TypeInfo& t, const void* p) {
    switch (t.kind) {
      case Kind::kBool: PutUint(*static_cast<const bool*>(p) ? 1 : 0); return;
      case Kind::kInt: PutInt(LoadInt(p, t.width)); return;
      case Kind::kUint: PutUint(LoadUint(p, t.width)); return;
      case Kind::kFloat: PutUint(FloatBits(LoadFloat(p, t.width))); return;
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(p);
        PutBytes(s.data(), s.size());
        return;
      }
      case Kind::kBytes: {
        const auto& b = *static_cast<const Bytes*>(p);
        PutBytes(b.data(), b.size());
        return;
      }
      case Kind::kInterface: Interface(*static_cast<const Any*>(p)); return;
      case Kind::kOptional:
        if (!t.has(p)) throw EncodeError("gob: encodeReflectValue: nil element");
        Obj(*t.elem, t.get(const_cast<void*>(p)));
        return;
      case Kind::kSlice:
      case Kind::kArray: {
        const size_t n = t.count(p);
        PutUint(n);
        Elements(t, p, n);
        return;
      }
      case Kind::kMap: {
        // The count goes out before the entries, so for_each must visit exactly that many.
        PutUint(t.count(p));
        struct Ctx {
          EncodeRun* run;
          const TypeInfo* t;
        } ctx{this, &t};
        t.for_each(p, &ctx, [](void* c, const void* k, const void* v) {
          auto* x = static_cast<Ctx*>(c);
          x->run->Obj(*x->t->key, k);
          x->run->Obj(*x->t->elem, v);
        });
        return;
      }
      case Kind::kStruct: Struct(t, p); return;
      default: throw EncodeError("gob: cannot encode type " + t.go_string);
    }
  }

  // ---- interface values and run-time values ----
  void Interface(const Any& a) {
    if (a.IsNil()) {
      // A zero-length name stands for nil, which is why a value that is present must have a
      // non-empty name.
      PutUint(0);
      return;
    }
    if (a.TypeName().empty()) throw EncodeError("gob: interface value without a type name");
    PutBytes(a.TypeName().data(), a.TypeName().size());
    const Value& v = a.Get();
    PutInt(IdOf(v.type()));
    const size_t pos = Begin();
    if (v.kind() == Kind::kStruct) {
      DynStruct(v.type(), v);
    } else {
      PutUint(0);
      Dyn(v.type(), v);
    }
    // End is used and not EndMessage: a gap left here would lie inside the enclosing message and
    // be counted in its length.
    End(pos);
  }

  // The run-time counterpart of Zero; arrays and records fall to the default and are sent. A
  // complex number is zero when both of its parts are.
  static bool DynZero(const Value& v) {
    switch (v.kind()) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint: return v.AsUint() == 0;
      case Kind::kFloat: return v.AsFloat() == 0;
      case Kind::kComplex: return v.AsFloat() == 0 && v.Imag() == 0;
      case Kind::kString:
      case Kind::kBytes:
      case Kind::kOpaque: return v.Str().empty();
      case Kind::kSlice:
      case Kind::kMap: return v.Elems().empty();
      case Kind::kInterface: return v.Interface().IsNil();
      default: return false;
    }
  }

  void DynStruct(const TypeInfo& t, const Value& v) {
    const auto& elems = v.Elems();  // none: the zero record
    // A record value holds either one element per field, in field order, or none at all, which
    // writes just the closing 0. The check keeps the index into t.fields within range.
    if (!elems.empty() && elems.size() != t.fields.size())
      throw EncodeError("gob: record value does not match its type " + t.go_string);
    int64_t last = -1;
    for (size_t i = 0; i < elems.size(); ++i) {
      if (DynZero(elems[i])) continue;
      PutUint(static_cast<uint64_t>(static_cast<int64_t>(i) - last));
      last = static_cast<int64_t>(i);
      Dyn(*t.fields[i].type, elems[i]);
    }
    PutUint(0);
  }

  void Dyn(const TypeInfo& type, const Value& v) {
    const TypeInfo* t = &type;
    while (t->kind == Kind::kOptional) t = t->elem;
    // The value must be of the kind its type claims once optionals are peeled off, because the
    // accessors below are chosen by the type's kind.
    if (v.kind() != t->kind) throw EncodeError("gob: value does not match its type " + t->go_string);
    switch (t->kind) {
      case Kind::kBool:
      case Kind::kUint: PutUint(v.AsUint()); return;
      case Kind::kInt: PutInt(v.AsInt()); return;
      case Kind::kFloat: PutUint(FloatBits(v.AsFloat())); return;
      case Kind::kComplex:
        PutUint(FloatBits(v.AsFloat()));
        PutUint(FloatBits(v.Imag()));
        return;
      case Kind::kString:
      case Kind::kBytes:
      case Kind::kOpaque: PutBytes(v.Str().data(), v.Str().size()); return;
      case Kind::kInterface: Interface(v.Interface()); return;
      case Kind::kSlice:
      case Kind::kArray: {
        const auto& elems = v.Elems();
        if (t->kind == Kind::kArray && static_cast<int64_t>(elems.size()) != t->len)
          throw EncodeError("gob: array value does not match its type " + t->go_string);
        PutUint(elems.size());
        for (const Value& e : elems) Dyn(*t->elem, e);
        return;
      }
      case Kind::kMap: {
        const auto& elems = v.Elems();
        // Keys and values alternate in one list, so four elements are written as a count of 2 and
        // two pairs. An odd number would make the loop read past the end.
        if (elems.size() % 2) throw EncodeError("gob: map value without a value for its last key");
        PutUint(elems.size() / 2);
        for (size_t i = 0; i < elems.size(); i += 2) {
          Dyn(*t->key, elems[i]);
          Dyn(*t->elem, elems[i + 1]);
        }
        return;
      }
      case Kind::kStruct: DynStruct(*t, v); return;
      default: throw EncodeError("gob: cannot encode type " + t->go_string);
    }
  }

  Encoder& e_;
  const Encoder::Mark mark_;
};

namespace {
// Runs one call and turns its failure into an error value. On success the messages stay in the
// buffer; on either failure caught here the encoder is rolled back first, so the next call starts
// from a consistent stream.
template <class F>
errs::error Guard(Encoder& enc, F&& body) {
  EncodeRun run(enc);
  try {
    body(run);
    return nullptr;
  } catch (const EncodeError& e) {
    run.Rollback();
    return errs::New(e.what());
  } catch (const std::bad_alloc&) {
    run.Rollback();
    return errs::New("gob: out of memory while encoding");
  }
}
}  // namespace

errs::error Encoder::EncodeObject(const TypeInfo& type, const void* obj) {
  return Guard(*this, [&](EncodeRun& run) { run.Top(type, obj); });
}

errs::error Encoder::EncodeValue(const Value& v) {
  return Guard(*this, [&](EncodeRun& run) { run.TopValue(v); });
}

// Makes the output contiguous by moving each stretch down over the gaps before it. With gaps 0-6
// and 100-107 and len_ 200, bytes 6-100 go to 0, bytes 107-200 go to 94, and len_ becomes 187.
// Going front to back keeps bytes not yet moved from being overwritten. The view points into the
// buffer and dies when Grow replaces it.
std::string_view Encoder::Output() {
  if (!gaps_.empty()) {  // close the gaps, front to back
    size_t out = gaps_.front().first;
    for (size_t i = 0; i < gaps_.size(); ++i) {
      const size_t from = gaps_[i].second;
      const size_t to = i + 1 < gaps_.size() ? gaps_[i + 1].first : len_;
      std::memmove(buf_.get() + out, buf_.get() + from, to - from);
      out += to - from;
    }
    len_ = out;
    gaps_.clear();
  }
  return std::string_view(buf_.get(), len_);
}

// Gives the same bytes as Output without moving them: gaps 0-6 and 100-107 with len_ 200 yield the
// pieces 6-100 and 107-200. A gap at the very start adds no empty piece. The views share the
// buffer's lifetime.
std::vector<std::string_view> Encoder::Pieces() const {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (const auto& [begin, end] : gaps_) {
    if (begin > at) out.emplace_back(buf_.get() + at, begin - at);
    at = end;
  }
  if (len_ > at) out.emplace_back(buf_.get() + at, len_ - at);
  return out;
}

// Numbers are given out in rising order, so those at or above the mark's next_id belong to the
// types added since. They must be forgotten along with their bytes, or later values would refer to
// definitions the reader never got. The buffer keeps its capacity.
void Encoder::RollbackTo(const Mark& m) {
  std::erase_if(gaps_, [&](const auto& g) { return g.first >= m.len; });
  std::erase_if(sent_, [&](const auto& e) { return e.second >= m.next_id; });
  std::erase_if(sent_runtime_, [&](const auto& e) { return e.second >= m.next_id; });
  len_ = m.len;
  next_id_ = m.next_id;
}

// A mark at offset 0 with the first number to give out drops all output, gaps and sent types, so
// definitions are sent afresh.
void Encoder::Reset() { RollbackTo(Mark{0, kFirstUserId + 1}); }

std::string Encoder::TakeOutput() {
  std::string out(Output());
  ClearOutput();
  return out;
}

// At least doubles the capacity, so repeated small appends stay cheap: from 256, a need of 300
// gives 512 and a need of 2000 gives 2000. The allocation comes before any member changes, so if
// it throws the old buffer is intact for the rollback.
void Encoder::Grow(size_t need) {
  const size_t cap = std::max({need, cap_ * 2, size_t{256}});
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

}  // namespace gob
