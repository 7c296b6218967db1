// The metadata service's calls of the shadow walk: where a file lies on the
// server ("getfilepath") and its new place after a rename on the shadow
// ("updatemetadatamirl").
#include <sys/stat.h>

#include <cerrno>

#include "engine/core/state.h"
#include "engine/mirlconv/mirlconv.h"
#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "storage/metasvc/filepath.h"
#include "wire/https/client.h"

namespace engine {
namespace {

using mirlconv_detail::kReplyCap;

// A component the server sends must be one plain name.
bool PlainName(std::string_view c) {
  // The components are joined into a path below the cloud-backed root. A ".." or an "a/b" could
  // lead elsewhere, and an embedded NUL would cut the path short once it is passed on as a C
  // string.
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

}  // namespace

gofmt::Value GoValue(const UpdateMetadataReq& r) {
  // This form serves the "%+v" debug line and shows the members' own names. The JSON sent to the
  // server uses other keys, such as "type" for Name.
  return gofmt::Value::Record("main.UpdateMetadataReq", {{"Name", gofmt::Value::String(r.Name)},
                                                         {"ParentID", gofmt::Value::String(r.ParentID)},
                                                         {"IsFile", gofmt::Value::Bool(r.IsFile)},
                                                         {"FileID", gofmt::Value::String(r.FileID)}});
}

// Reads the identity from the entry, asks the server for its path and joins the components that
// come back. Once the identity is known it is returned with later errors too, but the path is
// filled in only on success.
std::tuple<std::string, std::string, errs::error> GetFileInfoFromMetadata(const std::string& path) {
  struct stat st{};
  // lstat judges a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Stat error %s %s", path, err);
    return {"", "", err};
  }
  auto [id, iderr] = S_ISDIR(st.st_mode) ? GetFileIdFromCbvsig(path) : GetFileID(path);
  if (iderr) {
    qlog::Errorf("Failed to get fileid for path %s", path);
    return {"", "", iderr};
  }
  // An identity can come back empty without an error, and no request is sent for one.
  if (id.empty()) return {"", "", errs::New("Filed id is nil")};

