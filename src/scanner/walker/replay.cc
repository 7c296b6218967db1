// The epoch replay.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/syserr.h"
#include "scanner/record/record.h"
#include "scanner/walker/walker.h"
#include "storage/vfs/vfs.h"

namespace scanner::walker {
namespace {

// The path of an event's name below the volume root: backslashes become
// slashes. Empty when the name would climb out of the volume (a ".."
// component) or holds a NUL.
std::string EventPath(const std::string& root, std::string name) {
  // The separators are unified first, so that a ".." between backslashes is found too.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('\0') != std::string::npos) return "";
  std::string p = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return "";
    // Empty and "." components are dropped: with root "/v" the name "\a\.\b" gives "/v/a/b", and
    // an empty name gives the root.
    if (!part.empty() && part != ".") p.append("/").append(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

// True when a folder between the root and `path` is a symbolic link (the
// path would lead elsewhere than it reads).
bool ThroughLink(const std::string& root, const std::string& path) {
  // The search starts behind the root's slash and tests each folder but not the last element: for
  // root "/v" and "/v/a/b/c" it looks at "/v/a" and "/v/a/b". The entry may itself be a link, and
  // a folder that is missing does not count as one.
  for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat st;
    if (::lstat(path.substr(0, slash).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

const qlog::LogFields kScannerLog{qlog::kVeskScanner, qlog::kOpScanner, nullptr};

}  // namespace

// Closes the running epoch, replays the events of the inactive one and tells the reader of the
// records how it ended. An epoch that was not fully consumed stays inactive, even if some of its
// records were already sent.
errs::error Scanner::ReconcileAndResetEpoch(conc::Channel<int>* stop, conc::WaitGroup* runWg) {
  // Signals the wait group on every return path. It is declared first and so destroyed last, after
  // the other locals.
  struct Release {
    conc::WaitGroup* wg;
    ~Release() {
      if (wg) wg->Done();
    }
  } release{runWg};
  PerVol& v = *vol_;
  efl::EFL& h = v.EFL;
  const std::stop_token pause = pause_.get_token();
  const std::string volid = v.GetStatus().VolumeID;

  // An inactive epoch that is still there has to be replayed first, so no new epoch is started in
  // that case. Only a clean stop leads to a new epoch and its keeper.
  if (errs::error err = h.StopEventEpoch(); efl::IsInactiveEpochPresent(err)) {
    qlog::Errorf("Inactive epoch exists. We will reconcile it for %s", h.VolName);
  } else if (err) {
    qlog::Errorf("Error stopping earlier epoch for %s with %v", h.VolName, err);
    SendMarker(kNoFilesToScan, pause);
    return err;
  } else {
    if (auto [epoch, serr] = h.StartEventEpoch(); serr) {
      qlog::Debugf("Error while setting new epoch for vol %s: %v", h.VolName, serr);
      SendMarker(kNoFilesToScan, pause);
      return serr;
    }
    efl::StartEpochKeeper(h);
  }
  // The collector learns both epochs before the first record goes out; its answer is not looked
  // at.
  qlog::Infof("Reconcile change: setting Epoch to : %+v", std::vector<std::string>{h.ActiveEpoch, h.InactiveEpoch});
  (void)collector_->SetEpoch(h.ActiveEpoch, h.InactiveEpoch, volid);

  auto [events, lerr] = h.ListFileEvents(h.InactiveEpoch);
  if (lerr) {
    qlog::Errorf("Error while reconciling epoch %s for vol %s: %v", h.InactiveEpoch, h.VolName, lerr);
    SendMarker(kNoFilesToScan, pause);
    return lerr;
  }
  qlog::Infof("Length of events %d", events.size());
  Consumed c;
  if (!events.empty()) {
    c = consumeEpoch(events, stop);
  } else {
    // An epoch without events counts as consumed, so it is cleared like one that was replayed.
    c.all = true;
    c.nothingSent = true;
  }
  if (c.all) {
    // Cleared only after the whole list was handled, and before the collector is told and the end
    // marker is sent.
    h.InactiveEpoch.clear();
    qlog::Infof("Reconcile change: setting Epoch to : %+v", std::vector<std::string>{h.ActiveEpoch, h.InactiveEpoch});
    (void)collector_->SetEpoch(h.ActiveEpoch, "", volid);
    SendMarker(c.nothingSent ? kNoFilesToScan : kLastFileScanned, pause);
  } else {
    qlog::Debugf("Will continue from earlier epoch : %+v", h);
    // Only a failure gets its marker here. An offline volume has already sent its own in
    // consumeEpoch, and a stop or a closed record channel ends without one.
    if (c.failed) SendMarker(kErrorWhileConsumingEpoch, pause);
  }
  return c.err;
}

// Handles the events in list order and sends one record for each that is not skipped. `all` is set
// only at the very end, so each early return leaves the epoch unconsumed.
Scanner::Consumed Scanner::consumeEpoch(const std::vector<efl::FileEvent>& events, conc::Channel<int>* stop) {
  PerVol& v = *vol_;
  const efl::EFL& h = v.EFL;
  const std::stop_token pause = pause_.get_token();
  Consumed out;
  auto [volume, err] = vfs::GetBareVolumeFromMountPath(v.Root);
  if (err) {
    SendMarker(kVolumeIsOffline, pause);
    qlog::Errorf("Could not find volume bare path for %s with err %v", v.Root, err);
    out.err = err;
    return out;
  }
  // The stop is looked for once, before the first event, and without waiting; it gives neither an
  // error nor a failure.
  if (stop) {
    if (std::optional<int> code = stop->TryReceive()) {
      qlog::Infof("Received stop for volume while reconciling: %+v", *code);
      return out;
    }
  }
  const ScannerStatus status = v.GetStatus();
  bool sent = false;
  // Marks the failure and returns a copy of the result; the marker is left to the caller.
  auto fail = [&out](errs::error e) {
    out.failed = true;
    out.err = std::move(e);
    return out;
  };
  for (const efl::FileEvent& event : events) {
    // `real` is where the entry is now and Name where the event saw it. For a rename from "d\a" to
    // "d\b" below "/v", eventPath is "/v/d/a" and current "/v/d/b".
    const std::string& real = event.RealName.empty() ? event.Name : event.RealName;
    qlog::Infof("The event is %v", gofmt::Value::Record("efl.FileEvent", {{"Name", gofmt::Value::String(event.Name)},
                                                                           {"RealName", gofmt::Value::String(real)},
                                                                           {"Action", gofmt::Value::Uint(event.Action, "efl.Action")}}));
    const std::string current = EventPath(v.Root, real);
    const std::string eventPath = EventPath(v.Root, event.Name);
    // Both paths are checked because both are used for lookups below. A refused event is skipped
    // and does not keep the epoch from being consumed.
    if (current.empty() || eventPath.empty() || ThroughLink(v.Root, current) || ThroughLink(v.Root, eventPath)) {
      qlog::Errorf("Refusing event %q of vol %s: its path leaves the volume or passes through a link", real, h.VolName);
      continue;
    }
    if (isSpecial(current)) {
      qlog::Infof("skipping special file %s", current);
      continue;
    }
    // Asked again for each event: on a volume that went offline midway, entries would look missing
    // and their events could be taken for deletions.
    if (VolumeStates().IsVolumeOffline(volume)) {
      SendMarker(kVolumeIsOffline, pause);
      out.err = vornerr::New(vornerr::ErrUnknownVolume, "Volume offline", errs::New("Volume is offline " + v.Root));
      return out;
    }
    auto [info, serr] = record::Lstat(current);
    // A missing entry is expected in a replay, as it may have been deleted or moved since. What
    // that means depends on the action; other status errors end the replay.
    const bool gone = serr && isNotExist(serr);
    if (serr && !gone) {
      qlog::Debugf("Error while reconciling epoch %s for vol %s trying to get fileid to rename %s failed: %v",
                   h.InactiveEpoch, h.VolName, current, serr);
      return fail(serr);
    }

    FileErr rec;
    switch (event.Action) {
      // The deleted entry can no longer give its identity, so it is reported by its parent's
      // identity and its old name. `gone` plays no part, since the name may be in use again.
      case 2: {  // Delete
        const std::string parentDir(record::DirOf(current));
        auto [pinfo, perr] = record::Lstat(parentDir);
        // When the parent is gone too there is no identity to name it by, and the event is
        // skipped.
        if (perr && isNotExist(perr)) {
          qlog::Debugf("While reconciling epoch %s for vol %s, %s file's parent folder wasn't found, it's parent folder "
                       "may have been deleted: %v",
                       h.InactiveEpoch, h.VolName, current, perr);
          continue;
        }
        if (perr) {
          qlog::Debugf("Error while reconciling epoch %s for vol %s trying to get stat of the parent dir of %s failed: %v",
                       h.InactiveEpoch, h.VolName, current, perr);
          return fail(perr);
        }
        if (!S_ISDIR(pinfo.St.st_mode)) {
          qlog::Errorf("File %s is an exteneded attribute, hence skipping file", current);
          continue;
        }
        auto [pid, iderr] = record::GetFileID(parentDir);
        // A parent that never got an identity cannot be named in a record, so this is a skip and
        // not a failure.
        if (iderr && platform::ErrnoOf(iderr) == ENODATA) {
          kScannerLog.Debugf("While reconciling epoch %s for vol %s trying to get parentid of %s scaninfo is empty: %v",
                             h.InactiveEpoch, h.VolName, current, iderr);
          continue;
        }
        if (iderr) {
          qlog::Debugf("Error while reconciling epoch %s for vol %s trying to get parentid of %s failed: %v",
                       h.InactiveEpoch, h.VolName, current, iderr);
          return fail(iderr);
        }
        rec.File.OldParentID = pid;
        rec.File.OldName = std::string(record::BaseOf(eventPath));
        break;
      }
      case 5: {  // Rename
        auto [oldParent, oldName, oerr] = GetParentIDandName(eventPath);
        if (oerr) {
          qlog::Debugf("Error while reconciling epoch %s for vol %s trying to get parentid of %s failed: %v",
                       h.InactiveEpoch, h.VolName, eventPath, oerr);
          return fail(oerr);
        }
        qlog::Infof("Parentid: %s, Name: %s", oldParent, oldName);
        bool full = false;
        if (!gone) {
          // The identity must be the one the entry already has: with keepIdentity on, a missing
          // one comes back as ENODATA and no new one is made up. The rename is then reported by
          // names alone.
          rec = record::MakeFileJSONFromPath(info, current, status, v.Type, true);
          if (!rec.Err) {
            full = true;
          } else if (platform::ErrnoOf(rec.Err) != ENODATA) {
            qlog::Debugf("Error while reconciling epoch %s for vol %s: %v", h.InactiveEpoch, h.VolName, rec.Err);
            return fail(rec.Err);
          }
        }
        if (!full) {
          auto [pid, name, nerr] = GetParentIDandName(current);
          if (nerr) {
            if (gone) {
              qlog::Debugf("Error while reconciling epoch %s for vol %s trying to get parentid of %s failed: %v",
                           h.InactiveEpoch, h.VolName, current, nerr);
            } else {
              qlog::Errorf("Error while reconciling epoch %s for vol %s trying to get parentid of %s failed: %v",
                           h.InactiveEpoch, h.VolName, current, nerr);
            }
            return fail(nerr);
          }
          // Starts afresh, because the failed build left its error and some fields in `rec`. Only
          // the old and new parent and name are sent.
          rec = FileErr{};
          rec.File.OldParentID = oldParent;
          rec.File.OldName = oldName;
          rec.File.ParentID = pid;
          rec.File.Name = name;
        }
        break;
      }
      // For the other actions the entry itself is the source, so one that no longer exists has
      // nothing to report.
      default: {
        if (gone) {
          qlog::Errorf("File %s does't exist hence skipping file , maybe an exteneded attribute, error seen is  %v ",
                       current, serr);
          continue;
        }
        // With keepIdentity off, an entry that has no identity yet receives one here.
        rec = record::MakeFileJSONFromPath(info, current, status, v.Type, false);
        if (rec.Err) {
          qlog::Debugf("Error while reconciling epoch %s for vol %s: %v", h.InactiveEpoch, h.VolName, rec.Err);
          return fail(rec.Err);
        }
        break;
      }
    }
    // Set after the switch so that each kind of record carries the event's identifiers and action.
    rec.File.EFLID = {event.ID1, event.ID2, event.ID3};
    rec.File.Action = std::string(efl::ActionText(event.Action));
    if (!SendRecord(std::move(rec), pause)) return out;  // nobody reads the records any more
    sent = true;
  }
  qlog::Infof("Epoch has been consumed for volume: %+v", h);
  out.all = true;
  // Events may all have been skipped; the epoch is then consumed, but the caller reports that
  // there was nothing to scan.
  out.nothingSent = !sent;
  return out;
}

// Finds the nearest folder above `path` that still has an identity and returns the rest of the
// path as the name. For "/v/a/b/f", if "/v/a/b" is gone, the result is the identity of "/v/a" and
// the name "b/f". The search ends at the root.
std::tuple<std::string, std::string, errs::error> Scanner::GetParentIDandName(const std::string& path) const {
  const std::string& root = vol_->Root;
  const efl::EFL& h = vol_->EFL;
  errs::error last;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash >= root.size();
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    const std::string prefix = path.substr(0, slash);
    auto [id, err] = record::GetFileID(prefix);
    if (!err) return {id, path.substr(slash + 1), nullptr};
    // Only a missing folder or a missing identity leads one level up; any other error ends the
    // search.
    if (!isNotExist(err) && platform::ErrnoOf(err) != ENODATA) return {"", "", err};
    qlog::Debugf("Error while reconciling epoch %s for vol %s fileID for %s wasn't found, it may have been deleted: %v",
                 h.InactiveEpoch, h.VolName, prefix, err);
    last = err;
  }
  // No folder up to the root had an identity: the error is that of the last one tried.
  return {"", "", last};
}

}  // namespace scanner::walker
