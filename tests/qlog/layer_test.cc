// The logging layer end to end: level filter, set-up paths, level names,
// the source item, fatal and panic calls, write failures, and the lines it
// really writes compared with the reference printer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "acfg/fakeclock.h"
#include "foundation/qlog.h"
#include "qlog_test_util.h"

namespace {

using qlogtest::ChildResult;
using qlogtest::Item;
using qlogtest::Keys;
using qlogtest::RunInChild;
using qlogtest::SplitLines;
using qlogtest::TempFile;

// Indexed by the number of the level, which grows from panic at 0 to trace at 6 as the calls get
// less severe.
const char* const kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// The logger is state of the whole process, so it is reset around each test. Tests read back what
// was logged through file_; those that need standard output, the end of the process or a fresh
// environment run their calls in a child and inspect its result.
class QlogLayer : public ::testing::Test {
 protected:
  void SetUp() override { qlog::ResetForTest(); }
  void TearDown() override { qlog::ResetForTest(); }
  void InitFile(const char* level) { ASSERT_FALSE(qlog::QlogInit({file_.fd(), level, "TEST"})); }

  TempFile file_;
};

// Which call writes at which level, for the package functions and the
// LogFields operations alike; the "source" item appears only at debug.
TEST_F(QlogLayer, CallLevelMatrix) {
  // Carries a subsystem, an operation and an error, yet the msg item expected below holds just the
  // text of the call.
  const qlog::LogFields lf{qlog::kUplAgent, qlog::kOpJobRun, errs::New("status")};
  struct Call {
    const char* name;
    qlog::Level level;
    std::string msg;
    std::function<void()> fn;
  };
  // List calls wrap their arguments in brackets with blanks between them; the format calls give
  // the bare text. Each message has a blank or a bracket in it, so all of them are expected in
  // quotes.
  const std::vector<Call> calls = {
      {"Error", qlog::ErrorLevel, "[e 1]", [] { qlog::Error("e", 1); }},
      {"Warn", qlog::WarnLevel, "[w 2]", [] { qlog::Warn("w", 2); }},
      {"Info", qlog::InfoLevel, "[i 3]", [] { qlog::Info("i", 3); }},
      {"Debug", qlog::DebugLevel, "[d 4]", [] { qlog::Debug("d", 4); }},
      {"Errorf", qlog::ErrorLevel, "ef 1", [] { qlog::Errorf("ef %d", 1); }},
      {"Warnf", qlog::WarnLevel, "wf 2", [] { qlog::Warnf("wf %d", 2); }},
      {"Infof", qlog::InfoLevel, "if 3", [] { qlog::Infof("if %d", 3); }},
      {"Debugf", qlog::DebugLevel, "df 4", [] { qlog::Debugf("df %d", 4); }},
      {"LogFields.Error", qlog::ErrorLevel, "[fe]", [&] { lf.Error("fe"); }},
      {"LogFields.Info", qlog::InfoLevel, "[fi]", [&] { lf.Info("fi"); }},
      {"LogFields.Debug", qlog::DebugLevel, "[fd]", [&] { lf.Debug("fd"); }},
      {"LogFields.Errorf", qlog::ErrorLevel, "f ef", [&] { lf.Errorf("f ef"); }},
      {"LogFields.Warnf", qlog::WarnLevel, "f wf", [&] { lf.Warnf("f wf"); }},
      {"LogFields.Infof", qlog::InfoLevel, "f if", [&] { lf.Infof("f if"); }},
      {"LogFields.Debugf", qlog::DebugLevel, "f df", [&] { lf.Debugf("f df"); }},
  };
  InitFile("error");
  for (int level = qlog::PanicLevel; level <= qlog::TraceLevel; ++level) {
    ASSERT_FALSE(qlog::SetLogLevel(kLevelNames[level]));
    ASSERT_EQ(qlog::CurrentLevel(), level);
    for (const Call& call : calls) {
      // Leaves nothing but the next call's output in the file.
      file_.Truncate();
      call.fn();
      auto lines = file_.Lines();
      SCOPED_TRACE(std::string(call.name) + " at level " + kLevelNames[level]);
      // A call writes when its number is not above the current level. At warning (3), an error
      // call (2) writes and an info call (4) does not.
      if (level < call.level) {
        // The streamed text is evaluated just when the check fails, so lines[0] is not touched on
        // an empty list.
        EXPECT_TRUE(lines.empty()) << lines[0];
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Item(lines[0], "level"), kLevelNames[call.level]);
      EXPECT_EQ(Item(lines[0], "msg"), "\"" + call.msg + "\"");
      // The item depends on the level set, not on the level of the call: an error call carries it
      // at debug, and at trace, though more verbose, no call does.
      EXPECT_EQ(Item(lines[0], "source").empty(), level != qlog::DebugLevel) << lines[0];
    }
  }
}

TEST_F(QlogLayer, InfoLevelLineHasTimeLevelAndMessageOnly) {
  InitFile("info");
  // The second may change between the calls, so the stamp is accepted if it equals any second from
  // before to after.
  const time_t before = ::time(nullptr);
  qlog::Debugf("hidden %d", 1);
  qlog::Infof("x %d", 1);
  const time_t after = ::time(nullptr);
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(Keys(lines[0]), "time level msg") << lines[0];
  EXPECT_EQ(Item(lines[0], "level"), "info");
  EXPECT_EQ(Item(lines[0], "msg"), "\"x 1\"");
  const std::string stamp = Item(lines[0], "time");
  bool in_range = false;
  for (time_t t = before; t <= after; ++t) in_range |= stamp == "\"" + qlog::detail::FormatTime(t) + "\"";
  EXPECT_TRUE(in_range) << stamp;
}

TEST_F(QlogLayer, MessagesOfListAndFormatCalls) {
  InitFile("info");
  const struct {
    std::function<void()> call;
    std::string line_end;
  } cases[] = {
      {[] { qlog::Info("a", "b c"); }, "level=info msg=\"[a b c]\""},
      {[] { qlog::Info("Started", 3); }, "level=info msg=\"[Started 3]\""},
      {[] { qlog::Error(errs::New("disk full")); }, "level=error msg=\"[disk full]\""},
      {[] { qlog::Infof(""); }, "level=info"},  // no msg item
      {[] { qlog::Infof("%s", ""); }, "level=info"},
      {[] { qlog::Warnf("plain"); }, "level=warning msg=plain"},
      {[] { qlog::Infof("q %q", "a\"b"); }, "level=info msg=\"q \\\"a\\\\\\\"b\\\"\""},
  };
  for (const auto& c : cases) {
    file_.Truncate();
    c.call();
    auto lines = file_.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.line_end;
    // Cuts off the time item, which has no blank in it, since its value changes from run to run.
    size_t first_blank = lines[0].find(' ');
    ASSERT_NE(first_blank, std::string::npos);
    EXPECT_EQ(lines[0].substr(first_blank + 1), c.line_end);
  }
}

TEST_F(QlogLayer, SetLogLevelNames) {
  InitFile("error");
  const struct {
    const char* name;
    qlog::Level want;
  } good[] = {
      {"WARN", qlog::WarnLevel},   {"warning", qlog::WarnLevel}, {"Warning", qlog::WarnLevel},
      {"panic", qlog::PanicLevel}, {"FATAL", qlog::FatalLevel},  {"Error", qlog::ErrorLevel},
      {"info", qlog::InfoLevel},   {"Debug", qlog::DebugLevel},  {"TRACE", qlog::TraceLevel},
  };
  for (const auto& g : good) {
    // Starts from a known level each time, so a name that is accepted but not applied is noticed.
    ASSERT_FALSE(qlog::SetLogLevel("info"));
    EXPECT_FALSE(qlog::SetLogLevel(g.name)) << g.name;
    EXPECT_EQ(qlog::CurrentLevel(), g.want) << g.name;
  }
  // A valid change of level writes no line of its own.
  EXPECT_TRUE(file_.Lines().empty());

  ASSERT_FALSE(qlog::SetLogLevel("WARN"));
  file_.Truncate();
  qlog::Warnf("careful");
  qlog::Infof("hidden");
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Item(lines[0], "level"), "warning");

