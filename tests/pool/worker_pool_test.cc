#include "foundation/pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/conc/oneshot.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "log_capture.h"
#include "pool_helpers.h"

namespace {

using namespace std::chrono_literals;
using pool::WorkerPool;
using pooltest::Eventually;
using pooltest::Gate;
using pooltest::LogCapture;
using pooltest::Probe;
using pooltest::RecordTask;

const std::string kShuttingDown(pool::kShuttingDownText);

std::shared_ptr<RecordTask> Record(Probe& p, int id, Gate* g = nullptr) {
  return std::make_shared<RecordTask>(p, id, g);
}

// Occupies `n` workers of `p` with tasks held at `gate` (ids 1..n).
void HoldWorkers(WorkerPool& p, Probe& probe, Gate& gate, int n) {
  for (int i = 1; i <= n; ++i) ASSERT_FALSE(p.AddTask(Record(probe, i, &gate)));
  ASSERT_TRUE(gate.WaitEntered(n));
}

// A task that runs a function.
class FnTask : public task::Task {
 public:
  explicit FnTask(std::function<void()> f) : f_(std::move(f)) {}
  void Execute() override { f_(); }

 private:
  std::function<void()> f_;
};

// "350ms", "1.5s", "2.1µs", "1m0.5s": digits and dots with Go's unit suffixes.
bool IsGoDuration(const std::string& d) {
  if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) return false;
  const std::string units[] = {"ns", "µs", "ms", "s"};
  for (const auto& u : units) {
    if (d.size() > u.size() && d.compare(d.size() - u.size(), u.size(), u) == 0) {
      return d.substr(0, d.size() - u.size()).find_first_not_of("0123456789.hm") == std::string::npos;
    }
  }
  return false;
}

TEST(WorkerPool, OneWorkerRunsTasksInOrderAndCountsOnlyTheWaiting) {
  LogCapture log;
  Probe probe;
  Gate gate;
  WorkerPool p(1);
  p.Do("Fifo");
  HoldWorkers(p, probe, gate, 1);
  ASSERT_FALSE(p.AddTask(Record(probe, 2)));
  ASSERT_FALSE(p.AddTask(Record(probe, 3)));
  // Task 1 runs, task 2 is held for the worker, task 3 waits behind it.
  EXPECT_EQ(p.GetPendingTaskCount(), 1);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return probe.executed == 3; }));
  EXPECT_EQ(probe.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.GetPendingTaskCount(), 0);
  p.Stop();

  // The manager's lines for the three hand-offs, exactly.
  const struct {
    const char* level;
    const char* msg;
  } want[] = {
      {"debug", "Got task record#1 on pool Fifo:\n"},
      {"debug", "PendingQManager: Incoming task: record#1 on pool Fifo\n"},
      {"debug", "PendingQManager: Immediately processing the task. len=0 Incoming=0 of pool Fifo\n"},
      {"debug", "PendingQManager: Moved task out of pending to taskQ. task=record#1 Outgoing=1 and pending is 0 of pool Fifo"},
      {"debug", "PendingQManager: Immediately processing the task. len=0 Incoming=1 of pool Fifo\n"},
      {"debug", "PendingQManager: Queued the task in pending. len=1 Incoming=2 of pool Fifo\n"},
      {"debug", "PendingQManager: Moved task out of pending to taskQ. task=record#2 Outgoing=2 and pending is 1 of pool Fifo"},
      {"debug", "PendingQManager: Schduling next task out of pending to taskQ. task=record#3 inq length=0 of pool Fifo"},
      {"debug", "PendingQManager: Moved task out of pending to taskQ. task=record#3 Outgoing=3 and pending is 0 of pool Fifo"},
      {"info", "PendingQManager:: Input channel got closed, exiting. In tasks: 3, Out tasks: 3 on pool Fifo"},
      {"error", "Fifo#1: Total jobs processed 3\n"},
  };
  for (const auto& w : want) EXPECT_EQ(log.Count(w.level, w.msg), 1) << w.msg;
  EXPECT_EQ(log.CountContaining("DATALOSS"), 0);

  // Each run: received (handle and log form) and its elapsed time in Go's form.
  int n_received = 0, n_elapsed = 0;
  for (const auto& l : log.Lines()) {
    const std::string& m = l.msg;
    if (m.rfind("Fifo#1: Received task:0x", 0) == 0 && m.find(" *task=record#") != std::string::npos) ++n_received;
    if (m.rfind("Fifo#1: Elapsed time:", 0) == 0) {
      const std::string d = m.substr(21, m.size() - 22);  // between the prefix and the "\n"
      EXPECT_TRUE(IsGoDuration(d)) << d;
      ++n_elapsed;
    }
  }
  EXPECT_EQ(n_received, 3);
  EXPECT_EQ(n_elapsed, 3);
}

