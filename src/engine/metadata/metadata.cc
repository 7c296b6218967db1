/*
 * Sends the name, parent identity and extended attributes of one directory or file to the metadata
 * server as a JSON record. Both uploads take the same path: read the parent's ".cbvsig", collect
 * the attributes, encode the record once, then post that text until an answer is final or the
 * retries run out. A directory must be uploaded before its children, since a child fails when its
 * parent's identity can't be read. Directories also store the identity from the reply; files bring
 * theirs from the caller. Both share one retry pause.
 */
#include "engine/metadata/metadata.h"

#include "engine/metadata/rest.h"

#include <sys/xattr.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "foundation/acfg/acfg.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "wire/https/client.h"

namespace engine {
namespace {

constexpr const char* kCbvsig = ".cbvsig";
constexpr const char* kMetadata2 = "yolvar.metadata2";
constexpr const char* kServiceDown = "Not able to contact meta data service";
// Replies of put_metadata are a small JSON record; anything longer is refused.
constexpr size_t kReplyCap = 1 << 20;
constexpr size_t kFileListRoom = 128;

// The records on the wire.
struct MetadataInfo {
  std::string FileID;
  std::string ParentID;
  std::string Name;
  bool Isfile = false;
  // Byte vectors rather than strings, because attribute values are arbitrary bytes; the encoder
  // writes these as Base64.
  std::map<std::string, std::vector<uint8_t>> Metadata;
  static constexpr auto GoJsonFields() {
    using M = MetadataInfo;
    return gojson::Record<M>("engine.MetadataInfo", gojson::Field("fileid", &M::FileID),
                             gojson::Field("parentid", &M::ParentID), gojson::Field("name", &M::Name),
                             gojson::Field("isfile", &M::Isfile), gojson::Field("metadata", &M::Metadata));
  }
};
// Gives the log form of a record, with Go field names and attribute bytes as numbers. It differs
// from the JSON that is sent: the value "hi" prints as [104 105] but travels as "aGk=".
gofmt::Value GoValue(const MetadataInfo& m) {
  std::vector<std::pair<gofmt::Value, gofmt::Value>> attrs;
  for (const auto& [k, v] : m.Metadata) {
    std::vector<gofmt::Value> bytes;
    bytes.reserve(v.size());
    for (uint8_t b : v) bytes.push_back(gofmt::Value::Uint(b, "uint8"));
    attrs.emplace_back(gofmt::Value::String(k), gofmt::Value::List(std::move(bytes), "[]uint8"));
  }
  return gofmt::Value::Record("engine.MetadataInfo",
                              {{"FileID", gofmt::Value::String(m.FileID)},
                               {"ParentID", gofmt::Value::String(m.ParentID)},
                               {"Name", gofmt::Value::String(m.Name)},
                               {"Isfile", gofmt::Value::Bool(m.Isfile)},
                               {"Metadata", gofmt::Value::Map(std::move(attrs), "map[string][]uint8")}});
}

struct metadataarg {
  uint64_t RunId = 0;
  uint32_t TierId = 0;
  MetadataInfo Md;
  static constexpr auto GoJsonFields() {
    return gojson::Record<metadataarg>("engine.metadataarg", gojson::Field("runid", &metadataarg::RunId),
                                       gojson::Field("tierid", &metadataarg::TierId),
                                       gojson::Field("entry", &metadataarg::Md));
  }
};
gofmt::Value GoValue(const metadataarg& a) {
  return gofmt::Value::Record("engine.metadataarg", {{"RunId", gofmt::Value::Uint(a.RunId, "uint64")},
                                                     {"TierId", gofmt::Value::Uint(a.TierId, "uint32")},
                                                     {"Md", GoValue(a.Md)}});
}

// Serves both as the server's reply and as the text of a directory's ".cbvsig". Changing the key
// here would also make the attributes already written to directories read as having no identity.
struct ResponseRecord {
  std::string FileId;
  static constexpr auto GoJsonFields() {
    return gojson::Record<ResponseRecord>("engine.MetadataUploadResponse",
                                          gojson::Field("fileid", &ResponseRecord::FileId));
  }
};

RetryPause g_pause;

// The last element of a path, as Go's filepath.Base.
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// The path without its last element, as Go's filepath.Dir (cleaned).
std::string Dir(std::string_view p) {
  // Only the last slash counts: "/vol/a" gives "/vol", "/a" gives "/" and "a" gives ".". A
  // trailing slash must be absent when the parent is wanted, because "/vol/a/" gives "/vol/a", the
  // directory itself.
  size_t i = p.rfind('/');
  std::string d = i == std::string_view::npos ? "." : std::string(p.substr(0, i + 1));
  // Clean: drop trailing "/" (keep the root), no other cleaning is needed for
  // paths the walk builds.
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "." : d;
}

// True when `s` is valid UTF-8 as Go decodes it.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const gofmt::DecodedRune d = gofmt::DecodeRune(s.substr(i));
    // Size 1 marks an invalid byte. A real U+FFFD in the text takes three bytes (EF BF BD),
    // decodes with size 3 and passes.
    if (d.rune == U'\uFFFD' && d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

// The URL of put_metadata, or empty when no object server is configured.
std::string PutMetadataURL() {
  const std::string host = acfg::ObjectServerAddress();
  if (host.empty()) return {};
  return std::string(httpsScheme) + host + kPutMetadataPath;
}

// Reads a directory ".cbvsig" and decodes it.
struct CbvsigRead {
  // Set by a failed read and by a failed decode alike; decodeFailed tells the two apart.
  errs::error err;
  xattr::Step failed = xattr::Step::kNone;
  std::string raw;
  bool decodeFailed = false;
  MetadataUploadResponse rec;
};
CbvsigRead ReadDirCbvsig(const std::string& dir) {
  CbvsigRead r;
  r.err = xattr::Get(dir, kCbvsig, r.raw, &r.failed);
  if (r.err) return r;
  if (errs::error e = DecodeMetadataResponse(r.raw, r.rec)) {
    r.err = e;
    r.decodeFailed = true;
  }
  return r;
}

}  // namespace

void SetMetadataRetryPauseForTest(std::function<void(std::chrono::milliseconds)> pause) {
  g_pause.Set(std::move(pause));
}

errs::error DecodeMetadataResponse(std::string_view json, MetadataUploadResponse& out) {
  ResponseRecord r;
  errs::error err = gojson::Unmarshal(json, r);
  // Assigned even when the decode failed, so a caller must check the error before it uses the
  // identity.
  out.FileId = std::move(r.FileId);
  return err;
}

std::string EncodeDirCbvsig(const MetadataUploadResponse& r) {
  std::string out;
  (void)gojson::Marshal(ResponseRecord{r.FileId}, out);
  return out;
}

// Lists the names, then reads each value in turn and stops at the first failure; `out` then holds
// only what was read so far and is no full set.
errs::error CollectAttributes(const std::string& path, size_t extraListRoom, std::map<std::string, std::string>& out,
                              xattr::Step& failed, std::string& failedName) {
  out.clear();
  failedName.clear();
  std::vector<std::string> names;
  if (errs::error err = xattr::List(path, extraListRoom, names, &failed)) return err;
  names.emplace_back(kMetadata2);  // read even when the listing does not name it
  std::string value;
  for (const std::string& name : names) {
    if (out.count(name)) continue;  // listed twice: kept once
    // An attribute removed between the listing and this read fails the whole collection: a record
    // goes out with every listed attribute or not at all.
    if (errs::error err = xattr::Get(path, name.c_str(), value, &failed)) {
      failedName = name;
      return err;
    }
    out.emplace(name, value);
  }
  failed = xattr::Step::kNone;
  return {};
}

namespace {

// The JSON of `arg`; `replaced` tells whether a name was not valid UTF-8
// (written with U+FFFD for each invalid byte, as the server's decoder would
// read it anyway). The encoding of this record cannot fail.
std::string EncodeArg(const metadataarg& arg, bool* replaced) {
  // Values need no check, since Base64 can carry any byte; the name and the keys are written as
  // JSON text.
  bool bad = !ValidUTF8(arg.Md.Name);
  for (const auto& [k, v] : arg.Md.Metadata) bad = bad || !ValidUTF8(k);
  if (replaced) *replaced = bad;
  std::string out;
  (void)gojson::Marshal(arg, out);
  return out;
}

// EncodeArg, logging a line for a name that is not valid UTF-8.
std::string EncodeLogged(const metadataarg& arg, const std::string& path) {
  bool replaced = false;
  std::string json = EncodeArg(arg, &replaced);
  if (replaced) {
    qlog::Warnf("Metadata of %q holds a name that is not valid UTF-8; each invalid byte is sent as U+FFFD", path);
  }
  return json;
}

}  // namespace

std::string EncodeMetadataArg(uint64_t runId, uint32_t tierId, const std::string& fileId,
                              const std::string& parentId, const std::string& name, bool isFile,
                              const std::map<std::string, std::string>& attrs, bool* replaced) {
  metadataarg arg;
  arg.RunId = runId;
  arg.TierId = tierId;
  arg.Md.FileID = fileId;
  arg.Md.ParentID = parentId;
  arg.Md.Name = name;
  arg.Md.Isfile = isFile;
  for (const auto& [k, v] : attrs) arg.Md.Metadata.emplace(k, std::vector<uint8_t>(v.begin(), v.end()));
  return EncodeArg(arg, replaced);
}

// Local failures come back with false, before anything is sent or when the reply can't be stored;
// failures of the server address, the exchange or its answer come back with true.
std::pair<errs::error, bool> UploadDirMetadata(uint64_t runId, uint32_t tierId, const std::string& dir,
                                               const std::string& walkRoot, bool skipExisting) {
  metadataarg arg;
  arg.RunId = runId;
  arg.TierId = tierId;
  arg.Md.Isfile = false;
  arg.Md.Name = Base(dir);
  qlog::Infof("UploadDirMetadata for directory %s and volume mount path %s\n", dir, walkRoot);

  // Parent identity.
  if (dir == walkRoot) {
    // The test compares text, so `dir` and `walkRoot` must be spelled alike: `dir` "/vol" with
    // `walkRoot` "/vol/" would look for a parent identity in "/".
    arg.Md.ParentID = "root";
  } else {
    const std::string parent = Dir(dir);
    CbvsigRead p = ReadDirCbvsig(parent);
    if (p.err) {
      if (p.decodeFailed) {
        qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, buf = %s, err = %s\n", parent, p.raw, p.err);
      } else if (p.failed == xattr::Step::kValueSize) {
        qlog::Errorf("Could not get size of attribute %s from directory  %s, error = %s\n", kCbvsig, parent, p.err);
      } else {
        qlog::Errorf("Could not get attribute %s from directory %s, error = %d\n", kCbvsig, parent, p.err);
      }
      return {p.err, false};
    }
    arg.Md.ParentID = p.rec.FileId;
  }

  // Own identity.
  bool hasIdentity = false;
  errs::error ownDecodeErr;
  {
    CbvsigRead own = ReadDirCbvsig(dir);
    if (own.err && !own.decodeFailed) {
      // The first read of an absent attribute fails and counts as kValueSize, so a new directory
      // leads to the information line, not the error line. Either way the upload goes on with an
      // empty FileID.
      if (own.failed == xattr::Step::kValueSize) {
        qlog::Infof("Could not get size of xattr %s from directory  %s, error = %s\n", kCbvsig, dir, own.err);
        qlog::Info("Setting parent file id to empty");
      } else {
        qlog::Errorf("Could not get attribute %s from directory %s, error = %s\n", kCbvsig, dir, own.err);
      }
    } else {
      // True once the attribute is present, whether or not it decodes. Undecodable text leaves
      // FileID empty, and because this flag is set the text isn't replaced later.
      hasIdentity = true;
      if (own.decodeFailed) {
        qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, attrbuf = %s, err = %s\n", dir, own.raw, own.err);
        ownDecodeErr = own.err;
      } else {
        arg.Md.FileID = own.rec.FileId;
      }
      qlog::Debugf("Attribute file id %s for directory %s \n", arg.Md.FileID, dir);
    }
  }

  if (hasIdentity && skipExisting) {
    qlog::Debugf(
        "UploadDirMetadata: Skipping metadata upload for directory %s as metadata already exists and defering copy "
        "attribute  \n",
        dir);
    // Empty when the identity was read well; otherwise the decode error, which fails only this
    // item.
    return {ownDecodeErr, false};
  }

  // Attributes.
  {
    std::map<std::string, std::string> attrs;
    xattr::Step failed = xattr::Step::kNone;
    std::string name;
    if (errs::error err = CollectAttributes(dir, 0, attrs, failed, name)) {
      switch (failed) {
        case xattr::Step::kListSize:
          qlog::Errorf("Could not get size of list of all attributes for directory  %s, error = %s\n", dir, err);
          break;
        case xattr::Step::kList:
          qlog::Errorf("Could not get attribute list for directory  %s, error = %s\n", dir, err);
          break;
        case xattr::Step::kValueSize:
          qlog::Errorf("Could not get size of xattr %s from directory  %s, error = %s\n", name, dir, err);
          break;
        default:
          qlog::Errorf("Could not get xattr %s from directory %s, error = %s\n", name, dir, err);
          break;
      }
      return {err, false};
    }
    for (auto& [k, v] : attrs) arg.Md.Metadata.emplace(k, std::vector<uint8_t>(v.begin(), v.end()));
  }

  // Encoded before the loop, so each attempt posts the same bytes and an attribute changed during
  // the retries isn't picked up.
  const std::string json = EncodeLogged(arg, dir);
  qlog::Debugf("Metadata for upload %+v\n", arg);

  const std::string url = PutMetadataURL();
  if (url.empty()) {
    errs::error err = errs::New("no object server is configured");
    qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s", dir, runId, err);
    return {err, true};
  }

  // Send: transport errors at once up to 4 more times, 503/504 after 1 s up
  // to 6 more times, on one counter.
  int counter = 0;
  AgentPostResult ex;
  // The two kinds of failure use up each other's retries. Four transport errors bring the counter
  // to 4, which leaves two waits for 503/504 (at 4 and 5); two waits first leave two transport
  // retries (at 2 and 3).
  for (;;) {
    ex = PostAgentJSON(url, json, kReplyCap);
    // Tested before the plain error: here the server did answer, so the request may have been
    // carried out, and it isn't repeated.
    if (ex.err && ex.bodyUnreadable) {
      qlog::Errorf("Failed to read Quarn response while metadata upload for %s, error: %s\n", dir, ex.err);
      return {ex.err, true};
    }
    if (ex.err) {
      if (counter <= 3) {
        ++counter;
        continue;
      }
      qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s", dir, runId, ex.err);
      return {ex.err, true};
    }
    if ((ex.status == 503 || ex.status == 504) && counter <= 5) {
      g_pause.Pause(std::chrono::seconds(1));
      ++counter;
      continue;
    }
    break;
  }
  // Only 200 will do, since the identity has to be read from the reply. A 503/504 also ends here
  // once the counter has reached 6.
  if (ex.status != 200) {
    qlog::Errorf("Failed to upload metadata information for path : %s, err: %s", dir, ex.body);
    return {errs::New(kServiceDown), true};
  }
  MetadataUploadResponse reply;
  if (errs::error err = DecodeMetadataResponse(ex.body, reply)) {
    qlog::Errorf("Failed to unmarshal metadata upload response from Quarn, buf = %s, err = %s\n", ex.body, err);
    return {err, true};
  }

  // The directory's existing identity wins: a different one in the reply is logged and dropped,
  // the attribute stays as it was, and the call still succeeds. An empty FileID skips the test, as
  // there is nothing to compare.
  if (!arg.Md.FileID.empty() && reply.FileId != arg.Md.FileID) {
    qlog::Errorf(
        "Quarn returned new fileid for a directory %s with existing fileid. Existing fileid = %s, Quarn returned "
        "fileid = %s\n",
        dir, arg.Md.FileID, reply.FileId);
    return {{}, false};
  }
  // Written only after a decoded 200 reply, so a failed upload leaves the directory without an
  // identity and a later run asks again.
  if (!hasIdentity) {
    const std::string value = EncodeDirCbvsig(reply);
    qlog::Debugf("Setting new xattr for dirpath %s %v \n", dir, value);
    // Flags 0 create the attribute or replace it. The size leaves out the terminating zero, so the
    // attribute holds just the JSON.
    if (::setxattr(dir.c_str(), kCbvsig, value.data(), value.size(), 0) != 0) {
      errs::error err = platform::Errno(errno);
      qlog::Errorf("setxattr for \".cbvsig\" failed for directory %s , error = %d\n", dir, err);
      return {err, false};
    }
  }
  return {{}, false};
}

std::pair<errs::error, bool> UploadFileMetadata(uint64_t runId, uint32_t tierId, const std::string& fileId,
                                                const std::string& path) {
  return UploadFileMetadata(runId, tierId, fileId, path, path);
}

// Needs less back than UploadDirMetadata: the caller already has the identity, so the reply's body
// isn't decoded and nothing is written to the file. The flag is true only when no server address
// is set or when the final answer is a status other than 2xx, 400 or 429.
std::pair<errs::error, bool> UploadFileMetadata(uint64_t runId, uint32_t tierId, const std::string& fileId,
                                                const std::string& path, const std::string& attrPath) {
  metadataarg arg;
  arg.RunId = runId;
  arg.TierId = tierId;
  arg.Md.FileID = fileId;
  arg.Md.Isfile = true;
  arg.Md.Name = Base(path);
  qlog::Infof("Getting file metadata for %s\n", path);

  // `path` serves for the parent, not `attrPath`: the folder of a "/proc/self/fd" path isn't the
  // folder of the file.
  const std::string dir = Dir(path);
  {
    CbvsigRead p = ReadDirCbvsig(dir);
    if (p.err) {
      if (p.decodeFailed) {
        qlog::Errorf("Failed to upload file metadata for file %s, failed to unmarshal .cbvsig attribute for %s, buf = "
                     "%s, err = %s\n",
                     path, dir, p.raw, p.err);
      } else if (p.failed == xattr::Step::kValueSize) {
        qlog::Errorf("Failed to get size of xattr %s from directory %s, error = %s\n", kCbvsig, dir, p.err);
      } else {
        qlog::Errorf("Failed to upload file metadata for file %s, could not get xattr %s from directory %s, error = "
                     "%s\n",
                     path, kCbvsig, dir, p.err);
      }
      return {p.err, false};
    }
    arg.Md.ParentID = p.rec.FileId;
  }

  {
    std::map<std::string, std::string> attrs;
    xattr::Step failed = xattr::Step::kNone;
    std::string name;
    if (errs::error err = CollectAttributes(attrPath, kFileListRoom, attrs, failed, name)) {
      switch (failed) {
        case xattr::Step::kListSize:
          qlog::Errorf("Failed to get list of xattr from file %s, error = %s\n", path, err);
          break;
        case xattr::Step::kList:
          qlog::Errorf("Failed to upload file metadata for file %s, could not get list of xattr from file , error = "
                       "%s\n",
                       path, err);
          break;
        case xattr::Step::kValueSize:
          qlog::Errorf("Could not get size of xattr %s from file %s, error = %s\n", name, path, err);
          break;
        default:
          qlog::Errorf("Could not get xattr %s from file %s, error = %s\n", name, path, err);
          break;
      }
      return {err, false};
    }
    // Tested once, so the loop over the attributes is skipped when debug lines are off.
    if (qlog::detail::Passes(qlog::DebugLevel)) {
      for (const auto& [k, v] : attrs) qlog::Debugf("Get xattr %s from file %s\n", k, path);
    }
    for (auto& [k, v] : attrs) arg.Md.Metadata.emplace(k, std::vector<uint8_t>(v.begin(), v.end()));
  }

  const std::string json = EncodeLogged(arg, path);
  qlog::Debugf("File metadata to upload %v for file %s\n", arg, path);

  const std::string url = PutMetadataURL();
  if (url.empty()) {
    errs::error err = errs::New("no object server is configured");
    qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s. Retrying.", path, runId, err);
    return {err, true};
  }

  // Send: transport errors at once up to 4 more times, 503/504 after 1 s up
  // to 7 more times, on one counter.
  int counter = 0;
  AgentPostResult ex;
  // The counter is shared here as well, with one more wait than for directories: after four
  // transport errors, 503/504 can still be waited for at 4, 5 and 6.
  for (;;) {
    ex = PostAgentJSON(url, json, kReplyCap);
    if (ex.err && ex.bodyUnreadable) {
      qlog::Errorf("Failed to read response from Quarn while uploading metadata for %s, error : %s\n", path, ex.err);
      // Even a 2xx status doesn't help here: with the body unreadable, the upload fails and isn't
      // sent again.
      return {ex.err, false};
    }
    if (ex.err) {
      qlog::Errorf("Error while uploading metadata for %s for runId %d , err = %s. Retrying.", path, runId, ex.err);
      if (counter <= 3) {
        ++counter;
        continue;
      }
      return {ex.err, false};
    }
    // Only a 2xx answer means the server stored the record: the file's
    // primary copy is deleted on the strength of it.
    if (ex.status >= 200 && ex.status < 300) return {{}, false};
    if ((ex.status == 503 || ex.status == 504) && counter <= 6) {
      g_pause.Pause(std::chrono::seconds(1));
      ++counter;
      continue;
    }
    break;
  }
  // The server refused this record, so only this file fails. A 429 isn't waited for.
  if (ex.status == 400 || ex.status == 429) {
    std::string text = gofmt::Sprintf(
        "Failed to upload metadata information for file: %s, received failure from Quarn, status = %v\n", path,
        ex.status);
    qlog::Errorf("%s", text);
    return {errs::New(std::move(text)), false};
  }
  // Reached by 503/504 when the waits are used up and by each other status left, 3xx included.
  qlog::Errorf("Failed to upload metadata information for file: %s, received failure from Quarn, status = %s\n", path,
               ex.body);
  return {errs::New(kServiceDown), true};
}

}  // namespace engine
