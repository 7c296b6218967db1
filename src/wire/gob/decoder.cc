/*
 * Reads a stream of gob messages and turns each value into a C++ object, a dynamic Value, or
 * nothing when it is skipped. A call runs in a fresh DecodeRun, which takes in the type
 * definitions ahead of the value and then walks the value's bytes. C++ objects are filled through
 * DecOp plans compiled from the sent and local types; dynamic values follow a run-time type built
 * from the sent one. Definitions, plans and run-time types stay in Decoder::Tables between calls,
 * because a stream defines a type once and later values rely on it. Failures are thrown as
 * DecodeError and returned by Guard.
 */
#include "wire/gob/decoder.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "wire/gob/varint.h"

namespace gob {

// ---- errors ----

namespace {

// The end of the stream has a record type of its own, so that IsEOF can tell it by type. Another
// error whose text happens to be "EOF" does not count.
class EofRecord : public errs::ErrorRecord {
 public:
  std::string Error() const override { return "EOF"; }
};

// Raised inside one Decode call and turned into its error; never leaves it.
struct DecodeError {
  errs::error err;
};

// Throws, so it may be called only beneath Guard, which catches DecodeError.
[[noreturn]] void Fail(std::string text) { throw DecodeError{errs::New(std::move(text))}; }

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off by vsnprintf, so long names cannot overrun the buffer.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

}  // namespace

errs::error EofError() {
  static const auto rec = std::make_shared<const EofRecord>();
  return errs::error(rec);
}

bool IsEOF(const errs::error& err) { return err.As<EofRecord>() != nullptr; }

// Gives all n bytes or none. The result points into the source's own memory, so nothing is copied.
// Running out exactly between reads is a clean EOF; running out part way is "unexpected EOF".
const uint8_t* MemorySource::Read(size_t n, errs::error* err) {
  if (static_cast<size_t>(end_ - p_) < n) {
    *err = p_ == end_ ? EofError() : errs::New("unexpected EOF");
    // Drops the partial rest, so a later non-empty read reports a clean EOF.
    p_ = end_;
    return nullptr;
  }
  const uint8_t* r = p_;
  p_ += n;
  return r;
}

// ---- received definitions ----

namespace {

// The order matters: IsOpaque takes everything from kGob on as opaque, and RecvType and
// RuntimeTypeOf convert between the last three kinds and the numbers 0 to 2.
enum class WireKind : uint8_t { kArray, kSlice, kStruct, kMap, kGob, kBinary, kText };

struct WireField {
  std::string name;
  int64_t id = 0;
};

struct WireType {
  WireKind kind = WireKind::kStruct;
  std::string name;
  // Type numbers of the parts, and the array length. Which of them mean something depends on kind;
  // the others stay 0.
  int64_t elem = 0, key = 0, len = 0;
  std::vector<WireField> fields;
  bool IsOpaque() const { return kind >= WireKind::kGob; }
};

// The records of a type definition, as Go declares them.
struct CommonTypeRec {
  std::string Name;
  int64_t Id = 0;
};
struct ArrayTypeRec {
  CommonTypeRec CommonType;
  int64_t Elem = 0;
  int64_t Len = 0;
};
struct SliceTypeRec {
  CommonTypeRec CommonType;
  int64_t Elem = 0;
};
struct FieldTypeRec {
  std::string Name;
  int64_t Id = 0;
};
struct StructTypeRec {
  CommonTypeRec CommonType;
  std::vector<FieldTypeRec> Field;
};
struct MapTypeRec {
  CommonTypeRec CommonType;
  int64_t Key = 0;
  int64_t Elem = 0;
};
struct GobEncoderTypeRec {
  CommonTypeRec CommonType;
};
// One definition as sent. The kind of type is told by which optional is set, and RecvType insists
// on exactly one.
struct WireTypeRec {
  std::optional<ArrayTypeRec> ArrayT;
  std::optional<SliceTypeRec> SliceT;
  std::optional<StructTypeRec> StructT;
  std::optional<MapTypeRec> MapT;
  std::optional<GobEncoderTypeRec> GobEncoderT;
  std::optional<GobEncoderTypeRec> BinaryMarshalerT;
  std::optional<GobEncoderTypeRec> TextMarshalerT;
};

// The field names given here must equal those in PredefinedWire, since CompileStruct pairs sent
// and local fields by name. A name that differs would make that part of a definition be skipped.
GOB_RECORD(CommonTypeRec, "CommonType", F("Name", &CommonTypeRec::Name), F("Id", &CommonTypeRec::Id))
GOB_RECORD(ArrayTypeRec, "arrayType", F("CommonType", &ArrayTypeRec::CommonType), F("Elem", &ArrayTypeRec::Elem),
           F("Len", &ArrayTypeRec::Len))
GOB_RECORD(SliceTypeRec, "sliceType", F("CommonType", &SliceTypeRec::CommonType), F("Elem", &SliceTypeRec::Elem))
GOB_RECORD(FieldTypeRec, "fieldType", F("Name", &FieldTypeRec::Name), F("Id", &FieldTypeRec::Id))
GOB_RECORD(StructTypeRec, "structType", F("CommonType", &StructTypeRec::CommonType),
           F("Field", &StructTypeRec::Field))
GOB_RECORD(MapTypeRec, "mapType", F("CommonType", &MapTypeRec::CommonType), F("Key", &MapTypeRec::Key),
           F("Elem", &MapTypeRec::Elem))
GOB_RECORD(GobEncoderTypeRec, "gobEncoderType", F("CommonType", &GobEncoderTypeRec::CommonType))
GOB_RECORD(WireTypeRec, "wireType", F("ArrayT", &WireTypeRec::ArrayT), F("SliceT", &WireTypeRec::SliceT),
           F("StructT", &WireTypeRec::StructT), F("MapT", &WireTypeRec::MapT),
           F("GobEncoderT", &WireTypeRec::GobEncoderT), F("BinaryMarshalerT", &WireTypeRec::BinaryMarshalerT),
           F("TextMarshalerT", &WireTypeRec::TextMarshalerT))

// The definitions every stream knows: the records of type definitions.
const WireType* PredefinedWire(int64_t id) {
  // Entry i describes type number kWireTypeId + i, and the bare numbers in the entries refer back
  // to this table. For example, StructT has type 20, which is t[4]; its Field has type 22, which
  // is t[6], a slice of 21, the fieldType in t[5]. Moving an entry means renumbering its users.
  static const std::vector<WireType> table = [] {
    auto rec = [](std::string name, std::vector<WireField> fields) {
      WireType w;
      w.kind = WireKind::kStruct;
      w.name = std::move(name);
      w.fields = std::move(fields);
      return w;
    };
    std::vector<WireType> t(9);
    t[0] = rec("wireType", {{"ArrayT", 17}, {"SliceT", 19}, {"StructT", 20}, {"MapT", 23},
                            {"GobEncoderT", 24}, {"BinaryMarshalerT", 24}, {"TextMarshalerT", 24}});
    t[1] = rec("arrayType", {{"CommonType", 18}, {"Elem", kIntId}, {"Len", kIntId}});
    t[2] = rec("CommonType", {{"Name", kStringId}, {"Id", kIntId}});
    t[3] = rec("sliceType", {{"CommonType", 18}, {"Elem", kIntId}});
    t[4] = rec("structType", {{"CommonType", 18}, {"Field", 22}});
    t[5] = rec("fieldType", {{"Name", kStringId}, {"Id", kIntId}});
    t[6].kind = WireKind::kSlice;
    t[6].elem = 21;
    t[7] = rec("mapType", {{"CommonType", 18}, {"Key", kIntId}, {"Elem", kIntId}});
    t[8] = rec("gobEncoderType", {{"CommonType", 18}});
    return t;
  }();
  return (id >= kWireTypeId && id < kWireTypeId + 9) ? &table[id - kWireTypeId] : nullptr;
}

// Covers only the basic types. The numbers of the definition records are answered by
// PredefinedWire instead.
bool IsPredefinedId(int64_t id) { return id >= kBoolId && id <= kInterfaceId; }

// ---- compiled plans ----

enum class Op : uint8_t { kBool, kInt, kUint, kFloat, kString, kBytes, kInterface, kSlice, kArray, kMap, kStruct, kOptional };

struct DecOp;

struct FieldPlan {
  const DecOp* op = nullptr;  // nullptr: the field is skipped
  // Kept for skipped fields too, since Skip needs the sent type to find where the field ends.
  int64_t wire = 0;
  size_t offset = 0;
  // Points at the local field's name, so the TypeInfo must outlive the plan.
  const std::string* name = nullptr;
};

// How to read one wire type into one C++ type.
struct DecOp {
  Op op = Op::kBool;
  uint8_t width = 0;
  const TypeInfo* local = nullptr;
  int64_t wire = 0;
  // Plans refer to each other by plain pointer; Tables::plans owns them all.
  const DecOp* elem = nullptr;
  const DecOp* key = nullptr;
  bool may_span = false;  // elements may go on in a later message
  std::vector<FieldPlan> fields;  // record: by wire field number
  // How many sent fields have a local counterpart. Object uses it to refuse a top-level record
  // that shares no field with the local type.
  size_t matched = 0;
};

// Local types are told apart by address, so a TypeInfo must stay at its address while plans for it
// are kept.
struct PlanKey {
  const TypeInfo* local;
  int64_t wire;
  bool operator==(const PlanKey& o) const { return local == o.local && wire == o.wire; }
};
struct PlanKeyHash {
  size_t operator()(const PlanKey& k) const {
    return std::hash<const void*>()(k.local) ^ (std::hash<int64_t>()(k.wire) * 0x9e3779b97f4a7c15ull);
  }
};

}  // namespace

// What is learnt from the stream and kept for the decoder's lifetime. Pointers to entries of an
// unordered_map survive rehashing, so a WireType pointer stays good while further definitions are
// added.
struct Decoder::Tables {
  std::unordered_map<int64_t, WireType> wire;
  std::unordered_map<PlanKey, std::unique_ptr<DecOp>, PlanKeyHash> plans;
  std::unordered_map<int64_t, TypePtr> runtime;  // run-time types of wire types
  // Answers of Spans already worked out, including provisional ones for types still being looked
  // at.
  std::unordered_map<int64_t, bool> spans;
};

Decoder::Decoder(Source* src, DecoderLimits limits)
    : src_(src), limits_(limits), tables_(std::make_unique<Tables>()) {}
// Defined here, where Tables is complete, because unique_ptr needs the full type to delete it.
Decoder::~Decoder() = default;

// ---- one Decode call ----

namespace {
const std::string kNoName = "value";
}  // namespace

// The state of one call: the position in the current message, the memory budget and the nesting
// depth. None of it is carried to the next call, which therefore starts by reading a new message.
class DecodeRun {
 public:
  explicit DecodeRun(Decoder& d) : d_(d), tb_(*d.tables_), lim_(d.limits_) {}

