// Streams that are broken or built to hurt: every one ends in a clear error,
// never in a crash, a hang or an allocation out of proportion to the input.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hex.h"
#include "test_records.h"
#include "wire/gob/gob.h"
#include "wire/gob/varint.h"

namespace rec {
// A record that is large in memory and one byte on the wire when empty.
struct Fat {
  std::string A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P;
};
GOB_RECORD(Fat, "Fat", gob::F("A", &Fat::A), gob::F("B", &Fat::B))
}  // namespace rec

namespace {

using testhex::FromHex;

// One message: its length, then the body given in hex.
std::string Msg(const std::string& hex_body) {
  const std::string body = FromHex(hex_body);
  std::string out;
  gob::AppendUint(&out, body.size());
  return out + body;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The messages of a stream but its last (the definitions before a value).
std::string Definitions(const std::string& stream) {
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const auto* end = p + stream.size();
  const uint8_t* last = p;
  while (p < end) {
    last = p;
    uint64_t n = 0;
    EXPECT_EQ(gob::GetUint(&p, end, &n), gob::VarintStatus::kOk);
    p += n;
  }
  return stream.substr(0, last - reinterpret_cast<const uint8_t*>(stream.data()));
}

// Definitions of type 65 as Go writes them.
const std::string kArgsDef = "ff810301010441726773" "01ff8200" "01020101410104000101420104000000";
const std::string kMapDef = "ff81040102ff8200010c010c0000";
const std::string kListDef = "ff81020102ff8200010c0000";

using Decode = std::function<errs::error(gob::Decoder&)>;
const Decode kIntoArgs = [](gob::Decoder& d) { rec::Args a; return d.Decode(&a); };
const Decode kIntoMap = [](gob::Decoder& d) { std::map<std::string, std::string> m; return d.Decode(&m); };
const Decode kIntoList = [](gob::Decoder& d) { std::vector<std::string> l; return d.Decode(&l); };
const Decode kIntoAny = [](gob::Decoder& d) { gob::Value v(gob::RuntimeType(gob::TypeOf<bool>())); return d.DecodeValue(&v); };
const Decode kSkip = [](gob::Decoder& d) { return d.Skip(); };

TEST(Hostile, BrokenStreamsGiveClearErrors) {
  struct Case {
    const char* name;
    std::string stream;
    Decode decode;
    const char* want;  // a part of the error text
    gob::DecoderLimits limits = {};
  } cases[] = {
      {"length past the end", FromHex("05ff82"), kIntoArgs, "unexpected EOF"},
      {"length over the limit", FromHex("f87fffffffffffffff00"), kIntoArgs, "over the limit"},
      {"length of a gigabyte, few bytes", FromHex("fc40000000ff8200"), kIntoMap, "over the limit"},
      {"length form too long", FromHex("f000"), kIntoArgs, "encoded unsigned integer out of range"},
      {"type defined twice", Msg(kArgsDef) + Msg(kArgsDef), kIntoArgs, "gob: duplicate type received"},
      {"predefined number redefined", Msg("0904010102" "0c00010c010c0000"), kIntoArgs, "gob: duplicate type received"},
      {"number below the user range", Msg("7d00"), kIntoArgs, "gob: duplicate type received"},
      {"undefined type for a record", Msg("ff820100"), kIntoArgs, "gob: unknown type id or corrupted data"},
      {"undefined type for a map", Msg("ff82000100"), kIntoMap, "received remote type unknown type"},
      {"undefined type skipped", Msg("ff82000100"), kSkip, "undefined type 65"},
      {"definition without a kind", Msg("ff8100"), kIntoArgs, "holds 0 kinds"},
      {"definition with two kinds", Msg("ff81" "020102ff8200010c00" "020102ff8200010c010c00" "00"), kIntoArgs,
       "holds 2 kinds"},
      {"extra data after a definition", Msg(kArgsDef + "99") + Msg("ff8200"), kIntoArgs, "extra data in buffer"},
      {"definitions and no value", Msg(kArgsDef), kIntoArgs, "unexpected EOF"},
      {"field number out of range", Msg(kArgsDef) + Msg("ff82050200"), kIntoArgs, "field numbers out of bounds"},
      {"huge field delta", Msg(kArgsDef) + Msg("ff82f8ffffffffffffffff0200"), kIntoArgs, "field numbers out of bounds"},
      {"text longer than the message", Msg(kMapDef) + Msg("ff8200010561"), kIntoMap, "invalid string length 5"},
      {"uint cut short", Msg(kArgsDef) + Msg("ff8201fe01"), kIntoArgs, "invalid uint data length"},
      {"value cut short", Msg(kArgsDef) + Msg("ff8201"), kIntoArgs, "EOF"},
      {"list count past the message", Msg(kListDef) + Msg("ff8200fc7fffffff0161"), kIntoList,
       "length exceeds input size"},
      {"list count past the message, skipped", Msg(kListDef) + Msg("ff8200fc7fffffff0161"), kSkip,
       "length exceeds input size"},
      {"map count past the message", Msg(kMapDef) + Msg("ff8200fc01000000"), kIntoMap, "exceeds input size"},
      {"map count past the message, run-time", Msg(kMapDef) + Msg("ff8200fc01000000"), kIntoAny,
       "map length exceeds input size"},
      {"singleton with a field number", Msg(kMapDef) + Msg("ff82010100"), kIntoMap, "non-zero delta for singleton"},
      {"interface name past the message", Msg("1000fc0000010041"), kIntoAny, "invalid type name length"},
      {"interface name of 2 KiB", Msg("1000fe0800" + std::string(4096, '4')), kIntoAny, "name too long"},
      {"too many definitions", Msg(kArgsDef) + Msg("ff83" + kMapDef.substr(4)) + Msg("ff85" + kMapDef.substr(4)),
       kIntoArgs, "more than 2 type definitions", gob::DecoderLimits{.max_types = 2}},
      {"array count differs", Msg("ff81010102ff8200010601080000") + Msg("ff8200030102" "03"), kSkip,
       "length mismatch in ignoreArray"},
      // A list type whose element is itself, nested deeper than allowed.
      {"self-referring type, deep value", Msg("ff81020102ff820001ff820000") + Msg("ff8200" + Repeat("01", 200) + "00"),
       kSkip, "invalid nesting depth"},
      {"self-referring type in a run-time value", Msg("ff81020102ff820001ff820000") + Msg("ff82000100"), kIntoAny,
       "recursive type"},
  };
  for (const auto& c : cases) {
    gob::MemorySource src(c.stream);
    gob::Decoder dec(&src, c.limits);
    errs::error err = c.decode(dec);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << c.name << ": " << err.Error();
    EXPECT_FALSE(gob::IsEOF(err)) << c.name;
  }
}

TEST(Hostile, ValueErrorsLeaveTheStreamUsableFramingErrorsDoNot) {
  // A value that breaks its record, then a good one.
  const std::string stream = Msg(kArgsDef) + Msg("ff82050200") + Msg("ff82010e011000");
  gob::MemorySource src(stream);
  gob::Decoder dec(&src);
  rec::Args a;
  ASSERT_TRUE(dec.Decode(&a));
  EXPECT_FALSE(dec.StreamBroken());
  ASSERT_FALSE(dec.Decode(&a));
  EXPECT_EQ(a.A, 7);
  EXPECT_EQ(a.B, 8);
  // A message over the limit: the stream is at no boundary any more.
  const std::string big = Msg(kMapDef) + Msg("ff82000101" "61" "7f" + Repeat("78", 127));
  gob::MemorySource src2(big);
  gob::Decoder small(&src2, gob::DecoderLimits{.max_message = 64});
  std::map<std::string, std::string> m;
  ASSERT_TRUE(small.Decode(&m));
  EXPECT_TRUE(small.StreamBroken());
}

// Type definitions that share their parts: T_i = struct{A, B T_i+1} and
// map[U_i+1]U_i+1. Their trees double at every level; nothing built from them
// may grow with the tree.
std::string DoublingTypes(int levels, bool maps) {
  std::string stream;
  for (int i = 0; i < levels; ++i) {
    const int64_t id = 65 + i;
    std::string def;
    gob::AppendInt(&def, -id);
    std::string child;
    gob::AppendInt(&child, i + 1 < levels ? id + 1 : gob::kIntId);
    std::string self;
    gob::AppendInt(&self, id);
    if (maps) {
      def += FromHex("04" "01" "02") + self + FromHex("00") + FromHex("01") + child + FromHex("01") + child +
             FromHex("0000");
    } else {
      def += FromHex("03" "01" "02") + self + FromHex("00") + FromHex("01" "02") + FromHex("01" "0141" "01") +
             child + FromHex("00") + FromHex("01" "0142" "01") + child + FromHex("00") + FromHex("0000");
    }
    std::string len;
    gob::AppendUint(&len, def.size());
    stream += len + def;
  }
  return stream;
}

TEST(Hostile, SharedPartsOfTypesDoNotMultiply) {
  for (bool maps : {false, true}) {
    std::string stream = DoublingTypes(60, maps);
    // A value: the empty record, or a map of one entry whose key and value are
    // empty maps.
    stream += Msg(maps ? "ff8200010000" : "ff8200");
    gob::MemorySource src(stream);
    gob::Decoder dec(&src, gob::DecoderLimits{.max_depth = 200});
    gob::Value v(gob::RuntimeType(gob::TypeOf<bool>()));
    ASSERT_FALSE(dec.DecodeValue(&v)) << maps;
    EXPECT_LT(v.type().signature.size(), 8192u);
    EXPECT_LT(v.type().go_string.size(), 1024u);
    // It travels again.
    gob::Encoder enc;
    EXPECT_FALSE(enc.EncodeValue(v));
    gob::MemorySource src2(stream);
    gob::Decoder skip(&src2);
    EXPECT_FALSE(skip.Skip());
  }
}

TEST(Hostile, EmptyStreamIsTheCleanEnd) {
  gob::MemorySource src("");
  gob::Decoder dec(&src);
  rec::Args a;
  EXPECT_TRUE(gob::IsEOF(dec.Decode(&a)));
  EXPECT_TRUE(gob::IsEOF(dec.Skip()));
}

TEST(Hostile, InterfacesNestedPastTheDepthLimit) {
  gob::Any deep = gob::Any::Int(1);
  for (int i = 0; i < 80; ++i) deep = gob::Any::List({deep});
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(deep));
  ASSERT_FALSE(enc.Encode(deep));
  std::string bytes(enc.Output());
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  gob::Any got;
  errs::error err = dec.Decode(&got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "gob: invalid nesting depth");
  // Skipping an interface value goes by its byte count, at any depth.
  EXPECT_FALSE(dec.Skip());

  // Within the limit it decodes.
  gob::MemorySource again(bytes);
  gob::Decoder roomy(&again, gob::DecoderLimits{.max_depth = 200});
  ASSERT_FALSE(roomy.Decode(&got));
  EXPECT_TRUE(got == deep);
}

TEST(Hostile, MemoryOutOfProportionIsRefused) {
  // 200,000 empty records: one byte each on the wire, 512 bytes each in memory.
  gob::Encoder defs;
  ASSERT_FALSE(defs.Encode(std::vector<rec::Fat>{}));
  std::string value = "ff8200";
  std::string count;
  gob::AppendUint(&count, 200000);
  value = FromHex(value) + count + std::string(200000, '\0');
  std::string len;
  gob::AppendUint(&len, value.size());
  const std::string stream = Definitions(std::string(defs.Output())) + len + value;
  gob::MemorySource src(stream);
  gob::Decoder dec(&src);
  std::vector<rec::Fat> fats;
  errs::error err = dec.Decode(&fats);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("more memory"), std::string::npos) << err.Error();
  EXPECT_LT(fats.capacity(), 200000u);

