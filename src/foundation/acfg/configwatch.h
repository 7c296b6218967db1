// Following the IPC configuration file in the daemons that only read it
// (quarnscanner, quarnrecall): every complete write of the file is read,
// applied to the process (CompareAndUpdate: server addresses, log level,
// offline flag), handed with the configuration it replaces to the daemon's
// callback, and then made the current configuration.
//
//   auto done = std::make_shared<acfg::DoneQueue>();
//   auto [watcher, err] = acfg::UpdateConfigRoutine(
//       [](const acfg::AgtQuarnInfo& oldConfig, const acfg::AgtQuarnInfo& newConfig) { ... }, done);
//   if (err) { /* "Error initializing configuration update routine" */ }
//   ...
//   done->Close();     // or send one value: the watcher ends
//   watcher->Wait();   // (destroying the watcher also ends it and waits)
//
// What counts as a write: the file's folder is watched, and a write counts
// once the writer closes the file under the watched name, or when a file is
// renamed onto that name (an editor's save, an administrator's copy). So the
// watcher keeps following the name when the file is replaced by a new one,
// and never reads a file that is still being written by a writer that closes
// it when done. Changes of mode, owner or times alone, and other files of the
// folder, are not writes. Content that cannot be read or decoded is dropped
// without a log; the next write is read again.
//
// The watcher ends when the done queue delivers a value or is closed, when
// the watcher is destroyed, or on a watcher error (logged as "Config watcher
// exiting with error %v"; the removal of the watched folder is one). Nothing
// restarts it.
//
// Threads: one task per watcher runs the reads, the apply and the callback,
// one after another, so a slow callback delays the handling of later writes
// but loses none (a write pending meanwhile is read after it). A second task
// waits on the done queue. The current configuration is replaced as a whole
// (acfg's lock), so readers see the old or the new record.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "foundation/acfg/acfg.h"
#include "foundation/conc/channel.h"
#include "foundation/error.h"

namespace acfg {

// Owned by the caller; a value sent on it, or its closing, ends the watcher.
using DoneQueue = conc::Channel<std::monostate>;

// The daemon's reaction to a new configuration, called in the watcher task
// with the current (old) configuration and the new one, before the new one
// becomes current.
using ConfigCallback = std::function<void(const AgtQuarnInfo& oldConfig, const AgtQuarnInfo& newConfig)>;

class ConfigWatcher {
 public:
  ~ConfigWatcher();  // ends the watcher as the done queue would, and waits for it
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Waits until the watcher has ended.
  void Wait();
  bool Ended() const;

 private:
  friend std::pair<std::unique_ptr<ConfigWatcher>, errs::error> UpdateConfigRoutine(ConfigCallback,
                                                                                    std::shared_ptr<DoneQueue>);
  struct Impl;
  explicit ConfigWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts following "/etc/opt/halvern/quarnagent/.configipc.conf" (below the
// sandbox root when one is set). Fails, starting nothing, when the file
// cannot be looked up (it is missing: "stat <path>: no such file or
// directory") or the file-change watcher cannot be made or set on the
// file's folder. `callback` may be empty; without a done queue the watcher
// ends only when destroyed or on a watcher error.
std::pair<std::unique_ptr<ConfigWatcher>, errs::error> UpdateConfigRoutine(ConfigCallback callback,
                                                                           std::shared_ptr<DoneQueue> done);

}  // namespace acfg
