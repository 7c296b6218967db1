/*
 * Works on path text alone, without asking the file system, so symbolic links play no part in the
 * results, and closes owned descriptors when their holder is reassigned or destroyed. Below passes
 * both its arguments through Clean, so its comparison relies on Clean's normal form.
 */
#include "engine/stub/paths.h"

#include <unistd.h>

#include <vector>

namespace engine::stubpath {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to cancel vanishes in a rooted path and stays in a relative one:
      // "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> Below(std::string_view root, std::string_view path) {
  if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/') return std::nullopt;
  const std::string r = Clean(root);
  const std::string p = Clean(path);
  if (r == "/") {
    if (p == "/") return std::nullopt;
    return p.substr(1);
  }
  // The slash test keeps siblings out: "/vx/a" starts with "/v" but has 'x' at index 2.
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return std::nullopt;
  return p.substr(r.size() + 1);
}

std::pair<std::string, std::string> SplitLast(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so one descriptor never has two owners closing it.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace engine::stubpath
