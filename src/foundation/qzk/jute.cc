/*
 * Turns ZooKeeper records into bytes and back. On the way out an encoder chains Writer calls that
 * append to one string, and Frame() puts the length in front. On the way in FrameReader collects
 * stream bytes and yields whole payloads, and a decoder walks one payload with a Reader. Reader
 * failures are sticky: after the first bad length later reads give zero values, so decoders read
 * all fields straight through and test once in Finish(). The order of calls in an encoder or
 * decoder is the wire layout, so swapping two of them changes the protocol.
 */
#include "foundation/qzk/jute.h"

#include <cstring>

namespace qzk {

// Searches the table in order; a code without an entry still gets a usable text, so -7 gives
// "error code -7".
std::string CodeText(int32_t code) {
  struct Entry {
    int32_t code;
    const char* name;
    const char* text;
  };
  static constexpr Entry kCodes[] = {
      {kOk, "Ok", "no error"},
      {kSystemError, "SystemError", "server system error"},
      {kConnectionLoss, "ConnectionLoss", "connection lost"},
      {kMarshallingError, "MarshallingError", "request could not be decoded by the server"},
      {kBadArguments, "BadArguments", "bad arguments"},
      {kNoNode, "NoNode", "node does not exist"},
      {kNoAuth, "NoAuth", "not authorised for this node"},
      {kBadVersion, "BadVersion", "version does not match"},
      {kNodeExists, "NodeExists", "node already exists"},
      {kNotEmpty, "NotEmpty", "node has children"},
      {kSessionExpired, "SessionExpired", "session expired"},
      {kInvalidACL, "InvalidACL", "invalid access list"},
      {kAuthFailed, "AuthFailed", "authentication failed"},
  };
  for (const Entry& e : kCodes) {
    if (e.code == code) return std::string(e.name) + " (" + e.text + ")";
  }
  return "error code " + std::to_string(code);
}

// --- Writer ---

Writer& Writer::Int(int32_t v) {
  // Shifting the unsigned form gives the same big-endian bytes on any host: 258 becomes 00 00 01
  // 02, and -2 becomes FF FF FF FE.
  const uint32_t u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
  // The explicit length matters because zero bytes are ordinary content here.
  out_.append(b, 4);
  return *this;
}

Writer& Writer::Long(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  // High half first. Both halves go through uint32_t, so Int() receives the exact 32-bit patterns.
  Int(static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
  return Int(static_cast<int32_t>(static_cast<uint32_t>(u)));
}

Writer& Writer::Bool(bool v) {
  out_.push_back(v ? 1 : 0);
  return *this;
}

Writer& Writer::Buffer(std::string_view v) {
  // An empty view is written as length 0, never as the null marker -1. The size has to fit in an
  // int32_t.
  Int(static_cast<int32_t>(v.size()));
  out_.append(v);
  return *this;
}

Writer& Writer::String(std::string_view v) { return Buffer(v); }

Writer& Writer::Acls(const std::vector<ACL>& acls) {
  // The entry count comes first, then perms, scheme and id for each entry; Reader::Acls() expects
  // the same order.
  Int(static_cast<int32_t>(acls.size()));
  for (const ACL& a : acls) Int(a.perms).String(a.scheme).String(a.id);
  return *this;
}

// Builds a new string and leaves this writer unchanged. The length does not count itself: 8 bytes
// of content give 12 bytes starting with 00 00 00 08.
std::string Writer::Frame() const {
  Writer w;
  w.Int(static_cast<int32_t>(out_.size()));
  w.out_.append(out_);
  // A member of a local object is not moved implicitly on return; without the move the bytes would
  // be copied.
  return std::move(w.out_);
}

// --- Reader ---

bool Reader::Take(size_t n, const char** p) {
  // Comparing with the remainder avoids the overflow that pos_ + n could have; pos_ never exceeds
  // the size, so the subtraction cannot wrap. A refused read leaves pos_ where it was.
  if (!ok_ || n > in_.size() - pos_) {
    ok_ = false;
    return false;
  }
  *p = in_.data() + pos_;
  pos_ += n;
  return true;
}

int32_t Reader::Int() {
  const char* p;
  // A failed read and a genuine zero both return 0; only Ok() or Finish() tells them apart.
  if (!Take(4, &p)) return 0;
  // Plain char may be signed, and a byte such as 0x80 would then spread its sign bit over the
  // higher bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

int64_t Reader::Long() {
  // The uint32_t cast stops sign extension. For the halves 00000001 and FFFFFFFF a sign-extended
  // low half would overwrite the high one, giving -1 instead of 0x1FFFFFFFF.
  const uint64_t hi = static_cast<uint32_t>(Int());
  const uint64_t lo = static_cast<uint32_t>(Int());
  return static_cast<int64_t>((hi << 32) | lo);
}

bool Reader::Bool() {
  const char* p;
  if (!Take(1, &p)) return false;
  return *p != 0;
}

std::string Reader::Buffer() {
  const int32_t n = Int();
  // Null and empty buffers both come back as an empty string, so callers cannot tell them apart.
  if (!ok_ || n == -1) return {};
  const char* p;
  // The negative test must come before the cast, which would turn -2 into a huge size_t.
  if (n < 0 || !Take(static_cast<size_t>(n), &p)) {
    ok_ = false;
    return {};
  }
  return std::string(p, static_cast<size_t>(n));
}

Stat Reader::ReadStat() {
  // The fields are read in wire order: six 8-byte and five 4-byte values, 68 bytes in all.
  Stat s;
  s.czxid = Long();
  s.mzxid = Long();
  s.ctime = Long();
  s.mtime = Long();
  s.version = Int();
  s.cversion = Int();
  s.aversion = Int();
  s.ephemeralOwner = Long();
  s.dataLength = Int();
  s.numChildren = Int();
  s.pzxid = Long();
  return s;
}

std::vector<ACL> Reader::Acls() {
  const int32_t n = Int();
  std::vector<ACL> acls;
  if (!ok_ || n == -1) return acls;
  // Each entry takes at least 12 bytes: a count beyond that is a lie.
  if (n < 0 || static_cast<size_t>(n) > Remaining() / 12) {
    ok_ = false;
    return acls;
  }
  // The count has passed the check against the remaining bytes, so this reservation is bounded by
  // the input: with 30 bytes left, a count of 3 is refused and 2 is accepted.
  acls.reserve(static_cast<size_t>(n));
  // Stops at the first failed entry, which is still appended half filled; the result counts only
  // if Finish() succeeds.
  for (int32_t i = 0; i < n && ok_; ++i) {
    ACL a;
    a.perms = Int();
    a.scheme = String();
    a.id = String();
    acls.push_back(std::move(a));
  }
  return acls;
}

errs::error Reader::Finish(std::string_view what) const {
  // Tested before the trailing bytes, because a refused read leaves bytes unread and would
  // otherwise be reported as surplus.
  if (!ok_) return errs::New("malformed " + std::string(what) + " from the ZooKeeper server: truncated or bad length");
  if (pos_ != in_.size()) {
    return errs::New("malformed " + std::string(what) + " from the ZooKeeper server: " +
                     std::to_string(in_.size() - pos_) + " unexpected trailing bytes");
  }
  return nullptr;
}

// --- FrameReader ---

bool FrameReader::Next(std::string& frame, errs::error& err) {
  // Returns false both for "need more bytes" and for a bad length; only err separates them. One
  // Feed() may complete several frames, so call this until it returns false.
  err = nullptr;
  if (buf_.size() - pos_ < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  // The int32_t cast keeps the sign, so FF FF FF FF is seen as -1 and refused below.
  const int64_t len = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                           (uint32_t{b[2]} << 8) | b[3]);
  if (len < 0 || static_cast<uint64_t>(len) > kMaxFrame || static_cast<uint64_t>(len) < min_) {
    // Nothing is consumed here, so a further call meets the same length and reports the same
    // error.
    err = errs::New("bad frame length " + std::to_string(len) + " from the ZooKeeper server (allowed " +
                    std::to_string(min_) + " to " + std::to_string(kMaxFrame) + ")");
    return false;
  }
  if (buf_.size() - pos_ - 4 < static_cast<size_t>(len)) return false;
  // Copies the payload out, so the frame stays valid when the buffer is erased or grows.
  frame.assign(buf_, pos_ + 4, static_cast<size_t>(len));
  pos_ += 4 + static_cast<size_t>(len);
  // Drop what has been consumed once it is the larger part of the buffer.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > buf_.size() / 2) {
    // Waiting until more than half is consumed means fewer bytes are moved than were consumed:
    // with 100 buffered and 60 consumed, 40 move.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

// --- encoders ---

std::string EncodeConnectRequest(const ConnectRequest& r) {
  Writer w;
  w.Int(r.protocolVersion).Long(r.lastZxidSeen).Int(r.timeOut).Long(r.sessionId).Buffer(r.passwd).Bool(r.readOnly);
  return w.Bytes();
}

std::string EncodeRequestHeader(int32_t xid, int32_t op) {
  Writer w;
  w.Int(xid).Int(op);
  return w.Bytes();
}

std::string EncodeAuth(std::string_view scheme, std::string_view auth) {
  Writer w;
  w.Int(0).String(scheme).Buffer(auth);
  return w.Bytes();
}

std::string EncodePathWatch(std::string_view path, bool watch) {
  Writer w;
  w.String(path).Bool(watch);
  return w.Bytes();
}

std::string EncodeCreate(std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                         int32_t flags) {
  Writer w;
  w.String(path).Buffer(data).Acls(acl).Int(flags);
  return w.Bytes();
}

// --- decoders ---

errs::error DecodeConnectResponse(std::string_view frame, ConnectResponse& out) {
  // The fixed part is 4 + 4 + 8 + 4 = 20 bytes. With a 16-byte password the answer is 36 bytes
  // without the read-only flag and 37 with it.
  if (frame.size() < kConnectResponseFixed) {
    return errs::New("malformed session answer from the ZooKeeper server: " + std::to_string(frame.size()) +
                     " bytes");
  }
  Reader r(frame);
  out.protocolVersion = r.Int();
  out.timeOut = r.Int();
  out.sessionId = r.Long();
  out.passwd = r.Buffer();
  // The read-only flag came later; an older server leaves it out.
  out.readOnly = r.Ok() && r.Remaining() > 0 ? r.Bool() : false;
  return r.Finish("session answer");
}

// The body is a view into the frame, not a copy, so the frame's storage must outlive it. After the
// size check the three reads cannot fail, which is why Finish() is not called.
errs::error DecodeReplyHeader(std::string_view frame, ReplyHeader& out, std::string_view& body) {
  if (frame.size() < kReplyHeaderSize) {
    return errs::New("malformed reply from the ZooKeeper server: " + std::to_string(frame.size()) + " bytes");
  }
  Reader r(frame.substr(0, kReplyHeaderSize));
  out.xid = r.Int();
  out.zxid = r.Long();
  out.err = r.Int();
  body = frame.substr(kReplyHeaderSize);
  return nullptr;
}

errs::error DecodeWatcherEvent(std::string_view body, WatcherEvent& out) {
  Reader r(body);
  out.type = r.Int();
  out.state = r.Int();
  out.path = r.String();
  return r.Finish("watch notification");
}

errs::error DecodeStat(std::string_view body, Stat& out) {
  Reader r(body);
  out = r.ReadStat();
  return r.Finish("node status");
}

// The outputs are overwritten even when decoding fails; use them only when the returned error is
// empty.
errs::error DecodeGetData(std::string_view body, std::string& data, Stat& stat) {
  Reader r(body);
  data = r.Buffer();
  stat = r.ReadStat();
  return r.Finish("node data");
}

errs::error DecodeCreate(std::string_view body, std::string& path) {
  Reader r(body);
  path = r.String();
  return r.Finish("create answer");
}

errs::error DecodeGetACL(std::string_view body, std::vector<ACL>& acl, Stat& stat) {
  Reader r(body);
  acl = r.Acls();
  stat = r.ReadStat();
  return r.Finish("access list");
}

}  // namespace qzk