  void Object(const TypeInfo& type, void* out) {
    const int64_t id = TypeSequence(false);
    const TypeInfo* t = &type;
    // Optionals have no counterpart in the stream, so they are unwrapped first, creating the inner
    // object where there is none.
    while (t->kind == Kind::kOptional) {
      out = t->has(out) ? t->get(out) : t->make(out);
      t = t->elem;
    }
    // Outside any record there is no field to name in a range error, so the type's name stands in.
    field_ = &t->go_string;
    if (t->kind == Kind::kStruct) {
      const DecOp* op = Compile(*t, id);
      // Not null here: Compile has already failed for a type number that is not a record.
      const WireType* w = Wire(id);
      // An empty record on either side is accepted; only two non-empty ones with no common field
      // name are a mismatch.
      if (op->matched == 0 && !t->fields.empty() && !w->fields.empty())
        Fail("gob: type mismatch: no fields matched compiling decoder for " + t->name);
      Struct(*op, out);
      return;
    }
    // Must come before Compile, which follows the parts of the sent slice, array or map without
    // checking that there are any.
    if (!Compatible(*t, id, 0)) {
      if (t->kind == Kind::kInterface)
        Fail("gob: local interface type " + t->go_string +
             " can only be decoded from remote interface type; received concrete type " + TypeString(id));
      Fail("gob: decoding into local type " + t->go_string + ", received remote type " + TypeString(id));
    }
    const DecOp* op = Compile(*t, id);
    Singleton();
    Into(*op, out);
  }

