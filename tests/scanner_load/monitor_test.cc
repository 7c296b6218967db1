// The load monitor: its figures from fixture copies of "/proc/loadavg",
// "/proc/meminfo" and an iostat report captured on a Debian 12 host, once
// from the live system (real iostat), and the load gate with its stop.
#include "scanner/load/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../pool/log_capture.h"
#include "fixture/step_clock.h"

namespace {

namespace mon = scanner::monitor;
using namespace std::chrono_literals;

std::string SourceDir() {
  const char* d = std::getenv("QUARN_SOURCE_DIR");
  return d != nullptr ? d : ".";
}
std::string Fixture(const std::string& name) { return SourceDir() + "/tests/scanner_load/fixtures/" + name; }

// A shell command line that prints the file.
std::string Cat(const std::string& path) { return "cat '" + path + "'"; }

// A scratch folder for fixture files of one test, and the monitor's options
// put back afterwards.
class Monitor : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = mon::CurrentOptions();
    char tmpl[] = "/tmp/scanload-mon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mon::ResetNoticeForTest();
  }
  void TearDown() override {
    mon::Configure(saved_);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  // Options reading the given texts; disk figure from a report text.
  mon::Options From(const std::string& loadavg, const std::string& meminfo, const std::string& report,
                    int cpus = 4) {
    mon::Options o;
    o.loadAvgPath = Write("loadavg", loadavg);
    o.memInfoPath = Write("meminfo", meminfo);
    o.diskCommand = Cat(Write("iostat", report));
    o.processors = cpus;
    return o;
  }

  mon::Options saved_;
  std::string dir_;
};

// A report with the given "%util" values, laid out as sysstat 12.6 prints it.
std::string Report(std::initializer_list<const char*> utils) {
  std::string r =
      "Linux 6.1.0-18-amd64 (host) \t12/17/26 \t_x86_64_\t(4 CPU)\n\n\n"
      "Device            r/s     rkB/s   rrqm/s  %rrqm r_await rareq-sz     w/s     wkB/s   wrqm/s  %wrqm w_await "
      "wareq-sz     d/s     dkB/s   drqm/s  %drqm d_await dareq-sz     f/s f_await  aqu-sz  %util\n";
  int n = 0;
  for (const char* u : utils) {
    r += "sd" + std::string(1, static_cast<char>('a' + n++)) +
         "              1.00      8.00     0.00   0.00    0.00     8.00  384.00   4676.00     1.00   0.26    0.18    "
         "12.18 2161.00  97576.00     1.00   0.05    0.13    45.15   54.00    0.22    0.36  " +
         u + "\n";
  }
  return r + "\n";
}

// The report with one more device row after the others.
std::string WithRow(std::string report, const std::string& row) {
  report.insert(report.size() - 1, row + "\n");
  return report;
}

// The captured files: the figures as the Part's formulas give them on the
// captured values (8 processors on the capturing host).
TEST_F(Monitor, FiguresFromCapturedFiles) {
  mon::Options o;
  o.loadAvgPath = Fixture("loadavg");
  o.memInfoPath = Fixture("meminfo");
  o.diskCommand = Cat(Fixture("iostat-x-y-d.txt"));
  o.processors = 8;
  o.threshold = 1000;
  mon::Configure(o);

  // "21.44 9.28 10.07 8/341 11942"
  const mon::LoadSample l = mon::getLoadAvgSample(o.loadAvgPath);
  EXPECT_DOUBLE_EQ(l.One, 21.44);
  EXPECT_DOUBLE_EQ(l.Five, 9.28);
  EXPECT_DOUBLE_EQ(l.Fifteen, 10.07);
  EXPECT_NEAR(mon::GetLoadAvg(), (21.44 + 9.28 + 10.07) / 3 / 8 * 100, 1e-9);

  // MemTotal 24682076 kB, MemFree 13911664 kB.
  const mon::MemSample m = mon::getMemSample(o.memInfoPath);
  EXPECT_TRUE(m.Complete);
  EXPECT_EQ(m.Get("MemTotal:"), 24682076u);
  EXPECT_EQ(m.Get("MemFree:"), 13911664u);
  EXPECT_EQ(m.Get("Buffers:"), 162596u);
  EXPECT_EQ(m.Get("Cached:"), 6799212u);
  EXPECT_EQ(m.Get("MemUsed:"), 24682076u - 13911664u);
  EXPECT_EQ(m.Get("SwapUsed:"), m.Get("SwapTotal:") - m.Get("SwapFree:"));
  EXPECT_NEAR(mon::GetMemUtil(), (24682076.0 - 13911664.0) / 24682076.0 * 100, 1e-9);

  // The one device's "%util" is 34.80; its 14th column ("d/s") is 2161.00.
  EXPECT_DOUBLE_EQ(mon::GetDiskUtil(), 34.80);

  const double want = 0.4 * 34.80 + 0.4 * mon::GetLoadAvg() + 0.2 * mon::GetMemUtil();
  EXPECT_NEAR(mon::MonitorSystemWeightedAvg(), want, 1e-9);
  EXPECT_NEAR(mon::MonitorSystemCustomWeightedAvg(1, 0, 0), 34.80, 1e-9);
  EXPECT_NEAR(mon::MonitorSystemCustomWeightedAvg(0, 0, 1), mon::GetMemUtil(), 1e-9);
}

