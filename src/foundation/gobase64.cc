/*
 * Converts bytes to padded base64 text and back, in one of two alphabets that differ only in their
 * last two characters. Encoding goes through Append, which extends the caller's string; Decode
 * maps each character back through Value and reports bad input with a byte offset. No state is
 * kept between calls.
 */
#include "foundation/gobase64.h"

namespace gobase64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value of a character, or -1 for one outside the alphabet, which includes '='
// and line ends; Decode sorts those out itself.
int Value(unsigned char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Alphabet::kStd ? '+' : '-')) return 62;
  if (c == (a == Alphabet::kStd ? '/' : '_')) return 63;
  return -1;
}

errs::error CorruptInput(size_t at) { return errs::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

void Append(std::string& out, const uint8_t* data, size_t n, Alphabet a) {
  const char* table = a == Alphabet::kStd ? kStd : kURL;
  // Four characters for each started group of three bytes: n = 4 gives 6 / 3 * 4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" gives 19, 22, 5,
    // 46, hence "TWFu".
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(table[v >> 18 & 0x3F]);
    out.push_back(table[v >> 12 & 0x3F]);
    out.push_back(table[v >> 6 & 0x3F]);
    out.push_back(table[v & 0x3F]);
  }
  // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==".
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(table[v >> 18 & 0x3F]);
    out.push_back(table[v >> 12 & 0x3F]);
    out += "==";
  } else if (n - i == 2) {
    // Two bytes left fill three characters: "Ma" becomes "TWE=".
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(table[v >> 18 & 0x3F]);
    out.push_back(table[v >> 12 & 0x3F]);
    out.push_back(table[v >> 6 & 0x3F]);
    out.push_back('=');
  }
}

std::string Encode(std::string_view data, Alphabet a) {
  std::string out;
  Append(out, reinterpret_cast<const uint8_t*>(data.data()), data.size(), a);
  return out;
}

// Go's Encoding.Decode, quantum by quantum.
errs::error Decode(std::string_view src, std::string& out, Alphabet a) {
  // On an error `out` keeps the groups decoded before it.
  out.clear();
  size_t si = 0;
  auto newline = [&](size_t at) { return src[at] == '\n' || src[at] == '\r'; };
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    errs::error trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input may end only between groups; "TWF" stops at j = 3 and reports byte 0.
        if (j == 0) return {};
        return CorruptInput(si - static_cast<size_t>(j));
      }
      const auto in = static_cast<unsigned char>(src[si]);
      ++si;
      const int v = Value(in, a);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment, so a line end takes no place in the group.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return CorruptInput(si - 1);
      if (j == 2) {  // "==" expected; the first '=' is read
        while (si < src.size() && newline(si)) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      // Data after the padding is an error, but it is held back until this group's bytes are
      // appended: "TQ==X" yields "M" and an error at byte 4.
      if (si < src.size()) trailing = CorruptInput(si);
      dlen = j;
      break;
    }
    const uint32_t val = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                         static_cast<uint32_t>(dbuf[2]) << 6 | static_cast<uint32_t>(dbuf[3]);
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    // A group of 4, 3 or 2 characters carries 3, 2 or 1 bytes.
    out.append(bytes, static_cast<size_t>(dlen - 1));
    if (trailing) return trailing;
  }
  return {};
}

}  // namespace gobase64
