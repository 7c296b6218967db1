#include "event_journal.h"

#include <charconv>
#include <vector>

namespace trelmfs {
namespace {

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

bool Unhex(std::string_view h, std::string& out) {
  if (h.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    if (ec != std::errc() || p != h.data() + i + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

bool Int(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatJournalLine(const JournalEvent& e) {
  return std::to_string(e.action) + "\t" + (e.directory ? "1" : "0") + "\t" + std::to_string(e.id1) + "\t" +
         std::to_string(e.id2) + "\t" + std::to_string(e.id3) + "\t" + Hex(e.name) + "\t" + Hex(e.newName) + "\n";
}

bool ParseJournalLine(std::string_view line, JournalEvent& e) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != 7) return false;
  int64_t dir = 0;
  return Int(f[0], e.action) && Int(f[1], dir) && Int(f[2], e.id1) && Int(f[3], e.id2) && Int(f[4], e.id3) &&
         Unhex(f[5], e.name) && Unhex(f[6], e.newName) && ((e.directory = dir != 0), true);
}

}  // namespace trelmfs
