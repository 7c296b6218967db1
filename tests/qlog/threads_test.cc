// The logging layer under concurrent use: whole lines, one set-up, level
// changes while tasks log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qlog.h"
#include "qlog_test_util.h"

namespace {

using qlogtest::TempFile;

class QlogThreads : public ::testing::Test {
 protected:
  void SetUp() override { qlog::ResetForTest(); }
  void TearDown() override { qlog::ResetForTest(); }
};

TEST_F(QlogThreads, LinesOfManyThreadsNeverTearOrInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  TempFile file;
  ASSERT_FALSE(qlog::QlogInit({file.fd(), "info", "TEST"}));
  // Long enough that a line split into pieces would show, with characters
  // that need escapes.
  const std::string payload = std::string(150, 'p') + " \"quoted\" back\\slash tab\t";
  {
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) qlog::Infof("worker %d line %d %s", t, i, payload);
      });
    }
  }
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::string escaped = std::string(150, 'p') + " \\\"quoted\\\" back\\\\slash tab\\t";
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // time="<stamp>" level=info msg="worker <t> line <i> <escaped payload>"
    const std::string stamp = qlogtest::Item(line, "time");
    ASSERT_TRUE(stamp.size() > 2 && qlogtest::IsTimeStamp(stamp.substr(1, stamp.size() - 2))) << line;
    int t = -1, i = -1;
    const std::string head = "time=" + stamp + " level=info msg=\"worker ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, head + std::to_string(t) + " line " + std::to_string(i) + " " + escaped + "\"");
    // Each thread's lines arrive whole, once, in the order it wrote them.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// Two first log calls of different tasks: one runs the set-up, the other
// waits for it and goes on.
TEST_F(QlogThreads, ConcurrentFirstCallsSetUpOnce) {
  constexpr int kThreads = 8;
  auto r = qlogtest::RunInChild([] {
    std::atomic<int> calls{0};
    qlog::SetLevelSource([&](std::string& level, std::function<void(const std::string&)>) {
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // others queue up meanwhile
      level = "info";
      return errs::error();
    });
    {
      std::barrier start(kThreads);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          qlog::Infof("first from %d", t);
        });
      }
    }
    if (calls.load() != 1) throw std::runtime_error("set-up ran more than once");
  });
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto lines = qlogtest::SplitLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads)) << r.out;
  std::vector<std::string> sorted(lines);
  std::sort(sorted.begin(), sorted.end());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sorted[t], "level=\"info\" msg=\"first from " + std::to_string(t) + "\"");
  }
}

// Level changes from another task (the configuration push, the level applier)
// while tasks log: every line stays whole and the source item appears only
// on lines written at debug level.
TEST_F(QlogThreads, LevelChangesWhileLogging) {
  TempFile file;
  ASSERT_FALSE(qlog::QlogInit({file.fd(), "debug", "TEST"}));
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < 4; ++t) {
      loggers.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          qlog::Debugf("debug %d %d", t, i);
          qlog::Infof("info %d %d", t, i);
        }
      });
    }
    std::jthread changer([&] {
      for (int i = 0; !stop.load(); ++i) qlog::SetLogLevel(i % 2 ? "debug" : "trace");
    });
    loggers.clear();
    stop = true;
  }
  size_t info_lines = 0, debug_lines = 0;
  for (const auto& line : file.Lines()) {
    const std::string keys = qlogtest::Keys(line);
    ASSERT_TRUE(keys == "time level msg" || keys == "time level msg source") << line;
    const std::string level = qlogtest::Item(line, "level");
    ASSERT_TRUE(level == "info" || level == "debug") << line;
    EXPECT_EQ(qlogtest::Item(line, "msg").rfind("\"" + level + " ", 0), 0u) << line;
    (level == "info" ? info_lines : debug_lines)++;
  }
  EXPECT_EQ(info_lines, 4u * 2000u);
  EXPECT_EQ(debug_lines, 4u * 2000u);
}

}  // namespace
