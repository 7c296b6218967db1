// JSON with Go's behaviour, checked against Go itself: each corpus row is
// decoded into a record (declared here and, identically, in oracle/main.go),
// then encoded; the error text and the encoding must be Go's, row by row.
#include "foundation/gojson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "foundation/gofmt.h"

namespace {

using gojson::Json;

struct Inner {
  int64_t N = 0;
  std::string S;
};
// The unnamed pointer only selects the overload for the type; it is not read. Keys are given apart
// from the member names, and this list's order is the order of the encoded fields.
constexpr auto GoJsonFields(const Inner*) {
  return gojson::Record<Inner>("main.Inner", gojson::Field("n", &Inner::N), gojson::Field("s", &Inner::S));
}

struct Outer {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  bool Ok = false;
  // An optional around a container stands for Go's nil slice or map: nullopt is null, while an
  // engaged empty vector is []. The bare containers of Plain below cannot make that difference.
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<int32_t>> Nums;
  Inner In;
  std::optional<Inner> Ptr;
  std::optional<std::map<std::string, int64_t>> M;
  Json Raw;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  int8_t I8 = 0;
  float F32 = 0;
  std::optional<std::vector<uint8_t>> Blob;
  std::optional<std::vector<Inner>> List;

  // The member form of the declaration.
  static constexpr auto GoJsonFields() {
    return gojson::Record<Outer>(
        "main.Outer", gojson::Field("name", &Outer::Name), gojson::Field("count", &Outer::Count),
        gojson::Field("ratio", &Outer::Ratio), gojson::Field("ok", &Outer::Ok), gojson::Field("tags", &Outer::Tags),
        gojson::Field("nums", &Outer::Nums), gojson::Field("in", &Outer::In), gojson::Field("ptr", &Outer::Ptr),
        gojson::Field("m", &Outer::M), gojson::Field("raw", &Outer::Raw), gojson::Field("u8", &Outer::U8),
        gojson::Field("u64", &Outer::U64), gojson::Field("i8", &Outer::I8), gojson::Field("f32", &Outer::F32),
        gojson::Field("blob", &Outer::Blob), gojson::Field("list", &Outer::List));
  }
};

// The keys "name" and "NAME" differ only in case, so an exact match has to win over a
// case-insensitive one. "kind" and "size" contain k and s, the two ASCII letters that Unicode also
// folds from other characters (U+212A and U+017F).
struct Fold {
  std::string Name, Upper, User, Kind, Size, Under;
};
constexpr auto GoJsonFields(const Fold*) {
  return gojson::Record<Fold>("main.Fold", gojson::Field("name", &Fold::Name), gojson::Field("NAME", &Fold::Upper),
                              gojson::Field("userId", &Fold::User), gojson::Field("kind", &Fold::Kind),
                              gojson::Field("size", &Fold::Size), gojson::Field("under_score", &Fold::Under));
}

// One field for each sort of emptiness. Go's omitempty does not count a struct as empty, so G is
// written even when it is all zero, while the optional C can be left out.
struct Omit {
  std::string A;
  int64_t B = 0;
  std::optional<Inner> C;
  std::optional<std::vector<std::string>> D;
  bool E = false;
  std::optional<std::map<std::string, std::string>> F;
  Inner G;
  double H = 0;
};
constexpr auto GoJsonFields(const Omit*) {
  using gojson::Field;
  using gojson::kOmitEmpty;
  return gojson::Record<Omit>("main.Omit", Field("a", &Omit::A, kOmitEmpty), Field("b", &Omit::B, kOmitEmpty),
                              Field("c", &Omit::C, kOmitEmpty), Field("d", &Omit::D, kOmitEmpty),
                              Field("e", &Omit::E, kOmitEmpty), Field("f", &Omit::F, kOmitEmpty),
                              Field("g", &Omit::G, kOmitEmpty), Field("h", &Omit::H, kOmitEmpty));
}

// Reaches Inner by three routes, directly, through a list and through a map, so errors inside it
// can be compared for each of them.
struct Mid {
  Inner Leaf;
  std::optional<std::vector<Inner>> Arr;
  std::optional<std::map<std::string, Inner>> Map;
};
constexpr auto GoJsonFields(const Mid*) {
  return gojson::Record<Mid>("main.Mid", gojson::Field("leaf", &Mid::Leaf), gojson::Field("arr", &Mid::Arr),
                             gojson::Field("map", &Mid::Map));
}

// Adds one more level, and its key "mid" differs from the member name M, which shows that error
// paths are made of JSON keys.
struct Deep {
  Mid M;
};
constexpr auto GoJsonFields(const Deep*) { return gojson::Record<Deep>("main.Deep", gojson::Field("mid", &Deep::M)); }

// JSON object keys are strings, so the integer keys have to be parsed from text on the way in and
// written as text on the way out. A uint8_t key also has a range to respect, 0 to 255.
struct Keys {
  std::optional<std::map<int64_t, std::string>> MI;
  std::optional<std::map<uint8_t, bool>> MU;
  std::optional<std::map<std::string, Inner>> MS;
};
constexpr auto GoJsonFields(const Keys*) {
  return gojson::Record<Keys>("main.Keys", gojson::Field("mi", &Keys::MI), gojson::Field("mu", &Keys::MU),
                              gojson::Field("ms", &Keys::MS));
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A row gives its input as a string, or as {"hex": ...} when the bytes are not valid UTF-8 and
// could not be written in the corpus directly.
std::string Text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return FromHex(j.at("hex").get<std::string>());
}

// Both halves are compared for a row: the error text, empty on success, and the encoded bytes.
struct Outcome {
  std::string err;
  std::string out;
};

// Decodes the row's "in" into a T, then encodes whatever the target holds, even after a decoding
// error. The encoding thus shows which fields Go would have filled before or after the failure.
template <class T>
Outcome DecodeThenEncode(const Json& row) {
  // The braces matter for the scalar types and the array: without them an int64_t would start
  // indeterminate, and a failed decode would encode garbage.
  T v{};
  // An "init" text fills the target first, so that the row tests decoding over existing values; it
  // is expected to decode without error.
  if (row.contains("init")) {
    const errs::error err = gojson::Unmarshal(Text(row["init"]), v);
    EXPECT_FALSE(err) << err.Error();
  }
  Outcome o;
  if (const errs::error err = gojson::Unmarshal(Text(row["in"]), v)) o.err = err.Error();
  const errs::error err = row.contains("indent")
                              ? gojson::MarshalIndent(v, row.value("prefix", ""), row["indent"].get<std::string>(), o.out)
                              : gojson::Marshal(v, o.out);
  // An encoding failure goes into out under a marker, since err already belongs to the decoding
  // step.
  if (err) o.out = "MARSHAL ERROR: " + err.Error();
  return o;
}

// Maps the corpus's type names to instances of DecodeThenEncode; the map is built once, on the
// first call. Slices and maps are wrapped in optional so that they can be nil as in Go. A type
// used by a new row needs an entry here.
const std::map<std::string, std::function<Outcome(const Json&)>>& Types() {
  static const std::map<std::string, std::function<Outcome(const Json&)>> types = {
      {"Inner", DecodeThenEncode<Inner>},
      {"Outer", DecodeThenEncode<Outer>},
      {"Fold", DecodeThenEncode<Fold>},
      {"Omit", DecodeThenEncode<Omit>},
      {"Deep", DecodeThenEncode<Deep>},
      {"Keys", DecodeThenEncode<Keys>},
      {"[]Inner", DecodeThenEncode<std::optional<std::vector<Inner>>>},
      {"[3]int64", DecodeThenEncode<std::array<int64_t, 3>>},
      {"int64", DecodeThenEncode<int64_t>},
      {"uint8", DecodeThenEncode<uint8_t>},
      {"float64", DecodeThenEncode<double>},
      {"float32", DecodeThenEncode<float>},
      {"string", DecodeThenEncode<std::string>},
      {"bool", DecodeThenEncode<bool>},
      {"[]string", DecodeThenEncode<std::optional<std::vector<std::string>>>},
      {"bytes", DecodeThenEncode<std::optional<std::vector<uint8_t>>>},
      {"map[string]int64", DecodeThenEncode<std::optional<std::map<std::string, int64_t>>>},
      {"raw", DecodeThenEncode<Json>},
  };
  return types;
}

Outcome RunRow(const Json& row) {
  const std::string mode = row.value("mode", "");
  Outcome o;
  errs::error err;
  // The marshal modes skip decoding and encode a value made straight from the row.
  if (mode == "marshal_string") {
    err = gojson::Marshal(Text(row["in"]), o.out);
  } else if (mode == "marshal_float") {
    const uint64_t bits = std::stoull(row["bits"].get<std::string>(), nullptr, 16);
    // A 32-bit pattern stays a float up to the call, because the shortest digits depend on the
    // type: 3dcccccd is written 0.1 as a float32, but 0.10000000149011612 once widened to double.
    if (row["size"] == 32) {
      const uint32_t b = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &b, sizeof f);
      err = gojson::Marshal(f, o.out);
    } else {
      double f;
      std::memcpy(&f, &bits, sizeof f);
      err = gojson::Marshal(f, o.out);
    }
  } else {
    const auto it = Types().find(row["type"].get<std::string>());
    if (it == Types().end()) {
      ADD_FAILURE() << "unknown type " << row["type"];
      return o;
    }
    // Returned as it is: DecodeThenEncode has already filled in both texts. The assignment from
    // err below serves only the marshal modes.
    return it->second(row);
  }
  if (err) o.err = err.Error();
  return o;
}

