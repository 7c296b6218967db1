/*
 * Sets and tests one descriptor's bit in an array of 64-bit words. Both check the range first, so
 * a bad descriptor never indexes past the array. Descriptor 70 is bit 6 of word 1.
 */
#include "recalld/device/fdset.h"

#include "foundation/gofmt.h"

namespace recalld {
namespace {
errs::error Invalid(int fd) { return errs::New(gofmt::Sprintf("Invalid fd for FdSet: %d", fd)); }
}  // namespace

errs::error FdSet(int fd, FdSetT& set) {
  if (fd < 0 || fd >= kFdSetSize) return Invalid(fd);
  set[static_cast<size_t>(fd) / 64] |= uint64_t{1} << (fd % 64);
  return nullptr;
}

std::pair<bool, errs::error> FdIsSet(int fd, const FdSetT& set) {
  if (fd < 0 || fd >= kFdSetSize) return {false, Invalid(fd)};
  return {(set[static_cast<size_t>(fd) / 64] >> (fd % 64) & 1) != 0, nullptr};
}

}  // namespace recalld
