// Go-compatible formatting, checked row by row against Go itself: the corpus
// (corpus.jsonl) describes typed operands once; the Go program in oracle/
// prints what Go's fmt, strconv and time packages make of each row, and this
// test builds the same operands as gofmt::Value and compares.
#include "foundation/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using gofmt::Value;
using nlohmann::json;

// An unset variable becomes an empty string, which the tests check for; constructing a std::string
// from the null pointer would be undefined.
std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes two digits per byte, so "c3a9" gives the bytes C3 A9. The bound i + 1 < size leaves out a
// last unpaired digit: "c3a" gives C3 alone.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Quoting makes control characters and malformed bytes readable in a failure message, where two
// different strings could otherwise look the same.
std::string Visible(const std::string& s) { return gofmt::Quote(s); }

// A text of the corpus: a JSON string, or {"hex": "..."} for bytes that are
// not UTF-8.
std::string Text(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return FromHex(j.at("hex").get<std::string>());
}

// JSON has no literals for NaN and the infinities, so the corpus spells them as strings. Negative
// zero is a string too, because a JSON -0 read as an integer would lose its sign. Other numbers
// are read as ordinary JSON numbers.
double Float(const json& j) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "NaN") return std::nan("");
    if (s == "+Inf") return INFINITY;
    if (s == "-Inf") return -INFINITY;
    if (s == "-0") return -0.0;
    ADD_FAILURE() << "bad float " << s;
  }
  return j.get<double>();
}

// The Go type name of a type descriptor, as reflect prints it.
std::string TypeName(const json& t) {
  // Scalars are named by a string. Only the corpus's short names need translating; the rest, such
  // as "int64" or "error", are already Go's own names.
  if (t.is_string()) {
    const std::string n = t.get<std::string>();
    if (n == "any") return "interface {}";
    if (n == "duration") return "time.Duration";
    if (n == "ptr") return "unsafe.Pointer";
    if (n == "bytes") return "[]uint8";
    return n;
  }
  // Lists and maps recurse into their element types: {"map": ["string", {"list": "int"}]} becomes
  // "map[string][]int".
  if (t.contains("list")) return "[]" + TypeName(t["list"]);
  if (t.contains("map")) return "map[" + TypeName(t["map"][0]) + "]" + TypeName(t["map"][1]);
  std::string s = "struct {";
  const json& fields = t["rec"];
  // The separator goes before each field, a space for the first and "; " for later ones. [["N",
  // "int"], ["S", "string"]] gives "struct { N int; S string }", and an empty field list gives
  // "struct {}" without inner spaces.
  for (size_t i = 0; i < fields.size(); ++i) {
    s += i == 0 ? " " : "; ";
    s += fields[i][0].get<std::string>() + " " + TypeName(fields[i][1]);
  }
  return s + (fields.empty() ? "}" : " }");
}

// Declared ahead because the two functions call each other: Build hands an "any" to Typed, which
// reads the type inside and goes back to Build.
Value Typed(const json& tv);

// Builds the value of type `t` from its corpus form, as the oracle does.
Value Build(const json& t, const json& raw) {
  if (t.is_string()) {
    const std::string n = t.get<std::string>();
    // For an interface the raw value carries its own {"t", "v"} pair, so elements of one list of
    // "any" can have different types.
    if (n == "any") return Typed(raw);
    if (n == "error") return raw.is_null() ? Value::Nil("error") : Value::ErrorText(Text(raw));
    if (n == "string") return Value::String(Text(raw));
    if (n == "bytes") return raw.is_null() ? Value::Nil("[]uint8") : Value::Bytes(Text(raw));
    if (n == "bool") return Value::Bool(raw.get<bool>());
    if (n == "duration") return gofmt::ToValue(std::chrono::nanoseconds(raw.get<int64_t>()));
    if (n == "ptr") return Value::Pointer(reinterpret_cast<const void*>(raw.get<uintptr_t>()), "unsafe.Pointer");
    if (n == "float32" || n == "float64") {
      double f = Float(raw);
      // Narrowing rounds to the value that a float32 really holds. Without it 0.1 would keep its
      // double digits, while Go would start from 0.10000000149.
      if (n == "float32") f = static_cast<float>(f);
      return Value::Float(f, n);
    }
    // The first letter covers all widths (int, int8, uint16, uintptr and so on). The number is
    // read with 64 bits and the full name goes along as the Go type.
    if (n[0] == 'i') return Value::Int(raw.get<int64_t>(), n);
    if (n[0] == 'u') return Value::Uint(raw.get<uint64_t>(), n);
    ADD_FAILURE() << "unknown type " << n;
    return Value();
  }
  const std::string type = TypeName(t);
  if (t.contains("list")) {
    // A null list is Go's nil slice, which is not the same value as an empty one; the type goes
    // with it so that it is still a typed nil. Maps below follow the same rule.
    if (raw.is_null()) return Value::Nil(type);
    std::vector<Value> elems;
    for (const json& e : raw) elems.push_back(Build(t["list"], e));
    return Value::List(std::move(elems), type);
  }
  if (t.contains("map")) {
    if (raw.is_null()) return Value::Nil(type);
    std::vector<std::pair<Value, Value>> entries;
    // Entries come as [key, value] pairs rather than a JSON object, since an object could hold
    // only string keys.
    for (const json& p : raw) entries.emplace_back(Build(t["map"][0], p[0]), Build(t["map"][1], p[1]));
    return Value::Map(std::move(entries), type);
  }
  std::vector<std::pair<std::string, Value>> fields;
  const json& decl = t["rec"];
  // Fields are matched by position: raw[i] is the value for the name and type in decl[i]. The row
  // has to supply at least as many values as there are fields, because reading past the end of a
  // const nlohmann array is undefined.
  for (size_t i = 0; i < decl.size(); ++i) {
    fields.emplace_back(decl[i][0].get<std::string>(), Build(decl[i][1], raw[i]));
  }
  return Value::Record(type, std::move(fields));
}

