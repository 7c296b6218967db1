// Go-compatible formatting: a port of the rules of Go's fmt package (print.go
// and format.go), strconv's float and quote routines, and time.Duration's text.
#include "foundation/gofmt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace gofmt {

// ---------------------------------------------------------------------------
// Value

struct Value::Composite {
  // A list fills `elems`, a record `fields` and a map `entries`; the other vectors stay empty.
  // Sharing one struct lets a Value carry one pointer for the three kinds.
  std::vector<Value> elems;
  std::vector<std::pair<std::string, Value>> fields;
  std::vector<std::pair<Value, Value>> entries;
  std::string str;  // String() text of a text or composite kind
};

namespace {
// The accessors return references, so a value without a Composite needs an empty object that
// outlives the call. These function-local statics provide one per type.
const std::vector<Value>& EmptyElems() {
  static const std::vector<Value> empty;
  return empty;
}
const std::vector<std::pair<std::string, Value>>& EmptyFields() {
  static const std::vector<std::pair<std::string, Value>> empty;
  return empty;
}
const std::vector<std::pair<Value, Value>>& EmptyEntries() {
  static const std::vector<std::pair<Value, Value>> empty;
  return empty;
}
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
// Tells where Stringer puts the String() text. Strings, byte slices and errors already keep their
// own text in s_, so theirs goes into the Composite; the listed composite kinds follow the same
// path. For the remaining kinds s_ is free and holds it directly.
bool UsesComposite(Value::Kind k) {
  switch (k) {
    case Value::Kind::String:
    case Value::Kind::Bytes:
    case Value::Kind::Error:
    case Value::Kind::List:
    case Value::Kind::Record:
    case Value::Kind::Map:
      return true;
    default:
      return false;
  }
}
}  // namespace

Value::Value() = default;

// Sets the type alone and leaves the kind at its default. NilOf later reads the type's spelling to
// tell a nil pointer, list or map from a nil interface.
Value Value::Nil(std::string type) {
  Value v;
  v.type_ = std::move(type);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.type_ = "bool";
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i, std::string type) {
  Value v;
  v.kind_ = Kind::Int;
  v.type_ = std::move(type);
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u, std::string type) {
  Value v;
  v.kind_ = Kind::Uint;
  v.type_ = std::move(type);
  v.u_ = u;
  return v;
}

Value Value::Float(double f, std::string type) {
  Value v;
  v.kind_ = Kind::Float;
  v.type_ = std::move(type);
  v.f_ = f;
  return v;
}

Value Value::String(std::string s, std::string type) {
  Value v;
  v.kind_ = Kind::String;
  v.type_ = std::move(type);
  v.s_ = std::move(s);
  return v;
}

// The type is spelled "[]uint8", the name Go's reflection gives it. PrintValue swaps in "[]byte"
// when the value is an operand itself and not an element of another value.
Value Value::Bytes(std::string b) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.type_ = "[]uint8";
  v.s_ = std::move(b);
  return v;
}

Value Value::ErrorText(std::string text, std::string type) {
  Value v;
  v.kind_ = Kind::Error;
  v.type_ = std::move(type);
  v.s_ = std::move(text);
  return v;
}

Value Value::Pointer(const void* p, std::string type) {
  Value v;
  v.kind_ = Kind::Pointer;
  v.type_ = std::move(type);
  v.p_ = p;
  return v;
}

// The elements are moved into a shared Composite, so copying the Value later copies a pointer and
// not the whole vector. The same holds for Record and Map.
Value Value::List(std::vector<Value> elems, std::string type) {
  Value v;
  v.kind_ = Kind::List;
  v.type_ = std::move(type);
  auto c = std::make_shared<Composite>();
  c->elems = std::move(elems);
  v.c_ = std::move(c);
  return v;
}

Value Value::Record(std::string type, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind_ = Kind::Record;
  v.type_ = std::move(type);
  auto c = std::make_shared<Composite>();
  c->fields = std::move(fields);
  v.c_ = std::move(c);
  return v;
}

// Entries keep the order given by the caller; sorting by key happens when PrintValue prints the
// map.
Value Value::Map(std::vector<std::pair<Value, Value>> entries, std::string type) {
  Value v;
  v.kind_ = Kind::Map;
  v.type_ = std::move(type);
  auto c = std::make_shared<Composite>();
  c->entries = std::move(entries);
  v.c_ = std::move(c);
  return v;
}

// Attaches the text that Go's String() method would return. The value keeps its kind and data,
// because verbs such as %d on an integer still print the data and not this text.
Value Value::Stringer(Value v, std::string text) {
  v.has_str_ = true;
  if (UsesComposite(v.kind_)) {
    // Copies of a Value share one Composite, so it is cloned before `str` is changed. Writing into
    // the shared one would give the text to every copy.
    auto c = v.c_ ? std::make_shared<Composite>(*v.c_) : std::make_shared<Composite>();
    c->str = std::move(text);
    v.c_ = std::move(c);
  } else {
    v.s_ = std::move(text);
  }
  return v;
}

const std::vector<Value>& Value::elems() const { return c_ ? c_->elems : EmptyElems(); }
const std::vector<std::pair<std::string, Value>>& Value::fields() const {
  return c_ ? c_->fields : EmptyFields();
}
const std::vector<std::pair<Value, Value>>& Value::entries() const {
  return c_ ? c_->entries : EmptyEntries();
}
// Returns an empty string when no text was attached. Without the has_str_ test, a plain string
// value would need to be told apart from a String() text by the caller.
const std::string& Value::string_text() const {
  if (!has_str_) return EmptyString();
  if (UsesComposite(kind_)) return c_ ? c_->str : EmptyString();
  return s_;
}

// ---------------------------------------------------------------------------
// UTF-8 (Go's unicode/utf8)

namespace {
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// The gap from 0xD800 to 0xDFFF holds the UTF-16 surrogates, which are not characters and have no
// valid UTF-8 form.
bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Each malformed byte counts as one rune, since DecodeRune reports size 1 for it. Widths in Pad
// depend on this count, and the ASCII branch merely saves a call.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // The string is not empty at this point, so the decoded size is at least 1 and the loop
      // moves forward.
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}
}  // namespace

// Decodes the first rune. Size 0 means empty input, and kRuneError with size 1 means a malformed
// byte; a correctly encoded U+FFFD also gives kRuneError but with size 3, so callers have to look
// at the size to tell them apart.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead byte: length and the accepted range of the second byte.
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could start nothing but overlong forms of ASCII
  // characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The same idea for four bytes: 0xF0 needs at least 0x90 to be past U+FFFF, and 0xF4 stops at
    // 0x8F so that the result stays within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of the string consumes one byte, so the bytes that follow are
  // examined on their own.
  if (s.size() < static_cast<size_t>(len)) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  if (len == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b2 < 0x80 || b2 > 0xBF) return {kRuneError, 1};
  // For example E2 82 AC gives 0x2 << 12 | 0x02 << 6 | 0x2C, which is 0x20AC, the euro sign.
  if (len == 3) return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode limit are written as U+FFFD, so this function appends
  // valid UTF-8 whatever it is given.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // The reverse of the decoder: 0x20AC yields 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// strconv.IsPrint and quoting

