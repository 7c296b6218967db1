/*
 * Converts keys and entry lists to and from the bytes stored in the database. The encoders append
 * fixed-width fields with PutU32 and PutU64; DecodeEntries takes them back in the same order
 * through Reader, which refuses to read past the end. A change of field order or width must be
 * made on both sides and needs a new kRecordVersion.
 */
#include "platform/sharemode_record.h"

namespace sharemode::record {
namespace {

constexpr uint32_t kRecordVersion = 1;
// Checked before the vector is sized, so a damaged count cannot cause a huge allocation.
constexpr size_t kMaxEntries = 4096;       // far above any real count of openers
constexpr size_t kMaxName = 4096;          // PATH_MAX

// --- explicit little-endian codec -----------------------------------------

void PutU32(std::string& out, uint32_t v) {
  // Lowest byte first on every host: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads forward over a buffer it does not own. off_ never exceeds n_, so `n_ - off_` cannot wrap,
// whereas a test of `off_ + len` could overflow. A failed read leaves the position where it was.
class Reader {
 public:
  Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  bool U32(uint32_t& v) {
    if (n_ - off_ < 4) return false;
    v = 0;
    // Widened before the shift, since a byte promoted to int could overflow when shifted by 24.
    for (int i = 0; i < 4; ++i) v |= uint32_t{p_[off_ + i]} << (8 * i);
    off_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (n_ - off_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p_[off_ + i]} << (8 * i);
    off_ += 8;
    return true;
  }
  bool Bytes(std::string& s, size_t len) {
    if (n_ - off_ < len) return false;
    s.assign(reinterpret_cast<const char*>(p_ + off_), len);
    off_ += len;
    return true;
  }
  bool AtEnd() const { return off_ == n_; }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace

// Gives 24 bytes that are the record's identity in the database; with another layout, existing
// records would no longer be found.
std::string EncodeKey(const Key& k) {
  std::string out;
  PutU64(out, k.dev);
  PutU64(out, k.ino);
  PutU64(out, k.extid);
  return out;
}

// An 8-byte header, then 44 fixed bytes and the name for each entry: one entry named "/a" takes 8
// + 44 + 2 = 54 bytes.
std::string EncodeEntries(const std::vector<Entry>& entries) {
  std::string out;
  PutU32(out, kRecordVersion);
  PutU32(out, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    PutU32(out, e.pid);
    PutU32(out, e.vnn);
    PutU64(out, e.unique);
    PutU32(out, e.share_access);
    PutU32(out, e.access_mask);
    PutU64(out, e.open_sec);
    PutU32(out, e.open_usec);
    PutU32(out, e.file_id);
    PutU32(out, static_cast<uint32_t>(e.name.size()));
    out += e.name;
  }
  return out;
}

std::optional<std::vector<Entry>> DecodeEntries(const unsigned char* p, size_t n) {
  Reader r(p, n);
  uint32_t version = 0, count = 0;
  if (!r.U32(version) || version != kRecordVersion || !r.U32(count) || count > kMaxEntries) {
    return std::nullopt;
  }
  std::vector<Entry> entries(count);
  for (Entry& e : entries) {
    uint32_t name_len = 0;
    // name_len is checked before Bytes uses it; a count larger than the data ends here at the
    // first short read.
    if (!r.U32(e.pid) || !r.U32(e.vnn) || !r.U64(e.unique) || !r.U32(e.share_access) ||
        !r.U32(e.access_mask) || !r.U64(e.open_sec) || !r.U32(e.open_usec) || !r.U32(e.file_id) ||
        !r.U32(name_len) || name_len > kMaxName || !r.Bytes(e.name, name_len)) {
      return std::nullopt;
    }
  }
  // Left-over bytes mean that count and content disagree, so the whole record is refused.
  if (!r.AtEnd()) return std::nullopt;
  return entries;
}

}  // namespace sharemode::record
