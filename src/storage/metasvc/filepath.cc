/*
 * Converts the file-path lookup's records to and from JSON text and gives the reply a form that
 * the formatter can print.
 */
#include "storage/metasvc/filepath.h"

namespace metasvc {

// Rebuilds the reply as a named record, its path as a list of strings, so that log formatting can
// show the fields by name.
gofmt::Value GoValue(const FilePathResp& r) {
  std::vector<gofmt::Value> path;
  for (const auto& c : r.FilePath) path.push_back(gofmt::Value::String(c));
  return gofmt::Value::Record("shared.FilePathResp", {{"FileID", gofmt::Value::String(r.FileID)},
                                                      {"FilePath", gofmt::Value::List(std::move(path), "[]string")},
                                                      {"Volume", gofmt::Value::String(r.Volume)}});
}

std::string EncodeFilePathReq(const FilePathReq& req) {
  std::string out;
  // A record of a text and a bool always encodes.
  (void)gojson::Marshal(req, out);
  return out;
}

errs::error DecodeFilePathResp(std::string_view body, FilePathResp& out) {
  // Cleared first so that a reused record keeps no values from an earlier reply.
  out = FilePathResp{};
  return gojson::Unmarshal(body, out);
}

}  // namespace metasvc
