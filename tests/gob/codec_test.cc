// The encoding against fixed byte vectors written by Go, its number forms,
// the rules on what travels, matching by name and the refusals on mismatch.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "test_records.h"
#include "wire/gob/gob.h"
#include "wire/gob/varint.h"

namespace rec {

// A subset and a superset of Everything's fields, for matching by name.
struct Narrow {
  std::string Text;
  std::vector<Inner> Nesteds;
};
GOB_RECORD(Narrow, "Everything", gob::F("Text", &Narrow::Text), gob::F("Nesteds", &Narrow::Nesteds))

struct Wide {
  std::string Text;
  std::string Extra;
  uint64_t U64 = 0;
};
GOB_RECORD(Wide, "Everything", gob::F("Text", &Wide::Text), gob::F("Extra", &Wide::Extra), gob::F("U64", &Wide::U64))

// One field, three wire types.
struct UuidAsArray {
  std::array<uint8_t, 16> Id{};
};
GOB_RECORD(UuidAsArray, "U", gob::F("Id", &UuidAsArray::Id))
struct UuidAsBytes {
  gob::Bytes Id;
};
GOB_RECORD(UuidAsBytes, "U", gob::F("Id", &UuidAsBytes::Id))
struct UuidAsText {
  std::string Id;
};
GOB_RECORD(UuidAsText, "U", gob::F("Id", &UuidAsText::Id))

// A record whose interface map Go splits over two messages.
struct Holder {
  std::string Name;
  std::map<std::string, gob::Any> M;
  int64_t Tail = 0;
};
GOB_RECORD(Holder, "Holder", gob::F("Name", &Holder::Name), gob::F("M", &Holder::M), gob::F("Tail", &Holder::Tail))
struct HolderWithoutMap {
  std::string Name;
  int64_t Tail = 0;
};
GOB_RECORD(HolderWithoutMap, "Holder", gob::F("Name", &HolderWithoutMap::Name),
           gob::F("Tail", &HolderWithoutMap::Tail))

// A record that holds a self-encoding value (Go's time.Time) and a complex
// number, seen without them, and with the time as text (refused).
struct StampedNameTail {
  std::string Name;
  int64_t Tail = 0;
};
GOB_RECORD(StampedNameTail, "Stamped", gob::F("Name", &StampedNameTail::Name),
           gob::F("Tail", &StampedNameTail::Tail))
struct StampedWhenText {
  std::string When;
};
GOB_RECORD(StampedWhenText, "Stamped", gob::F("When", &StampedWhenText::When))

}  // namespace rec

namespace {

using testhex::FromHex;
using testhex::ToHex;

template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  gob::Encoder enc;
  for (const T& v : values) EXPECT_FALSE(enc.Encode(v)) << "encode";
  return enc.TakeOutput();
}

TEST(Varint, NumberFormsMatchGo) {
  struct Case {
    uint64_t u;
    const char* hex;
  } unsigned_cases[] = {
      {0, "00"}, {7, "07"}, {127, "7f"}, {128, "ff80"}, {256, "fe0100"}, {65535, "feffff"},
      {UINT64_MAX, "f8ffffffffffffffff"},
  };
  for (const auto& c : unsigned_cases) {
    std::string out;
    gob::AppendUint(&out, c.u);
    EXPECT_EQ(ToHex(out), c.hex) << c.u;
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    uint64_t back = 0;
    ASSERT_EQ(gob::GetUint(&p, p + out.size(), &back), gob::VarintStatus::kOk);
    EXPECT_EQ(back, c.u);
  }
  struct SCase {
    int64_t i;
    const char* hex;
  } signed_cases[] = {{0, "00"}, {65, "ff82"}, {-65, "ff81"}, {-129, "fe0101"}, {INT64_MIN, "f8ffffffffffffffff"}};
  for (const auto& c : signed_cases) {
    std::string out;
    gob::AppendInt(&out, c.i);
    EXPECT_EQ(ToHex(out), c.hex) << c.i;
    EXPECT_EQ(gob::UnZigZag(gob::ZigZag(c.i)), c.i);
  }
  // 17.0 travels in three bytes: its bits reversed.
  std::string f;
  gob::AppendUint(&f, gob::FloatBits(17.0));
  EXPECT_EQ(ToHex(f), "fe3140");
}