  // The result is assigned only when the whole value has been read, so a failure leaves *out as it
  // was.
  void Dynamic(Value* out) { *out = DynTop(TypeSequence(false)); }

  void Discard() {
    const int64_t id = TypeSequence(false);
    const WireType* w = Wire(id);
    // A basic type has no WireType, so w is null for it and the value is skipped as a singleton. A
    // record starts straight away with its own field deltas.
    if (w && w->kind == WireKind::kStruct) {
      SkipStruct(*w);
    } else {
      Singleton();
      Skip(id);
    }
  }

 private:
  // ---- messages ----
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // Reads the next message of the stream into [p_, end_).
  void RecvMessage() {
    // Until the whole message is in, a failure leaves the stream at no
    // message boundary.
    d_.broken_ = true;
    errs::error err;
    // The length is read from the source directly because no message is loaded yet. If the stream
    // ends here, the error stays a clean EOF.
    const uint8_t* b = d_.src_->Read(1, &err);
    if (!b) throw DecodeError{err};
    uint64_t n = b[0];
    if (n >= 128) {
      // A first byte below 128 is the length itself; otherwise it is the negated count of
      // big-endian bytes that follow. For example, 0xFE is -2 as int8_t, so k is 2, and the bytes
      // 0x01 0x2C give n = 1 * 256 + 44 = 300.
      const int k = -static_cast<int8_t>(b[0]);
      if (k > 8) Fail("gob: encoded unsigned integer out of range");
      const uint8_t* q = d_.src_->Read(static_cast<size_t>(k), &err);
      // The length byte has already been taken, so an end of stream now falls inside a message and
      // is no longer clean.
      if (!q) throw DecodeError{IsEOF(err) ? errs::New("unexpected EOF") : err};
      n = 0;
      for (int i = 0; i < k; ++i) n = (n << 8) | q[i];
    }
    // Checked before the body is requested, so a huge length cannot cause a huge read.
    if (n > lim_.max_message)
      Fail(Fmt("gob: message of %llu bytes is over the limit of %zu bytes",
               static_cast<unsigned long long>(n), lim_.max_message));
    if (n > d_.src_->Remaining()) {
      // Uses up what is left, so the source stands at its end after the failure. broken_ stays
      // true.
      d_.src_->Read(d_.src_->Remaining(), &err);
      Fail("unexpected EOF");
    }
    const uint8_t* data = d_.src_->Read(static_cast<size_t>(n), &err);
    if (!data) throw DecodeError{IsEOF(err) ? errs::New("unexpected EOF") : err};
    // The message is not copied; the run works on the memory that Read returned.
    p_ = data;
    end_ = data + n;
    // Memory allowed grows with the bytes actually received, so a value spread over several
    // messages earns budget with each of them.
    budget_ += static_cast<size_t>(n) * lim_.memory_per_byte;
    // The stream now stands after this message, so a later error in its contents still leaves the
    // source at a boundary.
    d_.broken_ = false;
  }

  // Type definitions up to the next value; returns the value's type number.
  int64_t TypeSequence(bool in_interface) {
    // True until a definition has been taken in. After that a value must follow, so the end of the
    // stream becomes "unexpected EOF".
    bool first = true;
    for (;;) {
      if (p_ == end_) {
        try {
          RecvMessage();
        } catch (DecodeError& e) {
          if (!first && IsEOF(e.err)) e.err = errs::New("unexpected EOF");
          throw;
        }
        continue;  // an empty message carries nothing
      }
      // A negative number announces a definition: -65 is followed by the definition of type 65. A
      // number of zero or more is the type of the value that comes next.
      const int64_t id = Int();
      if (id >= 0) return id;
      // The smallest int64_t has no positive counterpart, so negating it below would overflow.
      if (id == std::numeric_limits<int64_t>::min()) Fail("gob: duplicate type received");
      RecvType(-id);
      // At top level a definition must fill its message exactly. Inside an interface the message
      // may go on, and a byte count stands before the next type number; it is read only to get
      // past it.
      if (p_ != end_) {
        if (!in_interface) Fail("extra data in buffer");
        Uint();
      }
      first = false;
    }
  }

  void RecvType(int64_t id) {
    // Numbers are never redefined. Plans and run-time types already built from a definition could
    // otherwise disagree with it.
    if (id < kFirstUserId || tb_.wire.count(id)) Fail("gob: duplicate type received");
    if (tb_.wire.size() >= lim_.max_types) Fail(Fmt("gob: more than %zu type definitions", lim_.max_types));
    WireTypeRec rec;
    // A definition is itself a gob record, so it is read with the same plan code as ordinary
    // values, against the predefined layout.
    const DecOp* op = Compile(TypeOf<WireTypeRec>(), kWireTypeId);
    const std::string* saved = field_;
    Struct(*op, &rec);
    field_ = saved;
    WireType w;
    int kinds = 0;
    auto common = [&](const CommonTypeRec& c) { w.name = c.Name; };
    if (rec.ArrayT) {
      ++kinds;
      w.kind = WireKind::kArray;
      common(rec.ArrayT->CommonType);
      w.elem = rec.ArrayT->Elem;
      w.len = rec.ArrayT->Len;
      // Array lengths are later compared as unsigned counts, where a negative one would turn into
      // a huge number.
      if (w.len < 0) Fail("gob: negative array length in type definition");
    }
    if (rec.SliceT) {
      ++kinds;
      w.kind = WireKind::kSlice;
      common(rec.SliceT->CommonType);
      w.elem = rec.SliceT->Elem;
    }
    if (rec.StructT) {
      ++kinds;
      w.kind = WireKind::kStruct;
      common(rec.StructT->CommonType);
      // The field order is kept, because values address fields by position. The field types are
      // not looked up here, as they may be defined later.
      for (auto& f : rec.StructT->Field) w.fields.push_back({std::move(f.Name), f.Id});
    }
    if (rec.MapT) {
      ++kinds;
      w.kind = WireKind::kMap;
      common(rec.MapT->CommonType);
      w.key = rec.MapT->Key;
      w.elem = rec.MapT->Elem;
    }
    const std::optional<GobEncoderTypeRec>* opaque[] = {&rec.GobEncoderT, &rec.BinaryMarshalerT,
                                                          &rec.TextMarshalerT};
    for (int i = 0; i < 3; ++i) {
      if (*opaque[i]) {
        ++kinds;
        // Index 0, 1 or 2 counts on from kGob, so a BinaryMarshalerT at i = 1 becomes kBinary.
        w.kind = static_cast<WireKind>(static_cast<int>(WireKind::kGob) + i);
        common((*opaque[i])->CommonType);
      }
    }
    // Catches both an empty definition (0 kinds) and one with several, where the later kind would
    // have overwritten the earlier.
    if (kinds != 1) Fail(Fmt("gob: type definition %lld holds %d kinds of type", static_cast<long long>(id), kinds));
    tb_.wire.emplace(id, std::move(w));
  }

