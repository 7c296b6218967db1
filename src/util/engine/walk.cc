// The folder walk: one folder after another in the caller's task, the file
// rows of each as tasks on the pool.
#include <thread>

#include "foundation/stdlog.h"
#include "platform/paths.h"
#include "storage/db/filedb.h"
#include "util/engine/engine.h"
#include "util/engine/stubfs.h"
#include "util/engine/stubtask.h"

namespace quarnutil {

using enginedetail::FileProcess;
using enginedetail::Folder;

NewestRows::NewestRows(std::string folder, const std::vector<NamedRow>& shared) : folder_(std::move(folder)) {
  // The newest row of each exact name and kind; the time's text sorts as the
  // time does.
  std::map<std::pair<std::string, bool>, std::pair<std::string, std::string>> newest;  // -> (time, id)
  for (const NamedRow& r : shared) {
    const auto key = std::make_pair(r.Name, r.IsFile != 0);
    ++groups_[key].rows;
    auto [it, fresh] = newest.emplace(key, std::make_pair(r.Time, r.FileID));
    if (!fresh && std::make_pair(r.Time, r.FileID) > it->second) it->second = {r.Time, r.FileID};
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (it->second.rows < 2) {
      it = groups_.erase(it);  // names the database matched by its own rules only
    } else {
      it->second.newest = newest[it->first].second;
      ++it;
    }
  }
}

bool NewestRows::Take(const std::string& fileId, const std::string& name, int64_t isFile) {
  auto it = groups_.find({name, isFile != 0});
  if (it == groups_.end()) return true;
  Group& g = it->second;
  if (fileId == g.newest && !g.taken) {
    g.taken = true;
    stdlog::Printf("Folder %s holds %d rows named %q; taking the newest, %s", folder_, g.rows, name, fileId);
    return true;
  }
  stdlog::Printf("Folder %s holds %d rows named %q; row %s is left out for the newest, %s", folder_, g.rows, name,
                 fileId, g.newest);
  return false;
}

Walker::Walker(WalkOptions options)
    : o_(std::move(options)), slots_(static_cast<std::ptrdiff_t>(o_.maxInFlight ? o_.maxInFlight : 1)) {
  if (!o_.db) o_.db = &Instance();
  if (!o_.throttle) o_.throttle = &ProcessThrottle();
  if (!o_.sleep) o_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

int Walker::Finish(int result) const {
  if (missed_ == 0 && left_out_ == 0) return result;
  stdlog::Printf("The walk is incomplete: %d folder(s) could not be examined or read whole, %d row(s) were left out "
                 "because their names cannot name a file or folder",
                 missed_, left_out_);
  return 1;
}

int Walker::process(const std::string& rel, const std::string& folderId) {
  // 1. A folder already reported is not verified again.
  if (!o_.fixIfBroken && db::FileDB().Contains(folderId)) return 0;

  // 2. The folder on the CBV.
  const std::string cbvPath = rel.empty() ? o_.cbvMount : o_.cbvMount + "/" + rel;
  if (!rel.empty()) o_.throttle->monitorLoadAvg(o_.loadThreshold);
  OpenedFolder opened = OpenFolder(o_.cbvMount, rel);
  if (opened.presence == Presence::kError) {
    stdlog::PrintValues(opened.err);
    ++missed_;
    return 1;
  }
  if (opened.presence == Presence::kAbsent) {
    stdlog::Println("Directory not found in CBV", cbvPath);
    return 0;
  }
  if (!rel.empty()) stdlog::Println("Directory found in CBV", cbvPath);

  auto [shared, serr] = o_.db->SharedNameRows(folderId);
  if (serr) {
    stdlog::PrintValues(serr);
    ++missed_;
    return 1;
  }
  NewestRows newest(cbvPath, shared);

  auto folder = std::make_shared<Folder>();
  folder->options = &o_;
  folder->id = folderId;
  folder->cbvPath = cbvPath;
  folder->dirfd = opened.fd.get();
  folder->slots = &slots_;

  // 3-4. The rows, page by page; files become tasks, folders wait.
  std::vector<std::pair<std::string, std::string>> subfolders;  // (name, id)
  int result = 0;
  for (int64_t offset = 0;; offset += kPageRows) {
    auto [more, rows, err] = o_.db->GetAllByParentId(folderId, offset);
    if (err) {
      stdlog::PrintValues(err);
      ++missed_;
      result = 1;
      break;
    }
    if (!more) break;
    for (MetadataInfo& row : rows) {
      if (!platform::IsPathComponent(row.Name)) {
        stdlog::Printf("Row %s of folder %s is named %q, which cannot name a file or folder; left out", row.FileID,
                       cbvPath, row.Name);
        ++left_out_;
        continue;
      }
      if (!newest.Take(row.FileID, row.Name, row.IsFile)) continue;
      if (row.IsFile == 0) {
        if (o_.descend) subfolders.emplace_back(row.Name, row.FileID);
        continue;
      }
      o_.throttle->monitorLoadAvg(o_.loadThreshold);
      slots_.acquire();
      folder->wg.Add(1);
      auto task = std::make_shared<FileProcess>(folder, std::move(row));
      if (o_.pauseMs > 0) o_.sleep(std::chrono::milliseconds(o_.pauseMs));
      if (errs::error aerr = o_.pool->AddTask(task)) {
        stdlog::PrintValues(aerr);  // the task gives its unit back when it goes
      }
    }
  }

  // 5. Every file task of this folder ends before the walk goes on.
  folder->wg.Wait();

  // 6. The subfolders, depth first.
  for (const auto& [name, id] : subfolders) process(rel.empty() ? name : rel + "/" + name, id);
  return result;
}

}  // namespace quarnutil