TEST(Varint, ShortAndBadForms) {
  const uint8_t short_form[] = {0xfe, 0x01};
  const uint8_t bad_form[] = {0xf7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t v;
  const uint8_t* p = short_form;
  EXPECT_EQ(gob::GetUint(&p, short_form + 2, &v), gob::VarintStatus::kShort);
  p = bad_form;
  EXPECT_EQ(gob::GetUint(&p, bad_form + sizeof bad_form, &v), gob::VarintStatus::kBad);
}

// Byte vectors Go wrote: an unnamed top-level map and two first calls.
const char* kGoMap = "0eff81040102ff8200010c010c0000" "09ff82000101610" "22f78";
const char* kGoArith =
    "2fff81030101075265717565737401ff82000102010d536572766963654d6574686f64010c000103536571010600000013ff82010e"
    "41726974682e4d756c7469706c79001eff83030101044172677301ff84000102010141010400010142010400000007ff84010e011000";
const char* kGoStopRequest =
    "2fff81030101075265717565737401ff82000102010d536572766963654d6574686f64010c00010353657101060000001bff820116"
    "48616e646c65722e53746f7052756e48616e646c65720020ff830301010853746f70496e666f01ff84000101010552756e49440106"
    "00000005ff84010500";
const char* kGoStopReply =
    "3aff8503010108526573706f6e736501ff86000103010d536572766963654d6574686f64010c00010353657101060001054572726f"
    "72010c0000001bff86011648616e646c65722e53746f7052756e48616e646c65720003020001";

TEST(GoVectors, DecodeWhatGoWrote) {
  {
    std::string bytes = FromHex(kGoMap);
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    std::map<std::string, std::string> m;
    ASSERT_FALSE(dec.Decode(&m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "/x"}}));
    EXPECT_TRUE(gob::IsEOF(dec.Decode(&m)));
  }
  {
    std::string bytes = FromHex(kGoArith);
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::Request req;
    rec::Args args;
    ASSERT_FALSE(dec.Decode(&req));
    ASSERT_FALSE(dec.Decode(&args));
    EXPECT_EQ(req.ServiceMethod, "Arith.Multiply");
    EXPECT_EQ(req.Seq, 0u);
    EXPECT_EQ(args.A, 7);
    EXPECT_EQ(args.B, 8);
  }
  {
    std::string bytes = FromHex(std::string(kGoStopRequest) + kGoStopReply);
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::Request req;
    rec::StopInfo stop;
    rec::Response resp;
    bool reply = false;
    ASSERT_FALSE(dec.Decode(&req));
    ASSERT_FALSE(dec.Decode(&stop));
    EXPECT_EQ(stop.RunID, 5u);
    // The reply stream (another stream in life; one decoder suffices here as
    // the type numbers do not collide).
    ASSERT_FALSE(dec.Decode(&resp));
    ASSERT_FALSE(dec.Decode(&reply));
    EXPECT_EQ(resp.ServiceMethod, "Handler.StopRunHandler");
    EXPECT_TRUE(reply);
  }
}

// Holder{"h", {"l": []interface{}{"a", 1}}, 7}: the third message ends right
// after the inline definition of []interface{}, and the value goes on in the
// fourth.
const char* kGoSplit =
    "2dff8103010106486f6c64657201ff8200010301044e616d65010c0001014d01ff840001045461696c010400000027ff830401011"
    "76d61705b737472696e675d696e74657266616365207b7d01ff8400010c0110000024ff820101680101016c0e5b5d696e74657266"
    "616365207b7dff85020102ff8600011000001cff8616000206737472696e670c0300016103696e7404020002010e00";

TEST(GoVectors, InterfaceValueSplitAcrossMessages) {
  const std::string bytes = FromHex(kGoSplit);
  {
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::Holder h;
    ASSERT_FALSE(dec.Decode(&h));
    EXPECT_EQ(h.Name, "h");
    EXPECT_EQ(h.Tail, 7);
    ASSERT_EQ(h.M.size(), 1u);
    EXPECT_EQ(h.M["l"], gob::Any::List({gob::Any::Text("a"), gob::Any::Int(1)}));
    EXPECT_TRUE(gob::IsEOF(dec.Decode(&h)));
  }
  {  // the map skipped as an unknown field
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::HolderWithoutMap h;
    ASSERT_FALSE(dec.Decode(&h));
    EXPECT_EQ(h.Name, "h");
    EXPECT_EQ(h.Tail, 7);
  }
  {  // the whole value skipped
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    ASSERT_FALSE(dec.Skip());
    EXPECT_TRUE(gob::IsEOF(dec.Skip()));
  }
}