// Reads the oracle's results by id, runs each corpus row and compares error text and encoding
// separately, so a failure shows which of the two is wrong.
TEST(GojsonOracle, EveryCorpusRowDecodesAndEncodesAsGoDoes) {
  const char* corpus_path = std::getenv("GOJSON_CORPUS");
  const char* expected_path = std::getenv("GOJSON_EXPECTED");
  ASSERT_TRUE(corpus_path && expected_path) << "GOJSON_CORPUS / GOJSON_EXPECTED not set";
  std::ifstream corpus(corpus_path);
  std::ifstream expected(expected_path);
  ASSERT_TRUE(corpus) << corpus_path;
  ASSERT_TRUE(expected) << expected_path << " (built by the Go oracle)";

  std::map<std::string, Outcome> want;
  for (std::string line; std::getline(expected, line);) {
    const Json r = Json::parse(line);
    // The encoding is in hex, as it may hold bytes that a JSON string cannot; the error is plain
    // text.
    want[r["id"].get<std::string>()] = {r["err"].get<std::string>(), FromHex(r["out"].get<std::string>())};
  }
  size_t rows = 0;
  for (std::string line; std::getline(corpus, line);) {
    if (line.empty() || line[0] == '#') continue;
    const Json row = Json::parse(line);
    const std::string id = row["id"].get<std::string>();
    SCOPED_TRACE(id);
    // Checked before want[id], which would otherwise add an empty entry for an unknown id and
    // spoil the count at the end.
    ASSERT_EQ(want.count(id), 1u) << "no oracle output for " << id;
    const Outcome got = RunRow(row);
    EXPECT_EQ(got.err, want[id].err) << "row " << id;
    EXPECT_EQ(got.out, want[id].out) << "row " << id << "\n  got:  " << gofmt::Quote(got.out)
                                     << "\n  want: " << gofmt::Quote(want[id].out);
    ++rows;
  }
  // Fails when the oracle has rows that the corpus lacks, or when the corpus repeats an id.
  EXPECT_EQ(rows, want.size());
}

