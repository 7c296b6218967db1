// A stand-in for the dispatcher's file workers: takes the run's queued
// files off the file queue in order, records them, runs the test's action
// on each (marks, a stop, an offline event) and marks it done, as the worker
// loop does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/items.h"

namespace enginetest {

class FileWorker {
 public:
  using Action = std::function<void(engine::FileRequest&, size_t index)>;

  // With `atRest` (hand-off queues only), each file is taken only once its
  // sender waits, and `atRest` runs first: the walk is then at rest in its
  // send, so what it did before queueing the file is all there is to see.
  explicit FileWorker(size_t capacity = 10000, Action action = {}, std::function<void()> atRest = {})
      : queue_(std::make_shared<engine::FileQueueT>(capacity)), action_(std::move(action)) {
    thread_ = std::jthread([this, atRest = std::move(atRest)](std::stop_token st) {
      for (;;) {
        std::optional<engine::FileRequest> req;
        if (atRest) {
          while (!st.stop_requested() && !queue_->IsClosed() && queue_->WaitingSenders() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (st.stop_requested() || queue_->IsClosed()) return;
          atRest();
          req = queue_->TryReceive();  // the waiting sender's file: only this thread receives
        } else {
          req = queue_->Receive(st);
        }
        if (!req) return;
        Take(*req);
      }
    });
  }
  ~FileWorker() {
    thread_.request_stop();
    queue_->Close();
  }

  const engine::FileQueueRef& Queue() const { return queue_; }

  std::vector<engine::FileRequest> Taken() {
    std::lock_guard lk(mu_);
    return taken_;
  }
  // The queued paths with `root` cut from their front.
  std::vector<std::string> Paths(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& r : Taken()) out.push_back(r.Path.substr(0, root.size()) == root ? r.Path.substr(root.size()) : r.Path);
    return out;
  }

 private:
  void Take(engine::FileRequest& req) {
    size_t index;
    {
      std::lock_guard lk(mu_);
      index = taken_.size();
      taken_.push_back(req);
    }
    if (action_) action_(req, index);
    if (req.Wg) req.Wg->Done();
  }

  engine::FileQueueRef queue_;
  Action action_;
  std::mutex mu_;
  std::vector<engine::FileRequest> taken_;  // guarded by mu_
  std::jthread thread_;                     // last: stopped first
};

}  // namespace enginetest