// Stamped{"s", time.Date(2026, 12, 17, 1, 2, 3, 4, UTC), complex(1.5, -2), 9}.
const char* kGoStamped =
    "37ff81030101075374616d70656401ff8200010401044e616d65010c0001045768656e01ff840001015a010e0001045461696c01040000"
    "0010ff830501010454696d6501ff840000001fff82010173010f010000000ee2b52b8b00000004ffff01fef83fffc0011200";

TEST(GoVectors, SelfEncodingValuesAndComplexNumbers) {
  const std::string bytes = FromHex(kGoStamped);
  {  // skipped as fields we do not declare
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::StampedNameTail s;
    ASSERT_FALSE(dec.Decode(&s));
    EXPECT_EQ(s.Name, "s");
    EXPECT_EQ(s.Tail, 9);
  }
  {  // read as run-time values: the time's own bytes, the complex number
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    gob::Value v(gob::RuntimeType(gob::TypeOf<bool>()));
    ASSERT_FALSE(dec.DecodeValue(&v));
    const gob::Value* when = v.Field("When");
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(when->kind(), gob::Kind::kOpaque);
    EXPECT_EQ(when->type().name, "Time");
    EXPECT_EQ(testhex::ToHex(when->Str()), "010000000ee2b52b8b00000004ffff");
    EXPECT_EQ(v.Field("Z")->AsFloat(), 1.5);
    EXPECT_EQ(v.Field("Z")->Imag(), -2);
    // And they travel again as they came.
    gob::Encoder enc;
    ASSERT_FALSE(enc.EncodeValue(v));
    EXPECT_EQ(ToHex(enc.Output()), kGoStamped);
  }
  {  // a self-encoded value is not text
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::StampedWhenText s;
    errs::error err = dec.Decode(&s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "gob: wrong type (string) for received field Stamped.When");
  }
}

TEST(GoVectors, EncodeAsGoDoes) {
  // The report file's form: an unnamed map type, then the value.
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(std::map<std::string, std::string>{{"a", "/x"}}));
  EXPECT_EQ(ToHex(enc.Output()), kGoMap);

  // A first call: the head's type, the head, the argument's type, the argument.
  gob::Encoder call;
  ASSERT_FALSE(call.Encode(rec::Request{"Handler.StopRunHandler", 0}));
  ASSERT_FALSE(call.Encode(rec::StopInfo{5}));
  EXPECT_EQ(ToHex(call.Output()), kGoStopRequest);
  // The second call on the stream carries no definitions.
  call.ClearOutput();
  ASSERT_FALSE(call.Encode(rec::Request{"Handler.StopRunHandler", 1}));
  EXPECT_EQ(ToHex(call.Output()), "1dff82011648616e646c65722e53746f7052756e48616e646c6572010100");
}

TEST(RoundTrip, EveryKindZeroAndFull) {
  const rec::Everything zero;
  rec::Everything full = rec::FullEverything();
  const std::string bytes = EncodeAll(std::vector<rec::Everything>{zero, full, zero});
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  for (const rec::Everything* want : std::vector<const rec::Everything*>{&zero, &full, &zero}) {
    rec::Everything got;
    ASSERT_FALSE(dec.Decode(&got));
    EXPECT_TRUE(got == *want);
  }
  EXPECT_EQ(full.Anys["m"].DebugString(), "map[deep:3 nil:<nil>]");
}

TEST(RoundTrip, ZeroFieldsDoNotTravel) {
  gob::Encoder enc;
  rec::Everything e;
  ASSERT_FALSE(enc.Encode(e));
  enc.ClearOutput();  // drop the definitions
  ASSERT_FALSE(enc.Encode(e));
  // Type 65, then only what always travels: the array Uuid (field 12, 16 zero
  // bytes) and the record Nested (field 15, whose array Id travels), then the
  // record's end.
  const std::string zeros16(32, '0');
  EXPECT_EQ(ToHex(enc.Output()), "1dff820d10" + zeros16 + "03020400000000" "00" "00");

  // A set pointer travels by its value's rule: an empty text stays home, a
  // record (field 17) always travels.
  enc.ClearOutput();
  e.Maybe = "";
  e.MaybeNested = rec::Inner{};
  ASSERT_FALSE(enc.Encode(e));
  EXPECT_EQ(ToHex(enc.Output()), "25ff820d10" + zeros16 + "03020400000000" "00" "0202040000000000" "00");
}

