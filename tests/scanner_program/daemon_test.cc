// quarnscanner's start-up and orderly stop in this process, with parts that
// record what the start-up does to them: the order of the stop, its bound
// when a run does not wind down, a second signal during the stop, the
// version-1 loop, and the exit statuses of the collector client's start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <latch>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture/sandbox.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/paths.h"
#include "scanner/program/daemon.h"

namespace {

using namespace std::chrono_literals;
using scanner::program::ScannerFlags;
using scanner::program::ScannerParts;
using scanner::program::StartupOutcome;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether the daemon has taken SIGTERM over (before that it would end the
// test process).
bool CatchesSigterm() {
  struct sigaction now {};
  return ::sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler != SIG_DFL;
}

// What the start-up did to the parts, in order.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

struct Behaviour {
  StartupOutcome startup;
  int apiVersion = 2;
  bool runWindsDown = true;  // the run in progress ends when told
  bool runInProgress = false;
  std::function<void()> duringKill;  // runs inside killRun
};

class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(box_.WriteFile(platform::kIpcConfFile, "{}"));
  }
  void TearDown() override {
    qlog::ResetForTest();
  }

  ScannerParts Parts(const ScannerFlags& flags) {
    ScannerParts p;
    p.stopLimit = 150ms;
    flags_ = flags;
    p.startClient = [this](acfg::ConfigCallback, std::shared_ptr<acfg::DoneQueue> done) {
      done_ = done;
      j_.Add("client");
      return b_.startup;
    };
    p.configServers = [] { return std::vector<std::string>{"127.0.0.9"}; };
    p.apiVersion = [this] { return b_.apiVersion; };
    p.startLoadMonitor = [this](std::stop_token quit, conc::WaitGroup& wg) {
      j_.Add("monitor started");
      threads_.emplace_back([this, quit, &wg] {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, quit, [] { return false; });
        j_.Add("monitor ended");
        wg.Done();
      });
    };
    p.startV1Scanner = [this](uint64_t interval, conc::WaitGroup& wg) {
      j_.Add("v1 loop every " + std::to_string(interval) + " s");
      threads_.emplace_back([this, &wg] {
        (void)loopEnd_.Receive();
        j_.Add("v1 loop ended");
        wg.Done();
      });
    };
    if (b_.runInProgress) scanner::program::mainWaitGroup().Add(1);
    p.shutdown = [this] { j_.Add("shutdown"); };
    p.killRun = [this] {
      j_.Add("kill");
      if (b_.duringKill) b_.duringKill();
      loopEnd_.Close();
      if (b_.runInProgress && b_.runWindsDown) {
        threads_.emplace_back([this] {
          j_.Add("run ended");
          scanner::program::mainWaitGroup().Done();
        });
      }
    };
    p.control.status = [] { return scanner::collector::RunStatus{}; };
    p.control.startScanner = [](const scanner::driver::ScanRunConfig&) {};
    p.control.stopScanner = [](uint32_t) {};
    p.control.registerResource = [](const vfs::ResourceData&) {
      return std::pair<gofmt::Value, errs::error>{gofmt::Value(), nullptr};
    };
    return p;
  }

  // Runs the daemon with `args`; once it serves, `whileServing` runs (it
  // sends the signal).
  int RunDaemon(std::vector<std::string> args, std::function<void()> whileServing = nullptr) {
    args.insert(args.begin(), "quarnscanner");
    args.push_back("");  // argv[argc]
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.back() = nullptr;
    auto result = std::async(std::launch::async, [&] {
      return scanner::program::Run(static_cast<int>(argv.size() - 1), argv.data(),
                                   [this](const ScannerFlags& f) { return Parts(f); });
    });
    if (whileServing) {
      while (result.wait_for(10ms) != std::future_status::ready) {
        if (Contains(Log(), "Starting RPC server in port no") && CatchesSigterm()) {
          whileServing();
          break;
        }
      }
    }
    const int status = result.get();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return status;
  }

  std::string Log() const {
    return box_.ReadFile(std::string(platform::kLogDir) + "/quarnscanner.log").value_or("");
  }

  testfix::Sandbox box_;
  Behaviour b_;
  Journal j_;
  ScannerFlags flags_;
  std::shared_ptr<acfg::DoneQueue> done_;
  conc::Channel<std::monostate> loopEnd_;
  std::vector<std::thread> threads_;
};