  // Names must match whole: a leading blank, an added letter or a number is refused.
  for (const char* bad : {"verbose", "", " info", "warnings", "5"}) {
    // Starting from trace makes the fall to error visible and lets the hidden warning below prove
    // that the filter changed too.
    ASSERT_FALSE(qlog::SetLogLevel("trace"));
    file_.Truncate();
    errs::error err = qlog::SetLogLevel(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Error().find(bad), std::string::npos) << err.Error();
    EXPECT_EQ(qlog::CurrentLevel(), qlog::ErrorLevel) << bad;
    // The refusal is also logged, as one line at error level, besides being returned to the
    // caller.
    lines = file_.Lines();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_EQ(Item(lines[0], "level"), "error");
    EXPECT_EQ(Item(lines[0], "msg"), "\"[Set to default log level Error]\"");
    EXPECT_EQ(Item(lines[0], "source"), "");
    file_.Truncate();
    qlog::Warnf("hidden at error");
    EXPECT_TRUE(file_.Lines().empty()) << bad;
  }
}

// An unknown start level: the notice goes to the output just chosen.
TEST_F(QlogLayer, UnknownStartLevelIsNoticedInTheNewFile) {
  // InitFile expects no error, so an unknown name does not make QlogInit fail; it falls back to
  // error level.
  InitFile("loud");
  EXPECT_EQ(qlog::CurrentLevel(), qlog::ErrorLevel);
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Item(lines[0], "msg"), "\"[Set to default log level Error]\"");
}