TEST(WorkerPool, StartNamesWorkersAndLogsTheStart) {
  LogCapture log;
  WorkerPool p(3);
  p.Do("RecallChunkWrite");
  p.Stop();
  EXPECT_EQ(log.Count("debug", "Started all (3) workers..\n"), 1);
  EXPECT_EQ(log.Count("info", "Started PendingQManager.. RecallChunkWrite"), 1);
  EXPECT_EQ(log.Count("debug", "PendingQManager: Running on pool RecallChunkWrite :\n"), 1);
  for (const char* name : {"RecallChunkWrite#1", "RecallChunkWrite#2", "RecallChunkWrite#3"}) {
    EXPECT_EQ(log.Count("debug", std::string("Running: ") + name + "\n"), 1) << name;
  }
}

TEST(WorkerPool, StopOnIdlePoolEndsEveryWorkerAndSecondStopOnlyLogs) {
  LogCapture log;
  WorkerPool p(3);
  p.Do("Idle");
  p.Stop();
  for (const char* w : {"Idle#1", "Idle#2", "Idle#3"}) {
    EXPECT_EQ(log.Count("error", std::string(w) + ": taskQ closed. Out!\n"), 1) << w;
    EXPECT_EQ(log.Count("error", std::string(w) + ": Total jobs processed 0\n"), 1) << w;
  }
  EXPECT_EQ(log.Count("info", "PendingQManager:: Input channel got closed, exiting. In tasks: 0, Out tasks: 0 on pool Idle"), 1);
  EXPECT_EQ(log.Count("info", "[Received stop request]"), 1);
  EXPECT_EQ(log.Count("debug", "[Everyone stopped!!]"), 1);
  EXPECT_EQ(log.CountContaining("DATALOSS"), 0);

  const auto before = log.Lines().size();
  p.Stop();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().level, "info");
  EXPECT_EQ(lines.back().msg, "[Received stop request]");
}

TEST(WorkerPool, AddTaskAfterStopIsRefusedAndLogged) {
  LogCapture log;
  Probe probe;
  WorkerPool p(2);
  p.Do("Late");
  p.Stop();
  errs::error err = p.AddTask(Record(probe, 1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), kShuttingDown);
  EXPECT_EQ(log.Count("error", "[" + kShuttingDown + "]"), 1);
  EXPECT_EQ(probe.executed, 0);
  EXPECT_EQ(probe.dropped, 1);
}

TEST(WorkerPool, StopDropsEveryTaskNotHandedOutAndCountsThemAll) {
  LogCapture log;
  Probe probe;
  Gate gate;
  WorkerPool p(2);
  p.Do("Busy");
  HoldWorkers(p, probe, gate, 2);
  for (int i = 3; i < 13; ++i) ASSERT_FALSE(p.AddTask(Record(probe, i)));
  EXPECT_EQ(p.GetPendingTaskCount(), 9);  // the tenth is held for the workers

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    p.Stop();
    stopped = true;
  });
  // The ten are dropped while both workers are still busy.
  ASSERT_TRUE(Eventually([&] { return probe.dropped == 10; }));
  EXPECT_TRUE(Eventually([&] { return log.CountContaining("DATALOSS") == 1; }));
  EXPECT_FALSE(stopped) << "Stop must wait for the running tasks";
  gate.Open();
  stopper.join();

  EXPECT_EQ(probe.executed, 2);
  EXPECT_EQ(p.GetPendingTaskCount(), 0);
  // All ten: nine pending plus the held one.
  EXPECT_EQ(log.Count("error", "DATALOSS: 10 tasks pending in the in-memory queue of Busy. But, shutting down.."), 1);
  for (const char* w : {"Busy#1", "Busy#2"}) {
    EXPECT_EQ(log.Count("error", std::string(w) + ": taskQ closed. Out!\n"), 1) << w;
    EXPECT_EQ(log.Count("error", std::string(w) + ": Total jobs processed 1\n"), 1) << w;
  }
}

