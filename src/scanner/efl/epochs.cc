// The epoch operations on a handle and the cleaning of a volume's epochs.
#include <algorithm>

#include "foundation/qlog.h"
#include "scanner/efl/efl.h"
#include "storage/xml/goxml.h"

namespace scanner::efl {

// The scanner's list of its own epochs (ledger.cc).
void RememberOwnEpoch(const std::string& volume, const std::string& epoch);
void ForgetOwnEpochs(const std::string& volume, const std::vector<std::string>& epochs);
void KeepOwnEpochs(const std::string& volume, const std::vector<std::string>& epochs);

namespace {
constexpr const char* kEpochMismatch = "Epoch doesn't match request epoch";

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
}  // namespace

// Starts an epoch only when the handle holds no active one. The fields change only after both the
// request and the reply's result are good, so an error leaves the handle as it was.
std::pair<std::string, errs::error> EFL::StartEventEpoch() {
  if (!ActiveEpoch.empty()) {
    qlog::Errorf("Had earlier epochs : active is %s, inactive is %s", ActiveEpoch, InactiveEpoch);
    return {"", errs::New("Has existing active epochs.")};
  }
  Reply r;
  if (errs::error err = Do(Request{ReqType::kStartEventEpoch, "", "", ""}, &r)) return {"", err};
  // Do also returns null for a reply that reports a refusal, so the result needs its own check
  // before another field of the reply is used.
  if (errs::error err = ResultError(r.Res)) return {"", err};
  qlog::Infof("Had earlier epochs : active is %s, inactive is %s", ActiveEpoch, InactiveEpoch);
  ActiveEpoch = r.NewEpoch;
  // Recorded on the volume so that CleanEpochs can later tell this epoch from those of others. A
  // failed write is only logged, and the start still succeeds.
  RememberOwnEpoch(VolName, ActiveEpoch);
  return {ActiveEpoch, nullptr};
}

// Moves the active epoch to InactiveEpoch, which must be empty first. IsInactiveEpochPresent
// recognises this refusal by its text.
errs::error EFL::StopEventEpoch() {
  if (!InactiveEpoch.empty()) {
    qlog::Errorf("Inactive epoch already there %v", *this);
    return errs::New(std::string(kInactiveEpochPresent));
  }
  Reply r;
  if (errs::error err = Do(Request{ReqType::kStopEventEpoch, ActiveEpoch, "", ""}, &r)) {
    qlog::Error("Error while processing stop event, err: +v", err);
    return err;
  }
  if (errs::error err = ResultError(r.Res)) return err;
  // The reply must name the epoch that was sent: with ActiveEpoch "12", a reply for "11" leaves
  // both fields unchanged.
  if (r.Epoch != ActiveEpoch) return errs::New(kEpochMismatch);
  InactiveEpoch = ActiveEpoch;
  ActiveEpoch.clear();
  return nullptr;
}

// Ends one epoch and starts the next in a single request: active "12" and a reply with epoch "12"
// and newEpoch "13" give InactiveEpoch "12" and ActiveEpoch "13". An earlier InactiveEpoch is
// replaced.
std::pair<std::string, errs::error> EFL::ChangeEventEpoch() {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kChangeEventEpoch, ActiveEpoch, "", ""}, &r)) return {"", err};
  if (errs::error err = ResultError(r.Res)) return {"", err};
  if (r.Epoch != ActiveEpoch) return {"", errs::New(kEpochMismatch)};
  InactiveEpoch = ActiveEpoch;
  ActiveEpoch = r.NewEpoch;
  RememberOwnEpoch(VolName, ActiveEpoch);
  return {ActiveEpoch, nullptr};
}

errs::error EFL::RemoveEventEpoch(const std::string& epoch) {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kRemoveEventEpoch, epoch, "", ""}, &r)) return err;
  if (errs::error err = ResultError(r.Res)) return err;
  if (r.Epoch != epoch) return errs::New(kEpochMismatch);
  ActiveEpoch.clear();
  // Reached only after a confirmed removal, so an epoch that could not be removed stays in the
  // list for a later cleaning.
  ForgetOwnEpochs(VolName, {epoch});
  return nullptr;
}

