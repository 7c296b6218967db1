// Forward: runs a task that answers on a reply slot and hands its reply on
// to a callback, so that one waiter can hear from many tasks through one
// inbox instead of waiting on each slot.
//
//   auto [rep, rcv] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
//   auto inner = objstore::NewDownloadChunkTask(in, std::move(rep));
//   pool::Submit(p, pool::Forward<objstore::DownloadChunkOutputT>(inner, std::move(rcv),
//       [inbox](std::optional<objstore::DownloadChunkOutputT> o) { inbox->Push(...); }));
//
// The callback runs exactly once: with the reply after the inner task ran,
// or with no value when the inner task ended without one or the pool dropped
// the task unrun (a refused AddTask or a stop). It runs on the worker, or on
// the thread that drops the task, so it must not wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/conc/oneshot.h"
#include "foundation/pool/task.h"
#include "foundation/pool/worker_pool.h"

namespace pool {

template <class Out, class Deliver>
class ForwardTask final : public task::Task {
 public:
  ForwardTask(task::TaskPtr inner, conc::OneShotReceiver<Out> rcv, Deliver deliver)
      : inner_(std::move(inner)), rcv_(std::move(rcv)), deliver_(std::move(deliver)) {}
  ~ForwardTask() override { Hand(std::nullopt); }

  void Execute() override {
    if (inner_) inner_->Execute();
    inner_.reset();  // its reply slot goes with it: a task that sent nothing leaves the slot closed
    Hand(rcv_.Wait());
  }
  std::string LogForm() const override { return inner_ ? inner_->LogForm() : "Forward"; }

 private:
  void Hand(std::optional<Out> out) {
    if (!deliver_) return;
    Deliver d = std::move(*deliver_);
    deliver_.reset();
    d(std::move(out));
  }

  task::TaskPtr inner_;
  conc::OneShotReceiver<Out> rcv_;
  std::optional<Deliver> deliver_;  // empty once it ran
};

// `deliver` is called as deliver(std::optional<Out>); it may be move-only.
template <class Out, class Deliver>
task::TaskPtr Forward(task::TaskPtr inner, conc::OneShotReceiver<Out> rcv, Deliver deliver) {
  return std::make_shared<ForwardTask<Out, Deliver>>(std::move(inner), std::move(rcv), std::move(deliver));
}

// Forward into an inbox (anything with Push): the reply, or no value, made
// into the inbox's event by `make`.
template <class Out, class Q, class Make>
task::TaskPtr ForwardTo(task::TaskPtr inner, conc::OneShotReceiver<Out> rcv, std::shared_ptr<Q> inbox, Make make) {
  return Forward<Out>(std::move(inner), std::move(rcv),
                      [inbox = std::move(inbox), make = std::move(make)](std::optional<Out> o) mutable {
                        inbox->Push(make(std::move(o)));
                      });
}

// Hands `t` to `p`. A missing pool or a refused task drops it, which a
// Forward reports to its callback.
inline void Submit(WorkerPool* p, task::TaskPtr t) {
  if (p == nullptr) return;
  (void)p->AddTask(std::move(t));
}

}  // namespace pool