namespace {
// Both ends belong to the range. IsPrint searches the table by `hi`, so entries have to stay in
// ascending order and must not overlap.
struct RuneRange {
  char32_t lo, hi;
};
// The runes for which Go 1.19's strconv.IsPrint is true, as closed ranges.
constexpr RuneRange kPrintRanges[] = {
    {0x0020, 0x007e}, {0x00a1, 0x00ac}, {0x00ae, 0x0377}, {0x037a, 0x037f}, {0x0384, 0x038a},
    {0x038c, 0x038c}, {0x038e, 0x03a1}, {0x03a3, 0x052f}, {0x0531, 0x0556}, {0x0559, 0x058a},
    {0x058d, 0x058f}, {0x0591, 0x05c7}, {0x05d0, 0x05ea}, {0x05ef, 0x05f4}, {0x0606, 0x061b},
    {0x061e, 0x06dc}, {0x06de, 0x070d}, {0x0710, 0x074a}, {0x074d, 0x07b1}, {0x07c0, 0x07fa},
    {0x07fd, 0x082d}, {0x0830, 0x083e}, {0x0840, 0x085b}, {0x085e, 0x085e}, {0x0860, 0x086a},
    {0x08a0, 0x08b4}, {0x08b6, 0x08c7}, {0x08d3, 0x08e1}, {0x08e3, 0x0983}, {0x0985, 0x098c},
    {0x098f, 0x0990}, {0x0993, 0x09a8}, {0x09aa, 0x09b0}, {0x09b2, 0x09b2}, {0x09b6, 0x09b9},
    {0x09bc, 0x09c4}, {0x09c7, 0x09c8}, {0x09cb, 0x09ce}, {0x09d7, 0x09d7}, {0x09dc, 0x09dd},
    {0x09df, 0x09e3}, {0x09e6, 0x09fe}, {0x0a01, 0x0a03}, {0x0a05, 0x0a0a}, {0x0a0f, 0x0a10},
    {0x0a13, 0x0a28}, {0x0a2a, 0x0a30}, {0x0a32, 0x0a33}, {0x0a35, 0x0a36}, {0x0a38, 0x0a39},
    {0x0a3c, 0x0a3c}, {0x0a3e, 0x0a42}, {0x0a47, 0x0a48}, {0x0a4b, 0x0a4d}, {0x0a51, 0x0a51},
    {0x0a59, 0x0a5c}, {0x0a5e, 0x0a5e}, {0x0a66, 0x0a76}, {0x0a81, 0x0a83}, {0x0a85, 0x0a8d},
    {0x0a8f, 0x0a91}, {0x0a93, 0x0aa8}, {0x0aaa, 0x0ab0}, {0x0ab2, 0x0ab3}, {0x0ab5, 0x0ab9},
    {0x0abc, 0x0ac5}, {0x0ac7, 0x0ac9}, {0x0acb, 0x0acd}, {0x0ad0, 0x0ad0}, {0x0ae0, 0x0ae3},
    {0x0ae6, 0x0af1}, {0x0af9, 0x0aff}, {0x0b01, 0x0b03}, {0x0b05, 0x0b0c}, {0x0b0f, 0x0b10},
    {0x0b13, 0x0b28}, {0x0b2a, 0x0b30}, {0x0b32, 0x0b33}, {0x0b35, 0x0b39}, {0x0b3c, 0x0b44},
    {0x0b47, 0x0b48}, {0x0b4b, 0x0b4d}, {0x0b55, 0x0b57}, {0x0b5c, 0x0b5d}, {0x0b5f, 0x0b63},
    {0x0b66, 0x0b77}, {0x0b82, 0x0b83}, {0x0b85, 0x0b8a}, {0x0b8e, 0x0b90}, {0x0b92, 0x0b95},
    {0x0b99, 0x0b9a}, {0x0b9c, 0x0b9c}, {0x0b9e, 0x0b9f}, {0x0ba3, 0x0ba4}, {0x0ba8, 0x0baa},
    {0x0bae, 0x0bb9}, {0x0bbe, 0x0bc2}, {0x0bc6, 0x0bc8}, {0x0bca, 0x0bcd}, {0x0bd0, 0x0bd0},
    {0x0bd7, 0x0bd7}, {0x0be6, 0x0bfa}, {0x0c00, 0x0c0c}, {0x0c0e, 0x0c10}, {0x0c12, 0x0c28},
    {0x0c2a, 0x0c39}, {0x0c3d, 0x0c44}, {0x0c46, 0x0c48}, {0x0c4a, 0x0c4d}, {0x0c55, 0x0c56},
    {0x0c58, 0x0c5a}, {0x0c60, 0x0c63}, {0x0c66, 0x0c6f}, {0x0c77, 0x0c8c}, {0x0c8e, 0x0c90},
    {0x0c92, 0x0ca8}, {0x0caa, 0x0cb3}, {0x0cb5, 0x0cb9}, {0x0cbc, 0x0cc4}, {0x0cc6, 0x0cc8},
    {0x0cca, 0x0ccd}, {0x0cd5, 0x0cd6}, {0x0cde, 0x0cde}, {0x0ce0, 0x0ce3}, {0x0ce6, 0x0cef},
    {0x0cf1, 0x0cf2}, {0x0d00, 0x0d0c}, {0x0d0e, 0x0d10}, {0x0d12, 0x0d44}, {0x0d46, 0x0d48},
    {0x0d4a, 0x0d4f}, {0x0d54, 0x0d63}, {0x0d66, 0x0d7f}, {0x0d81, 0x0d83}, {0x0d85, 0x0d96},
    {0x0d9a, 0x0db1}, {0x0db3, 0x0dbb}, {0x0dbd, 0x0dbd}, {0x0dc0, 0x0dc6}, {0x0dca, 0x0dca},
    {0x0dcf, 0x0dd4}, {0x0dd6, 0x0dd6}, {0x0dd8, 0x0ddf}, {0x0de6, 0x0def}, {0x0df2, 0x0df4},
    {0x0e01, 0x0e3a}, {0x0e3f, 0x0e5b}, {0x0e81, 0x0e82}, {0x0e84, 0x0e84}, {0x0e86, 0x0e8a},
    {0x0e8c, 0x0ea3}, {0x0ea5, 0x0ea5}, {0x0ea7, 0x0ebd}, {0x0ec0, 0x0ec4}, {0x0ec6, 0x0ec6},
    {0x0ec8, 0x0ecd}, {0x0ed0, 0x0ed9}, {0x0edc, 0x0edf}, {0x0f00, 0x0f47}, {0x0f49, 0x0f6c},
    {0x0f71, 0x0f97}, {0x0f99, 0x0fbc}, {0x0fbe, 0x0fcc}, {0x0fce, 0x0fda}, {0x1000, 0x10c5},
    {0x10c7, 0x10c7}, {0x10cd, 0x10cd}, {0x10d0, 0x1248}, {0x124a, 0x124d}, {0x1250, 0x1256},
    {0x1258, 0x1258}, {0x125a, 0x125d}, {0x1260, 0x1288}, {0x128a, 0x128d}, {0x1290, 0x12b0},
    {0x12b2, 0x12b5}, {0x12b8, 0x12be}, {0x12c0, 0x12c0}, {0x12c2, 0x12c5}, {0x12c8, 0x12d6},
    {0x12d8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135a}, {0x135d, 0x137c}, {0x1380, 0x1399},
    {0x13a0, 0x13f5}, {0x13f8, 0x13fd}, {0x1400, 0x167f}, {0x1681, 0x169c}, {0x16a0, 0x16f8},
    {0x1700, 0x170c}, {0x170e, 0x1714}, {0x1720, 0x1736}, {0x1740, 0x1753}, {0x1760, 0x176c},
    {0x176e, 0x1770}, {0x1772, 0x1773}, {0x1780, 0x17dd}, {0x17e0, 0x17e9}, {0x17f0, 0x17f9},
    {0x1800, 0x180d}, {0x1810, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18aa}, {0x18b0, 0x18f5},
    {0x1900, 0x191e}, {0x1920, 0x192b}, {0x1930, 0x193b}, {0x1940, 0x1940}, {0x1944, 0x196d},
    {0x1970, 0x1974}, {0x1980, 0x19ab}, {0x19b0, 0x19c9}, {0x19d0, 0x19da}, {0x19de, 0x1a1b},
    {0x1a1e, 0x1a5e}, {0x1a60, 0x1a7c}, {0x1a7f, 0x1a89}, {0x1a90, 0x1a99}, {0x1aa0, 0x1aad},
    {0x1ab0, 0x1ac0}, {0x1b00, 0x1b4b}, {0x1b50, 0x1b7c}, {0x1b80, 0x1bf3}, {0x1bfc, 0x1c37},
    {0x1c3b, 0x1c49}, {0x1c4d, 0x1c88}, {0x1c90, 0x1cba}, {0x1cbd, 0x1cc7}, {0x1cd0, 0x1cfa},
    {0x1d00, 0x1df9}, {0x1dfb, 0x1f15}, {0x1f18, 0x1f1d}, {0x1f20, 0x1f45}, {0x1f48, 0x1f4d},
    {0x1f50, 0x1f57}, {0x1f59, 0x1f59}, {0x1f5b, 0x1f5b}, {0x1f5d, 0x1f5d}, {0x1f5f, 0x1f7d},
    {0x1f80, 0x1fb4}, {0x1fb6, 0x1fc4}, {0x1fc6, 0x1fd3}, {0x1fd6, 0x1fdb}, {0x1fdd, 0x1fef},
    {0x1ff2, 0x1ff4}, {0x1ff6, 0x1ffe}, {0x2010, 0x2027}, {0x2030, 0x205e}, {0x2070, 0x2071},
    {0x2074, 0x208e}, {0x2090, 0x209c}, {0x20a0, 0x20bf}, {0x20d0, 0x20f0}, {0x2100, 0x218b},
    {0x2190, 0x2426}, {0x2440, 0x244a}, {0x2460, 0x2b73}, {0x2b76, 0x2b95}, {0x2b97, 0x2c2e},
    {0x2c30, 0x2c5e}, {0x2c60, 0x2cf3}, {0x2cf9, 0x2d25}, {0x2d27, 0x2d27}, {0x2d2d, 0x2d2d},
    {0x2d30, 0x2d67}, {0x2d6f, 0x2d70}, {0x2d7f, 0x2d96}, {0x2da0, 0x2da6}, {0x2da8, 0x2dae},
    {0x2db0, 0x2db6}, {0x2db8, 0x2dbe}, {0x2dc0, 0x2dc6}, {0x2dc8, 0x2dce}, {0x2dd0, 0x2dd6},
    {0x2dd8, 0x2dde}, {0x2de0, 0x2e52}, {0x2e80, 0x2e99}, {0x2e9b, 0x2ef3}, {0x2f00, 0x2fd5},
    {0x2ff0, 0x2ffb}, {0x3001, 0x303f}, {0x3041, 0x3096}, {0x3099, 0x30ff}, {0x3105, 0x312f},
    {0x3131, 0x318e}, {0x3190, 0x31e3}, {0x31f0, 0x321e}, {0x3220, 0x9ffc}, {0xa000, 0xa48c},
    {0xa490, 0xa4c6}, {0xa4d0, 0xa62b}, {0xa640, 0xa6f7}, {0xa700, 0xa7bf}, {0xa7c2, 0xa7ca},
    {0xa7f5, 0xa82c}, {0xa830, 0xa839}, {0xa840, 0xa877}, {0xa880, 0xa8c5}, {0xa8ce, 0xa8d9},
    {0xa8e0, 0xa953}, {0xa95f, 0xa97c}, {0xa980, 0xa9cd}, {0xa9cf, 0xa9d9}, {0xa9de, 0xa9fe},
    {0xaa00, 0xaa36}, {0xaa40, 0xaa4d}, {0xaa50, 0xaa59}, {0xaa5c, 0xaac2}, {0xaadb, 0xaaf6},
    {0xab01, 0xab06}, {0xab09, 0xab0e}, {0xab11, 0xab16}, {0xab20, 0xab26}, {0xab28, 0xab2e},
    {0xab30, 0xab6b}, {0xab70, 0xabed}, {0xabf0, 0xabf9}, {0xac00, 0xd7a3}, {0xd7b0, 0xd7c6},
    {0xd7cb, 0xd7fb}, {0xf900, 0xfa6d}, {0xfa70, 0xfad9}, {0xfb00, 0xfb06}, {0xfb13, 0xfb17},
    {0xfb1d, 0xfb36}, {0xfb38, 0xfb3c}, {0xfb3e, 0xfb3e}, {0xfb40, 0xfb41}, {0xfb43, 0xfb44},
    {0xfb46, 0xfbc1}, {0xfbd3, 0xfd3f}, {0xfd50, 0xfd8f}, {0xfd92, 0xfdc7}, {0xfdf0, 0xfdfd},
    {0xfe00, 0xfe19}, {0xfe20, 0xfe52}, {0xfe54, 0xfe66}, {0xfe68, 0xfe6b}, {0xfe70, 0xfe74},
    {0xfe76, 0xfefc}, {0xff01, 0xffbe}, {0xffc2, 0xffc7}, {0xffca, 0xffcf}, {0xffd2, 0xffd7},
    {0xffda, 0xffdc}, {0xffe0, 0xffe6}, {0xffe8, 0xffee}, {0xfffc, 0xfffd}, {0x10000, 0x1000b},
    {0x1000d, 0x10026}, {0x10028, 0x1003a}, {0x1003c, 0x1003d}, {0x1003f, 0x1004d},
    {0x10050, 0x1005d}, {0x10080, 0x100fa}, {0x10100, 0x10102}, {0x10107, 0x10133},
    {0x10137, 0x1018e}, {0x10190, 0x1019c}, {0x101a0, 0x101a0}, {0x101d0, 0x101fd},
    {0x10280, 0x1029c}, {0x102a0, 0x102d0}, {0x102e0, 0x102fb}, {0x10300, 0x10323},
    {0x1032d, 0x1034a}, {0x10350, 0x1037a}, {0x10380, 0x1039d}, {0x1039f, 0x103c3},
    {0x103c8, 0x103d5}, {0x10400, 0x1049d}, {0x104a0, 0x104a9}, {0x104b0, 0x104d3},
    {0x104d8, 0x104fb}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056f, 0x1056f},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080a, 0x10835}, {0x10837, 0x10838}, {0x1083c, 0x1083c},
    {0x1083f, 0x10855}, {0x10857, 0x1089e}, {0x108a7, 0x108af}, {0x108e0, 0x108f2},
    {0x108f4, 0x108f5}, {0x108fb, 0x1091b}, {0x1091f, 0x10939}, {0x1093f, 0x1093f},
    {0x10980, 0x109b7}, {0x109bc, 0x109cf}, {0x109d2, 0x10a03}, {0x10a05, 0x10a06},
    {0x10a0c, 0x10a13}, {0x10a15, 0x10a17}, {0x10a19, 0x10a35}, {0x10a38, 0x10a3a},
    {0x10a3f, 0x10a48}, {0x10a50, 0x10a58}, {0x10a60, 0x10a9f}, {0x10ac0, 0x10ae6},
    {0x10aeb, 0x10af6}, {0x10b00, 0x10b35}, {0x10b39, 0x10b55}, {0x10b58, 0x10b72},
    {0x10b78, 0x10b91}, {0x10b99, 0x10b9c}, {0x10ba9, 0x10baf}, {0x10c00, 0x10c48},
    {0x10c80, 0x10cb2}, {0x10cc0, 0x10cf2}, {0x10cfa, 0x10d27}, {0x10d30, 0x10d39},
    {0x10e60, 0x10e7e}, {0x10e80, 0x10ea9}, {0x10eab, 0x10ead}, {0x10eb0, 0x10eb1},
    {0x10f00, 0x10f27}, {0x10f30, 0x10f59}, {0x10fb0, 0x10fcb}, {0x10fe0, 0x10ff6},
    {0x11000, 0x1104d}, {0x11052, 0x1106f}, {0x1107f, 0x110bc}, {0x110be, 0x110c1},
    {0x110d0, 0x110e8}, {0x110f0, 0x110f9}, {0x11100, 0x11134}, {0x11136, 0x11147},
    {0x11150, 0x11176}, {0x11180, 0x111df}, {0x111e1, 0x111f4}, {0x11200, 0x11211},
    {0x11213, 0x1123e}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128a, 0x1128d},
    {0x1128f, 0x1129d}, {0x1129f, 0x112a9}, {0x112b0, 0x112ea}, {0x112f0, 0x112f9},
    {0x11300, 0x11303}, {0x11305, 0x1130c}, {0x1130f, 0x11310}, {0x11313, 0x11328},
    {0x1132a, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133b, 0x11344},
    {0x11347, 0x11348}, {0x1134b, 0x1134d}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135d, 0x11363}, {0x11366, 0x1136c}, {0x11370, 0x11374}, {0x11400, 0x1145b},
    {0x1145d, 0x11461}, {0x11480, 0x114c7}, {0x114d0, 0x114d9}, {0x11580, 0x115b5},
    {0x115b8, 0x115dd}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166c},
    {0x11680, 0x116b8}, {0x116c0, 0x116c9}, {0x11700, 0x1171a}, {0x1171d, 0x1172b},
    {0x11730, 0x1173f}, {0x11800, 0x1183b}, {0x118a0, 0x118f2}, {0x118ff, 0x11906},
    {0x11909, 0x11909}, {0x1190c, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193b, 0x11946}, {0x11950, 0x11959}, {0x119a0, 0x119a7},
    {0x119aa, 0x119d7}, {0x119da, 0x119e4}, {0x11a00, 0x11a47}, {0x11a50, 0x11aa2},
    {0x11ac0, 0x11af8}, {0x11c00, 0x11c08}, {0x11c0a, 0x11c36}, {0x11c38, 0x11c45},
    {0x11c50, 0x11c6c}, {0x11c70, 0x11c8f}, {0x11c92, 0x11ca7}, {0x11ca9, 0x11cb6},
    {0x11d00, 0x11d06}, {0x11d08, 0x11d09}, {0x11d0b, 0x11d36}, {0x11d3a, 0x11d3a},
    {0x11d3c, 0x11d3d}, {0x11d3f, 0x11d47}, {0x11d50, 0x11d59}, {0x11d60, 0x11d65},
    {0x11d67, 0x11d68}, {0x11d6a, 0x11d8e}, {0x11d90, 0x11d91}, {0x11d93, 0x11d98},
    {0x11da0, 0x11da9}, {0x11ee0, 0x11ef8}, {0x11fb0, 0x11fb0}, {0x11fc0, 0x11ff1},
    {0x11fff, 0x12399}, {0x12400, 0x1246e}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x13000, 0x1342e}, {0x14400, 0x14646}, {0x16800, 0x16a38}, {0x16a40, 0x16a5e},
    {0x16a60, 0x16a69}, {0x16a6e, 0x16a6f}, {0x16ad0, 0x16aed}, {0x16af0, 0x16af5},
    {0x16b00, 0x16b45}, {0x16b50, 0x16b59}, {0x16b5b, 0x16b61}, {0x16b63, 0x16b77},
    {0x16b7d, 0x16b8f}, {0x16e40, 0x16e9a}, {0x16f00, 0x16f4a}, {0x16f4f, 0x16f87},
    {0x16f8f, 0x16f9f}, {0x16fe0, 0x16fe4}, {0x16ff0, 0x16ff1}, {0x17000, 0x187f7},
    {0x18800, 0x18cd5}, {0x18d00, 0x18d08}, {0x1b000, 0x1b11e}, {0x1b150, 0x1b152},
    {0x1b164, 0x1b167}, {0x1b170, 0x1b2fb}, {0x1bc00, 0x1bc6a}, {0x1bc70, 0x1bc7c},
    {0x1bc80, 0x1bc88}, {0x1bc90, 0x1bc99}, {0x1bc9c, 0x1bc9f}, {0x1d000, 0x1d0f5},
    {0x1d100, 0x1d126}, {0x1d129, 0x1d172}, {0x1d17b, 0x1d1e8}, {0x1d200, 0x1d245},
    {0x1d2e0, 0x1d2f3}, {0x1d300, 0x1d356}, {0x1d360, 0x1d378}, {0x1d400, 0x1d454},
    {0x1d456, 0x1d49c}, {0x1d49e, 0x1d49f}, {0x1d4a2, 0x1d4a2}, {0x1d4a5, 0x1d4a6},
    {0x1d4a9, 0x1d4ac}, {0x1d4ae, 0x1d4b9}, {0x1d4bb, 0x1d4bb}, {0x1d4bd, 0x1d4c3},
    {0x1d4c5, 0x1d505}, {0x1d507, 0x1d50a}, {0x1d50d, 0x1d514}, {0x1d516, 0x1d51c},
    {0x1d51e, 0x1d539}, {0x1d53b, 0x1d53e}, {0x1d540, 0x1d544}, {0x1d546, 0x1d546},
    {0x1d54a, 0x1d550}, {0x1d552, 0x1d6a5}, {0x1d6a8, 0x1d7cb}, {0x1d7ce, 0x1da8b},
    {0x1da9b, 0x1da9f}, {0x1daa1, 0x1daaf}, {0x1e000, 0x1e006}, {0x1e008, 0x1e018},
    {0x1e01b, 0x1e021}, {0x1e023, 0x1e024}, {0x1e026, 0x1e02a}, {0x1e100, 0x1e12c},
    {0x1e130, 0x1e13d}, {0x1e140, 0x1e149}, {0x1e14e, 0x1e14f}, {0x1e2c0, 0x1e2f9},
    {0x1e2ff, 0x1e2ff}, {0x1e800, 0x1e8c4}, {0x1e8c7, 0x1e8d6}, {0x1e900, 0x1e94b},
    {0x1e950, 0x1e959}, {0x1e95e, 0x1e95f}, {0x1ec71, 0x1ecb4}, {0x1ed01, 0x1ed3d},
    {0x1ee00, 0x1ee03}, {0x1ee05, 0x1ee1f}, {0x1ee21, 0x1ee22}, {0x1ee24, 0x1ee24},
    {0x1ee27, 0x1ee27}, {0x1ee29, 0x1ee32}, {0x1ee34, 0x1ee37}, {0x1ee39, 0x1ee39},
    {0x1ee3b, 0x1ee3b}, {0x1ee42, 0x1ee42}, {0x1ee47, 0x1ee47}, {0x1ee49, 0x1ee49},
    {0x1ee4b, 0x1ee4b}, {0x1ee4d, 0x1ee4f}, {0x1ee51, 0x1ee52}, {0x1ee54, 0x1ee54},
    {0x1ee57, 0x1ee57}, {0x1ee59, 0x1ee59}, {0x1ee5b, 0x1ee5b}, {0x1ee5d, 0x1ee5d},
    {0x1ee5f, 0x1ee5f}, {0x1ee61, 0x1ee62}, {0x1ee64, 0x1ee64}, {0x1ee67, 0x1ee6a},
    {0x1ee6c, 0x1ee72}, {0x1ee74, 0x1ee77}, {0x1ee79, 0x1ee7c}, {0x1ee7e, 0x1ee7e},
    {0x1ee80, 0x1ee89}, {0x1ee8b, 0x1ee9b}, {0x1eea1, 0x1eea3}, {0x1eea5, 0x1eea9},
    {0x1eeab, 0x1eebb}, {0x1eef0, 0x1eef1}, {0x1f000, 0x1f02b}, {0x1f030, 0x1f093},
    {0x1f0a0, 0x1f0ae}, {0x1f0b1, 0x1f0bf}, {0x1f0c1, 0x1f0cf}, {0x1f0d1, 0x1f0f5},
    {0x1f100, 0x1f1ad}, {0x1f1e6, 0x1f202}, {0x1f210, 0x1f23b}, {0x1f240, 0x1f248},
    {0x1f250, 0x1f251}, {0x1f260, 0x1f265}, {0x1f300, 0x1f6d7}, {0x1f6e0, 0x1f6ec},
    {0x1f6f0, 0x1f6fc}, {0x1f700, 0x1f773}, {0x1f780, 0x1f7d8}, {0x1f7e0, 0x1f7eb},
    {0x1f800, 0x1f80b}, {0x1f810, 0x1f847}, {0x1f850, 0x1f859}, {0x1f860, 0x1f887},
    {0x1f890, 0x1f8ad}, {0x1f8b0, 0x1f8b1}, {0x1f900, 0x1f978}, {0x1f97a, 0x1f9cb},
    {0x1f9cd, 0x1fa53}, {0x1fa60, 0x1fa6d}, {0x1fa70, 0x1fa74}, {0x1fa78, 0x1fa7a},
    {0x1fa80, 0x1fa86}, {0x1fa90, 0x1faa8}, {0x1fab0, 0x1fab6}, {0x1fac0, 0x1fac2},
    {0x1fad0, 0x1fad6}, {0x1fb00, 0x1fb92}, {0x1fb94, 0x1fbca}, {0x1fbf0, 0x1fbf9},
    {0x20000, 0x2a6dd}, {0x2a700, 0x2b734}, {0x2b740, 0x2b81d}, {0x2b820, 0x2cea1},
    {0x2ceb0, 0x2ebe0}, {0x2f800, 0x2fa1d}, {0x30000, 0x3134a}, {0xe0100, 0xe01ef},
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Decides whether a string can stand between back quotes unchanged, as "%#q" prefers. A raw Go
// string has no escapes, so a back quote, a control character other than tab, or malformed UTF-8
// rules it out.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // a BOM is invisible
      continue;
    }
    // Reached with size 1, so kRuneError means a malformed byte here; a genuine U+FFFD has size 3
    // and was passed above.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Writes one rune as it appears inside a quoted literal, trying the forms in turn: backslashed
