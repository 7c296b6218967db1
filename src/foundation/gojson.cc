// JSON with Go's encoding/json behaviour: parsing through nlohmann's SAX
// interface into ordered values, Go's syntax-error texts, Go's string, number
// and base64 forms.
#include "foundation/gojson.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "foundation/gobase64.h"
#include "foundation/gofmt.h"

namespace gojson {

// Deeper nesting is refused: it is never legitimate here, and it bounds the
// recursion of decoding, copying and encoding.
constexpr size_t kMaxDepth = 1000;

std::string TypeError::Error() const {
  // Either name being set selects the field form, so the result reads like "json: cannot unmarshal
  // string into Go struct field Config.port of type int". With both empty, as for a value outside
  // a record, the shorter form is used.
  if (!Struct.empty() || !Field.empty()) {
    return "json: cannot unmarshal " + Value + " into Go struct field " + Struct + "." + Field + " of type " + Type;
  }
  return "json: cannot unmarshal " + Value + " into Go value of type " + Type;
}

namespace {

errs::error MakeError(std::string text) { return errs::New(std::move(text)); }

// --- Go's syntax scanner (encoding/json/scanner.go), for its error texts ---

std::string QuoteChar(unsigned char c) {
  // The two quote characters are handled by hand because their escaping swaps in single quotes:
  // Quote would escape the double quote and leave the single one bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  gofmt::AppendRune(one, c);  // Go quotes string(c): the rune of that value
  const std::string q = gofmt::Quote(one);
  // Quote wraps its result in double quotes. Cutting the first and last character and adding
  // single quotes turns "\n" into '\n', with the escape kept.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A byte-at-a-time state machine: state_ says what may come next, and parse_ holds one entry per
// open container, so that the end of a value can be judged by what encloses it. It builds no
// values; ParseDom runs it after the real parser has refused the input, to get the error text.
class Scanner {
 public:
  // The text of Go's *json.SyntaxError for data, or empty when data is valid.
  static std::string Check(std::string_view data) {
    Scanner s;
    // Stops at the first byte reported as kError. kEndTop does not stop the loop, since white
    // space may still follow the top-level value.
    for (const char ch : data) {
      if (s.Step(static_cast<unsigned char>(ch)) == kError) return s.err_;
    }
    return s.Eof();
  }

 private:
  enum Result { kContinue, kEndTop, kError };
  enum State {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop, InString,
    InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123, Neg, One, Zero, Dot,
    Dot0, E, ESign, E0, T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error
  };
  // What the innermost open container is waiting to finish: a key, the value after a key, or an
  // array element.
  enum Parse { ObjectKey, ObjectValue, ArrayValue };

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Result Fail(unsigned char c, const char* context) {
    state_ = Error;
    err_ = "invalid character " + QuoteChar(c) + " " + context;
    return kError;
  }

  Result Push(unsigned char c, Parse p) {
    parse_.push_back(p);
    // The entry is pushed before the test, so 1000 nested containers pass and the 1001st fails.
    // DomBuilder::Open refuses at the same depth without giving a reason, and this text is what
    // the caller then sees.
    if (parse_.size() <= kMaxDepth) return kContinue;
    return Fail(c, "exceeded max depth");
  }

  void Pop() {
    parse_.pop_back();
    // Closing the outermost container completes the document at once. Otherwise the closed
    // container is itself a finished value of its parent, so a comma or closing bracket is
    // expected next.
    if (parse_.empty()) {
      state_ = EndTop;
      end_top_ = true;
    } else {
      state_ = EndValue;
    }
  }

  std::string Eof() {
    // The error is tested before end_top_ because both can be set: with "1 x" the value ended
    // properly, and the trailing x then failed.
    if (!err_.empty()) return err_;
    if (end_top_) return "";
    // A top-level number has no closing mark, so a space is fed in to end it: "12" is complete
    // after this step. Input cut inside a literal fails here on that space, so "tru" reports an
    // invalid ' ' rather than an unexpected end.
    Step(' ');
    if (end_top_) return "";
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return err_;
  }

  Result Literal(unsigned char c, unsigned char want, State next, const char* context) {
    if (c == want) {
      state_ = next;
      return kContinue;
    }
    return Fail(c, context);
  }

  Result Step(unsigned char c) {
    switch (state_) {
      case BeginValueOrEmpty:
        if (IsSpace(c)) return kContinue;
        // An empty array closes here. After a comma the state is BeginValue, which has no such
        // case, so "[1,]" is refused at the bracket.
        if (c == ']') return StepEndValue(c);
        return StepBeginValue(c);
      case BeginValue:
        return StepBeginValue(c);
      case BeginStringOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == '}') {
          // StepEndValue accepts '}' just under ObjectValue, so the entry is switched first to let
          // "{}" close as if a pair had been read.
          parse_.back() = ObjectValue;
          return StepEndValue(c);
        }
        return StepBeginString(c);
      case BeginString:
        return StepBeginString(c);
      case EndValue:
        return StepEndValue(c);
      case EndTop:
        // Fail stores the text, but kEndTop is still returned. Check picks the error up on the
        // next byte, through the Error state, or in Eof if this byte was the last.
        if (!IsSpace(c)) Fail(c, "after top-level value");
        return kEndTop;
      case InString:
        if (c == '"') {
          // Keys and string values both end in this state. The top of parse_ tells StepEndValue
          // whether a colon or a comma and closing bracket must follow.
          state_ = EndValue;
          return kContinue;
        }
        if (c == '\\') {
          state_ = InStringEsc;
          return kContinue;
        }
        // Raw control bytes are refused, while bytes from 0x80 up pass without a UTF-8 check,
        // because Go accepts malformed text in strings and MendStrings repairs it.
        if (c < 0x20) return Fail(c, "in string literal");
        return kContinue;
      case InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = InString;
            return kContinue;
          case 'u':
            state_ = InStringEscU;
            return kContinue;
          default:
            return Fail(c, "in string escape code");
        }
      case InStringEscU:
      case InStringEscU1:
      case InStringEscU12:
      case InStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // Each hex digit moves one state on, and the fourth returns to the string body.
        state_ = state_ == InStringEscU123 ? InString : static_cast<State>(state_ + 1);
        return kContinue;
      case Neg:
        if (c == '0') {
          state_ = Zero;
          return kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = One;
          return kContinue;
        }
        return Fail(c, "in numeric literal");
      case One:
        if (c >= '0' && c <= '9') return kContinue;
        return StepZero(c);
      case Zero:
        // No digit may follow a leading zero. In "01" the 0 is taken as a finished value, and the
        // 1 is reported as a character after the top-level value.
        return StepZero(c);
      case Dot:
        if (c >= '0' && c <= '9') {
          state_ = Dot0;
          return kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case Dot0:
        if (c >= '0' && c <= '9') return kContinue;
        if (c == 'e' || c == 'E') {
          state_ = E;
          return kContinue;
        }
        return StepEndValue(c);
      case E:
        if (c == '+' || c == '-') {
          state_ = ESign;
          return kContinue;
        }
        // The sign is optional, so a digit straight after the e is handled as if a sign had been
        // read.
        [[fallthrough]];
      case ESign:
        if (c >= '0' && c <= '9') {
          state_ = E0;
          return kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case E0:
        if (c >= '0' && c <= '9') return kContinue;
        return StepEndValue(c);
      case T: return Literal(c, 'r', Tr, "in literal true (expecting 'r')");
      case Tr: return Literal(c, 'u', Tru, "in literal true (expecting 'u')");
      case Tru: return Literal(c, 'e', EndValue, "in literal true (expecting 'e')");
      case F: return Literal(c, 'a', Fa, "in literal false (expecting 'a')");
      case Fa: return Literal(c, 'l', Fal, "in literal false (expecting 'l')");
      case Fal: return Literal(c, 's', Fals, "in literal false (expecting 's')");
      case Fals: return Literal(c, 'e', EndValue, "in literal false (expecting 'e')");
      case N: return Literal(c, 'u', Nu, "in literal null (expecting 'u')");
      case Nu: return Literal(c, 'l', Nul, "in literal null (expecting 'l')");
      case Nul: return Literal(c, 'l', EndValue, "in literal null (expecting 'l')");
      case Error:
        return kError;
    }
    return kError;
  }

  Result StepBeginValue(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    switch (c) {
      case '{':
        state_ = BeginStringOrEmpty;
        return Push(c, ObjectKey);
      case '[':
        state_ = BeginValueOrEmpty;
        return Push(c, ArrayValue);
      case '"': state_ = InString; return kContinue;
      case '-': state_ = Neg; return kContinue;
      case '0': state_ = Zero; return kContinue;
      case 't': state_ = T; return kContinue;
      case 'f': state_ = F; return kContinue;
      case 'n': state_ = N; return kContinue;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      state_ = One;
      return kContinue;
    }
    return Fail(c, "looking for beginning of value");
  }

  Result StepBeginString(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    if (c == '"') {
      state_ = InString;
      return kContinue;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  // Shared by the Zero and One states: after the integer part comes a fraction, an exponent or the
  // end of the number.
  Result StepZero(unsigned char c) {
    if (c == '.') {
      state_ = Dot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      state_ = E;
      return kContinue;
    }
    return StepEndValue(c);
  }

  // Handles the byte after a complete value. A number ends only when a foreign byte is seen, so
  // that byte has to be judged here and not skipped.
  Result StepEndValue(unsigned char c) {
    if (parse_.empty()) {
      state_ = EndTop;
      end_top_ = true;
      // The byte is run again under EndTop, so white space passes and anything else is an error.
      // The recursion is one level deep, as EndTop does not come back here.
      return Step(c);
    }
    if (IsSpace(c)) {
      // The state must be set even for white space, since the caller may still be in a number
      // state. Otherwise "[1 2]" would be read on as a single number instead of failing at the 2.
      state_ = EndValue;
      return kContinue;
    }
    switch (parse_.back()) {
      case ObjectKey:
        if (c == ':') {
          parse_.back() = ObjectValue;
          state_ = BeginValue;
          return kContinue;
        }
        return Fail(c, "after object key");
      case ObjectValue:
        if (c == ',') {
          parse_.back() = ObjectKey;
          // BeginString, unlike BeginStringOrEmpty, does not take a closing brace, so a comma
          // before '}' is refused.
          state_ = BeginString;
          return kContinue;
        }
        if (c == '}') {
          Pop();
          return kContinue;
        }
        return Fail(c, "after object key:value pair");
      case ArrayValue:
        if (c == ',') {
          state_ = BeginValue;
          return kContinue;
        }
        if (c == ']') {
          Pop();
          return kContinue;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  State state_ = BeginValue;
  std::vector<Parse> parse_;
  // Set once the top-level value is complete. Eof reads it to tell a whole document from one that
  // was cut short.
  bool end_top_ = false;
  std::string err_;
};

// --- building the parsed value ---

using ObjectBase = Json::object_t::Container;

// Builds the value from nlohmann's events. Objects keep repeated keys (each
// one applies in turn when decoding into a record, as in Go).
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() override { return Put(nullptr) != nullptr; }
  bool boolean(bool v) override { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(v) != nullptr; }
  bool string(string_t& v) override { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    // Held until the value's event arrives. Put moves it into the object when the value starts, so
    // keys of a nested object cannot overwrite it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Drops just the pointer; the container already sits in its parent, where Put placed it.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // ParseDom falls back on this text when the input is valid by Go's grammar but the library
    // still refuses it.
    reason_ = ex.what();
    return false;
  }
  const std::string& reason() const { return reason_; }

 private:
  template <class V>
  Json* Put(V&& v) {
    // With no container open, the value is the document itself and replaces root_.
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    // The cast to the underlying container bypasses the object's own insertion, which would look
    // for an existing key. That is how {"a":1,"a":2} keeps both entries.
    auto& obj = static_cast<ObjectBase&>(top->get_ref<Json::object_t&>());
    obj.emplace_back(std::move(key_), Json(std::forward<V>(v)));
    return &obj.back().second;
  }

  bool Open(Json&& container) {
    // Returning false makes the parser stop without calling parse_error, so reason() stays empty.
    // The error text comes from Scanner, which has the same limit.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Put(std::move(container)));
    return true;
  }

  Json& root_;
  // Pointers to the open containers, outermost first. They stay valid because values are added to
  // the innermost one alone: an outer array or object, whose growth could move its elements, does
  // not grow while a child is open.
  std::vector<Json*> stack_;
  std::string key_;
  std::string reason_;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects hex digits, which callers check first. Setting bit 0x20 folds A-F to a-f, so "D83d"
// gives 0xD83D.
int HexValue(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// Go reads strings leniently where the JSON grammar says nothing: each byte
// that is not UTF-8 becomes U+FFFD, and so does a \u escape of a lone
// surrogate. Returns the text so mended, or nothing when it needs no change.
std::optional<std::string> MendStrings(std::string_view data) {
  std::string out;
  bool changed = false;
  // Offset of the first input byte not yet written to out. Unchanged runs are copied in one piece
  // at the next replacement, so replacements must be made in ascending order.
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(data.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
    changed = true;
  };
  bool in_string = false;
  for (size_t i = 0; i < data.size();) {
    const auto c = static_cast<unsigned char>(data[i]);
    // Bytes outside strings are left alone, so a stray non-ASCII byte there remains a syntax
    // error.
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      if (i + 5 < data.size() && data[i + 1] == 'u' && IsHexDigit(data[i + 2]) && IsHexDigit(data[i + 3]) &&
          IsHexDigit(data[i + 4]) && IsHexDigit(data[i + 5])) {
        const int r = HexValue(data.substr(i + 2, 4));
        if (r >= 0xD800 && r <= 0xDFFF) {
          // A high surrogate followed by an escaped low one is a pair.
          const bool pair = r < 0xDC00 && i + 11 < data.size() && data[i + 6] == '\\' && data[i + 7] == 'u' &&
                            IsHexDigit(data[i + 8]) && IsHexDigit(data[i + 9]) && IsHexDigit(data[i + 10]) &&
                            IsHexDigit(data[i + 11]) && HexValue(data.substr(i + 8, 4)) >= 0xDC00 &&
                            HexValue(data.substr(i + 8, 4)) <= 0xDFFF;
          if (pair) {
            // Both halves are skipped together; looked at alone, the low half would be taken for a
            // lone surrogate.
            i += 12;
            continue;
          }
          replace(i, 6, "\\ufffd");
        }
        i += 6;
      } else {
        i += 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      const gofmt::DecodedRune d = gofmt::DecodeRune(data.substr(i));
      // Size 1 marks a bad byte, as ASCII was handled above. A U+FFFD really present in the input
      // decodes with size 3 and is kept.
      if (d.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += static_cast<size_t>(d.size);
    }
  }
  if (!changed) return std::nullopt;
  out.append(data.substr(copied));
  return out;
}

// On failure out may hold a partly built value, which the caller must reset, and reason is empty
// if the builder itself refused an event.
bool SaxParse(std::string_view data, Json& out, std::string& reason) {
  DomBuilder builder(out);
  bool ok = false;
  try {
    // The last two arguments make trailing text after the value an error and refuse comments, as
    // Go does.
    ok = Json::sax_parse(data.begin(), data.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // the SAX parser reports through the handler; be safe anyway
    reason = e.what();
    return false;
  }
  if (!ok) reason = builder.reason();
  return ok;
}

// --- numbers ---

void AppendGoJsonFloat(std::string& out, double f, int bits) {
  // As ES6 prints numbers: like %g, with other exponent cut-offs and no
  // padding of the exponent.
  const double abs = std::fabs(f);
  char fmt = 'f';
  // Zero is below the lower cut-off but must print as 0, not in exponent form.
  if (abs != 0) {
    // For 64 bits, 1e20 prints as 100000000000000000000 and 1e21 as 1e+21. A float32 is compared
    // in its own precision, so that rounding to double does not move it across a cut-off.
    if ((bits == 64 && (abs < 1e-6 || abs >= 1e21)) ||
        (bits == 32 && (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f))) {
      fmt = 'e';
    }
  }
  const size_t start = out.size();
  gofmt::AppendFloat(out, f, fmt, -1, bits);
  if (fmt == 'e') {
    // e-09 becomes e-9
    const size_t n = out.size() - start;
    // In "1e-07" the last digit is moved over the zero and the end dropped, giving "1e-7". An
    // exponent such as e-10 has no zero there and stays.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  }
}

// A number as Go's error texts show it ("number 1.5").
std::string NumberText(const Json& j) {
  std::string s = "number ";
  // Unsigned is tested first because is_number_integer is true for unsigned values as well.
  if (j.is_number_unsigned()) {
    s += std::to_string(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    s += std::to_string(j.get<int64_t>());
  } else {
    AppendGoJsonFloat(s, j.get<double>(), 64);
  }
  return s;
}

// The word Go uses for the JSON value in a type error; kinds not listed are reported as null.
std::string_view KindText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// --- Encoder ---

void Encoder::Int(int64_t v) {
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room. It writes no
  // terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Encoder::Uint(uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Encoder::Float(double v, int bits) {
  // JSON has no form for these values. The error is passed to Fail, and null is written so that
  // the output still has a value in this place.
  if (std::isnan(v) || std::isinf(v)) {
    std::string text;
    gofmt::AppendFloat(text, v, 'g', -1, bits);
    Fail(MakeError("json: unsupported value: " + text));
    out_ += "null";
    return;
  }
  AppendGoJsonFloat(out_, v, bits);
}

void Encoder::String(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  // Start of the run not yet copied. Plain characters just advance i, and the run is flushed
  // before each escape and once at the end.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out_.append(s.substr(start, i - start));
      out_.push_back('\\');
      switch (b) {
        case '\\':
        case '"': out_.push_back(static_cast<char>(b)); break;
        case '\n': out_.push_back('n'); break;
        case '\r': out_.push_back('r'); break;
        case '\t': out_.push_back('t'); break;
        default:
          // Other control bytes, and <, >, & so that the text is safe in HTML.
          out_ += "u00";
          out_.push_back(kHex[b >> 4]);
          out_.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const gofmt::DecodedRune d = gofmt::DecodeRune(s.substr(i));
    if (d.size == 1) {  // not UTF-8
      out_.append(s.substr(start, i - start));
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {  // line and paragraph separators break JSONP
      out_.append(s.substr(start, i - start));
      out_ += "\\u202";
      // The two separators differ in the last hex digit alone, so 0x2028 gives 8 and 0x2029 gives
      // 9.
      out_.push_back(kHex[d.rune & 0xF]);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}

// --- Decoder ---

void Decoder::TypeError(const Json& j, std::string_view type) { TypeErrorText(std::string(KindText(j)), type); }

void Decoder::TypeErrorText(std::string value, std::string_view type) {
  // The first type error is kept and later ones are dropped, so decoding can go on past a bad
  // field and still report the earliest.
  if (err_) return;
  std::string field;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) field.push_back('.');
    field.append(path_[i]);
  }
  err_ = errs::error(std::make_shared<const gojson::TypeError>(std::move(value), std::string(type),
                                                                std::string(struct_), std::move(field)));
}

Decoder::FieldScope::FieldScope(Decoder& d, std::string_view go_type, std::string_view key)
    : d_(d), saved_struct_(d.struct_), saved_depth_(d.path_.size()) {
  // The old record name and path depth were saved in the initializer list, before these changes.
  // Nested scopes replace the record name but extend the path: key b of pkg.Inner, inside key a of
  // pkg.Outer, is reported as Inner.a.b.
  d_.struct_ = detail::RecordName(go_type);
  d_.path_.push_back(key);
}

Decoder::FieldScope::~FieldScope() {
  // Restores the state of the enclosing field, so scopes must end in the reverse order of their
  // creation, as locals do.
  d_.struct_ = saved_struct_;
  d_.path_.resize(saved_depth_);
}

namespace detail {

// Keeps what follows the last dot, so "pkg.Config" gives "Config"; a name without a dot is
// returned whole. The result is a view into go_type and lives no longer than its text.
std::string_view RecordName(std::string_view go_type) {
  const size_t dot = go_type.rfind('.');
  return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
}

errs::error ParseDom(std::string_view data, Json& out) {
  std::string reason;
  // A byte-order mark is no JSON for Go; the library would skip it.
  const bool bom = data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF";
  if (!bom) {
    // Most of the cost is spared for good input: the text is parsed as it stands, and only a
    // refusal leads to mending and a second parse. If there is nothing to mend, a retry could not
    // succeed and is skipped.
    if (SaxParse(data, out, reason)) return {};
    if (const std::optional<std::string> mended = MendStrings(data)) {
      out = Json();
      if (SaxParse(*mended, out, reason)) return {};
    }
  }
  out = Json();
  // Checks the original bytes, not the mended ones, so the error quotes what the input held. A
  // byte-order mark fails here on its first byte.
  std::string text = Scanner::Check(data);
  if (text.empty()) {
    // Valid for Go, refused here: a number beyond the range of a float64.
    const size_t tag = reason.find("] ");
    // Cuts the library's bracketed exception tag from the front of its message and keeps the rest.
    text = "json: cannot parse input: " + (tag == std::string::npos ? reason : reason.substr(tag + 2));
  }
  return MakeError(std::move(text));
}

// Gives each key one entry, at all depths: the last value wins but stays at the first position, so
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
void CollapseDuplicates(Json& j) {
  if (j.is_array()) {
    for (Json& e : j) CollapseDuplicates(e);
    return;
  }
  if (!j.is_object()) return;
  auto& obj = static_cast<ObjectBase&>(j.get_ref<Json::object_t&>());
  bool repeated = false;
  // For small objects, comparing all pairs avoids building a hash table; larger ones use a set of
  // views into the keys, which stay put during the scan.
  if (obj.size() <= 16) {
    for (size_t a = 0; a < obj.size() && !repeated; ++a) {
      for (size_t b = a + 1; b < obj.size(); ++b) {
        if (obj[a].first == obj[b].first) {
          repeated = true;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, size_t> seen;
    for (const auto& kv : obj) {
      if (!seen.emplace(kv.first, 0).second) {
        repeated = true;
        break;
      }
    }
  }
  if (repeated) {
    ObjectBase merged;
    std::unordered_map<std::string, size_t> at;
    for (auto& kv : obj) {
      // The map gives each key its index in merged; merged.size() is the position a new key is
      // about to take.
      auto [it, fresh] = at.emplace(kv.first, merged.size());
      if (fresh) {
        merged.emplace_back(kv.first, std::move(kv.second));
      } else {
        merged[it->second].second = std::move(kv.second);
      }
    }
    obj.swap(merged);
  }
  // Runs after the merge, so values that were replaced are not visited.
  for (auto& kv : obj) CollapseDuplicates(kv.second);
}

// Compares without regard to ASCII case, walking name byte by byte and key by character, as one
// key character may take several bytes. A name holding non-ASCII bytes does not match.
bool FoldEqual(std::string_view name, std::string_view key) {
  size_t k = 0;
  for (const char nc : name) {
    if (k >= key.size()) return false;
    const auto kb = static_cast<unsigned char>(key[k]);
    const char lower = static_cast<char>(nc >= 'A' && nc <= 'Z' ? nc + 32 : nc);
    if (kb < 0x80) {
      const char klower = static_cast<char>(kb >= 'A' && kb <= 'Z' ? kb + 32 : kb);
      if (lower != klower) return false;
      ++k;
      continue;
    }
    // The Kelvin sign folds to k, the long s to s.
    const gofmt::DecodedRune d = gofmt::DecodeRune(key.substr(k));
    if (!((lower == 'k' && d.rune == 0x212A) || (lower == 's' && d.rune == 0x17F))) return false;
    k += static_cast<size_t>(d.size);
  }
  // Key bytes left over mean the key is longer than the name.
  return k == key.size();
}

bool DecodeSigned(Decoder& d, const Json& j, int64_t min, int64_t max, std::string_view type, int64_t& out) {
  // Null is no error in Go and leaves the target as it was: false is returned with out untouched
  // and nothing recorded.
  if (j.is_null()) return false;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const int64_t v = j.get<int64_t>();
    if (v >= min && v <= max) {
      out = v;
      return true;
    }
  } else if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    // The cast needs max to be non-negative. Comparing as unsigned keeps values above the int64
    // range from wrapping to negative ones.
    if (v <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(v);
      return true;
    }
  } else if (!j.is_number()) {
    d.TypeError(j, type);
    return false;
  }
  // Reached by integers out of range and by numbers stored as floating point, so 300 for an int8
  // gives "number 300", and 1.5 is refused rather than truncated.
  d.TypeErrorText(NumberText(j), type);
  return false;
}

bool DecodeUnsigned(Decoder& d, const Json& j, uint64_t max, std::string_view type, uint64_t& out) {
  if (j.is_null()) return false;
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v <= max) {
      out = v;
      return true;
    }
  } else if (j.is_number_integer()) {  // signed storage, as values built in code may have
    const int64_t v = j.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64.
    if (v >= 0 && static_cast<uint64_t>(v) <= max) {
      out = static_cast<uint64_t>(v);
      return true;
    }
  } else if (!j.is_number()) {
    d.TypeError(j, type);
    return false;
  }
  d.TypeErrorText(NumberText(j), type);
  return false;
}

bool DecodeFloat(Decoder& d, const Json& j, int bits, double& out) {
  const std::string_view type = bits == 32 ? "float32" : "float64";
  if (j.is_null()) return false;
  if (!j.is_number()) {
    d.TypeError(j, type);
    return false;
  }
  const double v = j.get<double>();
  // A value such as 1e39 fits a double but becomes infinite as a float. One that fits is returned
  // in double precision, not rounded here.
  if (bits == 32 && std::isinf(static_cast<float>(v))) {  // beyond float32
    d.TypeErrorText(NumberText(j), type);
    return false;
  }
  out = v;
  return true;
}

bool ParseSignedKey(std::string_view s, int64_t min, int64_t max, int64_t& out) {
  // strconv.ParseInt: an optional sign, then decimal digits only.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag;
  // The digits are parsed without a sign first, so "-", "" and "+-1" all fail here.
  if (!ParseUnsignedKey(s, std::numeric_limits<uint64_t>::max(), mag)) return false;
  if (neg) {
    // A negative number may reach 2^63, one more than the largest int64.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    // Negates in unsigned arithmetic, because negating 2^63 as an int64 would overflow; the bits
    // of the result are those of the smallest int64.
    const int64_t v = mag == 0 ? 0 : static_cast<int64_t>(~mag + 1);
    if (v < min) return false;
    out = v;
    return true;
  }
  if (mag > static_cast<uint64_t>(max)) return false;
  out = static_cast<int64_t>(mag);
  return true;
}

bool ParseUnsignedKey(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly the largest uint64 and passes, while 6 lowers the bound to 1844674407370955160
    // and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  // Written on success alone, so a refused key leaves out unchanged. Leading zeros are accepted:
  // "007" gives 7.
  out = v;
  return true;
}

void EncodeJson(Encoder& e, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: e.Null(); return;
    case Json::value_t::boolean: e.Bool(j.get<bool>()); return;
    case Json::value_t::number_integer: e.Int(j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: e.Uint(j.get<uint64_t>()); return;
    case Json::value_t::number_float: e.Float(j.get<double>(), 64); return;
    case Json::value_t::string: e.String(j.get_ref<const std::string&>()); return;
    // Bytes are written as a base64 string, the form Go gives a []byte. The base64 alphabet needs
    // no escaping, so the text bypasses Encoder::String.
    case Json::value_t::binary: {
      const auto& bin = j.get_binary();
      e.out().push_back('"');
      AppendBase64(e.out(), bin.data(), bin.size());
      e.out().push_back('"');
      return;
    }
    case Json::value_t::array: {
      e.out().push_back('[');
      bool first = true;
      for (const Json& v : j) {
        if (!first) e.out().push_back(',');
        first = false;
        EncodeJson(e, v);
      }
      e.out().push_back(']');
      return;
    }
    case Json::value_t::object: {
      e.out().push_back('{');
      bool first = true;
      // Members come out in stored order, and repeated keys are each written unless
      // CollapseDuplicates has merged them.
      for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
        if (!first) e.out().push_back(',');
        first = false;
        e.String(k);
        e.out().push_back(':');
        EncodeJson(e, v);
      }
      e.out().push_back('}');
      return;
    }
  }
}

// --- base64 (Go's StdEncoding) ---

void AppendBase64(std::string& out, const uint8_t* data, size_t n) { gobase64::Append(out, data, n); }

errs::error Base64Decode(std::string_view src, std::string& out) { return gobase64::Decode(src, out); }

}  // namespace detail
}  // namespace gojson
