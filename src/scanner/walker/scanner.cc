// The full walk: seeding, the dispatcher, the workers and one directory level.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/conc/scope_guard.h"
#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/syserr.h"
#include "scanner/record/record.h"
#include "scanner/walker/walker.h"
#include "storage/vfs/vfs.h"

namespace scanner::walker {
namespace {

// This bounds how long the dispatcher sleeps when it has nothing to hand out. A code put on the
// stop queue does not call Wake, so the timeout is what brings the dispatcher back to look for it.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

// The names of a directory opened on `fd`, sorted by name (byte order).
errs::error ListNames(DIR* d, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    // readdir returns null both at the end of the directory and on an error. Clearing errno before
    // each call is what lets the check below tell them apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return platform::Errno(errno);
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    // The name is copied here because the next readdir may reuse the entry's storage.
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return nullptr;
}

}  // namespace

// A count of 0 or less becomes 1, since the dispatcher needs at least one worker to hand a
// directory to. idle_ is sized from nworkers_, which must therefore stay declared before it.
Scanner::Scanner(int nworkers, std::shared_ptr<PerVol> vol, CollectorClient* collector)
    : nworkers_(nworkers > 0 ? nworkers : 1), vol_(std::move(vol)), collector_(collector), idle_(nworkers_) {}

// The threads use members declared after them, such as wg_ and the stop sources, which are
// destroyed first. Stop must therefore join the threads here, before any member goes away.
Scanner::~Scanner() { Stop(); }

std::unique_ptr<Scanner> Scanner::scannerInit(int nworkers, std::shared_ptr<PerVol> vol, CollectorClient* collector) {
  return std::unique_ptr<Scanner>(new Scanner(nworkers, std::move(vol), collector));
}

std::pair<std::unique_ptr<Scanner>, errs::error> Scanner::NewScanner(int nworkers, std::shared_ptr<PerVol> vol,
                                                                     bool incremental, CollectorClient* collector) {
  std::unique_ptr<Scanner> s = scannerInit(nworkers, vol, collector);
  // This is the volume's own RunType. The scanner's member of the same name, which Start reads,
  // keeps its default of 0.
  vol->RunType = 0;
  if (errs::error err = s->InitialiseScannerForRun(incremental)) return {nullptr, err};
  return {std::move(s), nullptr};
}

// No worker or dispatcher exists until Start, so the root's record goes out ahead of all others
// even though the root is queued before it is sent. After an error NewScanner drops the scanner
// together with the queued root.
errs::error Scanner::InitialiseScannerForRun(bool incremental) {
  PerVol& v = *vol_;
  auto [volume, err] = vfs::GetBareVolumeFromMountPath(v.Root);
  if (err) {
    qlog::Errorf("Could not find volume bare path for %s with err %v", v.Root, err);
    return err;
  }
  if (VolumeStates().IsVolumeOffline(volume)) return vornerr::New(vornerr::ErrUnknownVolume, "Volume offline");
  auto [info, serr] = record::Lstat(v.Root);
  if (serr) {
    qlog::Errorf("Error while creating fileinfo of \"%s\" :/n%v", v.Root, serr);
    return serr;
  }
  // The root is queued with the device and inode that Lstat saw, so parseOnelevel compares them
  // again when it opens the directory.
  AddDir(v.Root, 0, info.St.st_dev, info.St.st_ino);
  const ScannerStatus status = v.GetStatus();
  FileErr root = record::MakeFileJSON(info, record::DirOf(v.Root), status, v.Type, v.IsOld, false);
  if (root.Err) {
    qlog::Errorf("Error while making fileJSON of %s :/n%v", v.Root, root.Err);
    return root.Err;
  }
  root.File.Name = v.Root;
  root.File.OldName = v.Root;
  if (!SendRecord(std::move(root), pause_.get_token())) return errs::New("the record queue of " + v.Root + " is closed");
  // The epoch begins before Start launches the workers, so changes made while the tree is being
  // walked fall into it.
  if (!v.IsOld && incremental) {
    if (auto [epoch, eerr] = v.EFL.StartEventEpoch(); eerr) {
      qlog::Errorf("Error while starting epoch for %s :/n%v", volume, eerr);
      return eerr;
    }
    efl::StartEpochKeeper(v.EFL);
    qlog::Infof("Registered new epochs for volume %s as %s %s", volume, v.EFL.ActiveEpoch, v.EFL.InactiveEpoch);
    (void)collector_->SetEpoch(v.EFL.ActiveEpoch, v.EFL.InactiveEpoch, status.VolumeID);
  }
  return nullptr;
}

void Scanner::Start(conc::WaitGroup* runWg, std::shared_ptr<conc::Channel<int>> stop) {
  conc::ScopeGuard done([runWg] {
    if (runWg) runWg->Done();
    qlog::Info("Scanner start done");
  });
  if (RunType == 1) {
    qlog::Infof("Scanner incremental start for %s ", vol_->Root);
    running_ = true;
    // ReconcileAndResetEpoch takes 1 off runWg itself, and the guard above takes off the caller's
    // 1. This Add keeps the two balanced.
    if (runWg) runWg->Add(1);
    const errs::error err = ReconcileAndResetEpoch(stop.get(), runWg);
    if (err) {
      if (vornerr::CodeOf(err) == vornerr::ErrUnknownVolume) {
        qlog::Errorf("Skipping scan for volume %s as offline ", vol_->GetStatus().VolumeName);
        FailVolumeOnce("Volume is offline");
      } else {
        qlog::Errorf("Error while reconciling epoch for volume %s : %v ", vol_->GetStatus().VolumeName, err);
        FailVolumeOnce("Error reconciling");
      }
    }
    running_ = false;
    // Exit fires after a failed replay too, so that a driver waiting on it is released.
    exit_.request_stop();
    return;
  }
  qlog::Infof("Full scan for volume %s ", vol_->Root);
  // The full count is added before any thread starts, so a Wait cannot see zero while workers are
  // still being launched.
  wg_.Add(nworkers_);
  for (int i = 0; i < nworkers_; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) worker_threads_.emplace_back([this, w = w.get()] { RunWorker(w); });
  dispatcher_ = std::jthread([this, stop = std::move(stop)] { Dispatch(stop); });
  running_ = true;
}

// Both tokens fire before the joins: pause_ frees the dispatcher and quit_ frees workers that wait
// for a directory or for room on the record queue. A repeated call finds nothing joinable and does
// no harm, which the destructor relies on after an explicit Stop.
void Scanner::Stop() {
  std::lock_guard lk(stop_mu_);
  pause_.request_stop();
  quit_.request_stop();
  running_ = false;
  Wake();
  for (auto& t : worker_threads_) {
    if (t.joinable()) t.join();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  exit_.request_stop();
}

void Scanner::AddDir(std::string path, int depth, dev_t dev, ino_t ino) {
  Dir d{std::move(path), depth, dev, ino};
  qlog::Debugf("Scanner: Added Dir to worker queue: %+v dir", d);
  wq_.Push(std::move(d));
  Wake();
}

std::optional<Dir> Scanner::GetDir() {
  std::optional<Dir> d = wq_.Pop();
  if (d) qlog::Debugf("Scanner: GetDir from worker queue: dir : %+v", *d);
  return d;
}

void Scanner::Wake() {
  {
    std::lock_guard lk(wake_mu_);
    ++wake_seq_;
  }
  wake_cv_.notify_all();
}

void Scanner::Dispatch(std::shared_ptr<conc::Channel<int>> stop) {
  const std::stop_token pause = pause_.get_token();
  for (;;) {
    if (pause.stop_requested()) {
      qlog::Debug("Scanner: Pausing");
      return;
    }
    if (stop) {
      // This way out skips FinishWalk: directories still queued are left unread, and the
      // dispatcher sends no marker.
      if (std::optional<int> code = stop->TryReceive()) {
        qlog::Info("Received stop in dispatch");
        quit_.request_stop();
        wg_.Wait();
        exit_.request_stop();
        qlog::Info("Received stop in dispatch : Done");
        return;
      }
    }
    uint64_t seen;
    {
      std::lock_guard lk(wake_mu_);
      // The counter is read before the queue is looked at. If it is 7 here and a worker queues a
      // directory just after GetDir found none, it becomes 8 and the wait below returns at once
      // instead of missing the wakeup.
      seen = wake_seq_;
    }
    if (std::optional<Dir> d = GetDir()) {
      qlog::Debugf("Scanner: Got directory for scanning:%s", d->Path);
      // This blocks until some worker is idle. If pause fires here or in Send, the directory
      // already taken is dropped and the loop ends at its first check.
      std::optional<Worker*> w = idle_.Pop(pause);
      if (!w || !(*w)->Work.Send(std::move(*d), pause)) continue;  // stopping
      continue;
    }
    // The walk is over once every worker is idle and, after that, the queue
    // is still empty: a worker queues its subdirectories before it turns idle.
    const size_t idle = idle_.Len();
    // The operands must stay in this order. Were the queue checked first, a worker could add a
    // subdirectory and turn idle between the two checks, and the walk would end too early.
    if (idle == static_cast<size_t>(nworkers_) && wq_.Empty()) {
      FinishWalk();
      return;
    }
    qlog::Debugf("Scanner: Got no dir: workers less than queue :%d", idle);
    std::unique_lock lk(wake_mu_);
    wake_cv_.wait_for(lk, pause, kIdlePoll, [&] { return wake_seq_ != seen; });
  }
}

void Scanner::FinishWalk() {
  qlog::Info("Scanner: Closing scanner");
  // With 3 directories counted, the status reads "Scan incomplete: 3 directories could not be
  // walked". It is posted before the marker, and left out if the stream has already ended, as when
  // the volume went offline.
  if (const uint64_t unlisted = vol_->UnlistableDirs.load(); unlisted > 0 && !ended_.load()) {
    qlog::Errorf("%d directories of %s could not be walked: the volume's scan is incomplete", unlisted, vol_->Root);
    FailVolumeOnce(gofmt::Sprintf(kUnlistableDescription, unlisted));
  }
  SendMarker(kLastFileScanned, pause_.get_token());
  // Idle workers sit in Receive until quit fires, so it has to come before the Wait. Exit fires
  // last, when no worker is running.
  quit_.request_stop();
  wg_.Wait();
  exit_.request_stop();
  qlog::Info("Scanner: Closing scanner end");
}

void Scanner::RunWorker(Worker* w) {
  const std::stop_token quit = quit_.get_token();
  for (;;) {
    idle_.Push(w);
    // The dispatcher may be asleep with an empty queue; the last worker to turn idle has to wake
    // it so that it notices the end of the walk.
    Wake();
    std::optional<Dir> d = w->Work.Receive(quit);
    if (!d) {
      qlog::Info("Received quit in worker");
      wg_.Done();
      qlog::Info("Received quit in worker : Done stop");
      return;
    }
    parseOnelevel(*d);
  }
}

void Scanner::parseOnelevel(const Dir& dir) {
  conc::ScopeGuard done([&dir] { qlog::Debugf("Completed working thread for %s", dir.Path); });
  PerVol& v = *vol_;
  auto [volume, err] = vfs::GetBareVolumeFromMountPath(v.Root);
  if (err) {
    qlog::Errorf("Could not find volume bare path for %s with err %v", v.Root, err);
    return;
  }
  // Once the marker is out, directories still queued come through here and return at once, which
  // drains the queue quickly.
  if (isSpecial(dir.Path) || ended_.load()) return;

  // The directory is opened without following a final link, and only read
  // while it is the one its parent listed.
  const int fd = ::open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // On success the stream owns fd, and closedir closes it. Only when fdopendir fails does fd have
  // to be closed separately, after errno has been saved.
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  errs::error lerr;
  if (d == nullptr) {
    lerr = platform::Errno(errno);
    if (fd >= 0) ::close(fd);
  }
  conc::ScopeGuard close_dir([d] {
    if (d != nullptr) ::closedir(d);
  });
  std::vector<std::string> names;
  // O_NOFOLLOW covers only the last component, so a replaced parent could still lead elsewhere.
  // Comparing the open descriptor with the queued device and inode catches that; an inode of 0
  // means none was recorded.
  if (!lerr && dir.ino != 0) {
    struct stat st;
    if (::fstat(::dirfd(d), &st) != 0) {
      lerr = platform::Errno(errno);
    } else if (st.st_dev != dir.dev || st.st_ino != dir.ino) {
      qlog::Errorf("Directory %s is not the one listed in its parent any more: not walked", dir.Path);
      return;
    }
  }
  if (!lerr) lerr = ListNames(d, names);
  if (lerr) {
    qlog::Errorf("Error in ReadDir for dir: %s", dir.Path);
    // A directory that vanished during the walk is normal and not counted. Any other error, such
    // as EACCES, adds to UnlistableDirs and makes the volume's run end as failed.
    if (isNotExist(lerr)) {
      qlog::Infof("Directory %s is gone: %v", dir.Path, lerr);
    } else {
      qlog::Errorf("Directory %s cannot be listed: %v", dir.Path, lerr);
      v.UnlistableDirs.fetch_add(1);
    }
    return;
  }
  qlog::Debugf("Parsing for directory %s in %s", dir.Path, v.Root);

  const std::stop_token quit = quit_.get_token();
  const ScannerStatus status = v.GetStatus();
  record::ParentID parent(dir.Path);
  for (const std::string& name : names) {
    if (quit.stop_requested()) {
      qlog::Info("Received stop in working thread");
      return;
    }
    if (ended_.load()) return;
    qlog::Debugf("The file is %v", name);
    const std::string path = record::JoinPath(dir.Path, name);
    // The volume is checked again for each entry. The marker sets ended_, which makes the other
    // workers give up at their next entry.
    if (VolumeStates().IsVolumeOffline(volume)) {
      qlog::Errorf("Skipping scan for volume %s as offline ", status.VolumeName);
      FailVolumeOnce("Volume is offline");
      SendMarker(kVolumeIsOffline, quit);
      return;
    }
    if (isSpecial(path)) continue;
    record::FileInfo info;
    info.Name = name;
    // The lookup is relative to the open directory, so renaming a parent meanwhile cannot redirect
    // it. An entry that fails is skipped and the rest are still read.
    if (::fstatat(::dirfd(d), name.c_str(), &info.St, AT_SYMLINK_NOFOLLOW) != 0) {
      qlog::Errorf("Error while creating fileinfo of %s:%v", path, platform::Errno(errno));
      continue;
    }
    FileErr r = record::MakeFileJSONIn(info, dir.Path, parent, status, v.Type, v.IsOld, false);
    if (r.Err) {
      qlog::Errorf("Error while creating fileinfo of %s:%v", path, r.Err);
      if (S_ISDIR(info.St.st_mode)) v.UnlistableDirs.fetch_add(1);  // nothing below it can be walked
      continue;
    }
    r.File.LastFullRunID = r.File.RunID;
    // The record goes out before the directory is queued, so a directory's record precedes those
    // of its contents.
    if (!SendRecord(std::move(r), quit)) return;
    // The mode comes from the entry itself, so a link to a directory is not queued. Depth is
    // passed as 0, which leaves the order to ComparePath.
    if (S_ISDIR(info.St.st_mode)) AddDir(path, 0, info.St.st_dev, info.St.st_ino);
  }
  qlog::Debugf("Completed parse of dir %s ", dir.Path);
}

bool Scanner::SendRecord(FileErr r, const std::stop_token& st) {
  // Counted while in flight, so that the marker waits for every record that
  // was on its way before the stream ended.
  inflight_.fetch_add(1);
  bool sent = false;
  // ended_ is read after the count is raised, while SendMarker sets ended_ before it reads the
  // count. So either this call sees the end and sends nothing, or the marker waits for it.
  if (!ended_.load() && vol_->FileChannel) sent = vol_->FileChannel->Send(std::move(r), st);
  if (inflight_.fetch_sub(1) == 1 && ended_.load()) inflight_.notify_all();
  return sent;
}

void Scanner::SendMarker(std::string_view marker, const std::stop_token& st) {
  if (ended_.exchange(true)) return;
  // If two records are in flight, the first to finish lowers the count to 1 silently, and the
  // second brings it to 0 and wakes this wait. A caller must not be inside SendRecord itself, or
  // it would wait for its own record.
  for (int n = inflight_.load(); n != 0; n = inflight_.load()) inflight_.wait(n);
  if (vol_->FileChannel) (void)vol_->FileChannel->Send(FileErr{FileJSON{}, Marker(marker)}, st);
}

void Scanner::FailVolumeOnce(const std::string& description) {
  // The first description wins: an offline failure is not replaced by a later one.
  if (failed_.exchange(true)) return;
  collector_->SendVolumeFailedStatus(*vol_, description);
}

}  // namespace scanner::walker