TEST(DiskUtil, ReportColumnFoundByItsHeader) {
  struct Case {
    const char* name;
    std::string report;
    double want;
  } cases[] = {
      {"one device", Report({"34.80"}), 34.80},
      {"zeros are not counted", Report({"0.00", "50.00"}), 50},
      {"mean of the busy devices", Report({"10.00", "0.00", "30.00"}), 20},
      {"only zeros", Report({"0.00", "0.00"}), 0},
      {"no devices", Report({}), 0},
      {"empty output", "", 0},
      // The Part's pipeline output (numbers only) has no header to go by.
      {"no header", "34.80\n12.00\n", 0},
      // Older sysstat: "%util" is the last of 14 columns.
      {"older layout",
       "Linux (h)\n\nDevice:         rrqm/s   wrqm/s     r/s     w/s    rkB/s    wkB/s avgrq-sz avgqu-sz   await "
       "r_await w_await  svctm  %util\nsda               0.00     0.00    0.00    0.00     0.00     0.00     0.00     "
       "0.00    0.00    0.00    0.00   0.00  12.50\n\n",
       12.5},
      {"a row cut short reads as 0", WithRow(Report({"40.00"}), "sdz 1.00"), 40},
      {"a value that is no number reads as 0", Report({"n/a", "60.00"}), 60},
      {"rows end at the first empty line", Report({"40.00"}) + "sdq 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 90\n",
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(mon::DiskUtilFromReport(c.report), c.want);
  }
}

TEST_F(Monitor, LoadFigure) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    int cpus;
    double want;
  } cases[] = {
      {"4 processors at 2, 2, 2", "2.00 2.00 2.00 3/120 999\n", 4, 50},
      {"mean of the three", "1.00 2.00 3.00 1/1 1\n", 2, 100},
      {"a field that is no number reads as 0", "x 3.00 3.00 1/1 1\n", 4, 50},
      {"fewer than three fields", "6.00\n", 1, 200},
      {"empty file", "", 4, 0},
      {"no file", nullptr, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mon::Options o;
    o.loadAvgPath = c.content ? Write("loadavg", c.content) : dir_ + "/missing";
    o.processors = c.cpus;
    mon::Configure(o);
    EXPECT_NEAR(mon::GetLoadAvg(), c.want, 1e-9);
  }
}

