// Go's view of the scanner's records (tests/scanner_record/oracle): the JSON
// that encoding/json gives for the values of a record, and the category
// Go's regexp gives its name. Header only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "manage/oracle_runner.h"
#include "scanner/model/model.h"

namespace scantest {

using trelmfs::Hex;

// One input line of the oracle for a file record.
inline nlohmann::json Describe(const scanner::FileJSON& f) {
  std::string uid_text;
  const bool uid_set = !f.UID.empty();
  if (uid_set) {
    auto [json, err] = f.UID.MarshalJSON();
    uid_text = nlohmann::json::parse(json).get<std::string>();
  }
  return nlohmann::json{{"file",
                         {{"efl_id", f.EFLID},
                          {"fileid", Hex(f.FileID)},
                          {"parentid", Hex(f.ParentID)},
                          {"old_parentid", Hex(f.OldParentID)},
                          {"volid", Hex(f.VolumeID)},
                          {"voltype", static_cast<int>(f.VolType)},
                          {"runid", f.RunID},
                          {"lastfullrunid", f.LastFullRunID},
                          {"scannerrunid", f.ScannerRunID},
                          {"fileName", Hex(f.Name)},
                          {"old_name", Hex(f.OldName)},
                          {"isDir", f.IsDir},
                          {"dev", f.DeviceID},
                          {"inode", f.Inode},
                          {"num_link", f.NumLink},
                          {"filemode", f.Mode},
                          {"uid_set", uid_set},
                          {"uid_text", Hex(uid_text)},
                          {"user_name", Hex(f.UserName)},
                          {"gid", f.GID},
                          {"rdev", f.RDeviceID},
                          {"size", f.Size},
                          {"blksize", f.BlockSize},
                          {"blocks", f.Blocks},
                          {"fileType", Hex(f.Type)},
                          {"accessTime", f.AccessTime},
                          {"modifiedTime", f.ModifiedTime},
                          {"ctime", f.CTime},
                          {"action", Hex(f.Action)}}}};
}

struct OracleAnswer {
  std::string category;  // "-" for records that are not file records
  std::string json;
};

// Runs the oracle over `lines` (Describe, or {"kind":"status","status":{...}}
// and {"kind":"summary","summary":{...}}); one answer per line, or an empty
// list when the oracle could not run.
inline std::vector<OracleAnswer> AskGo(const std::vector<nlohmann::json>& lines) {
  char tmpl[] = "/tmp/scan-oracle-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream out(tmpl);
    for (const auto& l : lines) out << l.dump() << "\n";
  }
  std::string out;
  const int rc = managetest::RunCapture({managetest::BuildDir() + "/go/scanrecord_oracle", tmpl}, out);
  ::unlink(tmpl);
  if (rc != 0) return {};
  std::vector<OracleAnswer> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    answers.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  return answers;
}

}  // namespace scantest