// {"t": T, "v": raw}; null or type "nil" is the nil interface.
Value Typed(const json& tv) {
  if (tv.is_null() || tv["t"] == "nil") return Value::Nil();
  // A missing "v" is read as null, so {"t": "error"} is a nil error and a list type without "v" is
  // a nil slice.
  return Build(tv["t"], tv.contains("v") ? tv["v"] : json(nullptr));
}

// Produces the text for one corpus row. Without a mode the row is a Sprintf call with format "f";
// otherwise the mode picks the function to call. Operands are built first, for the modes that use
// them.
std::string RunRow(const json& row) {
  const std::string mode = row.value("mode", "");
  std::vector<Value> args;
  if (row.contains("args")) {
    for (const json& a : row["args"]) args.push_back(Typed(a));
  }
  if (mode.empty()) return gofmt::SprintfV(Text(row["f"]), args);
  if (mode == "sprint") return gofmt::SprintV(args);
  if (mode == "list") return gofmt::SprintListV(args);
  if (mode == "duration") return gofmt::DurationString(std::chrono::nanoseconds(row["ns"].get<int64_t>()));
  if (mode == "quote") return gofmt::Quote(Text(row["s"]));
  if (mode == "float") {
    // The float is given as its bit pattern in hex, so no decimal parsing can disturb it and NaN
    // patterns can be expressed.
    const uint64_t bits = std::stoull(row["bits"].get<std::string>(), nullptr, 16);
    const int size = row["size"].get<int>();
    double f;
    // With size 32 the low 32 bits are the pattern of a float, which is then widened without loss:
    // "3fc00000" becomes 1.5. The size is still passed to AppendFloat, because the shortest digits
    // of a float32 differ from those of the widened double.
    if (size == 32) {
      const uint32_t b32 = static_cast<uint32_t>(bits);
      float f32;
      std::memcpy(&f32, &b32, sizeof f32);
      f = f32;
    } else {
      std::memcpy(&f, &bits, sizeof f);
    }
    std::string out;
    gofmt::AppendFloat(out, f, row["fmt"].get<std::string>()[0], row["prec"].get<int>(), size);
    return out;
  }
  ADD_FAILURE() << "unknown mode " << mode;
  return "";
}

