// Hand-off throughput of the worker pool against a bare mutex + condition
// variable queue served by the same number of threads. Both run the same
// tasks (shared handles, one counter tick each) and wait for a whole batch.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/conc/wait_group.h"
#include "foundation/pool/worker_pool.h"
#include "foundation/qlog.h"

namespace {

constexpr int kBatch = 1000;

class TickTask : public task::Task {
 public:
  explicit TickTask(conc::WaitGroup& wg) : wg_(wg) {}
  void Execute() override { wg_.Done(); }

 private:
  conc::WaitGroup& wg_;
};

// The baseline: one lock, one condition variable, one queue, N threads.
class BareQueue {
 public:
  explicit BareQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~BareQueue() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Add(task::TaskPtr t) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !q_.empty(); });
      if (q_.empty()) return;
      task::TaskPtr t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      t->Execute();
      t.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<task::TaskPtr> q_;  // guarded by mu_
  bool done_ = false;            // guarded by mu_
  std::vector<std::jthread> threads_;
};

void BM_PoolHandoff(benchmark::State& state) {
  pool::WorkerPool p(static_cast<int>(state.range(0)));
  p.Do("Bench");
  conc::WaitGroup wg;
  for (auto _ : state) {
    wg.Add(kBatch);
    for (int i = 0; i < kBatch; ++i) p.AddTask(std::make_shared<TickTask>(wg));
    wg.Wait();
  }
  p.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareMutexCondvarQueue(benchmark::State& state) {
  BareQueue q(static_cast<int>(state.range(0)));
  conc::WaitGroup wg;
  for (auto _ : state) {
    wg.Add(kBatch);
    for (int i = 0; i < kBatch; ++i) q.Add(std::make_shared<TickTask>(wg));
    wg.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_PoolHandoff)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_BareMutexCondvarQueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Lines at error level only, to /dev/null: the debug lines are filtered
  // before anything is built, as in production.
  qlog::QlogInit(qlog::Logger{open("/dev/null", O_WRONLY), "error", "BENCH"});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
