// Name checks, escaping, and Go's number parsing.
#include "storage/xml/goxml.h"
#include "storage/xml/name_tables.h"
#include "storage/xml/utf8.h"

namespace goxml {
namespace detail {

namespace {

// The scan relies on the table being sorted by lo: the first range that starts above r ends the
// search. The ranges hold 16-bit values, so a larger code point is refused at once.
template <size_t N>
bool InTable(const Range16 (&table)[N], char32_t r) {
  if (r > 0xFFFF) return false;
  for (const Range16& g : table) {
    if (r < g.lo) return false;
    // With a stride above 1 only some values of the range belong to it: for lo 0x100, hi 0x104 and
    // stride 2, 0x102 passes and 0x103 does not.
    if (r <= g.hi) return g.stride == 1 || (r - g.lo) % g.stride == 0;
  }
  return false;
}

}  // namespace

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  Rune c = DecodeRune(s);
  // U+FFFD with size 1 marks a malformed byte; a real U+FFFD takes three bytes and goes on to the
  // table test.
  if (c.r == kRuneError && c.size == 1) return false;
  if (!InTable(kFirst, c.r)) return false;
  s.remove_prefix(c.size);
  while (!s.empty()) {
    c = DecodeRune(s);
    if (c.r == kRuneError && c.size == 1) return false;
    if (!InTable(kFirst, c.r) && !InTable(kSecond, c.r)) return false;
    s.remove_prefix(c.size);
  }
  return true;
}

}  // namespace detail

// `last` is the start of the text not yet copied, so plain runs are appended in one piece. For
// "a<b" the loop appends "a" and the reference at i = 1, sets last to 2, and the final append adds
// "b".
std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  for (size_t i = 0; i < s.size();) {
    const detail::Rune r = detail::DecodeRune(s.substr(i));
    const size_t start = i;
    i += r.size;
    const char* esc = nullptr;
    switch (r.r) {
      case '"': esc = "&#34;"; break;
      case '\'': esc = "&#39;"; break;
      case '&': esc = "&amp;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '\t': esc = "&#x9;"; break;
      case '\n': esc = "&#xA;"; break;
      case '\r': esc = "&#xD;"; break;
      default:
        if (!detail::IsInCharacterRange(r.r) || (r.r == detail::kRuneError && r.size == 1)) {
          esc = "\xEF\xBF\xBD";
          break;
        }
        continue;
    }
    out.append(s.substr(last, start - last));
    out.append(esc);
    last = i;
  }
  out.append(s.substr(last));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char32_t r) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
      default:
        return r >= 0x2000 && r <= 0x200A;
    }
  };
  while (!s.empty()) {
    const detail::Rune r = detail::DecodeRune(s);
    if (!is_space(r.r) || (r.r == detail::kRuneError)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const detail::Rune r = detail::DecodeRune(s.substr(start));
    // A stray continuation byte at the end decodes to a shorter rune than the bytes stepped over,
    // or to an error, so trimming stops there.
    if (start + r.size != s.size()) break;  // not a whole rune: not a space
    if (!is_space(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

errs::error ParseInt(std::string_view s, int64_t& out) {
  // Set first, so `out` is 0 after any error.
  out = 0;
  const std::string_view s0 = s;
  auto num_error = [&](const char* what) {
    return errs::New("strconv.ParseInt: parsing " + gofmt::Quote(s0) + ": " + what);
  };
  if (s.empty()) return num_error("invalid syntax");
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // ParseUint(s, 10, 64)
  if (s.empty()) return num_error("invalid syntax");
  constexpr uint64_t kMax = UINT64_MAX;
  // kCutoff is 1844674407370955162, the smallest n for which n * 10 no longer fits in 64 bits.
  // Adding the digit can still wrap, which the n1 < n test catches.
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return num_error("invalid syntax");
    if (n >= kCutoff) return num_error("value out of range");
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(ch - '0');
    if (n1 < n) return num_error("value out of range");
    n = n1;
  }
  constexpr uint64_t kIntCutoff = uint64_t{1} << 63;
  if (!neg && n >= kIntCutoff) return num_error("value out of range");
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64_t.
  if (neg && n > kIntCutoff) return num_error("value out of range");
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return nullptr;
}

}  // namespace goxml
