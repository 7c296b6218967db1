// Reader side of one stream of the encoding.
//
// The decoder keeps the type definitions it has received on its stream and
// matches records by field name: fields it does not know are skipped, fields
// the writer left out keep the value they had (zero in a fresh object).
// Decoding into an object that already holds values merges, as Go does: map
// entries are added and replace entries with the same key.
//
// The stream comes from the network and from files, so everything is bounded
// before it is used: message lengths (by a limit and by the bytes the source
// has left), counts and lengths (by the bytes left in the message), the
// memory a value may take (by the bytes received), nesting depth and the
// number of type definitions. Undefined and redefined type numbers are
// refused. Errors carry Go's texts where Go has one.
//
// Decoders are not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "wire/gob/types.h"
#include "wire/gob/value.h"

namespace gob {

// Where a decoder reads its stream from.
class Source {
 public:
  virtual ~Source() = default;
  // Consumes the next `n` bytes and returns a pointer to them, valid until the
  // next call. On failure returns nullptr and sets *err: EofError() when the
  // stream ends before the first of the bytes, "unexpected EOF" when it ends
  // inside them, or the transport's error. Allocates no more than it reads.
  virtual const uint8_t* Read(size_t n, errs::error* err) = 0;
  // The bytes left in the stream when known, else SIZE_MAX.
  virtual size_t Remaining() const { return SIZE_MAX; }
};

// A stream held in memory (a file read whole, a test vector). Reads point
// into the memory, which must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), end_(p_ + data.size()) {}
  const uint8_t* Read(size_t n, errs::error* err) override;
  size_t Remaining() const override { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The clean end of a stream (Go's io.EOF), and the test for it.
errs::error EofError();
bool IsEOF(const errs::error& err);

struct DecoderLimits {
  size_t max_message = size_t{64} << 20;  // bytes in one message
  size_t max_types = 4096;                // type definitions per stream
  int max_depth = 64;                     // nesting of values and types
  // Memory one decoded value may take: this much per byte received for it,
  // plus a fixed allowance of 1 MiB.
  size_t memory_per_byte = 64;
};

class Decoder {
 public:
  explicit Decoder(Source* src, DecoderLimits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the next value of the stream into *out.
  template <class T>
  errs::error Decode(T* out) {
    return DecodeObject(TypeOf<T>(), out);
  }
  errs::error DecodeObject(const TypeInfo& type, void* out);
  // Reads the next value of the stream, whatever its type, as a run-time value.
  errs::error DecodeValue(Value* out);
  // Reads the next value of the stream and drops it (Go's Decode(nil)).
  errs::error Skip();

  // The limits in force; may be changed between calls.
  DecoderLimits& limits() { return limits_; }
  // Whether the last call failed on the stream itself (its end, a transport
  // error, a message over the limit): the stream cannot go on. Errors in a
  // value leave the stream at the next message and later calls can succeed.
  bool StreamBroken() const { return broken_; }

 private:
  friend class DecodeRun;
  struct Tables;
  Source* src_;
  DecoderLimits limits_;
  bool broken_ = false;
  std::unique_ptr<Tables> tables_;  // received definitions, compiled plans
};

}  // namespace gob