TEST(WorkerPool, AbortDropsQueuedTasksWithoutDataloss) {
  LogCapture log;
  Probe probe;
  Gate gate;
  WorkerPool p(1);
  p.Do("Ab");
  HoldWorkers(p, probe, gate, 1);
  for (int i = 2; i <= 4; ++i) ASSERT_FALSE(p.AddTask(Record(probe, i)));

  std::jthread aborter([&] { p.Abort(); });
  ASSERT_TRUE(Eventually([&] { return probe.dropped == 3; }));
  gate.Open();  // the running task is never interrupted
  aborter.join();

  EXPECT_EQ(probe.executed, 1);
  EXPECT_EQ(log.CountContaining("DATALOSS"), 0);
  EXPECT_EQ(log.Count("info", "[Abort!]"), 1);
  EXPECT_EQ(log.Count("info", "PendingQManager: Received kill request! Out!! on pool Ab\n"), 1);
  EXPECT_EQ(log.Count("info", "PendingQManager: Total jobs Incoming: 4 on pool Ab\n"), 1);
  EXPECT_EQ(log.Count("info", "PendingQManager: Total jobs Outgoing: 1 on pool Ab\n"), 1);
  EXPECT_EQ(log.Count("info", "Ab#1: Total jobs processed 1\n"), 1);
  EXPECT_EQ(log.Count("info", "Ab#1: kill channel! Bailing out...\n"), 1);
  EXPECT_EQ(log.Count("debug", "[Everyone stopped!!]"), 1);

  EXPECT_EQ(p.AddTask(Record(probe, 5)).Error(), kShuttingDown);
  p.Abort();  // a second abort only logs
  p.Stop();
  EXPECT_EQ(log.Count("info", "[Abort!]"), 2);
  EXPECT_EQ(log.CountContaining("kill channel!"), 1);
}

TEST(WorkerPool, DoOnStoppingOrStoppedPoolRaisesTheFault) {
  for (const char* how : {"stop", "abort"}) {
    SCOPED_TRACE(how);
    LogCapture log;
    WorkerPool p(1);
    p.Do("Once");
    std::string(how) == "stop" ? p.Stop() : p.Abort();
    EXPECT_THROW(p.Do("Again"), qlog::Panic);
    EXPECT_EQ(log.Count("panic", std::string(pool::kCantStartText)), 1);
  }
  {
    LogCapture log;
    WorkerPool never_started(1);
    never_started.Stop();
    EXPECT_THROW(never_started.Do("Late"), qlog::Panic);
  }
}

TEST(WorkerPool, KeepAliveLinesOnlyAfterTraffic) {
  LogCapture log;
  Probe probe;
  // Intervals shortened from 30 s and 60 s.
  WorkerPool p(1, pool::Timings{40ms, 60ms});
  p.Do("KA");
  const std::string manager_line =
      "PendingQManager: Waiting for work in the InternalQ..., inTaskCnt: 1, outTaskCnt: 1, pending in q 0 on pool KA";
  const std::string worker_line = "KA#1: Total jobs processed: 1\n";

  std::this_thread::sleep_for(400ms);  // many ticks, no traffic
  EXPECT_EQ(log.CountContaining("Waiting for work"), 0);
  EXPECT_EQ(log.CountContaining("Total jobs processed:"), 0);

  ASSERT_FALSE(p.AddTask(Record(probe, 1)));
  EXPECT_TRUE(Eventually([&] { return log.Count("debug", manager_line) == 1; }));
  EXPECT_TRUE(Eventually([&] { return log.Count("debug", worker_line) == 1; }));
  // A tick may also fall between the task's arrival and its hand-off
  // ("inTaskCnt: 1, outTaskCnt: 0"); after that, nothing changes.
  const int manager_lines = log.CountContaining("Waiting for work");
  EXPECT_LE(manager_lines, 2);
  std::this_thread::sleep_for(400ms);  // nothing changed since: silence again
  EXPECT_EQ(log.CountContaining("Waiting for work"), manager_lines);
  EXPECT_EQ(log.CountContaining("Total jobs processed:"), 1);
  p.Stop();
}

