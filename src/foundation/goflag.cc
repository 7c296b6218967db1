/*
 * Turns a command line into typed values written through pointers that were registered beforehand.
 * The defining methods put the default into the target and file a Def in name order; Parse then
 * walks the arguments, looks each name up, converts the text with the parsers at the top and
 * writes through a void pointer whose real type follows from the Def's kind. Options therefore
 * have to be defined before Parse runs. A failure appends its message and the usage text to the
 * caller's diagnostic string, while options handled before it keep their new values.
 */
#include "foundation/goflag.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>

#include "foundation/gofmt.h"

namespace goflag {
namespace {

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // The match is exact, so a spelling outside the two lists, such as "tRUE" or an empty string,
  // ends as nullopt rather than as false.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      // The prefix counts as a digit, so "0x_1" passes, while "_1" meets its underscore with '^'
      // still in place and fails.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", is still pending here.
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseInt(s, 0, 64).
NumErr ParseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumErr::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs something behind it. "0x" has size 2, so it is read as octal, and its 'x',
    // worth 33, fails against base 8. A lone "0" is stripped whole and leaves v at 0.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  bool underscores = false;
  uint64_t v = 0;
  // The smallest v whose product with the base no longer fits 64 bits: for base 10 it is
  // 1844674407370955162, as ten times that exceeds 2^64 - 1.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  for (char c : s) {
    int d;
    const char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower >= 'a' && lower <= 'z') {
      d = lower - 'a' + 10;
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (v >= cutoff) return NumErr::kRange;
    const uint64_t next = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // The product fits by now, but adding the digit can still wrap, and a wrapped sum is smaller
    // than the product.
    if (next < v * static_cast<uint64_t>(base)) return NumErr::kRange;
    v = next;
  }
  // The loop skipped underscores without judging them. The check takes s0, with sign and prefix,
  // because a prefix may stand before an underscore.
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if ((!neg && v >= kMin) || (neg && v > kMin)) return NumErr::kRange;
  // Negating in unsigned arithmetic keeps the lowest value reachable: for v = 2^63, 0 - v is again
  // 2^63, which casts to INT64_MIN without signed overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return NumErr::kNone;
}

