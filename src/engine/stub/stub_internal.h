// Pieces of stub creation shared by its public forms (not a contract).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/stub/paths.h"
#include "foundation/error.h"

namespace engine {

// Replaces the unlink of the primary file (tests only; empty restores it).
void SetPrimaryUnlinkForTest(std::function<int(const char*)> unlink);

namespace stubinternal {

// A stub being made: its descriptor, its folder and the primary file, open
// until the stub is synced and the primary handled.
struct StubHandle {
  stubpath::Fd primary;             // the primary file, read-only
  stubpath::Fd file;                // the stub, once this call created it
  stubpath::Fd parent;              // the stub's folder
  std::string name;                 // the stub's name in `parent`
  std::vector<stubpath::Fd> keep;   // the folders above, kept open for their sync
  std::vector<int> dirty;           // folders whose entries changed (parent included once the stub exists)
  bool targetExisted = false;       // the target was there before: never touched
  // Set before CreateStub by a caller that sets the migrated bit: the
  // attribute word is then written by FinishStub together with that bit (and
  // `created`, the creation time, when given) in one write of the record.
  bool foldWord = false;
  std::optional<uint64_t> created;
  // Set before CreateStub by a caller that holds the primary file open (in
  // `primary`, already checked to be the file of `st`): its status as the
  // caller last saw it, whose times the stub takes.
  std::optional<struct stat> primarySeen;
  errs::error removeErr;            // why RemoveStub failed

  ~StubHandle();
  // Removes the stub this call created, only while its name still leads to
  // it; true when it is gone (or was never made).
  bool RemoveStub();
  // Syncs the stub, then every folder whose entries changed (each once).
  errs::error Sync();
};

// createStubFile without the final sync; on 0 `h` holds the open stub.
int CreateStub(const std::string& path, const std::string& primaryRoot, const std::string& secondaryRoot,
               const std::string& target, const struct stat& st, uint32_t attrWord, bool skip, StubHandle& h);
// Migrated bit (with `h.foldWord`: the attribute word and the creation time
// too) and sync; on failure the stub is removed and -1 returned.
int FinishStub(const std::string& path, const std::string& target, uint32_t attrWord, StubHandle& h);
// The deleting steps: unchanged check, immediate-purge bit, delete with the
// read-only fall-back; `removeStub` removes the stub when the primary stays
// (empty: the stub stays too).
int DeletePrimary(const std::string& path, const std::string& target, const struct stat& st,
                  const struct stat* lastSeen, uint32_t attrWord, int primaryFd,
                  const std::function<bool(errs::error&)>& removeStub);
// Removes the stub at `target` below `secondaryRoot` without following links,
// when it is a regular file of the primary's size (`st`).
errs::error RemoveStubByPath(const std::string& secondaryRoot, const std::string& target, const struct stat& st);

}  // namespace stubinternal
}  // namespace engine