// Loads the oracle's output into a map by row id, then formats the corpus rows one at a time and
// compares. The paths come from the environment, and a missing variable or file fails the test
// instead of skipping it.
TEST(GofmtOracle, EveryCorpusRowPrintsAsGoPrintsIt) {
  const std::string corpus_path = EnvPath("GOFMT_CORPUS");
  const std::string expected_path = EnvPath("GOFMT_EXPECTED");
  ASSERT_FALSE(corpus_path.empty() || expected_path.empty()) << "GOFMT_CORPUS / GOFMT_EXPECTED not set";
  std::ifstream corpus(corpus_path);
  std::ifstream expected(expected_path);
  ASSERT_TRUE(corpus) << corpus_path;
  ASSERT_TRUE(expected) << expected_path << " (built by the Go oracle)";

  std::map<std::string, std::string> want;
  for (std::string line; std::getline(expected, line);) {
    const json r = json::parse(line);
    // The oracle's text is in hex because it may hold bytes that are not UTF-8 and could not stand
    // in a JSON string.
    want[r["id"].get<std::string>()] = FromHex(r["out"].get<std::string>());
  }
  size_t rows = 0;
  for (std::string line; std::getline(corpus, line);) {
    // The corpus may hold blank lines and # comments; they do not count as rows.
    if (line.empty() || line[0] == '#') continue;
    const json row = json::parse(line);
    const std::string id = row["id"].get<std::string>();
    SCOPED_TRACE(id);
    // This has to come before want[id] is used: operator[] would insert an empty entry for an
    // unknown id and so change the size compared at the end.
    ASSERT_EQ(want.count(id), 1u) << "no oracle output for " << id;
    const std::string got = RunRow(row);
    EXPECT_EQ(got, want[id]) << "row " << id << "\n  got:  " << Visible(got) << "\n  want: " << Visible(want[id]);
    ++rows;
  }
  // Catches what the loop cannot see: an oracle row whose id is gone from the corpus, or an id
  // used twice there, which counts as two rows but one map entry.
  EXPECT_EQ(rows, want.size()) << "corpus and oracle output disagree on the rows";
}

