/*
 * Writes journal events as tab-separated text lines and parses them back, with names in
 * hexadecimal so that a tab or newline inside one cannot split the record.
 */
#include "event_journal.h"
#include "hex.h"

#include <charconv>
#include <vector>

namespace trelmfs {
namespace {

using trelmhex::Hex;
using trelmhex::Unhex;

// The whole field must be a number: "12x" and an empty field both fail.
bool Int(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatJournalLine(const JournalEvent& e) {
  return std::to_string(e.action) + "\t" + (e.directory ? "1" : "0") + "\t" + std::to_string(e.id1) + "\t" +
         std::to_string(e.id2) + "\t" + std::to_string(e.id3) + "\t" + Hex(e.name) + "\t" + Hex(e.newName) + "\n";
}

// Empty fields count, so a line without a new name still has seven. A false result may leave e
// partly filled.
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
