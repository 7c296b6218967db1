/*
 * Splits and trims text without copying: results are views into the caller's characters, valid
 * only while that buffer lives.
 */
#include "foundation/gostrings.h"

namespace gostrings {
namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";
bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }
}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space ends in an empty run, skipped here: " a " gives just "a".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  // Empty or all-cutset input; going on would make substr throw, since npos lies past the end.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(cutset);
  return s.substr(first, last - first + 1);
}

}  // namespace gostrings
