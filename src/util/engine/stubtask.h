// Inside the engine: one folder's file work and the steps of a file task.
#pragma once

#include <memory>
#include <semaphore>
#include <string>

#include "foundation/conc/wait_group.h"
#include "foundation/pool/task.h"
#include "util/datastore/datastore.h"
#include "util/engine/engine.h"

namespace quarnutil::enginedetail {

// What the file tasks of one folder share; lives until they have finished.
struct Folder {
  const WalkOptions* options = nullptr;
  std::string id;       // the folder's id: the report key
  std::string cbvPath;  // the folder's path on the CBV
  int dirfd = -1;       // the folder, open
  conc::WaitGroup wg;   // one unit per file task handed out
  std::counting_semaphore<>* slots = nullptr;
};

// One file row of a folder: verify or repair its stub.
class FileProcess final : public task::Task {
 public:
  FileProcess(std::shared_ptr<Folder> folder, MetadataInfo row) : folder_(std::move(folder)), row_(std::move(row)) {}
  // A task dropped unrun still gives its unit and slot back.
  ~FileProcess() override;
  void Execute() override;
  std::string LogForm() const override;

 private:
  void Finish();
  std::shared_ptr<Folder> folder_;
  MetadataInfo row_;
  bool finished_ = false;
};

void verifyStubFile(const Folder& folder, const MetadataInfo& row);
void reCreateStubFile(const Folder& folder, const MetadataInfo& row);

}  // namespace quarnutil::enginedetail
