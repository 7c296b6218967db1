// The walk's order and its work queue.
#include <algorithm>
#include <cerrno>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "scanner/walker/walker.h"
#include "storage/splfile.h"

namespace scanner::walker {
namespace {

// Counts slashes plus one, so "/a/b" has 3 components, the first of them empty.
size_t Components(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1; }

bool Less(const Dir& a, const Dir& b) {
  // A smaller depth wins outright; paths are compared only between equal depths.
  if (a.depth != b.depth) return a.depth < b.depth;
  return ComparePath(a.Path, b.Path);
}

// The heap's order: the least directory on top.
bool HeapOrder(const Dir& a, const Dir& b) { return Less(b, a); }

}  // namespace

gofmt::Value Dir::GoValue() const {
  return gofmt::Value::Record("checkpoint.Dir",
                              {{"Path", gofmt::Value::String(Path)}, {"depth", gofmt::Value::Int(depth)}});
}

// Components are compared one by one because '-' sorts before '/' in byte order. As plain text
// "/a-b/x" would come before "/a/y"; here both have 3 components and "a" sorts before "a-b", so
// "/a/y" comes first.
bool ComparePath(std::string_view a, std::string_view b) {
  const size_t na = Components(a), nb = Components(b);
  if (na != nb) return na < nb;
  size_t ia = 0, ib = 0;
  for (;;) {
    const size_t ea = a.find('/', ia), eb = b.find('/', ib);
    const std::string_view ca = a.substr(ia, ea == std::string_view::npos ? std::string_view::npos : ea - ia);
    const std::string_view cb = b.substr(ib, eb == std::string_view::npos ? std::string_view::npos : eb - ib);
    if (ca != cb) return ca < cb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) break;
    ia = ea + 1;
    ib = eb + 1;
  }
  // Reached when counts and components are all equal, so the texts are equal too and the result is
  // false, as a heap's strict ordering requires.
  return a < b;
}

void WorkQueue::Push(Dir d) {
  std::lock_guard lk(mu_);
  heap_.push_back(std::move(d));
  std::push_heap(heap_.begin(), heap_.end(), HeapOrder);
}

std::optional<Dir> WorkQueue::Pop() {
  std::lock_guard lk(mu_);
  if (heap_.empty()) return std::nullopt;
  // pop_heap moves the least directory to the back, where it can be moved out without disturbing
  // the heap.
  std::pop_heap(heap_.begin(), heap_.end(), HeapOrder);
  Dir d = std::move(heap_.back());
  heap_.pop_back();
  return d;
}

bool WorkQueue::Empty() const {
  // The answer can be outdated once the lock is released; the dispatcher relies on it only after
  // it has seen every worker idle.
  std::lock_guard lk(mu_);
  return heap_.empty();
}

size_t WorkQueue::Len() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

bool isSpecial(std::string_view path) { return shared::IsSplFile(path); }

bool isNotExist(const errs::error& err) {
  const int e = platform::ErrnoOf(err);
  // ENOTDIR counts as gone because a component of the path may have been replaced by something
  // that is not a directory.
  return e == ENOENT || e == ENOTDIR;
}

}  // namespace scanner::walker