TEST_F(Monitor, MemoryFigure) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    double want;
  } cases[] = {
      {"75 percent", "MemTotal:       1000 kB\nMemFree:         250 kB\n", 75},
      {"buffers and cache count as used", "MemTotal: 1000 kB\nMemFree: 500 kB\nBuffers: 200 kB\nCached: 200 kB\n", 50},
      {"other keys and other shapes are passed over",
       "MemTotal: 1000 kB\nMemAvailable: 900 kB\nMemFree: 100\nMemFree: 400 kB extra\nMemFree: 400 kB\n", 60},
      // No usable MemTotal: 0, not a division by zero.
      {"MemTotal of 0", "MemTotal: 0 kB\nMemFree: 0 kB\n", 0},
      {"MemTotal missing", "MemFree: 250 kB\n", 0},
      {"no file", nullptr, 0},
      // A number that does not parse ends the reading before the derived values.
      {"bad number", "MemTotal: 1000 kB\nMemFree: 25x kB\n", 0},
      {"bad number later", "MemTotal: 1000 kB\nMemFree: 250 kB\nSwapFree: -1 kB\n", 0},
      {"free above total", "MemTotal: 1000 kB\nMemFree: 2000 kB\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mon::Options o;
    o.memInfoPath = c.content ? Write("meminfo", c.content) : dir_ + "/missing";
    mon::Configure(o);
    const double got = mon::GetMemUtil();
    EXPECT_FALSE(std::isnan(got));
    EXPECT_NEAR(got, c.want, 1e-9);
  }
  const mon::MemSample partial = mon::getMemSample(Write("m", "MemTotal: 1000 kB\nMemFree: x kB\nBuffers: 5 kB\n"));
  EXPECT_FALSE(partial.Complete);
  EXPECT_EQ(partial.Get("MemTotal:"), 1000u);
  EXPECT_EQ(partial.Get("Buffers:"), 0u);
  EXPECT_EQ(partial.Get("MemUsed:"), 0u);
}