TEST_F(QlogLayer, SourceItemNamesTheCallSite) {
  InitFile("debug");
  // All three calls share a line with __LINE__ so that one number fits them all. Splitting the
  // line would break the test.
  const int line = __LINE__; qlog::Debugf("here"); qlog::Info("list", 1); qlog::LogFields{}.Errorf("fields");
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // gtest turns the test into a class named after fixture and test, with the body in TestBody, and
  // that is the function name the logger sees.
  const std::string want = "\"layer_test.cc:{anonymous}::QlogLayer_SourceItemNamesTheCallSite_Test::TestBody:" +
                           std::to_string(line) + "\"";
  for (const auto& l : lines) EXPECT_EQ(Item(l, "source"), want) << l;
  // The item comes last.
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
}

TEST_F(QlogLayer, LaterQlogInitReplacesOutputAndLevel) {
  TempFile second;
  InitFile("info");
  qlog::Infof("one");
  ASSERT_FALSE(qlog::QlogInit({second.fd(), "error", "TEST"}));
  qlog::Infof("hidden");
  qlog::Errorf("two");
  // Nothing more reached the first file after the second set-up.
  EXPECT_EQ(file_.Lines().size(), 1u);
  auto lines = second.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Item(lines[0], "msg"), "two");

  ChildResult r = RunInChild([&] {
    // A descriptor of -1 selects standard output, where lines have no time item and the level is
    // quoted.
    qlog::QlogInit({-1, "info", "TEST"});
    qlog::Infof("to stdout");
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "level=\"info\" msg=\"to stdout\"\n");
  // The child's line went to standard output alone, not to the file set before it.
  EXPECT_EQ(second.Lines().size(), 1u);
}