// A task that carries an access token, as the object-store tasks do.
class TokenTask : public task::Task {
 public:
  TokenTask(std::string token, Gate* gate = nullptr) : token_(std::move(token)), gate_(gate) {}
  void Execute() override {
    if (gate_ != nullptr) gate_->Enter();
  }
  const std::string& token() const { return token_; }

 private:
  std::string token_;
  Gate* gate_;
};

class DownloadLikeTask : public TokenTask {
 public:
  using TokenTask::TokenTask;
  std::string LogForm() const override { return "DownloadLikeTask{file=0f0e}"; }
};

TEST(WorkerPool, TaskSecretsNeverReachTheLog) {
  const std::string secret = "eyJhbGciOi.SECRET-TOKEN.sig";
  {
    LogCapture log;
    Gate gate;
    WorkerPool p(1);
    p.Do("Secret");
    ASSERT_FALSE(p.AddTask(std::make_shared<TokenTask>(secret, &gate)));
    ASSERT_TRUE(gate.WaitEntered(1));
    // Queued behind the running one: logged when queued, then dropped by Stop.
    ASSERT_FALSE(p.AddTask(std::make_shared<DownloadLikeTask>(secret)));
    ASSERT_FALSE(p.AddTask(std::make_shared<TokenTask>(secret)));
    std::jthread stopper([&] { p.Stop(); });
    ASSERT_TRUE(Eventually([&] { return log.CountContaining("DATALOSS") == 1; }));
    gate.Open();
    stopper.join();

    const std::string raw = log.Raw();
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
    EXPECT_GT(log.CountContaining("DownloadLikeTask{file=0f0e}"), 0);
    EXPECT_GT(log.CountContaining("TokenTask"), 0);  // the default form: the type's name
  }
  // Whoever formats a task gets its log form, never its fields.
  TokenTask plain(secret);
  DownloadLikeTask custom(secret);
  EXPECT_EQ(gofmt::Sprintf("%+v", plain), plain.LogForm());
  EXPECT_EQ(gofmt::Sprintf("%v", custom), "DownloadLikeTask{file=0f0e}");
  EXPECT_EQ(gofmt::Sprintf("%+v", static_cast<const task::Task&>(custom)), "DownloadLikeTask{file=0f0e}");
  EXPECT_EQ(plain.LogForm().find("SECRET"), std::string::npos);
}

TEST(WorkerPool, StopOrAbortFromOwnTaskIsRefusedNotHung) {
  for (const char* how : {"Stop", "Abort"}) {
    SCOPED_TRACE(how);
    LogCapture log;
    Probe probe;
    WorkerPool p(2);
    p.Do("Self");
    std::atomic<bool> returned{false};
    ASSERT_FALSE(p.AddTask(std::make_shared<FnTask>([&] {
      std::string(how) == "Stop" ? p.Stop() : p.Abort();
      returned = true;
    })));
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    EXPECT_EQ(log.Count("error", std::string(how) +
                                     " of pool Self refused: called from a task running on that pool, it would "
                                     "wait for itself"),
              1);
    // The pool still serves.
    ASSERT_FALSE(p.AddTask(Record(probe, 1)));
    ASSERT_TRUE(Eventually([&] { return probe.executed == 1; }));
    p.Stop();
  }
}

TEST(WorkerPool, TasksMayAddTasksToTheirOwnPool) {
  LogCapture log("error");
  Probe probe;
  WorkerPool p(1);  // one worker: a blocking AddTask would hang here
  p.Do("Chain");
  std::function<void(int)> chain = [&](int left) {
    ASSERT_FALSE(p.AddTask(std::make_shared<FnTask>([&, left] {
      ++probe.executed;
      if (left > 0) chain(left - 1);
    })));
  };
  chain(20);
  ASSERT_TRUE(Eventually([&] { return probe.executed == 21; }));
  p.Stop();
}