TEST(Matching, UnknownFieldsSkippedMissingFieldsKept) {
  const rec::Everything full = rec::FullEverything();
  const std::string bytes = EncodeAll(std::vector<rec::Everything>{full});
  {
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::Narrow n;
    ASSERT_FALSE(dec.Decode(&n));
    EXPECT_EQ(n.Text, full.Text);
    EXPECT_TRUE(n.Nesteds == full.Nesteds);
  }
  {
    gob::MemorySource src(bytes);
    gob::Decoder dec(&src);
    rec::Wide w;
    w.Extra = "kept";  // not in the stream: keeps its value
    ASSERT_FALSE(dec.Decode(&w));
    EXPECT_EQ(w.Text, full.Text);
    EXPECT_EQ(w.U64, full.U64);
    EXPECT_EQ(w.Extra, "kept");
  }
}

TEST(Matching, MismatchesRefusedWithGoTexts) {
  const std::string args = EncodeAll(std::vector<rec::Args>{{7, 8}});
  const std::string map = EncodeAll(std::vector<std::map<std::string, std::string>>{{{"k", "v"}}});
  const std::string uuid_bytes = EncodeAll(std::vector<rec::UuidAsBytes>{{{1, 2}}});
  const std::string uuid_text = EncodeAll(std::vector<rec::UuidAsText>{{"12"}});
  struct Case {
    const char* name;
    const std::string* stream;
    std::function<errs::error(gob::Decoder&)> decode;
    const char* want;
  } cases[] = {
      {"signed into unsigned", &args, [](gob::Decoder& d) { rec::ArgsUnsigned a; return d.Decode(&a); },
       "gob: wrong type (uint64) for received field Args.A"},
      {"map into record", &map, [](gob::Decoder& d) { rec::Args a; return d.Decode(&a); },
       "gob: type mismatch in decoder: want struct type Args; got non-struct"},
      {"record into map", &args, [](gob::Decoder& d) { std::map<std::string, std::string> m; return d.Decode(&m); },
       "gob: decoding into local type map[string]string, received remote type Args"},
      {"map of text into map of bytes", &map,
       [](gob::Decoder& d) { std::map<std::string, gob::Bytes> m; return d.Decode(&m); },
       "gob: decoding into local type map[string][]uint8, received remote type "},
      {"byte string into array", &uuid_bytes, [](gob::Decoder& d) { rec::UuidAsArray u; return d.Decode(&u); },
       "gob: wrong type ([16]uint8) for received field U.Id"},
      {"text into byte string", &uuid_text, [](gob::Decoder& d) { rec::UuidAsBytes u; return d.Decode(&u); },
       "gob: wrong type ([]uint8) for received field U.Id"},
      {"byte string into text", &uuid_bytes, [](gob::Decoder& d) { rec::UuidAsText u; return d.Decode(&u); },
       "gob: wrong type (string) for received field U.Id"},
      {"record without common fields", &args, [](gob::Decoder& d) { rec::StopInfo s; return d.Decode(&s); },
       "gob: type mismatch: no fields matched compiling decoder for StopInfo"},
  };
  for (const auto& c : cases) {
    gob::MemorySource src(*c.stream);
    gob::Decoder dec(&src);
    errs::error err = c.decode(dec);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Error(), c.want) << c.name;
  }
}

TEST(Matching, NarrowIntegersOverflow) {
  // A top-level number into a narrower C++ integer.
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(int64_t{300}));
  ASSERT_FALSE(enc.Encode(int64_t{-5}));
  std::string bytes(enc.Output());
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  int8_t small = 0;
  errs::error err = dec.Decode(&small);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "value for \"int8\" out of range");
  ASSERT_FALSE(dec.Decode(&small));  // the stream goes on with the next value
  EXPECT_EQ(small, -5);
}

TEST(Encoder, FailedEncodeLeavesStreamIntact) {
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(rec::StopInfo{1}));
  const std::string before(enc.Output());
  // A list holding an empty pointer cannot travel.
  std::vector<std::optional<rec::Inner>> holes{rec::Inner{"x", {}}, std::nullopt};
  errs::error err = enc.Encode(holes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "gob: encodeArray: nil element");
  EXPECT_EQ(enc.Output(), before);
  // A later value that needs the same types still gets their definitions.
  std::vector<std::optional<rec::Inner>> full{rec::Inner{"x", {}}};
  ASSERT_FALSE(enc.Encode(full));
  std::string bytes(enc.Output());
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  rec::StopInfo s;
  std::vector<rec::Inner> got;
  ASSERT_FALSE(dec.Decode(&s));
  ASSERT_FALSE(dec.Decode(&got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "x");
}