// Logging before any set-up without ZooKeeper details: the first call prints
// the error, and every call writes at debug level on standard output while
// the layer stays uninitialised (the set-up is not tried again within the
// minute).
TEST_F(QlogLayer, LoggingBeforeInitWithoutZooKeeperDetails) {
  // Names the line of the Infof call three lines down; the offset must follow if lines are added
  // between them.
  const int line = __LINE__ + 3;
  ChildResult r = RunInChild([&] {
    // Done in the child so that the environment of the other tests stays as it is.
    unsetenv("ZK_URI");
    qlog::Infof("x %d", 1);
    qlog::Debugf("y");
    qlog::Error("z");
    // Checks in the child throw, because the parent judges it by its exit status and output.
    if (qlog::CurrentLevel() != qlog::DebugLevel) throw std::runtime_error("level");
  });
  EXPECT_EQ(r.exit_status, 0);
  auto lines = SplitLines(r.out);
  // One error line from the failed set-up and three log lines. A set-up tried again by a later
  // call would add another error line.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "Error is  ErrConfigReadFailed: Invalid ZK details");
  const char* want_msgs[] = {"\"x 1\"", "\"y\"", "\"[z]\""};
  const char* want_levels[] = {"\"info\"", "\"debug\"", "\"error\""};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i + 1].rfind("level=", 0), 0u) << "no time stamp: " << lines[i + 1];
    EXPECT_EQ(Item(lines[i + 1], "level"), want_levels[i]);
    EXPECT_EQ(Item(lines[i + 1], "msg"), want_msgs[i]);
    EXPECT_NE(Item(lines[i + 1], "source"), "");
  }
  EXPECT_NE(Item(lines[1], "source").find(":" + std::to_string(line) + "\""), std::string::npos) << lines[1];
  EXPECT_EQ(r.err, "");
}

// With a level source, the first log call sets the layer up once, applies the
// level and follows the source's later changes.
TEST_F(QlogLayer, FirstLogCallTakesLevelFromSource) {
  ChildResult r = RunInChild([] {
    int calls = 0;
    std::function<void(const std::string&)> changed;
    qlog::SetLevelSource([&](std::string& level, std::function<void(const std::string&)> on_change) {
      // Counts the set-ups; the three calls that follow must share a single one.
      ++calls;
      level = "info";
      // Kept so that the test can play the part of the source and report changes later.
      changed = std::move(on_change);
      return errs::error();
    });
    qlog::Debugf("hidden");
    qlog::Infof("shown");
    qlog::Errorf("also shown");
    if (calls != 1 || qlog::CurrentLevel() != qlog::InfoLevel) throw std::runtime_error("set-up");
    changed("DEBUG");
    if (qlog::CurrentLevel() != qlog::DebugLevel) throw std::runtime_error("change");
    qlog::Debugf("now shown");
    // A bad name from the source acts like one given to SetLogLevel: the level falls to error and
    // the notice is written, which is the last line expected below.
    changed("nonsense");
    qlog::Warnf("hidden at error");
    if (calls != 1) throw std::runtime_error("second set-up");
  });
  EXPECT_EQ(r.exit_status, 0) << r.out;
  auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "level=\"info\" msg=\"shown\"");
  EXPECT_EQ(lines[1], "level=\"error\" msg=\"also shown\"");
  EXPECT_EQ(Item(lines[2], "msg"), "\"now shown\"");
  EXPECT_NE(Item(lines[2], "source"), "");
  EXPECT_EQ(lines[3], "level=\"error\" msg=\"[Set to default log level Error]\"");
}

