// The metadata service's file-path lookup: for a file identity, the volume
// that holds the file and its place below the volume root as the Quarn
// server recorded them at the file's metadata upload.
//
// Only the records are shared here. Each caller (the recall daemon's
// free-space check, the agent's shadow walk of a Mirl conversion) sends them
// with its own headers, retries and success rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace metasvc {

// POST "https://" + the object-server address + this path.
inline constexpr std::string_view kGetFilePathPath = "/api/v1/metadata/getfilepath";

// The request body: {"fileid": ..., "onlyVol": ...} in this order.
struct FilePathReq {
  std::string FileID;    // "fileid": canonical 36-character UUID text
  bool OnlyVol = false;  // "onlyVol": true when only the volume is wanted

  static constexpr auto GoJsonFields() {
    return gojson::Record<FilePathReq>("shared.FilePathReq", gojson::Field("fileid", &FilePathReq::FileID),
                                       gojson::Field("onlyVol", &FilePathReq::OnlyVol));
  }
};

// The reply. Members the caller does not read are ignored; a missing member
// decodes as empty.
struct FilePathResp {
  std::string FileID;                 // "fileid": the identity asked for
  std::vector<std::string> FilePath;  // "filepath": components below the volume root, in order
  std::string Volume;                 // "volume": the name of the volume that holds the file

  static constexpr auto GoJsonFields() {
    return gojson::Record<FilePathResp>("shared.FilePathResp", gojson::Field("fileid", &FilePathResp::FileID),
                                        gojson::Field("filepath", &FilePathResp::FilePath),
                                        gojson::Field("volume", &FilePathResp::Volume));
  }
};
gofmt::Value GoValue(const FilePathResp& r);

// The request's JSON text.
std::string EncodeFilePathReq(const FilePathReq& req);
// Decodes a reply body; an error when it is not a JSON object of that shape.
errs::error DecodeFilePathResp(std::string_view body, FilePathResp& out);

}  // namespace metasvc
