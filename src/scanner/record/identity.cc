// The ".scaninfo" identity attribute.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "foundation/gojson.h"
#include "platform/paths.h"
#include "platform/syserr.h"
#include "scanner/record/record.h"
#include "scanner/record/record_internal.h"
#include "storage/objstore/errors.h"

namespace scanner::record {
namespace {

// The largest attribute value read: the kernel's own limit for one value.
constexpr size_t kMaxAttrBytes = 64 * 1024;

// The attribute's content as JSON. FastIDs spells out the same keys in the same order, so a change
// to the fields here must be made there too, or every read falls through to the parser.
struct IDs {
  std::string FileID, ParentID;
  static constexpr auto GoJsonFields() {
    return gojson::Record<IDs>("util.IDs", gojson::Field("fileid", &IDs::FileID),
                               gojson::Field("parentid", &IDs::ParentID));
  }
};

// Parent value of a volume's top directory. GenFileIDWith returns such a record as it stands,
// without asking for a parent above the root.
constexpr std::string_view kRootParent = "root";

// A text that reads the same in JSON and in Go: printable ASCII without
// quotes or backslashes.
bool Plain(std::string_view s) {
  for (char c : s) {
    // Bytes above 0x7f are refused whether char is signed or not: as negative values they fall
    // below 0x20, as positive ones they exceed 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The exact form this package writes, read without the JSON parser.
bool FastIDs(std::string_view v, IDs& out) {
  constexpr std::string_view kHead = "{\"fileid\":\"", kMid = "\",\"parentid\":\"", kTail = "\"}";
  if (!v.starts_with(kHead) || !v.ends_with(kTail)) return false;
  v.remove_prefix(kHead.size());
  v.remove_suffix(kTail.size());
  // With head and tail cut off, a1","parentid":"root splits here into file a1 and parent root.
  const size_t mid = v.find(kMid);
  if (mid == std::string_view::npos) return false;
  const std::string_view file = v.substr(0, mid), parent = v.substr(mid + kMid.size());
  // A further key or an escaped character leaves a quote or backslash in one of the parts, which
  // sends the value to the full parser. `out` is assigned after this test, so a refusal leaves it
  // untouched.
  if (!Plain(file) || !Plain(parent)) return false;
  out.FileID.assign(file);
  out.ParentID.assign(parent);
  return true;
}

errs::error DecodeIDs(std::string_view v, IDs& out) {
  if (FastIDs(v, out)) return nullptr;
  out = IDs{};
  return gojson::Unmarshal(v, out);
}

std::pair<std::string, errs::error> NewID() {
  auto [id, err] = objstore::NewRandomUUID();
  if (err) return {"", errs::New("cannot make a file identity: " + err.Error())};
  return {id.String(), nullptr};
}

// Compares to the nanosecond. The change time is left out: writing an attribute moves it, and
// utimensat cannot set it back.
bool SameTimes(const struct stat& a, const struct stat& b) {
  return a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Writes the record on `p`; the entry's access and modification times are
// read before and put back after the write when it moved them. `written`
// tells whether the attribute was written (failures after it still return
// an error).
errs::error WriteIDs(const std::string& p, const IDs& ids, bool* written) {
  *written = false;
  // Encoded before the entry is touched, so a failure here leaves both attribute and times as they
  // were.
  std::string json;
  if (errs::error err = gojson::Marshal(ids, json)) return err;
  struct stat before;
  if (::lstat(p.c_str(), &before) != 0) return platform::Errno(errno);
  // Flags of 0 create the attribute or replace an existing one. Like the stat calls and the time
  // reset, this acts on a symbolic link itself and not on its target.
  if (::lsetxattr(p.c_str(), ScanInfoAttr().c_str(), json.data(), json.size(), 0) != 0) return platform::Errno(errno);
  *written = true;
  struct stat after;
  if (::lstat(p.c_str(), &after) != 0) return platform::Errno(errno);
  if (SameTimes(before, after)) return nullptr;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return platform::Errno(errno);
  return nullptr;
}

}  // namespace

// Tries a 512 byte stack buffer first, so a value that fits costs one system call. A larger one is
// reported as ERANGE and read by asking for its size and then fetching it. Errors keep their
// errno, which GenFileIDWith needs to tell an absent attribute from other failures.
errs::error ReadAttr(const std::string& path, const std::string& name, std::string* out) {
  char buf[512];
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n >= 0) {
    out->assign(buf, static_cast<size_t>(n));
    return nullptr;
  }
  if (errno != ERANGE) return platform::Errno(errno);
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return platform::Errno(errno);
    // Checked before the string is grown, which bounds the allocation: 65536 bytes are accepted,
    // 65537 are refused.
    if (static_cast<size_t>(size) > kMaxAttrBytes) {
      return errs::New(gofmt::Sprintf("attribute %s of %s holds %d bytes, more than %d", name, path, size, kMaxAttrBytes));
    }
    out->assign(static_cast<size_t>(size), '\0');
    n = ::lgetxattr(path.c_str(), name.c_str(), out->data(), out->size());
    if (n >= 0) {
      // The value may have shrunk since its size was asked, so the string is cut to the bytes
      // actually read.
      out->resize(static_cast<size_t>(n));
      return nullptr;
    }
    if (errno != ERANGE) return platform::Errno(errno);  // ERANGE: it grew in between; ask again
  }
}

const std::string& ScanInfoAttr() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string name = platform::XattrPrefix() + ".scaninfo";
  return name;
}

const std::string& MetadataAttr() {
  static const std::string name = platform::XattrPrefix() + "yolvar.metadata2";
  return name;
}

// An attribute that exists but is empty gives "" with a null error, so callers must test the error
// to tell it from an absent one.
std::pair<std::string, errs::error> GetEA(const std::string& path, const std::string& name) {
  std::string v;
  if (errs::error err = ReadAttr(path, name, &v)) return {"", err};
  return {std::move(v), nullptr};
}

std::pair<std::string, errs::error> GetFileID(const std::string& path) {
  std::string v;
  if (errs::error err = ReadAttr(path, ScanInfoAttr(), &v)) return {"", err};
  IDs ids;
  if (errs::error err = DecodeIDs(v, ids)) return {"", err};
  return {ids.FileID, nullptr};
}

// Returns the stored record if its parent still matches, and otherwise writes a new one. Take a
// record with file a and parent d1, now found under d2: with keepIdentity it becomes a and d2,
// without it a fresh identity and d2. `parent` is called just when its answer is needed, and its
// failure ends the call before anything is written.
std::tuple<std::string, std::string, errs::error> GenFileIDWith(const std::string& p, bool keepIdentity,
                                                                ParentLookup parent) {
  std::string value;
  const errs::error rerr = ReadAttr(p, ScanInfoAttr(), &value);
  const bool missing = rerr && platform::ErrnoOf(rerr) == ENODATA;
  // With keepIdentity an entry that has no record is reported before the parent is looked up, and
  // the caller receives the ENODATA error.
  if (keepIdentity && missing) return {"", "", rerr};
  IDs ids;
  if (!rerr && !value.empty()) {
    if (errs::error err = DecodeIDs(value, ids)) return {"", "", err};
    if (ids.ParentID == kRootParent) return {ids.FileID, ids.ParentID, nullptr};
    auto [current, err] = parent();
    if (err) return {"", "", err};
    if (current == ids.ParentID) return {ids.FileID, ids.ParentID, nullptr};
    ids.ParentID = current;  // moved to another directory
  } else {
    // With keepIdentity there is no identity to keep in an empty or unreadable
    // attribute: never write an empty one over it.
    if (keepIdentity) return {"", "", rerr ? rerr : platform::Errno(ENODATA)};
    // Reached without keepIdentity when the attribute is absent, empty or could not be read; in
    // each case a complete new record is written.
    auto [current, err] = parent();
    if (err) return {"", "", err};
    ids.ParentID = current;
  }
  if (!keepIdentity) {
    auto [id, err] = NewID();
    if (err) return {"", "", err};
    ids.FileID = id;
  }
  bool written = false;
  // Once the attribute is written, the identity is on disk even if putting the times back failed,
  // so it is returned along with the error.
  if (errs::error err = WriteIDs(p, ids, &written)) return {written ? ids.FileID : "", "", err};
  return {ids.FileID, ids.ParentID, nullptr};
}

// The parent's identity is read from the directory's own attribute, so a directory needs its
// record before its entries: a walk has to go from the top down, with SetVolFileID first.
// Capturing `dir` by reference holds because the lookup runs within this call.
std::tuple<std::string, std::string, errs::error> GenFileID(const std::string& p, bool keepIdentity) {
  const std::string dir(DirOf(p));
  return GenFileIDWith(p, keepIdentity, [&dir] { return GetFileID(dir); });
}

std::pair<std::string, errs::error> SetVolFileID(const std::string& root) {
  std::string value;
  const errs::error rerr = ReadAttr(root, ScanInfoAttr(), &value);
  // Any read error, not just an absent attribute, leads to a new root record.
  if (rerr || value.empty()) {
    auto [id, err] = NewID();
    if (err) return {"", err};
    bool written = false;
    if (errs::error werr = WriteIDs(root, IDs{id, std::string(kRootParent)}, &written)) {
      return {written ? id : "", werr};
    }
    return {id, nullptr};
  }
  IDs ids;
  // A value that is present but cannot be decoded is returned as an error and left in place. A
  // readable one keeps its identity, and its parent field is not checked.
  if (errs::error err = DecodeIDs(value, ids)) return {"", err};
  return {ids.FileID, nullptr};
}

}  // namespace scanner::record