TEST_F(Monitor, CommandFailuresGiveNoDiskFigure) {
  pooltest::LogCapture log("debug");
  struct Case {
    const char* name;
    std::string command;
    const char* wantLogged;  // info line after the notice; "" for none
  } cases[] = {
      {"tool missing", "no-such-iostat-tool -x", "no-such-iostat-tool: command not found"},
      {"failing", "exit 3", "exit status 3"},
      {"error output", Cat(Write("r", Report({"50.00"}))) + "; echo warning >&2", "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mon::ExecCommand(c.command), "");
    EXPECT_EQ(mon::_getDiskUtil(c.command), 0);
    bool found = false;
    for (const auto& l : log.Lines()) {
      found |= l.level == "info" && l.msg.find(mon::kNoIostat) != std::string::npos && l.msg.find(c.wantLogged) != std::string::npos;
    }
    EXPECT_TRUE(found) << log.Raw();
  }
  // Empty output: the debug notice, once per process.
  EXPECT_EQ(log.Count("debug", mon::kNoIostat), 1);
  EXPECT_EQ(mon::_getDiskUtil("true"), 0);
  EXPECT_EQ(log.Count("debug", mon::kNoIostat), 1);
  // No command: nothing runs, nothing is logged.
  const size_t lines = log.Lines().size();
  EXPECT_EQ(mon::_getDiskUtil(""), 0);
  EXPECT_EQ(log.Lines().size(), lines);
  EXPECT_EQ(mon::ExecCommand("printf 'a\\nb\\n'"), "a\nb\n");
}

TEST_F(Monitor, WeightedFigureAndItsDebugLine) {
  // disk 50, load 50 (2,2,2 on 4), memory 75: 0.4*50 + 0.4*50 + 0.2*75 = 55.
  mon::Options o = From("2 2 2 1/1 1\n", "MemTotal: 1000 kB\nMemFree: 250 kB\n", Report({"50.00"}));
  o.threshold = 55;
  mon::Configure(o);
  {
    pooltest::LogCapture log("debug");
    EXPECT_NEAR(mon::MonitorSystemWeightedAvg(), 55, 1e-9);
    EXPECT_EQ(log.CountContaining("Weighted Avg"), 0);  // not above the threshold
  }
  o.threshold = 54;
  mon::Configure(o);
  {
    pooltest::LogCapture log("debug");
    EXPECT_NEAR(mon::MonitorSystemWeightedAvg(), 55, 1e-9);
    EXPECT_EQ(log.Count("debug", "Disk util : 20,Load util : 20,Mem util : 15 , Weighted Avg 55"), 1) << log.Raw();
  }
  EXPECT_NEAR(mon::MonitorSystemCustomWeightedAvg(0.5, 0.25, 0.25), 0.5 * 50 + 0.25 * 50 + 0.25 * 75, 1e-9);
}

TEST_F(Monitor, GateOpensOnlyBelowTheThreshold) {
  struct Case {
    const char* name;
    double threshold;
    bool opens;
  } cases[] = {
      {"equal keeps it closed", 55, false},
      {"just above the figure opens it", 55.0001, true},
      {"far below keeps it closed", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mon::Options o = From("2 2 2 1/1 1\n", "MemTotal: 1000 kB\nMemFree: 250 kB\n", Report({"50.00"}));
    o.threshold = c.threshold;
    testfix::StepClock clock;
    std::stop_source stop;
    // A closed gate pauses; the test stops the run on the third pause.
    clock.onSleep = [&](int n) {
      if (n == 3) stop.request_stop();
    };
    o.clock = &clock;
    mon::Configure(o);
    EXPECT_EQ(mon::Start(stop.get_token()), c.opens);
    std::lock_guard lk(clock.mu);
    EXPECT_EQ(clock.sleeps.size(), c.opens ? 0u : 3u);
    for (auto d : clock.sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(60s));
  }
}

TEST_F(Monitor, GateRechecksAfterEachPause) {
  mon::Options o = From("4 4 4 1/1 1\n", "MemTotal: 1000 kB\nMemFree: 250 kB\n", Report({"50.00"}));
  o.threshold = 50;
  testfix::StepClock clock;
  // The load falls during the second pause: 0.4*50 + 0.4*0 + 0.2*75 = 35.
  clock.onSleep = [&](int n) {
    if (n == 2) Write("loadavg", "0 0 0 1/1 1\n");
  };
  o.clock = &clock;
  mon::Configure(o);
  EXPECT_TRUE(mon::Start(std::stop_source().get_token()));
  std::lock_guard lk(clock.mu);
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

// The run-control latch: a stop while the gate pauses (60 s, the real clock)
// or while it measures (a disk command that hangs) ends the gate at once.
TEST_F(Monitor, StopEndsTheGatePromptly) {
  struct Case {
    const char* name;
    std::string disk;
  } cases[] = {
      {"during the pause", Cat(Write("busy", Report({"100.00"})))},
      {"during the measurement", "sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mon::Options o;
    o.loadAvgPath = Write("loadavg", "8 8 8 1/1 1\n");
    o.memInfoPath = Write("meminfo", "MemTotal: 1000 kB\nMemFree: 0 kB\n");
    o.diskCommand = c.disk;
    o.processors = 4;
    o.threshold = 50;
    o.clock = &acfg::SystemClock();
    mon::Configure(o);
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(mon::Start(stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  }
  // A stop asked before the gate: false without a measurement.
  std::stop_source early;
  early.request_stop();
  mon::Options o;
  o.diskCommand = "sleep 30";
  mon::Configure(o);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mon::Start(early.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The live system: the real files and the real iostat.
TEST_F(Monitor, LiveSystem) {
  mon::Configure(mon::Options{});
  const std::string report = mon::ExecCommand(mon::kDiskUtilCommand);
  if (report.empty()) GTEST_SKIP() << "iostat (sysstat) is not installed";
  EXPECT_NE(report.find("%util"), std::string::npos) << report;
  const double disk = mon::DiskUtilFromReport(report);
  EXPECT_GE(disk, 0);
  EXPECT_LE(disk, 100);
  EXPECT_GT(mon::getLoadAvgSample(mon::kLoadAvgFile).Time.time_since_epoch().count(), 0);
  EXPECT_GE(mon::GetLoadAvg(), 0);
  const double mem = mon::GetMemUtil();
  EXPECT_GT(mem, 0);
  EXPECT_LT(mem, 100);
  EXPECT_TRUE(mon::getMemSample(mon::kMemInfoFile).Complete);
  // With a threshold no machine reaches, the gate opens at once.
  mon::Options o;
  o.threshold = 1e9;
  mon::Configure(o);
  EXPECT_TRUE(mon::Start(std::stop_source().get_token()));
}

TEST(MonitorTask, EndsOnQuit) {
  pooltest::LogCapture log("debug");
  conc::WaitGroup wg;
  wg.Add(1);
  std::stop_source quit;
  std::jthread task = mon::Init(quit.get_token(), wg);
  EXPECT_FALSE(wg.WaitFor(50ms));
  quit.request_stop();
  EXPECT_TRUE(wg.WaitFor(10s));
  task.join();
  EXPECT_EQ(log.Count("debug", "Received kill in Monitor"), 1);
}

}  // namespace