// quote, the rune itself, a short escape, then hex. The order matters, since the quote and the
// backslash are printable and would otherwise go out bare.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // `quote` is the delimiter in use, so a double quote inside a rune literal, or a single quote
  // inside a string, is left without a backslash.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Control characters without a short escape take two hex digits: 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// Walks the input rune by rune so that valid text stays readable and damaged bytes survive as hex
// escapes. Nothing is lost: a stray 0xFF is written as \xff and not as the replacement character.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    // ASCII bytes are their own rune, so the decoder is called for bytes from 0x80 up.
    DecodedRune d{b, 1};
    if (b >= 0x80) d = DecodeRune(s);
    // Size 1 marks a malformed byte. The raw byte is printed, since d.rune no longer holds it.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  out.push_back('\'');
  // An invalid rune has no byte of its own to show, unlike in AppendQuoted, so it is replaced
  // before escaping.
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
}
}  // namespace

bool IsPrint(char32_t r) {
  // Latin-1 is answered without the table. The soft hyphen, 0xAD, is invisible and is the one
  // value excluded from the upper block.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  const auto* end = std::end(kPrintRanges);
  // Finds the first range that ends at or after r. If r lies in a gap, that range starts beyond r
  // and the test of `lo` fails.
  const auto* it = std::lower_bound(std::begin(kPrintRanges), end, r,
                                    [](const RuneRange& g, char32_t x) { return g.hi < x; });
  return it != end && it->lo <= r;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, false);
  return out;
}