  // Returns nullptr for basic types as well as for undefined ones; callers that care must ask
  // IsPredefinedId.
  const WireType* Wire(int64_t id) const {
    if (const WireType* p = PredefinedWire(id)) return p;
    auto it = tb_.wire.find(id);
    return it == tb_.wire.end() ? nullptr : &it->second;
  }

  std::string TypeString(int64_t id) const {
    // Indexed by type number, so the order must follow the id constants. Index 0 is a filler,
    // since numbering starts with bool at 1.
    static const char* const names[] = {"", "bool", "int", "uint", "float", "bytes", "string", "complex", "interface"};
    if (IsPredefinedId(id)) return names[id];
    const WireType* w = Wire(id);
    return w ? w->name : "unknown type";
  }

  // ---- numbers ----
  uint64_t Uint() {
    uint64_t v;
    switch (GetUint(&p_, end_, &v)) {
      case VarintStatus::kOk:
        return v;
      case VarintStatus::kBad:
        Fail("gob: encoded unsigned integer out of range");
      case VarintStatus::kShort:
        // This is a plain error with the same text as the clean end, so IsEOF is false for it: the
        // message ran out within a value.
        if (p_ == end_) Fail("EOF");
        // The byte at p_ is the negated count of data bytes, and the 1 taken from Left() is that
        // byte itself.
        Fail(Fmt("gob: invalid uint data length %d: exceeds input size %zu", -static_cast<int8_t>(*p_), Left() - 1));
    }
    return 0;
  }
  int64_t Int() { return UnZigZag(Uint()); }

  // A length that must fit in what is left of the message.
  size_t Length(const char* what) {
    const uint64_t n = Uint();
    // Compared in 64 bits before narrowing, so the caller may move p_ on by the result without
    // passing end_.
    if (n > Left()) Fail(Fmt("gob: invalid %s length %llu: exceeds input size %zu", what,
                             static_cast<unsigned long long>(n), Left()));
    return static_cast<size_t>(n);
  }

  // A value that is not a record is sent as if it were a lone field, with a zero ahead of it.
  void Singleton() {
    if (Uint() != 0) Fail("gob: decode: corrupted data: non-zero delta for singleton");
  }

  // Call this before allocating. The comparison comes before the subtraction so that the unsigned
  // budget cannot wrap. Nothing is given back; only a new message adds to it.
  void Charge(size_t bytes) {
    if (bytes > budget_) Fail("gob: value needs more memory than its size allows");
    budget_ -= bytes;
  }

  // Bounds the recursion, so deeply nested input gives an error instead of exhausting the stack. A
  // throw skips Leave, which does no harm because the run ends with it.
  void Enter() {
    if (++depth_ > lim_.max_depth) Fail("gob: invalid nesting depth");
  }
  void Leave() { --depth_; }

  [[noreturn]] void Overflow() { Fail("value for \"" + *field_ + "\" out of range"); }

  // ---- plans ----
  bool Compatible(const TypeInfo& local, int64_t wire, int depth) {
    // A sent slice type may name itself as its element, so the walk needs a limit of its own.
    if (depth > lim_.max_depth) Fail("gob: invalid nesting depth");
    const WireType* w = Wire(wire);
    if (w && w->IsOpaque()) return false;  // self-encoded values need their own decoder
    switch (local.kind) {
      // An optional is sent as its bare value, hence the same type number and depth.
      case Kind::kOptional: return Compatible(*local.elem, wire, depth);
      case Kind::kBool: return wire == kBoolId;
      case Kind::kInt: return wire == kIntId;
      case Kind::kUint: return wire == kUintId;
      case Kind::kFloat: return wire == kFloatId;
      case Kind::kComplex: return wire == kComplexId;
      case Kind::kString: return wire == kStringId;
      case Kind::kBytes: return wire == kBytesId;
      case Kind::kInterface: return wire == kInterfaceId;
      case Kind::kArray:
        // Lengths must match exactly; a sent array of 4 does not fit a local array of 3.
        return w && w->kind == WireKind::kArray && w->len == local.len && Compatible(*local.elem, w->elem, depth + 1);
      case Kind::kSlice:
        return w && w->kind == WireKind::kSlice && Compatible(*local.elem, w->elem, depth + 1);
      case Kind::kMap:
        return w && w->kind == WireKind::kMap && Compatible(*local.key, w->key, depth + 1) &&
               Compatible(*local.elem, w->elem, depth + 1);
      // Answering without descending also stops the walk at records that contain themselves.
      case Kind::kStruct: return true;  // fields are checked when the record is compiled
      default: return false;
    }
  }

  // Whether a value of this wire type may hold an interface value (and so go
  // on in a later message).
  bool Spans(int64_t id, int depth = 0) {
    if (IsPredefinedId(id)) return id == kInterfaceId;
    auto it = tb_.spans.find(id);
    if (it != tb_.spans.end()) return it->second;
    const WireType* w = Wire(id);
    if (!w) return false;  // undefined: the decode fails on its own
    // The cautious answer: true costs only the early count checks, while a wrong false would
    // refuse a value that goes on in a later message.
    if (depth > lim_.max_depth) return true;
    // The entry ends the recursion. A record 70 with a field of type 70 finds true here, so its
    // final answer is true as well.
    tb_.spans[id] = true;  // a type that refers to itself: assume the worst
    bool s = false;
    switch (w->kind) {
      case WireKind::kArray:
      case WireKind::kSlice: s = Spans(w->elem, depth + 1); break;
      case WireKind::kMap: s = Spans(w->key, depth + 1) || Spans(w->elem, depth + 1); break;
      case WireKind::kStruct:
        for (const auto& f : w->fields) s = s || Spans(f.id, depth + 1);
        break;
      default: break;
    }
    tb_.spans[id] = s;
    return s;
  }

