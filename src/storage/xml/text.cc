// Character helpers, escaping, and Go's number parsing and quoting.
#include <array>

#include "storage/xml/goxml.h"
#include "storage/xml/name_tables.h"
#include "storage/xml/utf8.h"

namespace goxml {
namespace detail {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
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

namespace {

template <size_t N>
bool InTable(const Range16 (&table)[N], char32_t r) {
  if (r > 0xFFFF) return false;
  for (const Range16& g : table) {
    if (r < g.lo) return false;
    if (r <= g.hi) return g.stride == 1 || (r - g.lo) % g.stride == 0;
  }
  return false;
}

}  // namespace

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  Rune c = DecodeRune(s);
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

namespace {

// unicode.IsPrint, close enough for error texts: every valid rune from U+00A0
// up counts as printable except the soft hyphen, the line and paragraph
// separators, the byte-order mark and the interlinear annotation marks.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  switch (r) {
    case 0xAD: case 0x2028: case 0x2029: case 0xFEFF: case 0xFFF9: case 0xFFFA: case 0xFFFB:
      return false;
    default:
      return true;
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    detail::Rune r{static_cast<unsigned char>(s[0]), 1};
    if (r.r >= 0x80) r = detail::DecodeRune(s);
    if (r.size == 1 && r.r == detail::kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(r.size);
    const char32_t c = r.r;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrint(c)) {
      detail::AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < ' ' || c == 0x7F) {
      out += "\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
  }
  out += '"';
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
    if (start + r.size != s.size()) break;  // not a whole rune: not a space
    if (!is_space(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

errs::error ParseInt(std::string_view s, int64_t& out) {
  out = 0;
  const std::string_view s0 = s;
  auto num_error = [&](const char* what) {
    return errs::New("strconv.ParseInt: parsing " + Quote(s0) + ": " + what);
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
  if (neg && n > kIntCutoff) return num_error("value out of range");
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return nullptr;
}

}  // namespace goxml
