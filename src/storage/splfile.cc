#include "storage/splfile.h"

namespace shared {
namespace {

constexpr std::string_view kSpecialTexts[] = {".DS_Store", "/._YOLVAR",     "/._DUPLICATE_FILES",
                                              "/.scaninfo", "/.cbvsig", "~FYRNINFO.8-P"};

// The last element of a path as filepath.Base gives it: trailing slashes
// do not count, and a path of slashes only is "/".
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace

bool IsSplFile(std::string_view path) {
  for (std::string_view text : kSpecialTexts) {
    if (path.find(text) != std::string_view::npos) return true;
  }
  return LastElement(path).starts_with("system.posix_");
}

}  // namespace shared