  // Returns the cached plan or builds one, parts first. For slices, arrays and maps the caller
  // must have had the pair accepted by Compatible, since w is used unchecked; records are checked
  // in CompileStruct.
  const DecOp* Compile(const TypeInfo& local, int64_t wire) {
    const PlanKey key{&local, wire};
    auto it = tb_.plans.find(key);
    if (it != tb_.plans.end()) return it->second.get();
    auto op = std::make_unique<DecOp>();
    op->local = &local;
    op->wire = wire;
    op->width = local.width;
    const WireType* w = Wire(wire);
    switch (local.kind) {
      case Kind::kBool: op->op = Op::kBool; break;
      case Kind::kInt: op->op = Op::kInt; break;
      case Kind::kUint: op->op = Op::kUint; break;
      case Kind::kFloat: op->op = Op::kFloat; break;
      case Kind::kString: op->op = Op::kString; break;
      case Kind::kBytes: op->op = Op::kBytes; break;
      case Kind::kInterface: op->op = Op::kInterface; break;
      case Kind::kOptional:
        op->op = Op::kOptional;
        // The inner plan gets the same type number, as the stream does not show the optional.
        op->elem = Compile(*local.elem, wire);
        break;
      case Kind::kSlice:
      case Kind::kArray:
        op->op = local.kind == Kind::kSlice ? Op::kSlice : Op::kArray;
        op->elem = Compile(*local.elem, w->elem);
        op->may_span = Spans(w->elem);
        break;
      case Kind::kMap:
        op->op = Op::kMap;
        op->key = Compile(*local.key, w->key);
        op->elem = Compile(*local.elem, w->elem);
        op->may_span = Spans(w->key) || Spans(w->elem);
        break;
      case Kind::kStruct:
        op->op = Op::kStruct;
        CompileStruct(op.get(), local, wire);
        break;
      default:
        Fail("gob: decode can't handle type " + local.go_string);
    }
    // The plan lies behind a unique_ptr, so its address holds when the map grows and other plans
    // may point at it.
    return tb_.plans.emplace(key, std::move(op)).first->second.get();
  }

  void CompileStruct(DecOp* op, const TypeInfo& local, int64_t wire) {
    const WireType* w = Wire(wire);
    // Separates a number never defined from a known type that is just not a record, for the sake
    // of the message.
    if (!w && !IsPredefinedId(wire)) Fail("gob: unknown type id or corrupted data");
    if (!w || w->kind != WireKind::kStruct)
      Fail("gob: type mismatch in decoder: want struct type " + local.go_string + "; got non-struct");
    // One entry per sent field in sent order, because the deltas in a value count sent fields, not
    // local ones.
    op->fields.resize(w->fields.size());
    for (size_t i = 0; i < w->fields.size(); ++i) {
      const WireField& wf = w->fields[i];
      if (wf.name.empty()) Fail("gob: empty name for remote field of type " + w->name);
      FieldPlan& fp = op->fields[i];
      fp.wire = wf.id;
      const FieldInfo* lf = nullptr;
      for (const auto& f : local.fields)
        if (f.name == wf.name) lf = &f;
      if (!lf) continue;  // not ours: skipped when it comes
      // Checked for every shared field, even if no value ever carries it, so a mismatch shows at
      // the first value of the type.
      if (!Compatible(*lf->type, wf.id, 0))
        Fail("gob: wrong type (" + lf->type->go_string + ") for received field " + w->name + "." + wf.name);
      fp.op = Compile(*lf->type, wf.id);
      fp.offset = lf->offset;
      fp.name = &lf->name;
      ++op->matched;
    }
  }

  // ---- values of static types ----
  void Into(const DecOp& op, void* p) {
    // p must point at a constructed object of the plan's local type; the casts below rely on it.
    switch (op.op) {
      case Op::kBool:
        *static_cast<bool*>(p) = Uint() != 0;
        return;
      case Op::kInt: {
        const int64_t x = Int();
        // The stream does not tell integer widths, so the range is checked against the local one.
        // For example, 200 for an int8_t is over 127 and fails rather than wrapping to -56.
        switch (op.width) {
          case 1:
            if (x < INT8_MIN || x > INT8_MAX) Overflow();
            *static_cast<int8_t*>(p) = static_cast<int8_t>(x);
            return;
          case 2:
            if (x < INT16_MIN || x > INT16_MAX) Overflow();
            *static_cast<int16_t*>(p) = static_cast<int16_t>(x);
            return;
          case 4:
            if (x < INT32_MIN || x > INT32_MAX) Overflow();
            *static_cast<int32_t*>(p) = static_cast<int32_t>(x);
            return;
          default:
            *static_cast<int64_t*>(p) = x;
            return;
        }
      }
      case Op::kUint: {
        const uint64_t x = Uint();
        switch (op.width) {
          case 1:
            if (x > UINT8_MAX) Overflow();
            *static_cast<uint8_t*>(p) = static_cast<uint8_t>(x);
            return;
          case 2:
            if (x > UINT16_MAX) Overflow();
            *static_cast<uint16_t*>(p) = static_cast<uint16_t>(x);
            return;
          case 4:
            if (x > UINT32_MAX) Overflow();
            *static_cast<uint32_t*>(p) = static_cast<uint32_t>(x);
            return;
          default:
            *static_cast<uint64_t*>(p) = x;
            return;
        }
      }
      case Op::kFloat: {
        const double d = BitsFloat(Uint());
        if (op.width == 4) {
          const double a = std::fabs(d);
          // Infinity passes and stays infinity, and NaN passes because comparisons with it are
          // false. A finite 1e39 is beyond float and fails.
          if (a > std::numeric_limits<float>::max() && !std::isinf(a)) Overflow();
          *static_cast<float*>(p) = static_cast<float>(d);
        } else {
          *static_cast<double*>(p) = d;
        }
        return;
      }
      case Op::kString: {
        const size_t n = Length("string");
        Charge(n);
        static_cast<std::string*>(p)->assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return;
      }
      case Op::kBytes: {
        const size_t n = Length("slice");
        Charge(n);
        static_cast<Bytes*>(p)->assign(p_, p_ + n);
        p_ += n;
        return;
      }
      case Op::kInterface:
        Interface(static_cast<Any*>(p));
        return;
      case Op::kOptional: {
        const TypeInfo& t = *op.local;
        Charge(t.elem->size);
        // An object already present is decoded into rather than replaced, so its fields that are
        // not sent keep their values.
        Into(*op.elem, t.has(p) ? t.get(p) : t.make(p));
        return;
      }
      case Op::kSlice:
        Slice(op, p);
        return;
      case Op::kArray:
        Array(op, p);
        return;
      case Op::kMap:
        Map(op, p);
        return;
      case Op::kStruct:
        Struct(op, p);
        return;
    }
  }

