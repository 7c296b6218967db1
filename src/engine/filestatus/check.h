// The check of one file, shared by both forms (internal to this library).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/filestatus/filestatus.h"
#include "engine/stub/paths.h"
#include "storage/fileattribs.h"

namespace engine::filestatus_detail {

enum class Form { kSync, kQueued };

// One check, from the volume to a stub on the secondary volume. The file is
// held (share-mode lock and files-in-use claim) from the claim to the end of
// Run, or, in the queued form with a stub made, to the end of Finish; the
// destructor releases a file still held.
class FileCheck {
 public:
  FileCheck(const TTLRequest& req, Form form) : req_(req), form_(form) {}
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;
  ~FileCheck() { Release(); }

  // The synchronous form: everything, the primary deleted when unchanged.
  // The queued form: up to the stub (StubMade), the primary left in place.
  FileStatusOutcome Run();

  // Queued form, once the report's outcome is known: with a stub made,
  // deletes the primary when `accepted` (a primary that stays keeps its
  // stub), else removes the stub; then releases the file.
  void Finish(bool accepted);

  bool StubMade() const { return stubMade_; }
  // The file's path once known ("" before).
  const std::string& Path() const { return path_; }

 private:
  FileStatusOutcome Fail(std::string message, bool modified);
  FileStatusOutcome Modified(const std::string& why);
  FileStatusOutcome Unchanged();
  // Opens the file and reads its times; a non-empty text is a failure.
  std::string Open();
  // Hashes the file into `local`; false with `readErr` on a read error.
  bool Hash(std::vector<ChunkInfoArr>& local, errs::error& readErr);
  // An error when the open file changed since the baseline or the path no
  // longer names it.
  errs::error ChangedSinceBase() const;
  // Puts the times read at the start back (only on a file nobody changed).
  void RestoreTimes();
  // Writes the stub signature onto the open file; a non-empty text is a failure.
  std::string WriteSignature();
  void Release();

  const TTLRequest& req_;
  const Form form_;
  std::string mount_, secMount_, path_, target_;
  struct stat st_ {};    // the path's link status when the check began
  struct stat base_ {};  // the open file as last seen (after our own changes)
  stubpath::Fd fd_;
  shared::FileTimeStampsT times_;
  uint64_t created_ = 0;
  bool haveCreated_ = false;
  uint32_t attr_ = 0xFFFFFFFF;
  bool locked_ = false;   // the share-mode lock and the claim are ours to release
  bool stubMade_ = false;
};

}  // namespace engine::filestatus_detail