TEST(Encoder, LargeMessagesAreNotMovedBehindTheirCount) {
  gob::Encoder enc;
  const gob::Bytes big(200000, 7);
  ASSERT_FALSE(enc.Encode(rec::StopInfo{1}));
  ASSERT_FALSE(enc.Encode(big));
  ASSERT_FALSE(enc.Encode(std::string("small")));
  ASSERT_FALSE(enc.Encode(big));
  // Pieces skip the unused part of each large message's count reservation.
  const std::vector<std::string_view> pieces = enc.Pieces();
  EXPECT_EQ(pieces.size(), 3u);
  std::string joined;
  for (std::string_view p : pieces) joined += p;
  EXPECT_EQ(joined, enc.Output());  // the same bytes in one piece
  EXPECT_EQ(enc.Pieces().size(), 1u);
  gob::MemorySource src(joined);
  gob::Decoder dec(&src);
  rec::StopInfo s;
  gob::Bytes b;
  std::string t;
  ASSERT_FALSE(dec.Decode(&s));
  ASSERT_FALSE(dec.Decode(&b));
  EXPECT_EQ(b, big);
  ASSERT_FALSE(dec.Decode(&t));
  EXPECT_EQ(t, "small");
  ASSERT_FALSE(dec.Decode(&b));
  EXPECT_EQ(b, big);
  // A rollback over a large message drops its gap with it.
  enc.ClearOutput();
  const gob::Encoder::Mark mark = enc.Checkpoint();
  ASSERT_FALSE(enc.Encode(big));
  enc.RollbackTo(mark);
  ASSERT_FALSE(enc.Encode(std::string("after")));
  EXPECT_EQ(enc.Pieces().size(), 1u);
}

TEST(Decoder, RunTimeValuesOfAnyStream) {
  const rec::Everything full = rec::FullEverything();
  const std::string bytes = EncodeAll(std::vector<rec::Everything>{full});
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  gob::Value v(gob::RuntimeType(gob::TypeOf<bool>()));
  ASSERT_FALSE(dec.DecodeValue(&v));
  ASSERT_EQ(v.kind(), gob::Kind::kStruct);
  EXPECT_EQ(v.type().name, "Everything");
  EXPECT_EQ(v.Field("Text")->Str(), full.Text);
  EXPECT_EQ(v.Field("I64")->AsInt(), INT64_MIN);
  EXPECT_EQ(v.Field("Uuid")->Elems().size(), 16u);
  EXPECT_EQ(v.Field("Anys")->Elems().size(), 10u);
  EXPECT_EQ(v.Field("Iface")->Interface(), gob::Any::Float(2.5));

  // The run-time value travels again and reads back into the C++ record.
  gob::Encoder enc;
  ASSERT_FALSE(enc.EncodeValue(v));
  std::string again(enc.Output());
  gob::MemorySource src2(again);
  gob::Decoder dec2(&src2);
  rec::Everything back;
  ASSERT_FALSE(dec2.Decode(&back));
  EXPECT_TRUE(back == full);
}

TEST(Values, MapsCompareWithoutOrderRecordsWithoutMadeFields) {
  const gob::Any ab = gob::Any::StringMap({{"a", gob::Any::Int(1)}, {"b", gob::Any::Text("x")}});
  const gob::Any ba = gob::Any::StringMap({{"b", gob::Any::Text("x")}, {"a", gob::Any::Int(1)}});
  const gob::Any other = gob::Any::StringMap({{"b", gob::Any::Text("y")}, {"a", gob::Any::Int(1)}});
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(ab == other);
  const gob::TypePtr rec =
      gob::RecordOf("R", {{"N", gob::RuntimeType(gob::TypeOf<int64_t>())}, {"S", gob::RuntimeType(gob::TypeOf<std::string>())}});
  gob::Value zero(rec);
  gob::Value made(rec);
  made.MakeFields();
  EXPECT_EQ(zero, made);
  (*made.MutableElems())[1] = gob::Value::OfText("set");
  EXPECT_FALSE(zero == made);
}

TEST(Decoder, SkipDropsValuesOfAnyType) {
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(rec::FullEverything()));
  ASSERT_FALSE(enc.Encode(std::string("after")));
  std::string bytes(enc.Output());
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  ASSERT_FALSE(dec.Skip());
  std::string s;
  ASSERT_FALSE(dec.Decode(&s));
  EXPECT_EQ(s, "after");
}

}  // namespace