std::pair<int64_t, errs::error> EFL::GetInactiveEpochInterval() const {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kGetInactiveEpochInterval, "", "", ""}, &r)) return {0, err};
  if (errs::error err = ResultError(r.Res)) return {0, err};
  int64_t seconds = 0;
  if (errs::error err = goxml::ParseInt(r.Interval, seconds)) return {0, err};
  return {seconds, nullptr};
}

std::pair<std::vector<File>, errs::error> EFL::ListAllFiles() const {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kListAllFiles, "", "", ""}, &r)) return {{}, err};
  if (errs::error err = ResultError(r.Res)) return {{}, err};
  return {std::move(r.Files), nullptr};
}

std::pair<std::vector<FileEvent>, errs::error> EFL::ListFileEvents(const std::string& epoch) const {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kListFileEvents, epoch, "", ""}, &r)) return {{}, err};
  if (errs::error err = ResultError(r.Res)) return {{}, err};
  return {std::move(r.Events), nullptr};
}

// Returns the used epochs first and the active ones second. Both have the same type, so a caller
// that swaps them still compiles.
std::tuple<std::vector<std::string>, std::vector<std::string>, errs::error> EFL::ListEpochs() const {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kListEpochs, "", "", ""}, &r)) return {{}, {}, err};
  if (errs::error err = ResultError(r.Res)) return {{}, {}, err};
  return {std::move(r.UsedEpochs), std::move(r.ActiveEpochs), nullptr};
}

errs::error EFL::PingEpoch() const {
  Reply r;
  if (errs::error err = Do(Request{ReqType::kPingEpoch, "", "", ""}, &r)) return err;
  if (r.Res.Value != 0) return errs::New("Could not get response on epoch");
  return nullptr;
}

// Runs until a stop, which returns null, or until the first failed request, whose error it
// returns. The interval is read once, so a later change does not reach a running loop.
errs::error EFL::ManageEpoch(std::stop_token stop, acfg::Clock* clock) const {
  acfg::Clock& c = clock ? *clock : acfg::SystemClock();
  auto [interval, err] = GetInactiveEpochInterval();
  if (err) {
    qlog::Errorf("Failed to get inactive epoch interval with error %v", err);
    return err;
  }
  // The ping comes 30 seconds before the interval is over: an interval of 600 gives a wait of 570.
  const int64_t wait = interval - 30;
  for (;;) {
    if (stop.stop_requested()) return nullptr;
    if (wait > 0 && !c.SleepFor(std::chrono::seconds(wait), stop)) return nullptr;
    qlog::Debugf("Started a timer to ping epoch %s", ActiveEpoch);
    if (errs::error perr = PingEpoch()) {
      qlog::Errorf("Failed to ping epoch event with error %v", perr);
      return perr;
    }
    qlog::Errorf("Pinged epoch %s", ActiveEpoch);
  }
}

void EFL::CleanEpochs(const std::string& active, const std::string& inactive) {
  qlog::Debugf("Got epochs from databse %v", std::vector<std::string>{active, inactive});
  // The keeper is stopped and joined first, so it does not ping while the volume's epochs are
  // being removed.
  StopEpochKeeper(VolName);
  auto [used, actives, err] = ListEpochs();
  if (err) {
    qlog::Errorf("Error while getting epoch for vol %s: %v", VolName, err);
    used.clear();
    actives.clear();
  }
  std::vector<std::string> own = OwnEpochs(VolName);
  // The caller's two epochs count as the scanner's even when the volume's list lacks them or could
  // not be read.
  for (const std::string& e : {active, inactive}) {
    if (!e.empty() && !Contains(own, e)) own.push_back(e);
  }
  std::vector<std::string> kept;  // the scanner's epochs that are still there
  for (const std::vector<std::string>* list : {&actives, &used}) {
    for (const std::string& epoch : *list) {
      if (!Contains(own, epoch)) {
        qlog::Debugf("Leaving epoch %s of vol %s: it is not the scanner's", epoch, VolName);
        continue;
      }
      if (errs::error rerr = RemoveEventEpoch(epoch)) {
        qlog::Debugf("Error while removing epoch %s for vol %s: %v", epoch, VolName, rerr);
        kept.push_back(epoch);
      }
    }
  }
  // The list becomes the epochs whose removal failed, which also drops entries the file system no
  // longer reports. After a failed listing nothing is known about them, so the list is left alone.
  if (!err) KeepOwnEpochs(VolName, kept);
  ActiveEpoch.clear();
  InactiveEpoch.clear();
}

}  // namespace scanner::efl
