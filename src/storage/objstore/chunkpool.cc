/*
 * Lends out equal-sized byte buffers and reads bytes through a small stream type. ChunkPool::Get
 * moves a buffer into a ChunkBuf, and ChunkBuf::Release moves it back through Put; the pool's
 * mutex guards the idle list and the counter. ReadCloser tracks a read position over a borrowed
 * view or its own text.
 */
#include "storage/objstore/chunkpool.h"

#include <algorithm>
#include <cstring>

namespace objstore {

ChunkBuf::ChunkBuf(ChunkBuf&& o) noexcept
    : pool_(std::move(o.pool_)), mem_(std::move(o.mem_)), cap_(o.cap_), len_(o.len_) {
  // The moved pointers are already null; the sizes must be cleared too, or the emptied handle
  // would still report a capacity.
  o.cap_ = o.len_ = 0;
}

ChunkBuf& ChunkBuf::operator=(ChunkBuf&& o) noexcept {
  if (this != &o) {
    // Returns the buffer held so far to its pool before the new one takes its place.
    Release();
    pool_ = std::move(o.pool_);
    mem_ = std::move(o.mem_);
    cap_ = o.cap_;
    len_ = o.len_;
    o.cap_ = o.len_ = 0;
  }
  return *this;
}

void ChunkBuf::Release() {
  // Must run before pool_.reset(), because this handle may hold the last reference to the pool.
  if (mem_ && pool_) pool_->Put(std::move(mem_));
  mem_.reset();
  pool_.reset();
  cap_ = len_ = 0;
}

std::shared_ptr<ChunkPool> ChunkPool::New(size_t buf_size) {
  return std::shared_ptr<ChunkPool>(new ChunkPool(buf_size));
}

ChunkBuf ChunkPool::Get() {
  std::unique_ptr<std::byte[]> mem;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      mem = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++allocated_;
    }
  }
  // Allocates outside the lock, so other threads are not held up. The bytes are left
  // uninitialised, as are the old contents of a reused buffer.
  if (!mem) mem = std::make_unique_for_overwrite<std::byte[]>(buf_size_);
  return ChunkBuf(shared_from_this(), std::move(mem), buf_size_);
}

void ChunkPool::Put(std::unique_ptr<std::byte[]> mem) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(mem));
}

size_t ChunkPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

size_t ChunkPool::Allocated() const {
  std::lock_guard lk(mu_);
  return allocated_;
}

ReadCloser ReadCloser::Over(std::span<const std::byte> bytes) {
  ReadCloser r;
  r.view_ = bytes.data();
  r.size_ = bytes.size();
  return r;
}

ReadCloser ReadCloser::Owning(std::string text) {
  ReadCloser r;
  r.owned_ = std::move(text);
  r.owns_ = true;
  r.size_ = r.owned_.size();
  return r;
}

std::string_view ReadCloser::Remaining() const {
  // The start is looked up on each call because moving a stream can move a short string's
  // characters to another address.
  const char* base = owns_ ? owned_.data() : reinterpret_cast<const char*>(view_);
  if (base == nullptr || pos_ >= size_) return {};
  return std::string_view(base + pos_, size_ - pos_);
}

size_t ReadCloser::Read(std::span<std::byte> out) {
  std::string_view rest = Remaining();
  const size_t n = std::min(out.size(), rest.size());
  // Skips the copy for zero bytes, when either pointer may be null.
  if (n != 0) std::memcpy(out.data(), rest.data(), n);
  pos_ += n;
  return n;
}

std::string ReadCloser::ReadAll() {
  std::string out(Remaining());
  pos_ = size_;
  return out;
}

errs::error ReadCloser::Close() {
  if (owns_) {
    // Swapping with an empty string gives up the memory, which clear() need not do.
    std::string().swap(owned_);
    size_ = pos_ = 0;
  }
  return nullptr;
}

}  // namespace objstore