// ---------------------------------------------------------------------------
// strconv.AppendFloat

namespace {
// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp; no trailing zeros;
// zero has no digits.
struct Digits {
  std::string d;
  int nd = 0;
  int dp = 0;
};

// Reads the digits of a scientific text "d.ddde±xx" as written by to_chars.
void ParseScientific(std::string_view text, Digits& digs) {
  // Splits the text at 'e' into digits and exponent. "1.25e+01" gives the digits "125", exponent 1
  // and dp 2, which stands for 0.125 * 10^2 = 12.5. The text has to contain an 'e', so infinities
  // and NaN must be dealt with before.
  const size_t e = text.find('e');
  digs.d.clear();
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digs.d.push_back(text[i]);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so that sign is stepped over, while a '-' is left
  // for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  digs.nd = static_cast<int>(digs.d.size());
  // The point moves from behind the first digit to in front of it, hence the added 1. Zero lost
  // its digits to the trimming above and gets dp 0.
  digs.dp = digs.nd == 0 ? 0 : exp + 1;
}

// The fewest digits that read back as the same number. For 32 bits the search must run on a float:
// 0.1f gives "1", whereas its value as a double would need many more digits.
void ShortestDigits(double abs, int bit_size, Digits& digs) {
  char buf[64];
  const auto res = bit_size == 32
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(abs), std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  ParseScientific(std::string_view(buf, res.ptr - buf), digs);
}

// The value rounded to `n` significant digits (n >= 1).
void FixedDigits(double abs, int n, Digits& digs) {
  // The extra 32 bytes cover the point, the 'e', the exponent's sign and up to three exponent
  // digits. to_chars gets n - 1 because its precision counts digits after the point.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), abs, std::chars_format::scientific, n - 1);
  ParseScientific(std::string_view(buf.data(), res.ptr - buf.data()), digs);
}

// Writes d.ddde±dd with `prec` digits after the point. The digits must already be rounded to fit;
// this step cuts or pads but never rounds.
void FmtE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    // Digits hold no trailing zeros, so fewer than prec + 1 may be present, and the loop below
    // fills the rest with '0'. With "125" and prec 4 the result is 1.2500.
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  // dp counts from in front of the first digit, so the printed exponent is one less. Zero prints
  // as e+00.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  // Go's exponent has at least two digits, so 5 is written as 05, and a third digit appears from
  // 100 on.
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Writes plain decimal notation. Positions before the point that the digits do not reach are
// filled with '0': "12" with dp 4 is 1200.
void FmtF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    dst.append(d.d, 0, m);
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // j is the digit belonging to decimal place i. For 0.05, digits "5" and dp -1, the first
      // place gives j = -1 and prints '0', the second gives j = 0 and prints '5'.
      const int j = d.dp + i;
      dst.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// Picks the layout for digits that are already rounded. For 'g' it chooses between the two layouts
// by the size of the exponent, and `prec` there means significant digits, not decimal places.
void FormatDigits(std::string& dst, bool shortest, bool neg, const Digits& digs, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(dst, neg, digs, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, digs, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      // A precision larger than the digits present is cut for the decision, but not when the
      // number has zeros before the point. For "%.10g" of 100, nd is 1 and dp is 3, so eprec stays
      // 10 and the result is 100, not 1e+02.
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // %e is used if the exponent from the conversion is less than -4 or
      // greater than or equal to the precision; shortest uses precision 6.
      if (shortest) eprec = 6;
      const int exp = digs.dp - 1;
      // In the shortest form 123456 has exponent 5 and stays 123456, while 1000000 has exponent 6
      // and becomes 1e+06.
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd) prec = digs.nd;
        // The offset turns 'g' into 'e' and 'G' into 'E'. One digit stands before the point, so
        // prec - 1 remain after it.
        FmtE(dst, neg, digs, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // Significant digits are turned into decimal places: 12.5 has nd 3 and dp 2, which leaves
      // one place. The max in the next step covers whole numbers such as 100, where the difference
      // is negative.
      if (prec > digs.dp) prec = digs.nd;
      FmtF(dst, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
    default:
      dst.push_back('%');
      dst.push_back(fmt);
  }
}

void AppendDecimal(std::string& dst, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  dst.append(buf, res.ptr);
}

// %b: -ddddp±ddd
void FmtB(std::string& dst, bool neg, uint64_t mant, int exp, int mantbits) {
  if (neg) dst.push_back('-');
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, mant);
  dst.append(buf, res.ptr);
  dst.push_back('p');
  // The mantissa is printed as a whole number, so the exponent drops by its fraction bits: 1.0 is
  // 4503599627370496p-52.
  exp -= mantbits;
  if (exp >= 0) dst.push_back('+');
  AppendDecimal(dst, exp);
}

// %x: -0x1.yyyyyyyyp±ddd or -0x0p+0
void FmtX(std::string& dst, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantbits) {
  if (mant == 0) exp = 0;
  // Moves the leading bit to position 60, which leaves the fraction as 15 whole hex digits beneath
  // it. Subnormal numbers have no leading bit there yet and are shifted up by the loop, one
  // exponent step at a time.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    // `extra` collects the bits that rounding drops, lined up so that exactly one half equals 1 <<
    // 59.
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds to nearest, and a tie goes to the even digit. At exactly one half, the lowest kept
    // bit decides: 1.5 with precision 0 keeps 1, which is odd, so it goes up to 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding may carry into the next bit, as 1.5 becoming 2 does. Halving the mantissa and
    // raising the exponent restores the leading 1, giving 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Drops the printed leading digit, as it shifts into bit 64, and brings the first fraction digit
  // to bits 60 to 63, where the loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  // The exponent is decimal with at least two digits; a subnormal double can need four, such as
  // 1074.
  if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else if (exp < 1000) {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 1000));
    dst.push_back(static_cast<char>('0' + exp / 100 % 10));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}
}  // namespace

