// A collector client for the walker's tests that records what the walker
// posts, and a reader of a volume's record queue. Header only.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/model/model.h"

namespace scantest {

class RecordingCollector : public scanner::CollectorClient {
 public:
  struct Epoch {
    std::string active, inactive, volumeID;
    bool operator==(const Epoch&) const = default;
  };
  errs::error SetEpoch(const std::string& active, const std::string& inactive, const std::string& volumeID) override {
    std::lock_guard lk(mu_);
    epochs_.push_back({active, inactive, volumeID});
    return nullptr;
  }
  void SendVolumeFailedStatus(scanner::PerVol& vol, const std::string& description) override {
    scanner::ScannerStatus s = vol.GetStatus();
    s.Status = "failed";
    s.Description = description;
    vol.SetStatus(s);
    std::lock_guard lk(mu_);
    failed_.push_back(description);
  }
  std::vector<Epoch> Epochs() {
    std::lock_guard lk(mu_);
    return epochs_;
  }
  std::vector<std::string> Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::vector<Epoch> epochs_;         // guarded by mu_
  std::vector<std::string> failed_;  // guarded by mu_
};

// Reads the queue as the collector does: records until the first marker,
// which is returned too, then closes it. Stops after `timeout` without a
// record.
inline std::vector<scanner::FileErr> Drain(scanner::RecordQueue& q,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<scanner::FileErr> out;
  for (;;) {
    conc::Received<scanner::FileErr> r = q.ReceiveFor(timeout);
    if (!r) break;
    const bool marker = static_cast<bool>(r.value->Err);
    out.push_back(std::move(*r.value));
    if (marker) break;
  }
  q.Close();
  return out;
}

}  // namespace scantest
