// Writer side of one stream of the encoding.
//
// Each Encode appends whole messages to the encoder's output: first the
// definitions of the types the stream has not had yet (each type once per
// stream, numbered from 65 in the order first needed), then the value. The
// caller hands the output on (socket, file) and clears it. On an error
// nothing of that call stays in the output, and the stream is as before.
//
// Encoders are not safe for concurrent use; one stream, one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"
#include "wire/gob/types.h"
#include "wire/gob/value.h"

namespace gob {

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  errs::error Encode(const T& v) {
    return EncodeObject(TypeOf<T>(), &v);
  }
  // `obj` points to a C++ object of the static type `type`.
  errs::error EncodeObject(const TypeInfo& type, const void* obj);
  // Sends a run-time value (any wire type) as a top-level value.
  errs::error EncodeValue(const Value& v);

  // The bytes written and not yet cleared, in one piece.
  std::string_view Output();
  // The same bytes as pieces to write in order (as with writev): a large
  // message is not moved in memory behind its length prefix.
  std::vector<std::string_view> Pieces() const;
  void ClearOutput() {
    len_ = 0;
    gaps_.clear();
  }
  // Takes the output out of the encoder.
  std::string TakeOutput();
  // Starts a new stream: the types sent so far are forgotten, the output is
  // cleared and its storage kept for reuse.
  void Reset();

  // A point of the stream to come back to: the output so far and the types
  // defined so far.
  struct Mark {
    size_t len;
    int64_t next_id;
  };
  Mark Checkpoint() const { return {len_, next_id_}; }
  // Drops the output written since `m` and forgets the types defined since,
  // so that they are defined again when next needed.
  void RollbackTo(const Mark& m);

  // Messages larger than this are refused (the peer's decoder would refuse them).
  static constexpr size_t kMaxMessage = size_t{1} << 33;

 private:
  friend class EncodeRun;
  void Grow(size_t need);

  // Messages from this size on keep the unused part of their length
  // reservation as a gap instead of being moved down.
  static constexpr size_t kGapFrom = 64 * 1024;

  std::unique_ptr<char[]> buf_;  // output storage; bytes [0, len_) are valid but for gaps_
  size_t cap_ = 0;
  size_t len_ = 0;
  std::vector<std::pair<size_t, size_t>> gaps_;  // [begin, end) of unused bytes, in order
  int64_t next_id_ = 65;
  std::unordered_map<const TypeInfo*, int64_t> sent_;        // static types
  std::unordered_map<std::string, int64_t> sent_runtime_;   // run-time types, by signature
};

}  // namespace gob
