// One TCP connection of the RPC transport: buffered reads (the source of a
// stream decoder, and HTTP heads), whole writes, and the socket helpers the
// server and the client share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "wire/gob/decoder.h"

namespace rpc {

// The address of a peer: its IP in text (IPv4-mapped IPv6 shown as IPv4).
struct PeerAddr {
  std::string ip;
  uint16_t port = 0;
  // "1.2.3.4:5" or "[::1]:5", as Go prints a TCP address.
  std::string String() const;
};

class Conn final : public gob::Source {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // gob::Source: the next n bytes; memory grows only as bytes arrive.
  const uint8_t* Read(size_t n, errs::error* err) override;

  // Reads an HTTP head: the first line and the header lines up to the empty
  // line (bare LF accepted), at most `max` bytes. EofError() when the
  // connection ends before its first byte.
  errs::error ReadHead(size_t max, std::string* head);

  // Writes all of `data` (no SIGPIPE on a closed peer).
  errs::error WriteAll(std::string_view data);
  // Writes the pieces in order, with as few system calls as it takes.
  errs::error WriteAll(const std::vector<std::string_view>& pieces);

  // Ends both directions: a blocked reader wakes with an error. Safe from any
  // thread, any number of times.
  void Shutdown();

  int fd() const { return fd_; }
  PeerAddr Peer() const;

 private:
  // Reads once into the buffer after end_; false with *err set at the end of
  // the stream or on an error. `started`: bytes of the item being read
  // already came, so an end is "unexpected EOF".
  bool FillOnce(bool started, errs::error* err);
  void Compact();

  int fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the buffered bytes
  std::unique_ptr<uint8_t[]> big_;  // reads larger than the buffer
};

// Splits "host:port" or "[v6host]:port" (brackets removed); false when
// there is no port.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port);

// Listens on `addr`: ":port" (all interfaces, IPv6 and IPv4) or "host:port".
// Port 0 picks a free port; *bound gets the port in use.
errs::error Listen(const std::string& addr, int* fd, uint16_t* bound);

// Connects to "host:port".
errs::error Dial(const std::string& addr, int* fd);

}  // namespace rpc
