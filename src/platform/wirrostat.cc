/*
 * Reads, edits and writes the per-file record held in one extended attribute, converting between
 * structs and little-endian bytes field by field. The error-returning setters fetch the value with
 * ReadValue, decode it through Reader, change a few fields, then encode through Writer and store
 * it with WriteValue, so the other fields of the chosen view go back as they were read. The
 * routines taking a C string bypass those helpers: they build a fresh 336-byte record or read one
 * into a fixed buffer, and answer with plain numbers.
 */
#include "platform/wirrostat.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/xattr_read.h"

namespace wirrostat {
namespace {

// --- little-endian field codec ----------------------------------------------

class Writer {
 public:
  // Reserving only saves regrowth; the length comes from the puts, which must add up to the view's
  // size.
  explicit Writer(size_t size) { out_.reserve(size); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  // Takes 16 bytes: 4 + 2 + 2 + 1 + 1 + 6. The three integers go out low byte first, while Nodes
  // keep their order.
  void Guid(const guidT& g) {
    U32(g.TimeLow);
    U16(g.TimeMid);
    U16(g.TimeHighAndVersion);
    U8(g.ClockSeqHighAndReserved);
    U8(g.ClockSeqLow);
    for (uint8_t b : g.Nodes) U8(b);
  }
  void User(const userT& u) {
    U32(u.Is_aduser);
    Guid(u.Id.Id);
  }
  // Moves the buffer out, so this must be the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  // Shifting makes the result independent of the host's byte order: 0xFEFF with n = 2 gives the
  // bytes FF FE.
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

// The mirror of Writer: off_ moves on with each get, so gets must follow the order and widths of
// the puts. It holds only a view, so the bytes must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }
  void Guid(guidT& g) {
    g.TimeLow = U32();
    g.TimeMid = U16();
    g.TimeHighAndVersion = U16();
    g.ClockSeqHighAndReserved = U8();
    g.ClockSeqLow = U8();
    for (uint8_t& b : g.Nodes) b = U8();
  }
  void User(userT& u) {
    u.Is_aduser = U32();
    Guid(u.Id.Id);
  }

 private:
  // Callers check the size first, so reads never run past the end.
  uint64_t Le(int n) {
    uint64_t v = 0;
    // Going through unsigned char keeps a byte such as 0xFE from being sign-extended over the
    // higher bits, and widening before the shift lets i reach 7.
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(in_[off_ + i])} << (8 * i);
    off_ += n;
    return v;
  }
  std::string_view in_;
  size_t off_ = 0;
};

// The order of the puts is the stored layout, and GetV1 must match it line for line. The sizes add
// up to kV1Size: 8 for the first three fields, 6 * 8, 16 for the GUID, then 5 * 8, 112 in all.
void PutV1(Writer& w, const zyv_wirrostat_v1& r) {
  w.U16(r.Yvs_byteorder);
  w.U16(r.Yvs_version);
  w.U32(r.Yvs_reserved_1);
  w.U64(r.Yvs_info_mask);
  w.U64(r.Yvs_file_attributes);
  w.U64(r.Yvs_file_attr_mask);
  w.U64(r.Yvs_zid);
  w.U64(r.Yvs_zid_primary);
  w.U64(r.Yvs_zid_parent);
  w.Guid(r.Yvs_volume_id);
  w.U64(r.Yvs_size_logical);
  w.U64(r.Yvs_size_physical);
  w.U64(r.Yvs_created);
  w.U64(r.Yvs_modified);
  w.U64(r.Yvs_accessed);
}

void GetV1(Reader& rd, zyv_wirrostat_v1& r) {
  r.Yvs_byteorder = rd.U16();
  r.Yvs_version = rd.U16();
  r.Yvs_reserved_1 = rd.U32();
  r.Yvs_info_mask = rd.U64();
  r.Yvs_file_attributes = rd.U64();
  r.Yvs_file_attr_mask = rd.U64();
  r.Yvs_zid = rd.U64();
  r.Yvs_zid_primary = rd.U64();
  r.Yvs_zid_parent = rd.U64();
  rd.Guid(r.Yvs_volume_id);
  r.Yvs_size_logical = rd.U64();
  r.Yvs_size_physical = rd.U64();
  r.Yvs_created = rd.U64();
  r.Yvs_modified = rd.U64();
  r.Yvs_accessed = rd.U64();
}

// An empty value gives the first text; one cut short, say 50 bytes where 112 are needed, gives the
// second.
errs::error ShortRecord(size_t have) {
  // The texts of a fixed-size binary read that runs out of input.
  return errs::New(have == 0 ? "EOF" : "unexpected EOF");
}

// --- attribute access ---------------------------------------------------------

enum class Texts { Setter, CreateTime };

// Reads the whole value of the record, logging a failure in the caller's words.
// One call reads it when it fits the first buffer (the volume's record is 336
// bytes); a failure of that call is logged as the size query's.
errs::error ReadValue(const std::string& path, Texts texts, std::string& value) {
  platform::XattrReadStep step = platform::XattrReadStep::kNone;
  const ssize_t got = platform::ReadWholeXattr(
      [&](char* buf, size_t size) { return getxattr(path.c_str(), kAttrName, buf, size); }, value, &step);
  if (got >= 0) return {};
  // errno is taken before the logging below, which could change it.
  errs::error err = platform::Errno(errno);
  if (step == platform::XattrReadStep::kSize) {
    if (texts == Texts::CreateTime) {
      qlog::Errorf("IsPathMatchingMigrationCriteria: Could not get size of xattr yolvar.wirrostat from file %s, error = %v\n", path, err);
    } else {
      qlog::Errorf("Could not get size of xattr yolvar.wirrostat from file %s, error = %s\n", path, err);
    }
  } else if (texts == Texts::CreateTime) {
    qlog::Errorf("IsPathMatchingMigrationCriteria: Could not get attribute value of xattr yolvar.wirrostat from file %s, error = %v\n", path, err);
  } else {
    qlog::Errorf("Failed to get attribute value for yolvar.wirrostat attribute, file %s, error = %s\n", path, err);
  }
  return err;
}

// With flags 0 the attribute is created or replaced; XATTR_REPLACE makes the call fail when the
// attribute does not exist.
errs::error WriteValue(const std::string& path, const std::string& value, int flags) {
  if (setxattr(path.c_str(), kAttrName, value.data(), value.size(), flags) != 0) {
    errs::error err = platform::Errno(errno);
    qlog::Errorf("Could not set yolvar.wirrostat attribute for file %s, error = %s\n", path, err);
    return err;
  }
  return {};
}

// Reads the value and decodes it into `rec` (either view). A decode failure
// is logged unless `log_decode` is false.
template <class R>
errs::error ReadRecord(const std::string& path, Texts texts, R& rec, bool log_decode = true) {
  std::string value;
  if (errs::error err = ReadValue(path, texts, value)) return err;
  errs::error err;
  // The choice must be made at compile time: a v1 record cannot bind to DecodeV2's parameter.
  if constexpr (std::is_same_v<R, zyv_wirrostat_v2>) err = DecodeV2(value, rec);
  else err = DecodeV1(value, rec);
  if (err && log_decode) {
    qlog::Errorf("Binary read failed while setting Migrate bit for file %s, error = %s\n", path, err);
  }
  return err;
}

// Read-change-write of one attribute bit through the 112-byte view.
errs::error ChangeBit(const std::string& path, uint64_t bit, bool set) {
  zyv_wirrostat_v1 rec;
  if (errs::error err = ReadRecord(path, Texts::Setter, rec)) return err;
  rec.Yvs_info_mask |= kInfoAttributes;
  // Assigned, not or-ed, so the mask names just this bit even if the record read had others in it.
  rec.Yvs_file_attr_mask = bit;
  if (set) rec.Yvs_file_attributes |= bit;
  else rec.Yvs_file_attributes &= ~bit;
  // The mark and version are set afresh, whatever the record read held, to describe the 112-byte
  // form written.
  rec.Yvs_byteorder = kByteOrderMark;
  rec.Yvs_version = 1;
  return WriteValue(path, EncodeV1(rec), 0);
}

// The 336-byte record that takes all 32 low attribute bits from `word`.
int WriteNative(const char* path, uint32_t word) {
  zyv_wirrostat_v1 rec;
  // For the all-ones word the info mask stays 0, so the record announces no attribute change.
  if (word != 0xFFFFFFFFu) {
    rec.Yvs_info_mask = kInfoAttributes;
    rec.Yvs_file_attributes = word;
    rec.Yvs_file_attr_mask = 0xFFFFFFFFu;
  }
  rec.Yvs_byteorder = kByteOrderMark;
  rec.Yvs_version = 1;
  std::string value = EncodeV1(rec);
  // Pads the 112 encoded bytes with 224 zero bytes to the native size.
  value.resize(kNativeSize, '\0');
  // Replacing comes first; only ENODATA, no such attribute yet, leads to the creating call. Any
  // other error is final.
  if (setxattr(path, kAttrName, value.data(), value.size(), XATTR_REPLACE) == 0) return 0;
  if (errno != ENODATA) return -1;
  return setxattr(path, kAttrName, value.data(), value.size(), XATTR_CREATE) == 0 ? 0 : -1;
}

}  // namespace

std::string EncodeV1(const zyv_wirrostat_v1& r) {
  Writer w(kV1Size);
  PutV1(w, r);
  return w.Take();
}

std::string EncodeV2(const zyv_wirrostat_v2& r) {
  Writer w(kV2Size);
  // PutV1 takes the v1 base of the record; the fields below add 8 + 3 * 20 bytes, making 180.
  PutV1(w, r);
  w.U64(r.Yvs_time_metadata_modified);
  w.User(r.Yvs_id_owner);
  w.User(r.Yvs_id_modifier);
  w.User(r.Yvs_id_metadata_modifier);
  return w.Take();
}

errs::error DecodeV1(std::string_view value, zyv_wirrostat_v1& out) {
  // Checked before the Reader is made, as its reads have no bounds check. A short value leaves
  // `out` untouched; bytes past the view are ignored.
  if (value.size() < kV1Size) return ShortRecord(value.size());
  Reader rd(value);
  GetV1(rd, out);
  return {};
}

errs::error DecodeV2(std::string_view value, zyv_wirrostat_v2& out) {
  if (value.size() < kV2Size) return ShortRecord(value.size());
  Reader rd(value);
  GetV1(rd, out);
  out.Yvs_time_metadata_modified = rd.U64();
  rd.User(out.Yvs_id_owner);
  rd.User(out.Yvs_id_modifier);
  rd.User(out.Yvs_id_metadata_modifier);
  return {};
}

errs::error SetMigrateBit(const std::string& path, bool set) { return ChangeBit(path, kMigrated, set); }
errs::error SetHiddenBit(const std::string& path, bool set) { return ChangeBit(path, kHidden, set); }
errs::error ReSetImmediatePurgeProperty(const std::string& path) {
  return ChangeBit(path, kImmediatePurge, false);
}

errs::error IsHiddenBitSet(const std::string& path, bool& hidden) {
  // Cleared first, so a failed read leaves false and only the returned error tells it from a bit
  // that is off.
  hidden = false;
  zyv_wirrostat_v1 rec;
  if (errs::error err = ReadRecord(path, Texts::Setter, rec)) return err;
  hidden = (rec.Yvs_file_attributes & kHidden) != 0;
  return {};
}

errs::error GetCreateTime(const std::string& path, uint64_t& created) {
  created = 0;
  zyv_wirrostat_v2 rec;
  if (errs::error err = ReadRecord(path, Texts::CreateTime, rec, /*log_decode=*/false)) return err;
  created = rec.Yvs_created;
  return {};
}

errs::error SetCreateTime(const std::string& path, uint64_t created) {
  zyv_wirrostat_v2 rec;
  if (errs::error err = ReadRecord(path, Texts::CreateTime, rec)) return err;
  rec.Yvs_info_mask |= kInfoTimes;
  rec.Yvs_created = created;
  rec.Yvs_byteorder = kByteOrderMark;
  rec.Yvs_version = 1;
  // If the attribute vanished after the read, this fails instead of creating it anew.
  return WriteValue(path, EncodeV2(rec), XATTR_REPLACE);
}

uint32_t GetExtendedAttributeValue(const char* path) {
  char buf[kNativeSize] = {0};
  ssize_t got = getxattr(path, kAttrName, buf, sizeof buf);
  // The length must match exactly: a shorter value gives a smaller count, and a longer one does
  // not fit the buffer and gives -1.
  if (got != static_cast<ssize_t>(kNativeSize)) return 0xFFFFFFFFu;
  zyv_wirrostat_v1 rec;
  DecodeV1(std::string_view(buf, sizeof buf), rec);
  if (rec.Yvs_version != 2) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(rec.Yvs_file_attributes & 0xFFFFFFFFu);
}

int setStatXattr(const char* path, uint32_t word) { return WriteNative(path, word); }

int RemoveReadOnlyProperty(const char* path, uint32_t word) {
  // The all-ones word must pass unchanged: with the bits cleared it would become 0xFFF9FFFE and be
  // written as real attributes. Otherwise 0x60003, for one, becomes 0x2.
  if (word != 0xFFFFFFFFu) {
    word &= ~static_cast<uint32_t>(kReadOnly | kReadOnlyExtra1 | kReadOnlyExtra2);
  }
  return WriteNative(path, word);
}

int SetImmediatePurgeProperty(const char* path, uint32_t word) {
  if (word != 0xFFFFFFFFu) word |= static_cast<uint32_t>(kImmediatePurge);
  return WriteNative(path, word);
}

errs::error ChangeStatus(const std::string& path, const StatusChange& change) {
  zyv_wirrostat_v2 rec;
  if (errs::error err = ReadRecord(path, Texts::Setter, rec)) return err;
  if (change.mask != 0) {
    rec.Yvs_info_mask |= kInfoAttributes;
    rec.Yvs_file_attr_mask = change.mask;
    // Bits outside the mask survive. With attributes 0x3, mask 0x400002 and bits 0x400000, the old
    // value keeps 0x1 and the result is 0x400001: hidden off, migrated on.
    rec.Yvs_file_attributes = (rec.Yvs_file_attributes & ~change.mask) | (change.bits & change.mask);
  }
  if (change.created) {
    rec.Yvs_info_mask |= kInfoTimes;
    rec.Yvs_created = *change.created;
  }
  rec.Yvs_byteorder = kByteOrderMark;
  rec.Yvs_version = 1;
  return WriteValue(path, EncodeV2(rec), change.created ? XATTR_REPLACE : 0);
}

void ReadStatus(const std::string& path, StatusRead& out) {
  out = StatusRead{};
  std::string value;
  // Without a value neither answer can be given, so both errors are set and `word` keeps its
  // all-ones default.
  if (errs::error err = ReadValue(path, Texts::Setter, value)) {
    out.hiddenErr = err;
    out.createdErr = err;
    return;
  }
  zyv_wirrostat_v1 v1;
  if (errs::error err = DecodeV1(value, v1)) {
    qlog::Errorf("Binary read failed while setting Migrate bit for file %s, error = %s\n", path, err);
    out.hiddenErr = err;
  } else {
    out.hidden = (v1.Yvs_file_attributes & kHidden) != 0;
    // The same two conditions as in GetExtendedAttributeValue, so both give the same word for the
    // same record.
    if (value.size() == kNativeSize && v1.Yvs_version == 2) {
      out.word = static_cast<uint32_t>(v1.Yvs_file_attributes & 0xFFFFFFFFu);
    }
  }
  // Decoded apart from v1 because the lengths needed differ: a value of 150 bytes yields the
  // hidden bit but sets createdErr. As in GetCreateTime, this failure is not logged.
  zyv_wirrostat_v2 v2;
  if (errs::error err = DecodeV2(value, v2)) {
    out.createdErr = err;
  } else {
    out.created = v2.Yvs_created;
  }
}

}  // namespace wirrostat
