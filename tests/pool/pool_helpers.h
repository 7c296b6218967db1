// Test tasks for the worker pool: a gate that holds tasks inside Execute, and
// a task that records whether it ran or was dropped unrun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/pool/task.h"

namespace pooltest {

// Holds every task that enters it until Open.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 20 s) until `n` tasks have entered.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

struct Probe {
  std::atomic<int> executed{0};
  std::atomic<int> dropped{0};  // destroyed without having run
  std::mutex mu;
  std::vector<int> order;  // guarded by mu: ids in the order they started
};

class RecordTask : public task::Task {
 public:
  RecordTask(Probe& p, int id, Gate* gate = nullptr) : p_(p), id_(id), gate_(gate) {}
  ~RecordTask() override {
    if (!ran_) ++p_.dropped;
  }
  void Execute() override {
    ran_ = true;
    {
      std::lock_guard lk(p_.mu);
      p_.order.push_back(id_);
    }
    if (gate_ != nullptr) gate_->Enter();
    ++p_.executed;
  }
  std::string LogForm() const override { return "record#" + std::to_string(id_); }

 private:
  Probe& p_;
  const int id_;
  Gate* const gate_;
  bool ran_ = false;
};

}  // namespace pooltest