// Appends a number in Go's text form. Special values leave early, 'b' and 'x' work on the raw
// bits, a fixed 'f' goes straight to to_chars, and the rest pass through Digits. A negative `prec`
// asks for the shortest text that reads back as the same value.
void AppendFloat(std::string& dst, double val, char fmt, int prec, int bit_size) {
  uint64_t mant;
  int exp;
  int mantbits;
  bool neg;
  if (bit_size == 32) {
    const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(val));
    mantbits = 23;
    neg = bits >> 31;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((uint32_t{1} << 23) - 1);
    // An exponent field of all ones marks infinity or NaN. NaN is written without a sign, and
    // infinity with one in both directions.
    if (exp == 0xFF) {
      dst += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
      return;
    }
    // A zero exponent field means zero or a subnormal, which has no implied leading 1 and shares
    // the exponent of field 1. Other numbers get their implied bit added.
    if (exp == 0) ++exp; else mant |= uint64_t{1} << 23;
    exp += -127;
  } else {
    const uint64_t bits = std::bit_cast<uint64_t>(val);
    mantbits = 52;
    neg = bits >> 63;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0x7FF) {
      dst += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
      return;
    }
    if (exp == 0) ++exp; else mant |= uint64_t{1} << 52;
    exp += -1023;
  }
  if (fmt == 'b') return FmtB(dst, neg, mant, exp, mantbits);
  if (fmt == 'x' || fmt == 'X') return FmtX(dst, prec, fmt, neg, mant, exp, mantbits);

  // The sign was taken from the bits, so -0 keeps it; the digit routines below see the absolute
  // value alone. For 32 bits the value is rounded to float first.
  const double abs = std::fabs(bit_size == 32 ? static_cast<double>(static_cast<float>(val)) : val);
  const bool shortest = prec < 0;
  if (fmt == 'f' && !shortest) {
    // Exact decimal rounding to `prec` places, as Go's big-decimal path does.
    if (neg) dst.push_back('-');
    // The largest double has 309 digits before the point, so 330 bytes besides the decimals leave
    // enough room.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), abs, std::chars_format::fixed, prec);
    dst.append(buf.data(), res.ptr);
    return;
  }
  Digits digs;
  if (shortest) {
    ShortestDigits(abs, bit_size, digs);
    switch (fmt) {
      // Each layout counts precision its own way: digits after the first one for 'e', digits after
      // the point for 'f', total digits for 'g'. The max calls cover zero, which has no digits,
      // and whole numbers.
      case 'e': case 'E': prec = std::max(digs.nd - 1, 0); break;
      case 'f': prec = std::max(digs.nd - digs.dp, 0); break;
      case 'g': case 'G': prec = digs.nd; break;
      default: break;
    }
  } else {
    int digits = 1;
    switch (fmt) {
      case 'e': case 'E': digits = prec + 1; break;
      case 'g': case 'G':
        // A 'g' number needs at least one significant digit, and FixedDigits must not be called
        // with 0.
        if (prec == 0) prec = 1;
        digits = prec;
        break;
      default: break;
    }
    FixedDigits(abs, digits, digs);
  }
  FormatDigits(dst, shortest, neg, digs, prec, fmt);
}

// ---------------------------------------------------------------------------
// time.Duration.String

std::string DurationString(std::chrono::nanoseconds d) {
  // The text is built from the end of the buffer towards its start, units before numbers, so w is
  // the index of the first character written. The longest result is about 25 bytes.
  char buf[32];
  int w = sizeof buf;
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negating as unsigned also works for the lowest int64_t, whose positive counterpart would not
  // fit a signed value.
  if (neg) u = -u;

  // Writes v / 10^prec's fraction (".12345", trailing zeros left out) in front
  // of w and returns the integer part.
  auto frac = [&](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = x % 10;
      // Digits arrive lowest first, so zeros are skipped until the first other digit. With no such
      // digit the point is left out as well: 2000000 prints 2ms.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto integer = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
    } else {
      for (; x > 0; x /= 10) buf[--w] = static_cast<char>('0' + x % 10);
    }
  };

  if (u < 1000000000ULL) {
    // Less than a second: a smaller unit, like 1.2ms.
    int prec;
    buf[--w] = 's';
    // Returns here so that zero does not fall into the nanosecond branch and come out as "0ns".
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte of the sign is stored before the
      // first.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1500000 ns prec is 6: five zeros are dropped, ".5" is written, and the remaining 1 makes
    // 1.5ms.
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);  // seconds
    u /= 60;
    // Once a larger unit is present, the smaller ones are printed even when zero: 3600 seconds
    // give 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);  // minutes
      u /= 60;
      if (u > 0) {  // hours; days differ in length, so hours are the largest unit
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---------------------------------------------------------------------------
// The printer: Go's pp and fmt types in one.

namespace {
// Index 16 holds the letter for the "0x" prefix, so one pointer selects the case of digits and
// prefix together.
constexpr const char* kLdigits = "0123456789abcdefx";
constexpr const char* kUdigits = "0123456789ABCDEFX";

enum class NilKind { None, Interface, Pointer, List, Map };

// Go prints a nil by its static type. A type starting with '*', "[]" or "map[" gives a typed nil,
// and other spellings, including an empty one, count as a nil interface, which prints as <nil>.
NilKind NilOf(const Value& v) {
  if (v.kind() != Value::Kind::Nil) return NilKind::None;
  const std::string& t = v.type();
  if (!t.empty() && t[0] == '*') return NilKind::Pointer;
  if (t.rfind("[]", 0) == 0) return NilKind::List;
  if (t.rfind("map[", 0) == 0) return NilKind::Map;
  return NilKind::Interface;
}

// Both spellings are the same type in Go, and a list may arrive with either of them.
bool IsByteList(const Value& v) { return v.type() == "[]uint8" || v.type() == "[]byte"; }

// Go's fmtsort ordering of map keys.
int CompareFloat(double a, double b) {
  if (std::isnan(a)) return -1;
  if (std::isnan(b)) return 1;
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// Needs nothing but operator<, so it serves numbers, bool, strings and enum values alike, and
// returns -1, 0 or 1.
template <class T>
int Cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders map keys so that a map prints the same way on each run. The result is negative, zero or
// positive; records and lists compare their parts in turn, and the first difference decides.
int CompareKeys(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() == K::Nil || b.kind() == K::Nil) {
    // Nil sorts before the rest: a nil against a number gives 0 - 1 = -1, and two nils are equal.
    return (a.kind() == K::Nil ? 0 : 1) - (b.kind() == K::Nil ? 0 : 1);
  }
  // Keys of differing kinds (interface keys): Go orders them by type in an
  // unspecified way; kind then type name keeps the output stable here.
  if (a.kind() != b.kind()) return Cmp3(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  if (a.type() != b.type()) return Cmp3(a.type(), b.type());
  switch (a.kind()) {
    case K::Bool: return Cmp3(a.bool_value(), b.bool_value());
    case K::Int: return Cmp3(a.int_value(), b.int_value());
    case K::Uint: return Cmp3(a.uint_value(), b.uint_value());
    case K::Float: return CompareFloat(a.float_value(), b.float_value());
    case K::String:
    case K::Bytes:
    case K::Error: return Cmp3(std::string_view(a.text()), std::string_view(b.text()));
    case K::Pointer: return Cmp3(reinterpret_cast<uintptr_t>(a.pointer()), reinterpret_cast<uintptr_t>(b.pointer()));
    case K::Record: {
      const auto& fa = a.fields();
      const auto& fb = b.fields();
      // Compares up to the shorter length, so two records that agree that far count as equal and
      // keep their given order in the stable sort.
      for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
        if (int c = CompareKeys(fa[i].second, fb[i].second); c != 0) return c;
      }
      return 0;
    }
    case K::List: {
      const auto& ea = a.elems();
      const auto& eb = b.elems();
      for (size_t i = 0; i < ea.size() && i < eb.size(); ++i) {
        if (int c = CompareKeys(ea[i], eb[i]); c != 0) return c;
      }
      return 0;
    }
    default: return 0;
  }
}

// Limits widths and precisions to one million either way, which keeps a format from asking for an
// enormous amount of padding.
bool TooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

// Go's parsenum: a decimal number at s[start:end], the digits consumed.
struct Num {
  int num;
  bool isnum;
  size_t newi;
};
Num ParseNum(std::string_view s, size_t start, size_t end) {
  // `newi` tells the caller where to go on. With no digit present it equals `start` and `isnum` is
  // false, so the caller can read the same position as something else.
  if (start >= end) return {0, false, end};
  Num n{0, false, start};
  for (; n.newi < end && s[n.newi] >= '0' && s[n.newi] <= '9'; ++n.newi) {
    // Tested before the multiplication, so num stays at 10000009 at most and the int cannot
    // overflow. Reporting `end` makes the caller skip the rest of the format.
    if (TooLarge(n.num)) return {0, false, end};  // overflow: a crazy long number
    n.num = n.num * 10 + (s[n.newi] - '0');
    n.isnum = true;
  }
  return n;
}

// Formats operands into a string owned by the caller. DoPrintf reads the format and fills the
// flags, PrintArg and PrintValue pick a formatter by kind and verb, and the Fmt methods write the
// text with padding. Flags, width and precision are shared state that stays set while a composite
// is printed, so they apply to each of its elements.
class Printer {
 public:
  // Output is appended to `out`, so the string has to outlive the printer.
  explicit Printer(std::string& out) : buf_(out) {}

  void DoPrintf(std::string_view format, std::span<const Value> a);
  void DoPrint(std::span<const Value> a);
  void DoPrintList(std::span<const Value> a);

 private:
  // plusV and sharpV stand for "%+v" and "%#v". They are separate from plus and sharp because
  // those change how a single number is written, while the V forms change how whole values are
  // laid out.
  struct Flags {
    bool widPresent = false, precPresent = false, minus = false, plus = false, sharp = false,
         space = false, zero = false, plusV = false, sharpV = false;
  };

  // --- fmt (format.go) ---
  void ClearFlags() {
    f_ = Flags{};
    wid_ = 0;
    prec_ = 0;
  }
  // A zero or negative count writes nothing, so callers can pass a plain difference of widths.
  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.widPresent || wid_ == 0) {
      buf_.append(s);
      return;
    }
    // Width counts runes and not bytes: "é" takes two bytes but still gets two blanks in a field
    // of 3.
    const int width = wid_ - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf_.append(s);
    } else {
      buf_.append(s);
      WritePadding(width);
    }
  }
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtUnicode(uint64_t u);
  void FmtIntegerRaw(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  // Precision for text is a number of runes. "%.2s" of "héllo" keeps "hé", which is 3 bytes, and a
  // character is not cut in the middle.
  std::string_view TruncateString(std::string_view s) const {
    if (f_.precPresent) {
      int n = prec_;
      for (size_t i = 0; i < s.size();) {
        if (--n < 0) return s.substr(0, i);
        i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
      }
    }
    return s;
  }
  void FmtS(std::string_view s) { Pad(TruncateString(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloatRaw(double v, int size, char verb, int prec);

  // --- pp (print.go) ---
  void PrintArg(const Value& v, char32_t verb);
  void PrintValue(const Value& v, char32_t verb, int depth);
  bool HandleMethods(const Value& v, char32_t verb);
  void BadVerb(char32_t verb, const Value* v);
  // Borrows the sharp flag to switch the 0x prefix on or off and then puts it back, since later
  // elements of the same value still need the original.
  void Fmt0x64(uint64_t v, bool leading0x) {
    const bool sharp = f_.sharp;
    f_.sharp = leading0x;
    FmtIntegerRaw(v, 16, false, 'v', kLdigits);
    f_.sharp = sharp;
  }
  void FmtBool(bool v, char32_t verb, const Value& val) {
    if (verb == 't' || verb == 'v') {
      FmtBoolean(v);
    } else {
      BadVerb(verb, &val);
    }
  }
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Value& val);
  void FmtFloat(double v, int size, char32_t verb, const Value& val);
  void FmtString(std::string_view v, char32_t verb, const Value& val);
  void FmtBytes(std::string_view v, char32_t verb, std::string_view type, const Value& val);
  void FmtPointer(const Value& v, char32_t verb);
  void PrintError(const Value& v, char32_t verb);
  void WriteRune(char32_t r) { AppendRune(buf_, r); }
  // Width or precision taken from an operand ("%*d").
  void IntFromArg(std::span<const Value> a, size_t& argNum, int& num, bool& isInt);

  // Nested values are appended in place, without temporary strings for each level.
  std::string& buf_;
  Flags f_;
  int wid_ = 0;
  int prec_ = 0;
  // Set while BadVerb prints the offending value. HandleMethods checks it and steps aside, so the
  // value's data is shown instead of its method text.
  bool erroring_ = false;
  // Becomes true once the format uses a "[n]" index; DoPrintf then does not complain about
  // operands left over.
  bool reordered_ = false;
  // Reset to true for each directive. An index that is malformed, out of range or misplaced clears
  // it and leads to BADINDEX.
  bool goodArgNum_ = true;
};

// Prints "U+0041", and "U+0041 'A'" with the sharp flag when the rune is printable. Four hex
// digits are the minimum, and a precision above 4 raises it.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.precPresent && prec_ > 4) prec = prec_;
  std::string tmp;
  // Built right to left.
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    std::string r;
    AppendRune(r, static_cast<char32_t>(u));
    tmp = " '" + r + "'";
  }
  std::string hex;
  uint64_t x = u;
  // A do-while, so that 0 still yields one digit; prec counts down to the number of zeros still
  // missing.
  do {
    hex.push_back(kUdigits[x & 0xF]);
    x >>= 4;
    --prec;
  } while (x != 0);
  for (; prec > 0; --prec) hex.push_back('0');
  // The digits stand lowest first, so the prefix is added backwards too and the reversal puts both
  // right.
  hex += "+U";
  std::reverse(hex.begin(), hex.end());
  const bool oldZero = f_.zero;
  // The zero flag is switched off for the padding, as zeros in front of "U+" would not make sense.
  f_.zero = false;
  Pad(hex + tmp);
  f_.zero = oldZero;
}