TEST(Gojson, TypeErrorIsAValueWithGoFields) {
  Deep d;
  const errs::error err = gojson::Unmarshal(R"({"mid":{"leaf":{"n":"x","s":"kept"}}})", d);
  ASSERT_TRUE(err);
  // As gives a pointer to the typed error, or null if err holds something else, hence the check
  // before its fields are read.
  const auto* te = err.As<gojson::TypeError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Value, "string");
  EXPECT_EQ(te->Type, "int64");
  EXPECT_EQ(te->Struct, "Inner");
  // The path consists of JSON keys from the outermost record down, while Struct names only the
  // innermost record, without its package.
  EXPECT_EQ(te->Field, "mid.leaf.n");
  // A type mismatch does not stop decoding: "s" comes after the bad "n" and is still stored.
  EXPECT_EQ(d.M.Leaf.S, "kept");
}

TEST(Gojson, RawValuesKeepOrderAndCollapseRepeatedKeys) {
  Json j;
  ASSERT_FALSE(gojson::Unmarshal(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[2]})", j));
  std::string out;
  ASSERT_FALSE(gojson::Marshal(j, out));
  // A repeated key keeps its first position but takes its last value: "b" stays in front with [2],
  // and "y" stays before "x" with 3.
  EXPECT_EQ(out, R"({"b":[2],"a":{"y":3,"x":2}})");
  EXPECT_EQ(j["a"]["y"], 3);

  // Integers stay exact, where Go's interface{} would turn them into float64.
  ASSERT_FALSE(gojson::Unmarshal("[9007199254740993,-9223372036854775808,18446744073709551615,1.0]", j));
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold; the next two are the
  // ends of the signed and unsigned 64-bit ranges. The 1.0 is a float and is written as 1, as Go
  // writes it.
  ASSERT_FALSE(gojson::Marshal(j, out));
  EXPECT_EQ(out, "[9007199254740993,-9223372036854775808,18446744073709551615,1]");

  // A value built in code: NaN cannot be written.
  Json built = {{"n", std::nan("")}};
  // The old text makes it visible that a failed Marshal empties its output instead of leaving what
  // was there.
  out = "stale";
  const errs::error err = gojson::Marshal(built, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "");
}