  // The same list of a few elements is fine.
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(std::vector<rec::Fat>(100)));
  std::string ok(enc.Output());
  gob::MemorySource src2(ok);
  gob::Decoder dec2(&src2);
  ASSERT_FALSE(dec2.Decode(&fats));
  EXPECT_EQ(fats.size(), 100u);
}

// Every cut of a valid stream and many corrupted copies: each decode ends in
// a value or an error.
TEST(Hostile, TruncatedAndCorruptedStreamsNeverCrash) {
  gob::Encoder enc;
  ASSERT_FALSE(enc.Encode(rec::FullEverything()));
  ASSERT_FALSE(enc.Encode(rec::FullEverything()));
  const std::string good(enc.Output());
  auto drain = [](const std::string& s) {
    gob::MemorySource src(s);
    gob::Decoder dec(&src);
    for (int i = 0; i < 4; ++i) {
      rec::Everything e;
      if (dec.Decode(&e)) break;
    }
    gob::MemorySource src2(s);
    gob::Decoder dyn(&src2);
    for (int i = 0; i < 4; ++i) {
      gob::Value v(gob::RuntimeType(gob::TypeOf<bool>()));
      if (dyn.DecodeValue(&v)) break;
    }
    gob::MemorySource src3(s);
    gob::Decoder skip(&src3);
    for (int i = 0; i < 4; ++i)
      if (skip.Skip()) break;
  };
  for (size_t n = 0; n < good.size(); ++n) drain(good.substr(0, n));
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
    drain(bad);
  }
}

}  // namespace