// Shared by the integer verbs, pointers and bytes. Digits, leading zeros, prefix and sign are
// written from the end of a buffer towards its start, and Pad then fills the field with blanks.
void Printer::FmtIntegerRaw(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;

  // Long enough for 64 binary digits, a "0b" and a sign. A larger width or precision switches to
  // the string below.
  char small[68];
  std::string big;
  char* buf = small;
  size_t len = sizeof small;
  if (f_.widPresent || f_.precPresent) {
    // Room for a sign and "0x" besides the digits.
    const size_t width = 3 + static_cast<size_t>(wid_) + static_cast<size_t>(prec_);
    if (width > len) {
      big.resize(width);
      buf = big.data();
      len = width;
    }
  }

  // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero flag
  // is ignored and padding uses spaces.
  int prec = 0;
  if (f_.precPresent) {
    prec = prec_;
    if (prec == 0 && u == 0) {  // precision 0 and value 0 print nothing but padding
      // With "%05.0d" the flag would otherwise fill the field with zeros, although nothing is to
      // be shown.
      const bool oldZero = f_.zero;
      f_.zero = false;
      WritePadding(wid_);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    prec = wid_;
    // "%05d" of -42 starts with 5, drops to 4 and gives 0042, which becomes -0042 with the sign.
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  size_t i = len;
  switch (base) {
    case 10:
      for (; u >= 10; u /= 10) buf[--i] = static_cast<char>('0' + u % 10);
      break;
    case 16:
      for (; u >= 16; u >>= 4) buf[--i] = digits[u & 0xF];
      break;
    case 8:
      for (; u >= 8; u >>= 3) buf[--i] = static_cast<char>('0' + (u & 7));
      break;
    case 2:
      for (; u >= 2; u >>= 1) buf[--i] = static_cast<char>('0' + (u & 1));
      break;
  }
  // The last digit is written outside the loops, so the value 0 prints as "0".
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(len - i)) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // The octal mark is a leading zero, which is not doubled if padding or the value 0 has
        // already put one there.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        // Written in reverse: the 'x' or 'X' comes first and the '0' lands in front of it.
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding on the left was handled as precision above.
  const bool oldZero = f_.zero;
  f_.zero = false;
  // `i` points at the first character written, and the buffer's unused front is left out.
  Pad(std::string_view(buf + i, len - i));
  f_.zero = oldZero;
}

// Hex dump of a string or byte slice. The final width is worked out beforehand, because the bytes
// go straight into the output and cannot be measured afterwards by Pad.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Precision counts input bytes here, not runes or hex digits: "%.2x" of "abc" gives 6162.
  if (f_.precPresent && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // For "hi" with both flags: 2 * 2 = 4 digits, doubled to 8 for the prefixes, plus one blank
      // makes 9, the length of "0x68 0x69".
      if (f_.sharp) width *= 2;  // each byte gets its own 0x
      width += length - 1;       // bytes separated by blanks
    } else if (f_.sharp) {
      width += 2;  // one leading 0x
    }
  } else {
    // Empty input prints no prefix, but a requested field is still filled.
    if (f_.widPresent) WritePadding(wid_);
    return;
  }
  if (f_.widPresent && wid_ > width && !f_.minus) WritePadding(wid_ - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.widPresent && wid_ > width && f_.minus) WritePadding(wid_ - width);
}

// Truncation comes before quoting, so precision counts the runes of the text and the quotes are
// not cut off. The plus flag limits the output to ASCII.
void Printer::FmtQ(std::string_view s) {
  s = TruncateString(s);
  std::string q;
  if (f_.sharp && CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
  } else {
    AppendQuoted(q, s, f_.plus);
  }
  Pad(q);
}

void Printer::FmtC(uint64_t c) {
  // The comparison is made in 64 bits. Casting first would drop the high bits and could turn a
  // huge number into a harmless-looking character.
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string tmp;
  AppendRune(tmp, r);
  Pad(tmp);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string tmp;
  AppendQuotedRune(tmp, r, f_.plus);
  Pad(tmp);
}

