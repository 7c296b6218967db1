// Chunk lists, request paths, the volume state and the registrations of
// queued checks.
#include <algorithm>
#include <mutex>
#include <string_view>

#include "engine/core/state.h"
#include "engine/filestatus/filestatus.h"
#include "engine/stub/paths.h"
#include "foundation/gofmt.h"
#include "platform/paths.h"

namespace engine {
namespace {

// Blanks (the space character only) off both ends.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

int getVolumeStatus(const std::string& volume) { return GetVolumeEvent(volume).value_or(0); }

std::map<int64_t, std::string> getChunkMap(const std::vector<ChunkInfoArr>& chunks) {
  std::map<int64_t, std::string> m;
  // Assignment lets a repeated offset overwrite the earlier hash, so a list with duplicates gives
  // a map smaller than itself; compareChunks relies on that to spot them.
  for (const ChunkInfoArr& c : chunks) m[c.Offset] = c.Hash;
  return m;
}

bool compareChunks(const std::vector<ChunkInfoArr>& server, const std::vector<ChunkInfoArr>& local) {
  // Equal lengths, together with the duplicate test below, make one pass over the server's offsets
  // enough: nothing extra can remain in the local list. Two empty lists compare as unchanged.
  if (server.size() != local.size()) return false;
  const std::map<int64_t, std::string> theirs = getChunkMap(server);
  const std::map<int64_t, std::string> ours = getChunkMap(local);
  // A list that names an offset twice leaves another one out, whatever the
  // hashes of the rest say: it does not describe this file.
  if (theirs.size() != server.size() || ours.size() != local.size()) return false;
  // Server offsets 1, 2, 4 against local 1, 2, 3 pass both size tests and fail here, because 4 is
  // not found.
  for (const auto& [offset, hash] : theirs) {
    auto it = ours.find(offset);
    if (it == ours.end() || TrimSpaces(hash) != TrimSpaces(it->second)) return false;
  }
  return true;
}

std::pair<std::vector<objstore::UUID>, errs::error> getChunkIds(const std::vector<ChunkInfoArr>& chunks) {
  std::vector<objstore::UUID> ids;
  ids.reserve(chunks.size());
  for (const ChunkInfoArr& c : chunks) {
    auto [id, err] = objstore::ParseUUID(c.ChunkID);
    // The identities parsed so far are dropped, so a caller cannot take a partial list for the
    // whole one.
    if (err) return {{}, err};
    ids.push_back(id);
  }
  return {std::move(ids), {}};
}

std::vector<ChunkInfoArr> SortedByOffset(std::vector<ChunkInfoArr> chunks) {
  // The list was taken by value, so the caller's own order stays as it was.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const ChunkInfoArr& a, const ChunkInfoArr& b) { return a.Offset < b.Offset; });
  return chunks;
}

std::string getFileAbsPath(const std::string& mountPath, const std::vector<std::string>& components,
                           const std::string& name) {
  std::string joined = mountPath;
  for (const std::string& c : components) {
    // Skipping empty components keeps them from adding a slash: mount "/v" with "a", "", "b" and
    // name "f" gives "/v/a/b/f".
    if (!c.empty()) joined += "/" + c;
  }
  if (!name.empty()) joined += "/" + name;
  return stubpath::Clean(joined);
}

std::pair<std::string, errs::error> RequestFilePath(const std::string& mountPath,
                                                    const std::vector<std::string>& components,
                                                    const std::string& name) {
  for (const std::string& c : components) {
    // Names are tested before the join because cleaning would hide a "..": "a", "..", "b" would
    // come out as plain "b".
    if (!c.empty() && !platform::IsPathComponent(c)) {
      return {"", errs::New(gofmt::Sprintf("invalid folder name %q in the file's path", c))};
    }
  }
  if (!platform::IsPathComponent(name)) return {"", errs::New(gofmt::Sprintf("invalid file name %q", name))};
  std::string path = getFileAbsPath(mountPath, components, name);
  if (!stubpath::Below(mountPath, path)) {
    return {"", errs::New(gofmt::Sprintf("%s is not below the volume's mount path %s", path, mountPath))};
  }
  return {std::move(path), {}};
}

bool IsTTLRunningForThisFile(const std::string& fileId, const std::string& name) {
  std::lock_guard lk(TTLRunningMu());
  return TTLRunningByFileId().count(fileId) != 0 || TTLRunningByName().count(name) != 0;
}

bool AddTTLRunningForThisFile(const std::string& fileId, const std::string& name) {
  std::lock_guard lk(TTLRunningMu());
  // Test and insert share one lock, so two callers cannot both register. The bare name counts
  // without its folder: while "7"/"a.txt" is registered, "8"/"a.txt" is refused.
  if (TTLRunningByFileId().count(fileId) != 0 || TTLRunningByName().count(name) != 0) return false;
  TTLRunningByFileId()[fileId] = true;
  TTLRunningByName()[name] = true;
  return true;
}

void RemoveTTLRunningForThisFile(const std::string& fileId, const std::string& name) {
  std::lock_guard lk(TTLRunningMu());
  // Both keys go without an ownership test, so call this only after a successful add; a refused
  // "8"/"a.txt" would otherwise erase the name held by "7".
  TTLRunningByFileId().erase(fileId);
  TTLRunningByName().erase(name);
}

}  // namespace engine