// A level source that fails keeps the layer uninitialised: log calls go on at
// debug level without asking it again until a minute has passed (each try may
// wait seconds for ZooKeeper), and the first success ends the retries.
TEST_F(QlogLayer, FailedLevelSourceIsRetriedOnceAMinute) {
  ChildResult r = RunInChild([] {
    acfgtest::FakeClock clock(false);
    // Lets the test step through the one-minute pause without waiting for it.
    qlog::SetClockForTest(&clock);
    int calls = 0;
    qlog::SetLevelSource([&](std::string& level, std::function<void(const std::string&)>) {
      // The first two tries fail and leave the level alone; the third succeeds.
      if (++calls < 3) return errs::New("no ensemble " + std::to_string(calls));
      level = "warn";
      return errs::error();
    });
    qlog::Infof("a");                  // set-up 1 fails
    qlog::Infof("b");
    clock.Advance(std::chrono::seconds(59));
    qlog::Debugf("c");                 // not yet
    if (calls != 1) throw std::runtime_error("retried within the minute");
    // Together with the 59 seconds before, this makes exactly 60, which is enough for the next
    // try.
    clock.Advance(std::chrono::seconds(1));
    qlog::Infof("d");                  // set-up 2 fails
    // The minute counts from the latest failure, so 30 seconds after the second one no try is
    // made.
    clock.Advance(std::chrono::seconds(30));
    qlog::Infof("e");
    // An explicit set-up does not wait for the minute.
    qlog::QlogInit({-1, "", "TEST"});  // set-up 3 succeeds, at warning level
    // Hidden, because the level taken from the source is now warning.
    qlog::Infof("f");
    qlog::Warnf("g");
    if (calls != 3) throw std::runtime_error("calls " + std::to_string(calls));
  });
  EXPECT_EQ(r.exit_status, 0) << r.out;
  auto lines = SplitLines(r.out);
  // Two failure notices, the five messages a to e written at debug level, and g.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "Error is  no ensemble 1");
  const char* msgs[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Item(lines[i + 1], "msg"), std::string("\"") + msgs[i] + "\"");
    EXPECT_NE(Item(lines[i + 1], "source"), "");
  }
  EXPECT_EQ(Item(lines[3], "level"), "\"debug\"");
  EXPECT_EQ(lines[4], "Error is  no ensemble 2");
  EXPECT_EQ(Item(lines[5], "msg"), "\"d\"");
  EXPECT_EQ(Item(lines[6], "msg"), "\"e\"");
  EXPECT_EQ(lines[7], "level=\"warning\" msg=\"g\"");
}