// Lets AppendFloat do the conversion and then applies the flags for sign, point and padding. `num`
// starts with a sign throughout, so the steps below can count on num[0] being the sign and num[1]
// the first character.
void Printer::FmtFloatRaw(double v, int size, char verb, int prec) {
  // The precision from the format replaces the verb's default given by the caller.
  if (f_.precPresent) prec = prec_;
  // The number, with room for a leading sign.
  std::string num(1, '+');
  AppendFloat(num, v, verb, prec, size);
  // AppendFloat writes '-' for negatives and a sign for both infinities; then the '+' put in
  // beforehand is surplus and is dropped.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  // The space flag gives a blank instead of "+" unless plus asks for the sign.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool oldZero = f_.zero;
    f_.zero = false;
    // NaN has no sign of its own, so the added one goes away unless a flag asked for it. "+Inf"
    // keeps its sign in either case.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = oldZero;
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros.
  if (f_.sharp && verb != 'b') {
    // `digits` is the number of significant digits still owed. It stays 0 for 'e' and 'f', whose
    // output already has its full count of decimals.
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec == -1 ? 6 : prec;
        break;
      default:
        break;
    }
    std::string tail;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      // The exponent is set aside so that the point and the zeros go in front of it. For hex verbs
      // an 'e' is a digit and not the start of an exponent.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) --digits;  // significant digits after the first non-zero one
    }
    if (!hasDecimalPoint) {
      // For "%#g" of 0 the count goes from 6 to 5, which gives 0.00000, six digits in total.
      if (num.size() == 2 && num[1] == '0') --digits;  // a leading 0 counts once
      num.push_back('.');
    }
    // "%#g" of 1 counts one digit, leaves 5 to add and gives 1.00000; 1000000 becomes 1.00000e+06.
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.widPresent && wid_ > static_cast<int>(num.size())) {
      // The sign is written ahead of the zeros, so "%08.2f" of -3.14 is -0003.14 and not 000-3.14.
      buf_.push_back(num[0]);
      WritePadding(wid_ - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without the plus flag loses its sign here, and the zero flag can then pad it
  // directly.
  Pad(std::string_view(num).substr(1));
}

// Writes Go's note about a verb that does not fit, such as "%!d(string=hi)". A null `v` stands for
// a nil interface, which has no type to name.
void Printer::BadVerb(char32_t verb, const Value* v) {
  erroring_ = true;
  buf_ += "%!";
  WriteRune(verb);
  buf_.push_back('(');
  if (v == nullptr || NilOf(*v) == NilKind::Interface) {
    buf_ += "<nil>";
  } else {
    buf_ += v->type();
    buf_.push_back('=');
    // The value is printed with 'v', which each kind accepts, so this does not lead back into
    // BadVerb.
    PrintValue(*v, 'v', 0);
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb, const Value& val) {
  switch (verb) {
    case 'v':
      if (f_.sharpV && !is_signed) {
        // Go syntax shows unsigned numbers in hex, so "%#v" of a uint 255 is 0xff while an int
        // stays 255.
        Fmt0x64(v, true);
      } else {
        FmtIntegerRaw(v, 10, is_signed, verb, kLdigits);
      }
      break;
    case 'd': FmtIntegerRaw(v, 10, is_signed, verb, kLdigits); break;
    case 'b': FmtIntegerRaw(v, 2, is_signed, verb, kLdigits); break;
    case 'o':
    case 'O': FmtIntegerRaw(v, 8, is_signed, verb, kLdigits); break;
    case 'x': FmtIntegerRaw(v, 16, is_signed, verb, kLdigits); break;
    case 'X': FmtIntegerRaw(v, 16, is_signed, verb, kUdigits); break;
    case 'c': FmtC(v); break;
    case 'q': FmtQc(v); break;
    case 'U': FmtUnicode(v); break;
    default: BadVerb(verb, &val);
  }
}

void Printer::FmtFloat(double v, int size, char32_t verb, const Value& val) {
  switch (verb) {
    // -1 asks for the shortest text that reads back exactly; the verbs 'e' and 'f' below default
    // to 6 decimals.
    case 'v': FmtFloatRaw(v, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatRaw(v, size, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': FmtFloatRaw(v, size, static_cast<char>(verb), 6); break;
    // AppendFloat knows no 'F', so it is mapped to 'f' before the call.
    case 'F': FmtFloatRaw(v, size, 'f', 6); break;
    default: BadVerb(verb, &val);
  }
}

void Printer::FmtString(std::string_view v, char32_t verb, const Value& val) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSbx(v, kLdigits); break;
    case 'X': FmtSbx(v, kUdigits); break;
    case 'q': FmtQ(v); break;
    default: BadVerb(verb, &val);
  }
}

// Byte slices print as text, hex or a list of numbers, depending on the verb. "%s" of the bytes
// "hi" gives hi and "%v" gives [104 105]. `type` is the name used by the Go syntax form and is
// given separately because it depends on the depth.
void Printer::FmtBytes(std::string_view v, char32_t verb, std::string_view type, const Value& val) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharpV) {
        buf_ += type;
        buf_.push_back('{');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(static_cast<unsigned char>(v[i]), true);
        }
        buf_.push_back('}');
      } else {
        buf_.push_back('[');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_.push_back(' ');
          FmtIntegerRaw(static_cast<unsigned char>(v[i]), 10, false, verb, kLdigits);
        }
        buf_.push_back(']');
      }
      break;
    case 's': Pad(TruncateString(v)); break;
    case 'x': FmtSbx(v, kLdigits); break;
    case 'X': FmtSbx(v, kUdigits); break;
    case 'q': FmtQ(v); break;
    default:
      // Any other verb applies to each byte as a uint8.
      buf_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        // Each byte is wrapped as a uint8 value, so a verb that does not fit is reported per
        // element with the right type name. "%c" of the bytes "hi" gives [h i].
        const Value b = Value::Uint(static_cast<unsigned char>(v[i]), "uint8");
        FmtInteger(b.uint_value(), false, verb, b);
      }
      buf_.push_back(']');
      (void)val;
  }
}

void Printer::FmtPointer(const Value& v, char32_t verb) {
  uint64_t u;
  if (v.kind() == Value::Kind::Pointer) {
    // The address is treated as an unsigned number. Typed nils count as address 0, and kinds that
    // reach this point without an address are reported as a bad verb.
    u = reinterpret_cast<uintptr_t>(v.pointer());
  } else if (NilOf(v) == NilKind::Pointer || NilOf(v) == NilKind::List || NilOf(v) == NilKind::Map) {
    u = 0;
  } else {
    BadVerb(verb, &v);
    return;
  }
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        buf_.push_back('(');
        buf_ += v.type();
        buf_ += ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_.push_back(')');
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        // The sharp flag works the other way round for pointers: 0x is written by default and
        // "%#p" leaves it out.
        Fmt0x64(u, !f_.sharp);
      }
      break;
    case 'p': Fmt0x64(u, !f_.sharp); break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtInteger(u, false, verb, v); break;
    default: BadVerb(verb, &v);
  }
}

bool IsNumberVerb(char32_t verb) {
  switch (verb) {
    case 'd': case 'b': case 'o': case 'O':
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      return true;
    default:
      return false;
  }
}

// Error() and String() methods, as Go's handleMethods applies them.
bool Printer::HandleMethods(const Value& v, char32_t verb) {
  // BadVerb is at work and wants the data itself, so the methods are skipped.
  if (erroring_) return false;
  if (verb == 'w') {  // only Go's Errorf wraps errors; Sprintf marks the verb as bad
    BadVerb(verb, &v);
    return true;
  }
  const bool is_error = v.kind() == Value::Kind::Error;
  // Values without a method text go on to PrintValue, where their kind decides the output.
  if (!is_error && !v.has_string()) return false;
  // Go syntax shows the data, so an error goes on to PrintError and a value with a String() text
  // prints by its kind.
  if (f_.sharpV) return false;  // no GoString methods here
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      // The text is treated like a string operand, so width, precision, quoting and hex apply to
      // it.
      FmtString(is_error ? v.text() : v.string_text(), verb, v);
      return true;
    default:
      break;
  }
  if (is_error && IsNumberVerb(verb)) {
    // This system's convention: a number verb given an error prints its text.
    Pad(v.text());
    return true;
  }
  return false;
}

// An error whose methods did not apply: printed as its record. For Go's
// errors.New that is a pointer to a record with the one field s.
void Printer::PrintError(const Value& v, char32_t verb) {
  // errors.New is recognised by its type name; other error types are printed without the braces,
  // as their fields are not known here.
  const bool plain = v.type() == "*errors.errorString";
  if (f_.sharpV) {
    if (plain) buf_ += "&errors.errorString{s:";
    FmtQ(v.text());
    if (plain) buf_.push_back('}');
    return;
  }
  if (plain) buf_ += "&{";
  // Wrapped as a string so that a bad verb names the field's type: "%t" of such an error gives
  // &{%!t(string=msg)}.
  FmtString(v.text(), verb, Value::String(v.text()));
  if (plain) buf_.push_back('}');
}

// Entry point for a whole operand. A nil interface and the verbs 'T' and 'p' are settled first,
// since they do not depend on the value's methods; then the method text has priority over the
// data.
void Printer::PrintArg(const Value& v, char32_t verb) {
  if (NilOf(v) == NilKind::Interface) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  if (verb == 'T') {
    // The type name goes through FmtS, so width and precision work on it.
    FmtS(v.type());
    return;
  }
  if (verb == 'p') {
    FmtPointer(v, 'p');
    return;
  }
  if (HandleMethods(v, verb)) return;
  PrintValue(v, verb, 0);
}