TEST(WorkerPool, DroppedTaskWakesItsReplyWaiter) {
  LogCapture log("error");
  Gate gate;
  WorkerPool p(1);
  p.Do("Reply");
  auto [tx1, rx1] = conc::MakeOneShot<int>();
  auto [tx2, rx2] = conc::MakeOneShot<int>();
  // The first replies, then holds the worker; the second waits and is dropped.
  ASSERT_FALSE(p.AddTask(std::make_shared<FnTask>([&gate, s = std::make_shared<conc::OneShotSender<int>>(std::move(tx1))] {
    s->Send(42);
    gate.Enter();
  })));
  ASSERT_FALSE(p.AddTask(std::make_shared<FnTask>(
      [s = std::make_shared<conc::OneShotSender<int>>(std::move(tx2))] { s->Send(7); })));
  EXPECT_EQ(rx1.Wait(), 42);
  std::jthread stopper([&] { p.Stop(); });
  auto r = rx2.WaitFor(20s);
  EXPECT_EQ(r.status, conc::WaitStatus::kClosed);
  gate.Open();
}

TEST(WorkerPool, EdgeSizesAndMisuse) {
  LogCapture log;
  Probe probe;
  {
    // No workers: the task is taken in, never runs, and the stop reports it.
    WorkerPool none(0);
    none.Do("None");
    ASSERT_FALSE(none.AddTask(Record(probe, 1)));
    ASSERT_FALSE(none.AddTask(Record(probe, 2)));
    EXPECT_EQ(none.GetPendingTaskCount(), 1);
    none.Stop();
    EXPECT_EQ(log.Count("error", "DATALOSS: 2 tasks pending in the in-memory queue of None. But, shutting down.."), 1);
    EXPECT_EQ(probe.dropped, 2);
  }
  {
    WorkerPool p(1);
    p.Do("Misuse");
    EXPECT_TRUE(p.AddTask(nullptr));
    EXPECT_THROW(p.Do("Misuse"), qlog::Panic);  // started twice
  }  // the destructor stops a running pool
  EXPECT_EQ(log.Count("error", "Misuse#1: taskQ closed. Out!\n"), 1);
  {
    // Taken in before Do: runs once the pool starts.
    WorkerPool early(1);
    ASSERT_FALSE(early.AddTask(Record(probe, 3)));
    early.Do("Early");
    ASSERT_TRUE(Eventually([&] { return probe.executed == 1; }));
    early.Stop();
  }
}


// The task a worker takes is logged with the form of the task queued behind
// it. That task waits only while the pool's lock is held: from then on
// another worker may run it, and once run it may be gone (a recall's chunk
// task is freed as soon as its reply is in). Its form must be read while it
// still waits. Here the taken task's own form holds its worker until the one
// behind it has started on the other worker, then the form of that one is
// asked for too late unless it was read before the lock went.
TEST(WorkerPool, FormOfTheNextTaskIsReadWhileItStillWaits) {
  LogCapture log;
  struct Shared {
    std::atomic<bool> armed{false}, started{false};
    std::atomic<int> lateForms{0};
  } sh;
  class Slow : public task::Task {  // its form, once armed, waits for the next task to start
   public:
    explicit Slow(Shared& s) : s_(s) {}
    void Execute() override {}
    std::string LogForm() const override {
      if (s_.armed) Eventually([&] { return s_.started.load(); });
      return "slow";
    }
    Shared& s_;
  };
  class Next : public task::Task {  // counts forms asked for once it started
   public:
    explicit Next(Shared& s) : s_(s) {}
    void Execute() override { s_.started = true; }
    std::string LogForm() const override {
      if (s_.started) ++s_.lateForms;
      return "next";
    }
    Shared& s_;
  };
  Probe probe;
  Gate gate;
  WorkerPool p(2);
  p.Do("Peek");
  HoldWorkers(p, probe, gate, 2);
  ASSERT_FALSE(p.AddTask(std::make_shared<Slow>(sh)));
  ASSERT_FALSE(p.AddTask(std::make_shared<Next>(sh)));
  sh.armed = true;
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return sh.started.load(); }));
  p.Stop();
  EXPECT_EQ(sh.lateForms, 0) << "the form of a task was read after another worker had started it";
  EXPECT_EQ(log.Count("debug", "PendingQManager: Schduling next task out of pending to taskQ. task=next inq length=0 of pool Peek"), 1);
}

}  // namespace