TEST_F(QlogLayer, FatalfEndsTheProcessAtEveryLevel) {
  const struct {
    const char* level;
    // Whether the call leaves a line. At panic level the fatal line is filtered out, but the
    // process must end all the same.
    bool line;
  } cases[] = {{"trace", true}, {"error", true}, {"fatal", true}, {"panic", false}};
  for (const auto& c : cases) {
    for (bool fields : {false, true}) {
      SCOPED_TRACE(std::string(c.level) + (fields ? " LogFields" : " package"));
      TempFile log;
      ChildResult r = RunInChild([&] {
        qlog::QlogInit({log.fd(), c.level, "TEST"});
        // Has to reach the parent, which shows that Fatalf ends the process in a way that flushes
        // stdio rather than cutting it off.
        std::printf("pending stdout");  // left in the stdio buffer
        if (fields) {
          qlog::LogFields{qlog::kQlog, qlog::kOpInit, nullptr}.Fatalf("bye %d", 7);
        } else {
          qlog::Fatalf("bye %d", 7);
        }
      });
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "pending stdout");
      auto lines = log.Lines();
      if (c.line) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Item(lines[0], "level"), "fatal");
        EXPECT_EQ(Item(lines[0], "msg"), "\"bye 7\"");
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

TEST_F(QlogLayer, PanicfWritesAtEveryLevelAndThrows) {
  // Panic has the lowest number of all levels, so even the strictest setting lets its line
  // through.
  for (const char* level : {"panic", "error", "trace"}) {
    file_.Truncate();
    InitFile(level);
    try {
      qlog::LogFields{qlog::kThreadPool, qlog::kOpExecute, nullptr}.Panicf("bad %s", "state");
      // Reached only if Panicf comes back without throwing.
      ADD_FAILURE() << "Panicf returned";
    } catch (const qlog::Panic& p) {
      // The exception carries the formatted text alone, without level or fields.
      EXPECT_STREQ(p.what(), "bad state");
    }
    auto lines = file_.Lines();
    ASSERT_EQ(lines.size(), 1u) << level;
    EXPECT_EQ(Item(lines[0], "level"), "panic");
    EXPECT_EQ(Item(lines[0], "msg"), "\"bad state\"");
  }
}

// A line that cannot be written is reported on standard error and dropped;
// the caller goes on.
TEST_F(QlogLayer, WriteFailureIsReportedOnStandardError) {
  ChildResult r = RunInChild([] {
    // On Linux, writes to /dev/full fail for lack of space, which gives a steady write error.
    int full = ::open("/dev/full", O_WRONLY);
    qlog::QlogInit({full, "info", "TEST"});
    qlog::Infof("lost");
    qlog::Errorf("lost too");
    // Opened for reading, so that writing to it fails with a bad descriptor, a second kind of
    // error.
    int ro = ::open("/dev/null", O_RDONLY);
    qlog::QlogInit({ro, "info", "TEST"});
    qlog::Infof("lost");
  });
  EXPECT_EQ(r.exit_status, 0);
  // One report per lost line, each with the path behind the descriptor. The exit status of 0 shows
  // that the caller carried on.
  EXPECT_EQ(r.err,
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/null: bad file descriptor\n");
}

// What the layer writes, through its calls, equals the reference printer's
// lines in both outputs (the time stamp aside, checked on its own).
TEST_F(QlogLayer, WrittenLinesMatchReference) {
  const std::vector<std::string> msgs = {"x 1",          "plain",      "with \"quotes\" and \\", "tab\tnew\nline",
                                         "\x01\x7f\xff", "caf\xc3\xa9", "nbsp\xc2\xa0",           "",
                                         "a-b.c_d/e@f^g+h"};
  struct Emit {
    const char* level;
    std::function<void(const std::string&)> fn;
  };
  const std::vector<Emit> emits = {
      {"error", [](const std::string& m) { qlog::Errorf("%s", m); }},
      {"warning", [](const std::string& m) { qlog::Warnf("%s", m); }},
      {"info", [](const std::string& m) { qlog::Infof("%s", m); }},
      {"debug", [](const std::string& m) { qlog::Debugf("%s", m); }},
      {"panic",
       [](const std::string& m) {
         // Panicf throws after writing, and the exception has to stop here or the remaining
         // messages would be skipped.
         try {
           qlog::LogFields{}.Panicf("%s", m);
         } catch (const qlog::Panic&) {
         }
       }},
  };
  // Messages outside, levels inside: the requests below are built in the same order, because lines
  // are compared by position.
  auto emit_all = [&] {
    for (const auto& m : msgs)
      for (const auto& e : emits) e.fn(m);
  };
  std::string file_requests, stdout_requests;
  for (const auto& m : msgs) {
    for (const auto& e : emits) {
      // The dash stands for no source, in keeping with trace level, where the layer adds no source
      // item. The time 0 is a filler that the comparison leaves out.
      std::string rest = std::string(e.level) + " " + qlogtest::Hex(m) + " - 0\n";
      file_requests += "line file " + rest;
      stdout_requests += "line stdout " + rest;
    }
  }
  const std::vector<std::string> want_file = qlogtest::RunOracle(file_requests);
  const std::vector<std::string> want_stdout = qlogtest::RunOracle(stdout_requests);

  // Trace lets all the calls through without bringing in the source item, which debug level would.
  InitFile("trace");
  emit_all();
  auto got_file = file_.Lines();
  ASSERT_EQ(got_file.size(), want_file.size());
  for (size_t i = 0; i < got_file.size(); ++i) {
    // Both start with time="..." and differ only there.
    size_t g = got_file[i].find("\" "), w = want_file[i].find("\" ");
    ASSERT_NE(g, std::string::npos);
    ASSERT_NE(w, std::string::npos);
    // Both positions mark the quote that closes the time stamp, so the comparison covers
    // everything after it.
    EXPECT_EQ(got_file[i].substr(g), want_file[i].substr(w)) << i;
    ASSERT_EQ(got_file[i].rfind("time=\"", 0), 0u) << got_file[i];
    // The stamp starts after the six characters of time=" and ends at the closing quote, hence the
    // length g - 6.
    EXPECT_TRUE(qlogtest::IsTimeStamp(got_file[i].substr(6, g - 6))) << got_file[i];
  }

  ChildResult r = RunInChild([&] {
    qlog::QlogInit({-1, "trace", "TEST"});
    emit_all();
  });
  EXPECT_EQ(r.exit_status, 0);
  // Lines on standard output have no time item, so they are compared whole.
  EXPECT_EQ(SplitLines(r.out), want_stdout);
}

}  // namespace