  // Fields come as deltas from the previous field number, starting at -1 and ending with 0. The
  // deltas 1, 2, 0 therefore set fields 0 and 2. Fields that are not sent are left untouched, so
  // the caller's object keeps what it had there.
  void Struct(const DecOp& op, void* p) {
    Enter();
    const std::string* saved = field_;
    char* base = static_cast<char*>(p);
    const int64_t nf = static_cast<int64_t>(op.fields.size());
    int64_t fieldnum = -1;
    // A field holding an interface may load a new message; p_ and end_ are then those of the new
    // one and the loop goes on there.
    while (p_ < end_) {
      const uint64_t delta = Uint();
      if (delta == 0) break;
      // The right side is the number of fields still ahead: with nf = 3 and fieldnum = 0 it is 2.
      // Checking before adding keeps the index in range and a huge delta from overflowing.
      if (delta > static_cast<uint64_t>(nf - 1 - fieldnum)) Fail("gob: bad data: field numbers out of bounds");
      fieldnum += static_cast<int64_t>(delta);
      const FieldPlan& f = op.fields[fieldnum];
      if (f.op) {
        field_ = f.name;
        Into(*f.op, base + f.offset);
      } else {
        Skip(f.wire);
      }
    }
    field_ = saved;
    Leave();
  }

  [[noreturn]] void SliceShort(uint64_t n) {
    Fail(Fmt("gob: decoding array or slice: length exceeds input size (%llu elements)",
             static_cast<unsigned long long>(n)));
  }

  void Slice(const DecOp& op, void* p) {
    Enter();
    const TypeInfo& t = *op.local;
    const TypeInfo& et = *t.elem;
    const uint64_t n = Uint();
    if (!op.may_span) {
      // Every element takes at least one byte of this message.
      if (n > Left()) SliceShort(n);
      // Since n is at most the bytes left, a short message cannot ask for a huge resize, and the
      // budget covers the element size on top.
      Charge(static_cast<size_t>(n) * et.size);
      t.resize(p, static_cast<size_t>(n));
      char* d = static_cast<char*>(t.data(p));
      // Strings are read in place, saving a dispatch through Into for each element.
      if (op.elem->op == Op::kString) {
        for (size_t i = 0; i < n; ++i) {
          const size_t len = Length("string");
          Charge(len);
          reinterpret_cast<std::string*>(d + i * et.size)->assign(reinterpret_cast<const char*>(p_), len);
          p_ += len;
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          // Elements differ in length, so earlier ones may have used up the bytes that the count
          // check allowed for.
          if (p_ == end_) SliceShort(n);
          Into(*op.elem, d + i * et.size);
        }
      }
    } else {
      // Elements may go on in later messages: grow as they arrive.
      t.resize(p, 0);
      // n cannot be checked against this message, so it is only a hint: at most 1024 elements, and
      // no more than the bytes left, are reserved up front.
      t.reserve(p, std::min<size_t>(static_cast<size_t>(std::min<uint64_t>(n, Left())), 1024));
      for (uint64_t i = 0; i < n; ++i) {
        if (p_ == end_) SliceShort(n);
        Charge(et.size);
        t.resize(p, static_cast<size_t>(i) + 1);
        // The data pointer is fetched anew each time, because the resize may have moved the
        // elements.
        Into(*op.elem, static_cast<char*>(t.data(p)) + i * et.size);
      }
    }
    Leave();
  }

  void Array(const DecOp& op, void* p) {
    Enter();
    const TypeInfo& t = *op.local;
    const uint64_t n = Uint();
    // Compatible compared the two type definitions; this checks the count sent with the value
    // itself.
    if (n != static_cast<uint64_t>(t.len)) Fail("gob: length mismatch in decodeArray");
    char* d = static_cast<char*>(t.data(p));
    const size_t stride = t.elem->size;
    for (size_t i = 0; i < n; ++i) {
      if (p_ == end_) SliceShort(n);
      Into(*op.elem, d + i * stride);
    }
    Leave();
  }

  void Map(const DecOp& op, void* p) {
    Enter();
    const TypeInfo& t = *op.local;
    const TypeInfo& kt = *t.key;
    const uint64_t n = Uint();
    // A key and a value take at least one byte each.
    if (!op.may_span && n > Left() / 2)
      Fail(Fmt("gob: map of %llu entries exceeds input size %zu", static_cast<unsigned long long>(n), Left()));
    // The hook may be absent. The count is capped by the bytes left, since a map that may span
    // messages has not been checked above.
    if (t.reserve) t.reserve(p, static_cast<size_t>(std::min<uint64_t>(n, Left() / 2)));
    // The key is decoded into a scratch object, then moved into the map.
    void* key = ::operator new(kt.size, std::align_val_t(kt.align));
    kt.construct(key);
    // Frees the key however the function is left, including by a throw from a failed decode.
    struct Scratch {
      const TypeInfo& t;
      void* p;
      ~Scratch() {
        t.destroy(p);
        ::operator delete(p, std::align_val_t(t.align));
      }
    } scratch{kt, key};
    // Records leave fields that are not sent as they were, so without a fresh key the fields of
    // one key would leak into the next. Plain numbers and strings are overwritten whole.
    const bool reset_key = kt.kind == Kind::kStruct || kt.kind == Kind::kArray || kt.kind == Kind::kOptional;
    const size_t entry = kt.size + t.elem->size + 48;
    for (uint64_t i = 0; i < n; ++i) {
      if (p_ == end_) Fail("gob: map length exceeds input size");
      Charge(entry);
      Into(*op.key, key);
      // The key has to be complete before this call, as it decides the entry. The value is then
      // decoded in place, in the map.
      void* v = t.emplace(p, key);
      if (reset_key) {
        kt.destroy(key);
        kt.construct(key);
      }
      Into(*op.elem, v);
    }
    Leave();
  }

