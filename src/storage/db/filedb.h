// The report store: for one run, the folders the run reports, as a map from
// a folder's identity to its directory path. A run fills it and saves it as a
// verify report file; a later recovery run loads such a file and asks which
// folders it lists.
//
// The file is one stream of the self-describing encoding holding exactly one
// value, the map itself: a definition of the map type (Go writes it without a
// type name), then the value. Readers take any type number, a definition with
// or without a name, and entries in any order, so files written by the Go
// programs of the system load here and files saved here load there.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/error.h"

namespace db {

using DirectoryMap = std::unordered_map<std::string, std::string>;

class FileDb {
 public:
  FileDb();

  // Stores key -> value unless the key is present: the first value stays.
  void Add(const std::string& key, const std::string& value);
  bool Contains(const std::string& key) const;
  // Whether the store holds at least one entry.
  bool HasValues() const;
  // The live map itself (not a copy), or nullptr when the store is empty.
  // Callers read it without the lock, so they take it once the filling is
  // over. It stays valid after a Reset, which gives the store a new map.
  std::shared_ptr<const DirectoryMap> GetVolumeMap() const;
  // Replaces the map with a new empty one. Always returns no error.
  errs::error Reset();
  // Writes the whole map as a report file at `path` (mode 0644). The bytes
  // go to a temporary file in the same folder that is then renamed over
  // `path`, so a crash leaves either the old file or the complete new one.
  errs::error Save(const std::string& path) const;
  // Writes the whole map as a new report file and never replaces a file:
  // at `path` when that name is free, else at the first free name of
  // `path` with "_2", "_3", ... put before its extension. The file is
  // complete and synced before it appears under its name. `*saved` is the
  // name used.
  errs::error SaveNew(const std::string& path, std::string* saved) const;
  // Reads the report file at `path` and adds its entries; an entry of the
  // file replaces one with the same key. On any error (missing or empty file,
  // not a map from text to text) the store is left as it was.
  errs::error Load(const std::string& path);

 private:
  mutable std::mutex mux_;
  std::shared_ptr<DirectoryMap> directory_map_;  // guarded by mux_
};

// The process's store, made empty on first use.
FileDb& FileDB();

// Largest report file Load reads.
inline constexpr size_t kMaxReportBytes = size_t{1} << 30;

// The name of a verify report saved at local time `t` for `volume`:
// "verify-%s-report-%v%v%v-%v%v%v.log" with the year, the month's English
// name, the day, the hour, minute and second (no leading zeros). A volume
// name holding "/" or a NUL byte is refused: the name must not leave the
// report folder.
errs::error VerifyReportName(std::string_view volume, const std::tm& t, std::string* name);
errs::error VerifyReportName(std::string_view volume, std::time_t t, std::string* name);

}  // namespace db