  const std::string url = std::string(httpsScheme) + acfg::ObjectServerAddress() + std::string(metasvc::kGetFilePathPath);
  const std::string body = metasvc::EncodeFilePathReq({id, false});
  const std::string token = AgentToken().Get();
  auto client = AgentHTTPClient();
  if (!client) {
    auto err = errs::New("no HTTPS client");
    qlog::Errorf("Failed to create http req for update metadata journal %s ", err);
    return {"", id, err};
  }
  https::Request req;
  req.url = url;
  req.body = body;
  req.authorization = token;
  qlog::Debugf("Sending request to %s for filepath of %s and fileid %s", url, path, id);
  std::string reply;
  // The reply is kept in memory, so the sink is given a limit of kReplyCap, 1 MiB.
  https::BodySink sink = https::BodySink::String(&reply, kReplyCap);
  https::Response resp;
  errs::error err = client->Do(req, sink, &resp);
  if (err && resp.status == 0) {
    // No answer at all: the file may well be known to the server, so this
    // is no "unknown file"; the reconciliation stops as for a 5xx.
    qlog::Errorf("Failed to update metadata journal %s ", err);
    return {"", id, errs::New(std::string(kMetadataUnavailable))};
  }
  // The two texts steer the shadow walk. A 404 reads as "not known", and Renamed then moves a file
  // back to the primary. A 503 gives kMetadataUnavailable, which ends the whole walk.
  if (resp.status >= 300 && resp.status <= 599) {
    qlog::Errorf("Status code returned is %d ", resp.status);
    return {"", id,
            errs::New(resp.status <= 499 ? "Error while retrieving from metadata" : std::string(kMetadataUnavailable))};
  }
  // A status arrived but the body did not come through, so the reply may be partial and is not
  // decoded.
  if (err) {
    qlog::Error("Failed to read response ");
    return {"", id, err};
  }
  metasvc::FilePathResp fp;
  if (errs::error derr = metasvc::DecodeFilePathResp(reply, fp)) {
    qlog::Errorf("Error while unmarshalling %s", derr);
    return {"", id, derr};
  }
  std::string rel;
  for (const std::string& c : fp.FilePath) {
    // The check comes before the join, because afterwards a "/" inside a component could not be
    // told from a separator.
    if (!PlainName(c)) {
      auto perr = errs::New(gofmt::Sprintf("the metadata service gave the path component %q for %s", c, path));
      qlog::Errorf("Refusing the place of %s from the metadata service: %v", path, perr);
      return {"", id, perr};
    }
    // The components "a" and "b" give "a/b". There is no leading "/", so the caller puts one
    // between its root and this path.
    if (!rel.empty()) rel += "/";
    rel += c;
  }
  // An empty path joined to a root would name the root itself, so it counts as an error.
  if (rel.empty()) {
    auto perr = errs::New(gofmt::Sprintf("the metadata service gave no path for %s", path));
    qlog::Errorf("Refusing the place of %s from the metadata service: %v", path, perr);
    return {"", id, perr};
  }
  qlog::Debugf("File path from metadata service for %s is %s ", path, rel);
  return {rel, id, nullptr};
}

// Called once the entry has its new name on the cloud-backed volume. `rel` is appended to both
// roots as it stands, so it must begin with "/": "/cbv" and "/a/f" give "/cbv/a/f".
errs::error RenameFileInMetadata(const std::string& rel, const std::string& cbvRoot, const std::string& shadowRoot,
                                 const std::string& id, bool* accepted) {
  // Set before any return, so false can only mean that the server answered with something other
  // than 200.
  if (accepted) *accepted = true;
  qlog::Debugf("Starting metadata update to db as  %s was renamed", rel);
  const std::string cp = stubpath::Clean(cbvRoot + rel);
  const std::string sp = stubpath::Clean(shadowRoot + rel);
  qlog::Debugf("pathname %s pathInCBV %s pathInShadow %s", rel, cp, sp);
  // The parent comes from the path text: "/shadow/a/f" gives "/shadow/a".
  const std::string parent = stubpath::Clean(sp + "/..");
  auto [parentId, perr] = GetFileIdFromCbvsig(parent);
  if (perr) {
    qlog::Errorf("Error while getting fileid for %s: %v", parent, perr);
    return perr;
  }
  if (parentId.empty()) {
    qlog::Errorf("Error while getting fileid for %s. fileid is nil", parent);
    return nullptr;
  }
  struct stat st{};
  if (::lstat(sp.c_str(), &st) != 0) return platform::Errno(errno);
  // The name is what follows the last "/", so "/cbv/a/f.txt" sends "f.txt". Whether it is a file
  // is taken from the shadow entry's lstat record.
  const UpdateMetadataReq body{cp.substr(cp.rfind('/') + 1), parentId, !S_ISDIR(st.st_mode), id};
  qlog::Debugf("Request to update db in metadata %+v", body);
  std::string json;
  (void)gojson::Marshal(body, json);  // texts and a bool always encode
  const std::string url = std::string(httpsScheme) + acfg::ObjectServerAddress() + std::string(kUpdateMetadataMirlPath);
  const std::string token = AgentToken().Get();
  auto client = AgentHTTPClient();
  if (!client) {
    auto err = errs::New("no HTTPS client");
    qlog::Errorf("Failed to create http req for update metadata journal %s ", err);
    return err;
  }
  https::Request req;
  req.url = url;
  req.body = json;
  req.authorization = token;
  // The reply's content is not needed, as the status alone decides the outcome.
  https::BodySink sink = https::BodySink::Discard(kReplyCap);
  https::Response resp;
  errs::error err = client->Do(req, sink, &resp);
  // An error counts only when no status came with it. With a status, a failure to read the body is
  // passed over and the status is judged below.
  if (err && resp.status == 0) {
    qlog::Errorf("Failed to update metadata journal %s ", err);
    return err;
  }
  // A refusal is no error here, because the rename on disk is already done. The walk notes the
  // entry and goes on, and the final status report lists it.
  if (resp.status != 200) {
    qlog::Errorf("Failed to update metadata journal with status code %d ", resp.status);
    if (accepted) *accepted = false;
  }
  return nullptr;
}

}  // namespace engine
