// The chunk-buffer pool and the byte streams that the tasks hand back.
//
// A download reads a chunk's bytes straight into a pooled buffer of
// 4,194,373 bytes and hands on a stream over that buffer, without copying.
// A ChunkBuf is a move-only handle: whoever holds it last gives the buffer
// back, by Release() or simply by dropping it, so a buffer returns to its
// pool on every path. Once the pool is warm no chunk-sized memory is
// allocated.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace objstore {

inline constexpr size_t kChunkBufSize = 4194373;  // 4 MiB and 69 bytes

class ChunkPool;

// One pooled buffer with the count of bytes it holds.
class ChunkBuf {
 public:
  ChunkBuf() = default;
  ChunkBuf(ChunkBuf&& o) noexcept;
  ChunkBuf& operator=(ChunkBuf&& o) noexcept;
  ChunkBuf(const ChunkBuf&) = delete;
  ChunkBuf& operator=(const ChunkBuf&) = delete;
  ~ChunkBuf() { Release(); }

  explicit operator bool() const { return mem_ != nullptr; }
  size_t cap() const { return cap_; }
  size_t size() const { return len_; }
  void set_size(size_t n) { len_ = n < cap_ ? n : cap_; }
  std::span<std::byte> space() { return {mem_.get(), cap_}; }  // the whole buffer
  std::span<const std::byte> bytes() const { return {mem_.get(), len_}; }

  // Gives the buffer back to its pool now; the handle is empty afterwards.
  void Release();

 private:
  friend class ChunkPool;
  ChunkBuf(std::shared_ptr<ChunkPool> pool, std::unique_ptr<std::byte[]> mem, size_t cap)
      : pool_(std::move(pool)), mem_(std::move(mem)), cap_(cap) {}

  std::shared_ptr<ChunkPool> pool_;
  std::unique_ptr<std::byte[]> mem_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// A pool of equal buffers; Get hands out an idle one or makes a new one.
// Thread-safe. Create with New (buffers keep their pool alive).
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static std::shared_ptr<ChunkPool> New(size_t buf_size = kChunkBufSize);

  ChunkBuf Get();
  size_t buf_size() const { return buf_size_; }
  size_t Idle() const;       // buffers waiting in the pool
  size_t Allocated() const;  // buffers ever made by this pool

 private:
  friend class ChunkBuf;
  explicit ChunkPool(size_t buf_size) : buf_size_(buf_size) {}
  void Put(std::unique_ptr<std::byte[]> mem);

  const size_t buf_size_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::byte[]>> idle_;  // guarded by mu_
  size_t allocated_ = 0;                            // guarded by mu_
};

// A readable, closable stream over bytes: a view of memory someone else
// owns (a chunk buffer) or a text of its own (a reply body). Closing a view
// does nothing; closing an owned text frees it.
class ReadCloser {
 public:
  ReadCloser() = default;
  static ReadCloser Over(std::span<const std::byte> bytes);
  static ReadCloser Owning(std::string text);

  // Copies up to out.size() bytes; 0 at the end.
  size_t Read(std::span<std::byte> out);
  // What is left to read, without copying.
  std::string_view Remaining() const;
  // Reads everything that is left.
  std::string ReadAll();
  errs::error Close();

 private:
  std::string owned_;
  const std::byte* view_ = nullptr;
  size_t size_ = 0;
  bool owns_ = false;
  size_t pos_ = 0;
};

}  // namespace objstore