void Term() { ::kill(::getpid(), SIGTERM); }

TEST_F(Daemon, StopsInOrder) {
  b_.runInProgress = true;
  // Each test takes its own port: "0" picks a free one.
  ::setenv("QUARN_SCANNER_RPC_PORT", "0", 1);
  EXPECT_EQ(RunDaemon({"-interval=90"}, Term), 0);
  const auto events = j_.Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"client", "monitor started", "kill"}));
  // The monitor and the run end after the kill, in either order.
  EXPECT_NE(std::find(events.begin(), events.end(), "monitor ended"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "run ended"), events.end());
  ASSERT_TRUE(done_);
  EXPECT_TRUE(done_->IsClosed()) << "the configuration watcher was not ended";
  EXPECT_EQ(events.back(), "shutdown");
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "Interrupt signal receieved")) << log;
  EXPECT_FALSE(Contains(log, "did not end within")) << log;
  EXPECT_LT(log.find("Interrupt signal receieved"), log.find("Scanner stopped")) << log;
  EXPECT_EQ(flags_.interval, 90u);
}

// A run that does not wind down holds the stop no longer than its bound.
TEST_F(Daemon, StopIsBoundedWhenARunHangs) {
  b_.runInProgress = true;
  b_.runWindsDown = false;
  ::setenv("QUARN_SCANNER_RPC_PORT", "0", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunDaemon({}, Term), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Contains(Log(), "Scanner stop: the scan run or the load monitor did not end within 150ms; going down "
                              "without them"))
      << Log();
  scanner::program::mainWaitGroup().Done();  // the hung run's count
}

// A second SIGINT or SIGTERM while the stop is under way changes nothing:
// the process is not ended by it and the stop runs once.
TEST_F(Daemon, ASecondSignalDuringTheStopChangesNothing) {
  b_.runInProgress = true;
  b_.duringKill = [] {
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
  };
  ::setenv("QUARN_SCANNER_RPC_PORT", "0", 1);
  EXPECT_EQ(RunDaemon({}, Term), 0);
  const auto events = j_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "kill"), 1);
  const std::string log = Log();
  EXPECT_EQ(log.find("Interrupt signal receieved"), log.rfind("Interrupt signal receieved")) << log;
  // The two late signals wait, unread, in the signal pipe: take them so the
  // next start of this process does not see them.
  for (int i = 0; i < 2; ++i) {
    std::stop_source src;
    std::thread drain([&] { daemonkit::WaitForStopSignal(src.get_token()); });
    std::this_thread::sleep_for(200ms);
    src.request_stop();
    drain.join();
  }
}

TEST_F(Daemon, VersionOneCollectorRunsTheLoopUntilTheStop) {
  b_.apiVersion = 1;
  ::setenv("QUARN_SCANNER_RPC_PORT", "0", 1);
  EXPECT_EQ(RunDaemon({"-interval=3600"}, Term), 0);
  const auto events = j_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "v1 loop every 3600 s"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "v1 loop ended"), events.end());
}

TEST_F(Daemon, TheClientStartUpDecidesTheStatus) {
  const struct {
    const char* name;
    StartupOutcome outcome;
    int status;
    const char* line;
  } cases[] = {
      {"discovery given up", {32, nullptr}, 32, ""},
      {"agent disabled", {0, nullptr}, 0, ""},
      {"failure after the retries", {-1, errs::error(vornerr::New("ErrInternalError", "no token"))}, 32,
       "Error while initializing scanner REST client: ErrInternalError: no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_.startup = c.outcome;
    EXPECT_EQ(RunDaemon({}), c.status);
    EXPECT_TRUE(Contains(Log(), c.line)) << Log();
    EXPECT_FALSE(Contains(Log(), "Starting RPC server")) << Log();
    const auto events = j_.Events();
    EXPECT_EQ(std::find(events.begin(), events.end(), "monitor started"), events.end());
  }
}

}  // namespace