  // ---- interface values ----
  void Interface(Any* out) {
    Enter();
    const uint64_t n = Uint();
    if (n > (uint64_t{1} << 31)) Fail(Fmt("gob: invalid type name length %llu", static_cast<unsigned long long>(n)));
    if (n > Left()) Fail(Fmt("gob: invalid type name length %llu: exceeds input size", static_cast<unsigned long long>(n)));
    // An empty name stands for a nil interface, and no type or value follows.
    if (n == 0) {
      *out = Any();
      Leave();
      return;
    }
    if (n > 1024) Fail(Fmt("gob: name too long (%llu bytes)", static_cast<unsigned long long>(n)));
    // Copied now, because TypeSequence may load another message and move p_ away from these bytes.
    std::string name(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    // Definitions may stand between the name and the value, so the type number is found the same
    // way as at top level.
    const int64_t id = TypeSequence(true);
    Uint();  // the value's byte count: not needed to read it
    *out = Any(std::move(name), DynTop(id));
    Leave();
  }

  // Builds the local type from the sent one, parts first, and caches it. `busy` holds the types
  // under construction on the way down; meeting one of them again means a type contains itself,
  // which cannot be built in this order.
  TypePtr RuntimeTypeOf(int64_t id, std::unordered_set<int64_t>* busy, int depth) {
    switch (id) {
      case kBoolId: return RuntimeType(TypeOf<bool>());
      // The stream has a single integer type, so the widest local one is used and no range check
      // is needed.
      case kIntId: return RuntimeType(TypeOf<int64_t>());
      case kUintId: return RuntimeType(TypeOf<uint64_t>());
      case kFloatId: return RuntimeType(TypeOf<double>());
      case kBytesId: return RuntimeType(TypeOf<Bytes>());
      case kStringId: return RuntimeType(TypeOf<std::string>());
      case kComplexId: {
        static const TypePtr complex = Value::OfComplex(0, 0).type_ptr();
        return complex;
      }
      case kInterfaceId: return RuntimeType(TypeOf<Any>());
      default: break;
    }
    auto it = tb_.runtime.find(id);
    if (it != tb_.runtime.end()) return it->second;
    const WireType* w = Wire(id);
    if (!w) Fail(Fmt("gob: bad data: undefined type %lld", static_cast<long long>(id)));
    if (depth > lim_.max_depth) Fail("gob: invalid nesting depth");
    if (!busy->insert(id).second) Fail("gob: recursive type " + w->name + " in an interface value is not supported");
    TypePtr t;
    switch (w->kind) {
      case WireKind::kArray: t = ArrayOf(RuntimeTypeOf(w->elem, busy, depth + 1), w->len, w->name); break;
      case WireKind::kSlice: t = SliceOf(RuntimeTypeOf(w->elem, busy, depth + 1), w->name); break;
      case WireKind::kMap:
        t = MapOf(RuntimeTypeOf(w->key, busy, depth + 1), RuntimeTypeOf(w->elem, busy, depth + 1), w->name);
        break;
      case WireKind::kStruct: {
        std::vector<std::pair<std::string, TypePtr>> fields;
        for (const auto& f : w->fields) fields.emplace_back(f.name, RuntimeTypeOf(f.id, busy, depth + 1));
        t = RecordOf(w->name, std::move(fields));
        break;
      }
      default:
        // Gives 0, 1 or 2 for kGob, kBinary and kText.
        t = OpaqueOf(w->name, static_cast<uint8_t>(static_cast<int>(w->kind) - static_cast<int>(WireKind::kGob)));
        break;
    }
    busy->erase(id);
    tb_.runtime.emplace(id, t);
    return t;
  }

  // A value that stands alone (top level, or inside an interface).
  Value DynTop(int64_t id) {
    std::unordered_set<int64_t> busy;
    Value v(RuntimeTypeOf(id, &busy, 0));
    // Only records go without the leading zero that Singleton takes.
    if (v.kind() == Kind::kStruct) {
      DynStruct(&v);
    } else {
      Singleton();
      Dyn(&v);
    }
    return v;
  }

  void DynStruct(Value* v) {
    Enter();
    const TypeInfo& t = v->type();
    // Charged for all fields, sent or not, since MakeFields creates them all.
    Charge(t.fields.size() * sizeof(Value));
    v->MakeFields();
    auto& elems = *v->MutableElems();
    const int64_t nf = static_cast<int64_t>(t.fields.size());
    int64_t fieldnum = -1;
    while (p_ < end_) {
      const uint64_t delta = Uint();
      if (delta == 0) break;
      if (delta > static_cast<uint64_t>(nf - 1 - fieldnum)) Fail("gob: bad data: field numbers out of bounds");
      fieldnum += static_cast<int64_t>(delta);
      // No field is skipped here, because the type was built from the sent definition and has the
      // same fields in the same order.
      Dyn(&elems[fieldnum]);
    }
    Leave();
  }

  void Dyn(Value* v) {
    switch (v->kind()) {
      case Kind::kBool: v->SetUint(Uint() != 0); return;
      // Signed values are stored as their 64-bit pattern, so -1 is kept as all ones.
      case Kind::kInt: v->SetUint(static_cast<uint64_t>(Int())); return;
      case Kind::kUint: v->SetUint(Uint()); return;
      case Kind::kFloat: v->SetFloat(BitsFloat(Uint())); return;
      case Kind::kComplex: {
        // Read in a statement of its own: C++ does not fix the order of evaluating arguments, and
        // the real part comes first in the stream.
        const double re = BitsFloat(Uint());
        v->SetFloat(re, BitsFloat(Uint()));
        return;
      }
      case Kind::kString:
      case Kind::kBytes:
      // Self-encoded values are kept as the raw bytes received; nothing here interprets them.
      case Kind::kOpaque: {
        const size_t n = Length(v->kind() == Kind::kString ? "string" : "slice");
        Charge(n);
        v->MutableStr()->assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return;
      }
      case Kind::kInterface: {
        Any a;
        Interface(&a);
        v->SetInterface(std::move(a));
        return;
      }
      case Kind::kSlice:
      case Kind::kArray: {
        Enter();
        const uint64_t n = Uint();
        if (v->kind() == Kind::kArray && n != static_cast<uint64_t>(v->type().len))
          Fail("gob: length mismatch in decodeArray");
        auto& elems = *v->MutableElems();
        // The count is unproven, so the reservation stops at 1024 or the bytes left. Real growth
        // is charged element by element below.
        elems.reserve(static_cast<size_t>(std::min<uint64_t>(n, std::min<size_t>(Left(), 1024))));
        // Shares ownership with the whole type while pointing at its element type, so an element
        // keeps the type alive even when moved out of the container.
        const TypePtr et(v->type_ptr(), v->type().elem);
        for (uint64_t i = 0; i < n; ++i) {
          if (p_ == end_) SliceShort(n);
          Charge(sizeof(Value));
          elems.emplace_back(et);
          Dyn(&elems.back());
        }
        Leave();
        return;
      }
      case Kind::kMap: {
        Enter();
        const uint64_t n = Uint();
        auto& elems = *v->MutableElems();
        // Keys and values alternate in one list, hence the doubling: entry i has its key at 2i and
        // its value at 2i + 1.
        elems.reserve(static_cast<size_t>(std::min<uint64_t>(n, std::min<size_t>(Left(), 1024))) * 2);
        const TypePtr kt(v->type_ptr(), v->type().key);
        const TypePtr et(v->type_ptr(), v->type().elem);
        for (uint64_t i = 0; i < n; ++i) {
          if (p_ == end_) Fail("gob: map length exceeds input size");
          Charge(2 * sizeof(Value));
          elems.emplace_back(kt);
          Dyn(&elems.back());
          elems.emplace_back(et);
          Dyn(&elems.back());
        }
        Leave();
        return;
      }
      case Kind::kStruct: DynStruct(v); return;
      default: Fail("gob: decode can't handle type " + v->type().go_string);
    }
  }

  // ---- skipping ----
  void Skip(int64_t id) {
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        Uint();
        return;
      case kComplexId:
        Uint();
        Uint();
        return;
      case kBytesId:
      case kStringId:
        p_ += Length("slice");
        return;
      case kInterfaceId:
        SkipInterface();
        return;
      default:
        break;
    }
    const WireType* w = Wire(id);
    if (!w) Fail(Fmt("gob: bad data: undefined type %lld", static_cast<long long>(id)));
    Enter();
    switch (w->kind) {
      case WireKind::kArray:
      case WireKind::kSlice: {
        const uint64_t n = Uint();
        if (w->kind == WireKind::kArray && n != static_cast<uint64_t>(w->len)) Fail("gob: length mismatch in ignoreArray");
        for (uint64_t i = 0; i < n; ++i) {
          // Also bounds the loop: each element uses at least one byte, so a false count fails as
          // soon as the message runs out.
          if (p_ == end_) SliceShort(n);
          Skip(w->elem);
        }
        break;
      }
      case WireKind::kMap: {
        const uint64_t n = Uint();
        for (uint64_t i = 0; i < n; ++i) {
          if (p_ == end_) Fail("gob: map length exceeds input size");
          Skip(w->key);
          Skip(w->elem);
        }
        break;
      }
      case WireKind::kStruct:
        SkipStruct(*w);
        break;
      default:
        // Opaque values are a byte count and that many bytes, whichever of the three kinds they
        // are.
        p_ += Length("slice");
        break;
    }
    Leave();
  }

