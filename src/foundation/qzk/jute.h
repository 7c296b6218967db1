// ZooKeeper's wire encoding (jute): big-endian integers, length-prefixed
// byte buffers and texts, records written field after field, and every packet
// framed by a 4-byte length.
//
// Only what the log-level client speaks is here: the session request and
// answer, request and reply headers, the auth packet, exists, create (with an
// access list), get data, pings and watch notifications. Everything read from
// the server goes through Reader, which checks each length against what
// remains before it takes a byte, and through FrameReader, which refuses a
// frame longer than kMaxFrame or shorter than the fixed part of what it must
// hold. Nothing here throws; nothing here allocates more than the bytes it has
// been given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace qzk {

// Operation codes.
enum Op : int32_t {
  kOpCreate = 1,
  kOpDelete = 2,
  kOpExists = 3,
  kOpGetData = 4,
  kOpSetData = 5,
  kOpGetACL = 6,
  kOpPing = 11,
  kOpAuth = 100,
  kOpCloseSession = -11,
};

// Reserved request ids of the packets that are not ordinary requests.
inline constexpr int32_t kXidWatchEvent = -1;
inline constexpr int32_t kXidPing = -2;
inline constexpr int32_t kXidAuth = -4;

// Result codes of a reply header.
enum Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kBadArguments = -8,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidACL = -114,
  kAuthFailed = -115,
};

// Watch notification types and session states.
enum EventType : int32_t {
  kEventNone = -1,
  kEventNodeCreated = 1,
  kEventNodeDeleted = 2,
  kEventNodeDataChanged = 3,
  kEventNodeChildrenChanged = 4,
};
enum State : int32_t {
  kStateDisconnected = 0,
  kStateSyncConnected = 3,
  kStateExpired = -112,
};

// Access permissions; kPermAll is read, write, create, delete and admin.
inline constexpr int32_t kPermAll = 31;

// Limits of what is accepted from the server.
inline constexpr size_t kMaxFrame = 1 << 20;         // one frame's payload, in bytes
inline constexpr size_t kReplyHeaderSize = 16;       // xid, zxid, err
inline constexpr size_t kConnectResponseFixed = 20;  // version, time-out, session, password length

// A short name and description of a result code: "NoNode (node does not exist)".
std::string CodeText(int32_t code);

struct ACL {
  int32_t perms = 0;
  std::string scheme;  // "digest", "world", ...
  std::string id;      // "user:<base64 sha1>", "anyone", ...
  bool operator==(const ACL&) const = default;
};

struct Stat {
  int64_t czxid = 0, mzxid = 0, ctime = 0, mtime = 0;
  int32_t version = 0, cversion = 0, aversion = 0;
  int64_t ephemeralOwner = 0;
  int32_t dataLength = 0, numChildren = 0;
  int64_t pzxid = 0;
};

struct ConnectRequest {
  int32_t protocolVersion = 0;
  int64_t lastZxidSeen = 0;
  int32_t timeOut = 0;  // milliseconds asked for
  int64_t sessionId = 0;
  std::string passwd = std::string(16, '\0');
  bool readOnly = false;
};

struct ConnectResponse {
  int32_t protocolVersion = 0;
  int32_t timeOut = 0;  // milliseconds granted; 0 or less: the session is refused
  int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;  // absent from older servers' answers
};

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
};

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
};

// Appends jute values to a buffer.
class Writer {
 public:
  Writer& Int(int32_t v);
  Writer& Long(int64_t v);
  Writer& Bool(bool v);
  Writer& Buffer(std::string_view v);  // length, then the bytes
  Writer& String(std::string_view v);  // the same layout as Buffer
  Writer& Acls(const std::vector<ACL>& acls);
  const std::string& Bytes() const { return out_; }
  // The bytes with the 4-byte frame length in front.
  std::string Frame() const;

 private:
  std::string out_;
};

// Reads jute values from a byte range. A read that runs past the end (or
// meets a negative length other than the null marker -1) marks the reader
// failed; later reads return zero values. Check Ok() (or Finish()) at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  std::string Buffer();  // a null buffer (-1) reads as empty
  std::string String() { return Buffer(); }
  Stat ReadStat();
  std::vector<ACL> Acls();
  bool Ok() const { return ok_; }
  size_t Remaining() const { return in_.size() - pos_; }
  std::string_view Rest() const { return in_.substr(pos_); }
  // An error naming `what` when a read failed or bytes are left over.
  errs::error Finish(std::string_view what) const;

 private:
  bool Take(size_t n, const char** p);
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Splits the byte stream from the server into frames. Feed it what arrives;
// Next() yields each whole frame's payload. A length above kMaxFrame or below
// `min_frame` is a fault of the stream: Next() reports it and the connection
// must be closed.
class FrameReader {
 public:
  explicit FrameReader(size_t min_frame = kReplyHeaderSize) : min_(min_frame) {}
  void set_min_frame(size_t n) { min_ = n; }
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame into `frame` (true), or false with `err` set on a
  // bad length and empty when more bytes are needed.
  bool Next(std::string& frame, errs::error& err);
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  size_t min_;
};

// Encoders of the request bodies (without the request header).
std::string EncodeConnectRequest(const ConnectRequest& r);
std::string EncodeRequestHeader(int32_t xid, int32_t op);
std::string EncodeAuth(std::string_view scheme, std::string_view auth);
std::string EncodePathWatch(std::string_view path, bool watch);  // exists, get data
std::string EncodeCreate(std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                         int32_t flags);

// Decoders of what the server sends; each checks every length against the
// bytes it is given and refuses trailing bytes where the record is fixed.
errs::error DecodeConnectResponse(std::string_view frame, ConnectResponse& out);
// The reply header; `body` is what follows it.
errs::error DecodeReplyHeader(std::string_view frame, ReplyHeader& out, std::string_view& body);
errs::error DecodeWatcherEvent(std::string_view body, WatcherEvent& out);
errs::error DecodeStat(std::string_view body, Stat& out);  // exists, set data
errs::error DecodeGetData(std::string_view body, std::string& data, Stat& stat);
errs::error DecodeCreate(std::string_view body, std::string& path);
errs::error DecodeGetACL(std::string_view body, std::vector<ACL>& acl, Stat& stat);

}  // namespace qzk