TEST(GofmtOracle, IsPrintAgreesWithGoForEveryRune) {
  const std::string path = EnvPath("GOFMT_ISPRINT");
  ASSERT_FALSE(path.empty()) << "GOFMT_ISPRINT not set";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // One flag per code point up to U+10FFFF, false until a range covers it.
  std::vector<bool> printable(0x110000, false);
  // The file holds pairs of hex numbers, both ends included: "20 7e" marks U+0020 through U+007E.
  for (std::string lo, hi; in >> lo >> hi;) {
    for (unsigned long r = std::stoul(lo, nullptr, 16); r <= std::stoul(hi, nullptr, 16); ++r) printable[r] = true;
  }
  size_t wrong = 0;
  for (char32_t r = 0; r < 0x110000; ++r) {
    // The counter moves only on a mismatch, and only the first nine are reported one by one, so
    // that a wrong table does not flood the log. The check after the loop still gives the full
    // count.
    if (gofmt::IsPrint(r) != printable[r] && ++wrong < 10) {
      ADD_FAILURE() << "IsPrint(U+" << std::hex << static_cast<uint32_t>(r) << ") disagrees with Go";
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// The system's own rule, which Go does not have: a number verb given an error
// prints the error's text (width applies, precision does not cut it).
TEST(Gofmt, NumberVerbGivenAnErrorPrintsItsText) {
  const errs::error err = errs::New("disk full");
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"%d", "disk full"},         {"%f", "disk full"},     {"%.4f", "disk full"},
      {"%12d|", "   disk full|"},  {"%-12e|", "disk full   |"}, {"%g %b %o", "disk full disk full disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // This row has three verbs and needs the error three times; with one operand the others would
    // print as missing.
    if (std::string(c.format) == "%g %b %o") {
      EXPECT_EQ(gofmt::Sprintf(c.format, err, err, err), c.want);
    } else {
      EXPECT_EQ(gofmt::Sprintf(c.format, err), c.want);
    }
  }
  // Inside a record and a list too; a nil error keeps Go's marker.
  const Value rec = Value::Record("main.T", {{"N", Value::Int(1)}, {"E", gofmt::ToValue(err)}});
  EXPECT_EQ(gofmt::Sprintf("%d", rec), "{1 disk full}");
  EXPECT_EQ(gofmt::Sprintf("%d", std::vector<errs::error>{err}), "[disk full]");
  EXPECT_EQ(gofmt::Sprintf("%d", errs::error()), "%!d(<nil>)");
}

struct Point {
  int X = 0;
  std::string Name;
  // The member form of the conversion. The fields keep the order given here, and the type name is
  // what Go would print for it.
  gofmt::Value GoValue() const {
    return Value::Record("main.Point", {{"X", gofmt::ToValue(X)}, {"Name", gofmt::ToValue(Name)}});
  }
};

struct Celsius {
  double deg;
};
// The free-function form, for a type without a GoValue member. Stringer joins the number with its
// text: %v and %s print the text, while %.2f formats the number and %d complains about a float of
// type main.Celsius.
gofmt::Value GoValue(const Celsius& c) {
  return Value::Stringer(Value::Float(c.deg, "main.Celsius"), gofmt::Sprintf("%.1f°C", c.deg));
}

// Has no GoValue in either form; its Error() member alone makes %v and %q print the error text.
class DiskError {
 public:
  std::string Error() const { return "ErrInternalError: disk"; }
};

// The less obvious rows: an unordered_map prints sorted by number (-1, 2, 10), whatever its hash
// order; int and int64_t are both Go's int; 'A' is the integer 65; %u is no verb in Go. Sprint
// puts a space only between two operands that are both not strings, hence "a1 2b".
TEST(Gofmt, CppValuesConvertAsTheirGoCounterparts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {gofmt::Sprintf("%v %+v", Point{3, "p"}, Point{4, "q"}), "{3 p} {X:4 Name:q}"},
      {gofmt::Sprintf("%v|%s|%d|%.2f", Celsius{21.55}, Celsius{-3}, Celsius{1}, Celsius{1}),
       "21.6°C|-3.0°C|%!d(main.Celsius=1)|1.00"},
      {gofmt::Sprintf("%v|%q", DiskError{}, DiskError{}), "ErrInternalError: disk|\"ErrInternalError: disk\""},
      {gofmt::Sprintf("%v %v", std::optional<int>(), std::optional<int>(7)), "<nil> 7"},
      {gofmt::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {gofmt::Sprintf("%v", std::unordered_map<int, std::string>{{10, "t"}, {-1, "m"}, {2, "b"}}),
       "map[-1:m 2:b 10:t]"},
      {gofmt::Sprintf("%s|%x|%v", std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 171},
                      std::vector<uint8_t>{1, 2}),
       "hi|01ab|[1 2]"},
      {gofmt::Sprintf("%v %s %d", std::chrono::milliseconds(1500), std::chrono::minutes(2), std::chrono::seconds(1)),
       "1.5s 2m0s 1000000000"},
      {gofmt::Sprintf("%T %T %T %T %T", 1, int64_t{1}, uint64_t{1}, std::vector<std::string>{},
                      std::map<std::string, std::vector<int>>{}),
       "int int uint64 []string map[string][]int"},
      {gofmt::Sprintf("%u %d", 5, 'A'), "%!u(int=5) 65"},
      {gofmt::Sprintf("%s|%v", static_cast<const char*>(nullptr), std::string_view("view")), "%!s(*uint8=<nil>)|view"},
      {gofmt::Sprintf("%v %.3v %v", 2.5f, 3.14159, -0.0), "2.5 3.14 -0"},
      {gofmt::Sprintf("no operands %d"), "no operands %!d(MISSING)"},
      {gofmt::SprintList(), "[]"},
      {gofmt::SprintList("retry", 3, errs::New("x")), "[retry 3 x]"},
      {gofmt::Sprint("a", 1, 2, "b"), "a1 2b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Gofmt, WidthAndPrecisionAreBoundedAsInGo) {
  // Go refuses widths past 10^6 (the number is taken as absent).
  const std::string huge = gofmt::Sprintf("%99999999999d|", 5);
  // The number is refused, no verb is found, and the operand is left over as an extra. Even the
  // closing bar is not printed.
  EXPECT_EQ(huge, "%!(NOVERB)%!(EXTRA int=5)");
  // The limit itself is still accepted: 999999 spaces and the digit.
  const std::string wide = gofmt::Sprintf("%1000000d", 5);
  EXPECT_EQ(wide.size(), 1000000u);
  // A width taken from an operand uses that operand up even when it is too large; the 5 is then
  // printed without padding.
  EXPECT_EQ(gofmt::Sprintf("%*d", 2000000, 5), "%!(BADWIDTH)5");
}

// Malformed input gives U+FFFD with size 1, so a caller's loop moves on by one byte; size 0 occurs
// here only for empty input. A real U+FFFD in the text has size 3, so the size tells the two
// apart. The rejected rows are a cut sequence, an overlong form, a surrogate and a value above
// U+10FFFF.
TEST(Gofmt, DecodeRuneFollowsGoForMalformedInput) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"", 0xFFFD, 0},          {"a", 'a', 1},           {"\xc3\xa9", 0xE9, 2},
      {"\xc3", 0xFFFD, 1},      {"\xc0\xaf", 0xFFFD, 1}, {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1}, {"\xf0\x9f\x98\x80", 0x1F600, 4}, {"\xef\xbf\xbd", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    const gofmt::DecodedRune d = gofmt::DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Visible(c.in);
    EXPECT_EQ(d.size, c.size) << Visible(c.in);
  }
}

}  // namespace