  void SkipStruct(const WireType& w) {
    Enter();
    const int64_t nf = static_cast<int64_t>(w.fields.size());
    int64_t fieldnum = -1;
    while (p_ < end_) {
      const uint64_t delta = Uint();
      if (delta == 0) break;
      if (delta > static_cast<uint64_t>(nf - 1 - fieldnum)) Fail("gob: bad data: field numbers out of bounds");
      fieldnum += static_cast<int64_t>(delta);
      Skip(w.fields[fieldnum].id);
    }
    Leave();
  }

  void SkipInterface() {
    Enter();
    const uint64_t n = Uint();
    if (n > Left())
      Fail(Fmt("gob: invalid interface value length %llu: exceeds input size %zu", static_cast<unsigned long long>(n), Left()));
    // Passes over the type name, which is not needed to skip the value.
    p_ += n;
    if (n != 0) {  // a nil interface value has nothing more
      // Definitions in here must still be recorded, because later values may use these types
      // without defining them again.
      TypeSequence(true);
      // With this byte count the value can be jumped over whole, even if its type would be refused
      // when decoded.
      const uint64_t len = Uint();
      if (len > Left())
        Fail(Fmt("gob: invalid interface value length %llu: exceeds input size %zu",
                 static_cast<unsigned long long>(len), Left()));
      p_ += len;
    }
    Leave();
  }

  Decoder& d_;
  Decoder::Tables& tb_;
  const DecoderLimits& lim_;
  // Both start as null and so equal, which makes the first TypeSequence read a message.
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  // Starts at 1 MiB, so small messages may still fill records that are larger than their encoding.
  size_t budget_ = size_t{1} << 20;
  int depth_ = 0;
  const std::string* field_ = &kNoName;
};

namespace {
// Runs one operation and turns what it throws into the returned error; nullptr means success.
// Allocation failures are caught as well, since sizes come from the stream.
template <class F>
errs::error Guard(Decoder& dec, F&& body) {
  DecodeRun run(dec);
  try {
    body(run);
    return nullptr;
  } catch (const DecodeError& e) {
    return e.err;
  } catch (const std::bad_alloc&) {
    return errs::New("gob: out of memory while decoding");
  } catch (const std::length_error&) {
    return errs::New("gob: value too large");
  }
}
}  // namespace

// Decodes straight into the caller's object, so after an error it may hold the fields read up to
// that point.
errs::error Decoder::DecodeObject(const TypeInfo& type, void* out) {
  return Guard(*this, [&](DecodeRun& run) { run.Object(type, out); });
}

errs::error Decoder::DecodeValue(Value* out) {
  return Guard(*this, [&](DecodeRun& run) { run.Dynamic(out); });
}

// Passes over one value but still records the definitions sent ahead of it, so later values of
// those types can be decoded.
errs::error Decoder::Skip() {
  return Guard(*this, [&](DecodeRun& run) { run.Discard(); });
}

}  // namespace gob