// Prints by kind and calls itself for elements, fields, keys and values. At depth 0 the caller has
// already tried the methods, or wants them skipped; deeper values get their own try here.
void Printer::PrintValue(const Value& v, char32_t verb, int depth) {
  using K = Value::Kind;
  if (depth > 0 && HandleMethods(v, verb)) return;
  switch (v.kind()) {
    case K::Nil:
      switch (NilOf(v)) {
        case NilKind::Pointer:
          FmtPointer(v, verb);
          break;
        case NilKind::List:
          if (IsByteList(v) && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
            // A nil byte slice acts as empty text for these verbs: nothing for %s, and "" in
            // quotes for %q.
            FmtBytes("", verb, v.type(), v);
          } else if (f_.sharpV) {
            buf_ += depth == 0 && IsByteList(v) ? "[]byte" : v.type();
            buf_ += "(nil)";
          } else {
            buf_ += "[]";
          }
          break;
        case NilKind::Map:
          if (f_.sharpV) {
            buf_ += v.type();
            buf_ += "(nil)";
          } else {
            buf_ += "map[]";
          }
          break;
        default:
          if (f_.sharpV) {
            buf_ += v.type().empty() ? "interface {}" : v.type();
            buf_ += "(nil)";
          } else {
            buf_ += "<nil>";
          }
      }
      break;
    case K::Bool: FmtBool(v.bool_value(), verb, v); break;
    case K::Int: FmtInteger(static_cast<uint64_t>(v.int_value()), true, verb, v); break;
    case K::Uint: FmtInteger(v.uint_value(), false, verb, v); break;
    // The type name tells whether the shortest digits are searched for in float or double
    // precision.
    case K::Float: FmtFloat(v.float_value(), v.type() == "float32" ? 32 : 64, verb, v); break;
    case K::String: FmtString(v.text(), verb, v); break;
    // Go names an operand itself "[]byte" but a nested one by its reflected type, "[]uint8".
    case K::Bytes: FmtBytes(v.text(), verb, depth == 0 ? "[]byte" : v.type(), v); break;
    case K::Error: PrintError(v, verb); break;
    case K::Pointer: FmtPointer(v, verb); break;
    case K::List: {
      const auto& elems = v.elems();
      if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && IsByteList(v)) {
        // A byte list built from separate values is gathered into one string, so it prints like a
        // Bytes value for the text verbs.
        std::string bytes;
        bytes.reserve(elems.size());
        for (const Value& e : elems) bytes.push_back(static_cast<char>(e.uint_value()));
        FmtBytes(bytes, verb, v.type(), v);
        break;
      }
      if (f_.sharpV) {
        buf_ += v.type();
        buf_.push_back('{');
        for (size_t i = 0; i < elems.size(); ++i) {
          if (i > 0) buf_ += ", ";
          PrintValue(elems[i], verb, depth + 1);
        }
        buf_.push_back('}');
      } else {
        buf_.push_back('[');
        for (size_t i = 0; i < elems.size(); ++i) {
          if (i > 0) buf_.push_back(' ');
          PrintValue(elems[i], verb, depth + 1);
        }
        buf_.push_back(']');
      }
      break;
    }
    case K::Record: {
      if (f_.sharpV) buf_ += v.type();
      buf_.push_back('{');
      const auto& fields = v.fields();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
          if (f_.sharpV) {
            buf_ += ", ";
          } else {
            buf_.push_back(' ');
          }
        }
        // Names appear for "%+v" and "%#v"; a field stored without a name prints its value alone.
        if ((f_.plusV || f_.sharpV) && !fields[i].first.empty()) {
          buf_ += fields[i].first;
          buf_.push_back(':');
        }
        PrintValue(fields[i].second, verb, depth + 1);
      }
      buf_.push_back('}');
      break;
    }
    case K::Map: {
      if (f_.sharpV) {
        buf_ += v.type();
        buf_.push_back('{');
      } else {
        buf_ += "map[";
      }
      const auto& entries = v.entries();
      // Indexes are sorted and not the entries, which are shared and constant. Stable sorting
      // keeps equal keys in the order given.
      std::vector<size_t> order(entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return CompareKeys(entries[x].first, entries[y].first) < 0;
      });
      for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
          if (f_.sharpV) {
            buf_ += ", ";
          } else {
            buf_.push_back(' ');
          }
        }
        PrintValue(entries[order[i]].first, verb, depth + 1);
        buf_.push_back(':');
        PrintValue(entries[order[i]].second, verb, depth + 1);
      }
      buf_.push_back(f_.sharpV ? '}' : ']');
      break;
    }
  }
}

// Serves the '*' in a width or precision. The operand is used up even if it is not a number or too
// large, so the verb reads the one after it, and `isInt` false makes the caller write BADWIDTH or
// BADPREC.
void Printer::IntFromArg(std::span<const Value> a, size_t& argNum, int& num, bool& isInt) {
  num = 0;
  isInt = false;
  if (argNum >= a.size()) return;
  const Value& v = a[argNum];
  if (v.kind() == Value::Kind::Int) {
    const int64_t n = v.int_value();
    if (!TooLarge(n)) {
      num = static_cast<int>(n);
      isInt = true;
    }
  } else if (v.kind() == Value::Kind::Uint) {
    const uint64_t n = v.uint_value();
    if (n <= 1000000) {
      num = static_cast<int>(n);
      isInt = true;
    }
  }
  ++argNum;
}

// Go's argNumber: an explicit "[n]" operand index at format[i].
struct ArgIndex {
  size_t argNum;
  size_t i;
  bool found;
};

// Copies literal text and handles one directive per turn: flags, index, width, index and
// precision, index, verb. Errors in a directive are written into the output and the loop goes on,
// so a bad format still gives a result.
void Printer::DoPrintf(std::string_view format, std::span<const Value> a) {
  const size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;  // the previous item of the format was an index like [3]
  reordered_ = false;

  // Reads an index at position i, if one is there, and returns the operand to use and where to
  // continue. Numbers in the format start at 1 and are returned from 0, so "[3]" selects a[2].
  auto argNumber = [&](size_t num, size_t i) -> ArgIndex {
    if (i >= end || format[i] != '[') return {num, i, false};
    reordered_ = true;
    // Parses "[n]"; wid is the number of bytes up to and with the ']'.
    int64_t index = -1;
    // Without a closing bracket the '[' alone is skipped, and what follows is read as ordinary
    // directive text.
    size_t wid = 1;
    bool ok = false;
    std::string_view f = format.substr(i);
    if (f.size() >= 3) {
      for (size_t k = 1; k < f.size(); ++k) {
        if (f[k] == ']') {
          const Num n = ParseNum(f, 1, k);
          if (!n.isnum || n.newi != k) {
            wid = k + 1;
          } else {
            index = static_cast<int64_t>(n.num) - 1;
            wid = k + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && index < static_cast<int64_t>(a.size())) {
      return {static_cast<size_t>(index), i + wid, true};
    }
    // The operand number stays as it was, but the directive will print BADINDEX when its verb is
    // reached.
    goodArgNum_ = false;
    return {num, i + wid, ok};
  };

  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    // Literal text is copied in one run up to the next percent sign.
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;  // done

    ++i;  // the '%'
    ClearFlags();
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Minus has priority in either order: "%-05d" refuses the zero here, and "%0-5d" clears it
        // in the branch for '-'.
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: a lower-case ASCII verb with no width, precision or index.
        if (c >= 'a' && c <= 'z' && argNum < a.size()) {
          if (c == 'v') {
            // The flags are moved and not copied, so numbers inside the value do not pick up a 0x
            // or a plus sign from "%#v" or "%+v".
            f_.sharpV = f_.sharp;  // Go syntax
            f_.sharp = false;
            f_.plusV = f_.plus;  // field names
            f_.plus = false;
          }
          PrintArg(a[argNum], static_cast<char32_t>(c));
          ++argNum;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    // An explicit operand index?
    ArgIndex ai = argNumber(argNum, i);
    argNum = ai.argNum;
    i = ai.i;
    afterIndex = ai.found;

    // Width?
    if (i < end && format[i] == '*') {
      ++i;
      IntFromArg(a, argNum, wid_, f_.widPresent);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      if (wid_ < 0) {  // a negative width means the minus flag
        wid_ = -wid_;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      const Num n = ParseNum(format, i, end);
      wid_ = n.num;
      f_.widPresent = n.isnum;
      i = n.newi;
      // An index has to stand directly before the '*' or the verb it belongs to, so digits after
      // it are an error.
      if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    // Precision?
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      ai = argNumber(argNum, i);
      argNum = ai.argNum;
      i = ai.i;
      afterIndex = ai.found;
      if (i < end && format[i] == '*') {
        ++i;
        IntFromArg(a, argNum, prec_, f_.precPresent);
        if (prec_ < 0) {  // a negative precision makes no sense
          prec_ = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        const Num n = ParseNum(format, i, end);
        prec_ = n.num;
        f_.precPresent = n.isnum;
        i = n.newi;
        // A point without digits means precision 0, so "%.f" prints no decimals.
        if (!f_.precPresent) {
          prec_ = 0;
          f_.precPresent = true;
        }
      }
    }

    // An index right before the verb, as in "%6.2[1]f". It is skipped if one was just read, since
    // two in a row are not allowed.
    if (!afterIndex) {
      ai = argNumber(argNum, i);
      argNum = ai.argNum;
      i = ai.i;
      afterIndex = ai.found;
    }

    if (i >= end) {
      // The format ended inside a directive, for example "50%".
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      // A verb may be a character of several bytes; it is decoded whole so that the error text
      // shows it intact.
      const DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = static_cast<size_t>(d.size);
    }
    i += size;

    if (verb == '%') {  // a percent takes no operand and ignores width and precision
      buf_.push_back('%');
    } else if (!goodArgNum_) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[argNum], verb);
      ++argNum;
    }
  }

  // Operands left over, unless the format picked operands by index.
  if (!reordered_ && argNum < a.size()) {
    // Flags left by the last directive would otherwise shape the list of surplus operands.
    ClearFlags();
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < a.size(); ++k) {
      if (k > argNum) buf_ += ", ";
      if (NilOf(a[k]) == NilKind::Interface) {
        buf_ += "<nil>";
      } else {
        buf_ += a[k].type();
        buf_.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf_.push_back(')');
  }
}

void Printer::DoPrint(std::span<const Value> a) {
  bool prevString = false;
  for (size_t k = 0; k < a.size(); ++k) {
    // A String() text does not count as a string here; the operand's kind decides, so two such
    // values still get a blank between them.
    const bool isString = a[k].kind() == Value::Kind::String;
    // A blank between two operands when neither is a string.
    if (k > 0 && !isString && !prevString) buf_.push_back(' ');
    PrintArg(a[k], 'v');
    prevString = isString;
  }
}

void Printer::DoPrintList(std::span<const Value> a) {
  ClearFlags();
  buf_.push_back('[');
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf_.push_back(' ');
    // Depth 1 makes PrintValue try the Error() and String() texts, which it leaves to PrintArg at
    // depth 0.
    PrintValue(a[k], 'v', 1);
  }
  buf_.push_back(']');
}
}  // namespace

std::string SprintfV(std::string_view format, std::span<const Value> args) {
  std::string out;
  // A rough guess that saves reallocations; the string still grows when the operands are longer.
  out.reserve(format.size() + 16 * args.size());
  Printer(out).DoPrintf(format, args);
  return out;
}

std::string SprintV(std::span<const Value> args) {
  std::string out;
  Printer(out).DoPrint(args);
  return out;
}

std::string SprintListV(std::span<const Value> args) {
  std::string out;
  Printer(out).DoPrintList(args);
  return out;
}

}  // namespace gofmt