// strconv.ParseUint(s, 0, 64): no sign.
NumErr ParseUint(std::string_view s, uint64_t& out) {
  // ParseInt would accept a sign, so it has to be refused before the call.
  if (s.empty() || s[0] == '+' || s[0] == '-') return NumErr::kSyntax;
  // Digits above 2^63 are checked here; the signed parse handles the rest.
  int64_t n = 0;
  const NumErr e = ParseInt(s, n);
  if (e == NumErr::kSyntax) return e;
  if (e == NumErr::kNone) {
    out = static_cast<uint64_t>(n);
    return e;
  }
  // Out of the signed range: parse again without the sign limit.
  std::string_view d = s;
  int base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    const char p = d.size() >= 3 ? static_cast<char>(d[1] | 0x20) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    d.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  uint64_t v = 0;
  for (char c : d) {
    // Underscores can be skipped here: ParseInt has already checked them, or it stopped at a
    // 64-bit overflow that this loop meets at the same digit.
    if (c == '_') continue;
    const char lower = static_cast<char>(c | 0x20);
    const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'z' ? lower - 'a' + 10 : 99;
    if (digit >= base) return NumErr::kSyntax;
    // The overflow test is solved for v, so nothing wraps before the comparison.
    if (v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return NumErr::kRange;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  out = v;
  return NumErr::kNone;
}

// strconv.ParseFloat(s, 64): the decimal and hexadecimal forms (underscores
// between digits), infinity and NaN.
NumErr ParseFloat(std::string_view s, double& out) {
  // strtod skips leading white space and takes forms like "nan(1)", so these characters are
  // refused before it sees the text.
  if (s.empty() || s.find_first_of(" \t\n\v\f\r()") != std::string_view::npos) return NumErr::kSyntax;
  std::string text;
  for (char c : s)
    if (c != '_') text += c;
  if (text.size() != s.size() && !UnderscoreOK(s)) return NumErr::kSyntax;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use; "1.5x" leaves the 'x' over and is a syntax
  // error.
  if (end != text.c_str() + text.size()) return NumErr::kSyntax;
  // ERANGE can also report underflow, where the tiny or zero result is kept. A written "inf" is
  // infinite without ERANGE and passes too.
  if (errno == ERANGE && std::isinf(v)) return NumErr::kRange;
  out = v;
  return NumErr::kNone;
}

}  // namespace

// Inserting before the first name that is not smaller keeps defs_ sorted, which PrintDefaults
// relies on. A name defined twice is kept twice, and Find meets the later definition first.
void FlagSet::Add(Def d) {
  auto at = std::lower_bound(defs_.begin(), defs_.end(), d.name,
                             [](const Def& x, const std::string& n) { return x.name < n; });
  defs_.insert(at, std::move(d));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // `def` is moved away here, so the copy into the target has to come first.
  Add({std::move(name), Kind::kString, std::move(usage), std::move(def), target});
}

void FlagSet::Int64(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Add({std::move(name), Kind::kInt, std::move(usage), std::to_string(def), target});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Add({std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false", target});
}

void FlagSet::Uint64(std::string name, uint64_t* target, uint64_t def, std::string usage) {
  *target = def;
  Add({std::move(name), Kind::kUint, std::move(usage), std::to_string(def), target});
}

void FlagSet::Float64(std::string name, double* target, double def, std::string usage) {
  *target = def;
  Add({std::move(name), Kind::kFloat, std::move(usage), gofmt::Sprintf("%v", def), target});
}

// The result points into defs_, so a later Add may invalidate it.
const FlagSet::Def* FlagSet::Find(const std::string& name) const {
  for (const auto& d : defs_)
    if (d.name == name) return &d;
  return nullptr;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + PrintDefaults();
}

std::string FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& d : defs_) {
    std::string line = "  -" + d.name;
    // Go's UnquoteUsage: a name in back quotes in the usage is the value's
    // name, shown without the quotes; else the kind's name.
    std::string usage = d.usage;
    std::string value_name = d.kind == Kind::kInt      ? "int"
                             : d.kind == Kind::kUint   ? "uint"
                             : d.kind == Kind::kFloat  ? "float"
                             : d.kind == Kind::kString ? "string"
                                                       : "";
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // "  -c" is 4 bytes long: a one-letter option without a value name keeps its usage on the same
    // line, and longer heads push it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Defaults are compared as text; "0" is what both std::to_string and "%v" give for a zero
    // number.
    const bool zero = d.kind == Kind::kString ? d.def_text.empty()
                      : d.kind == Kind::kBool ? d.def_text == "false"
                                              : d.def_text == "0";
    if (!zero) {
      line += d.kind == Kind::kString ? gofmt::Sprintf(" (default %q)", d.def_text) : " (default " + d.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diag) {
  rest_.clear();
  auto fail = [&](const std::string& msg) {
    diag += msg + "\n" + Usage();
    return Outcome::kBad;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or a word without a dash ends the options and stays at index i, so it becomes the
    // first entry of rest_.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // "-name=" gives a value that is present but empty, which differs from no value at all.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Def* d = Find(name);
    if (d == nullptr) {
      // This comes after the lookup, so a program can define "h" or "help" itself.
      if (name == "help" || name == "h") {
        diag += Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (d->kind == Kind::kBool) {
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(gofmt::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        *static_cast<bool*>(d->target) = *b;
      } else {
        *static_cast<bool*>(d->target) = true;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even when it begins with a dash.
      value = args[++i];
    }
    if (d->kind == Kind::kString) {
      *static_cast<std::string*>(d->target) = *value;
      continue;
    }
    NumErr e = NumErr::kNone;
    int64_t n = 0;
    uint64_t u = 0;
    double f = 0;
    switch (d->kind) {
      case Kind::kUint:
        e = ParseUint(*value, u);
        break;
      case Kind::kFloat:
        e = ParseFloat(*value, f);
        break;
      default:
        // Strings and booleans have left the loop body above, so kInt is what remains here.
        e = ParseInt(*value, n);
    }
    // The number sits in a local until this check, so a bad value leaves the target as it was.
    if (e != NumErr::kNone)
      return fail(gofmt::Sprintf("invalid value %q for flag -%s: %s", *value, name,
                                 std::string(e == NumErr::kRange ? "value out of range" : "parse error")));
    if (d->kind == Kind::kUint) {
      *static_cast<uint64_t*>(d->target) = u;
    } else if (d->kind == Kind::kFloat) {
      *static_cast<double*>(d->target) = f;
    } else {
      *static_cast<int64_t*>(d->target) = n;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace goflag