TEST(Gojson, NestingIsBounded) {
  // Builds balanced arrays: nested(2) is "[[]]".
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Json j;
  // 1000 levels are the deepest input accepted; the 1001 below are the first refused.
  EXPECT_FALSE(gojson::Unmarshal(nested(1000), j));
  // As in Go, a target is left as it was when the input does not parse.
  j = "kept";
  const errs::error err = gojson::Unmarshal(nested(1001), j);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(j, "kept");
  // Deep objects inside a record field are refused before any decoding.
  Outer o;
  // "name" stands before the deep value, so it would have been stored if fields were filled while
  // the text was still being read. The empty Name checked below proves that they are not.
  const std::string body = R"({"name":"n","raw":)" + nested(5000) + "}";
  EXPECT_TRUE(gojson::Unmarshal(body, o));
  EXPECT_EQ(o.Name, "");
}

TEST(Gojson, NumbersOutsideFloat64AreRefusedClearly) {
  // Starts at 1 so that an untouched target can be told from one reset to zero. 1e400 is beyond
  // the largest double, about 1.8e308.
  double d = 1;
  const errs::error err = gojson::Unmarshal("1e400", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "json: cannot parse input: number overflow parsing '1e400'");
  EXPECT_EQ(d, 1);
}

struct Plain {
  std::vector<std::string> List;
  std::map<std::string, int> Map;
  std::unordered_map<int, std::string> ByNum;
  // The enum travels as its underlying number, so kOn is written and read as 1.
  enum class Switch : uint8_t { kOff = 0, kOn = 1 };
  Switch Mode = Switch::kOff;
};
constexpr auto GoJsonFields(const Plain*) {
  return gojson::Record<Plain>("main.Plain", gojson::Field("list", &Plain::List), gojson::Field("map", &Plain::Map),
                               gojson::Field("bynum", &Plain::ByNum), gojson::Field("mode", &Plain::Mode));
}

// Missing and null containers both end up empty and are written as [] or {}. Integer keys are
// sorted as text, as Go does it: "-1", "10", "9", and not by their value.
TEST(Gojson, PlainContainersAreNeverNull) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", R"({"list":[],"map":{},"bynum":{},"mode":0})"},
      {R"({"list":null,"map":null,"mode":1})", R"({"list":[],"map":{},"bynum":{},"mode":1})"},
      {R"({"list":["a"],"bynum":{"10":"t","9":"n","-1":"m"},"map":{"b":1,"a":2}})",
       R"({"list":["a"],"map":{"a":2,"b":1},"bynum":{"-1":"m","10":"t","9":"n"},"mode":0})"},
  };
  for (const auto& c : cases) {
    // A new target for each case, so that nothing is left over from the one before.
    Plain p;
    ASSERT_FALSE(gojson::Unmarshal(c.in, p)) << c.in;
    std::string out;
    ASSERT_FALSE(gojson::Marshal(p, out));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Gojson, FromJsonAndToJsonUseTheSameRules) {
  // Values built in code hold signed integers; unsigned targets take them.
  const Json built = {{"u8", 200}, {"u64", 5}, {"count", -1}, {"NAME", "n"}};
  Outer o;
  // FromJson starts from a parsed value instead of text but matches keys alike: "NAME" reaches the
  // field "name", as Outer has no exact match for it.
  ASSERT_FALSE(gojson::FromJson(built, o));
  EXPECT_EQ(o.U8, 200);
  EXPECT_EQ(o.U64, 5u);
  EXPECT_EQ(o.Count, -1);
  EXPECT_EQ(o.Name, "n");

  // The value's sign is checked against the target: 200 fitted into the uint8_t above, -1 does
  // not, and the message names the number, the field and the type.
  const errs::error err = gojson::FromJson(Json{{"u8", -1}}, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "json: cannot unmarshal number -1 into Go struct field Outer.u8 of type uint8");

  Json back;
  // ToJson builds a value, not text, so "<s>" stays as it is; escaping belongs to writing the text
  // out.
  ASSERT_FALSE(gojson::ToJson(Inner{7, "<s>"}, back));
  EXPECT_EQ(back, (Json{{"n", 7}, {"s", "<s>"}}));
}

}  // namespace
