// The watcher of the IPC configuration file, with real files in a sandbox
// root: which changes of the file count as writes, what the callback gets,
// and how the watcher ends.
#include "foundation/acfg/configwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>

#include "../discovery/sandbox.h"
#include "foundation/qlog.h"

namespace acfg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFolder = "/etc/opt/halvern/quarnagent";

AgtQuarnInfo Config(const std::string& gateway) {
  AgtQuarnInfo c = InitialConfig();
  c.Asi.GatewayServers = std::vector<std::string>{gateway};
  c.Asi.LogLvl = "info";
  return c;
}

struct Call {
  AgtQuarnInfo oldConfig, newConfig;
};

class ConfigWatch : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOGLEVEL");
    ResetForTest();
    qlog::ResetForTest();
    log_ = sb_.Root() + "/watch.log";
    logFd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    qlog::QlogInit({logFd_, "info", "TEST"});
    fs::create_directories(platform::Path(kFolder));
    // The daemon's start: the configuration fetched is the current one, and
    // the agent has written the same to the file.
    ApplyNewConfig(initial_);
    ASSERT_FALSE(Writeconfigfile(initial_));
  }
  void TearDown() override {
    watcher_.reset();
    qlog::ResetForTest();
    ::close(logFd_);
    ResetForTest();
  }

  void Start() {
    auto [w, err] = UpdateConfigRoutine(
        [this](const AgtQuarnInfo& o, const AgtQuarnInfo& n) {
          if (hold_) hold_();
          calls_.Send({o, n});
        },
        done_);
    ASSERT_FALSE(err) << err.Error();
    watcher_ = std::move(w);
  }

  // The next callback, or nothing within the limit.
  std::optional<Call> Next() { return calls_.ReceiveFor(20s).value; }

  // The next callback that applies `want` over `current`. Each write event
  // reads the file as it is when the event is handled, so an event handled
  // after a later write reads that write's content, and its own event reads
  // the same again: such repeated reads of the current content are skipped.
  std::optional<Call> NextApplying(const AgtQuarnInfo& current, const AgtQuarnInfo& want) {
    for (;;) {
      auto call = Next();
      if (!call) return call;
      EXPECT_EQ(call->oldConfig, current);
      if (call->newConfig == want || call->newConfig != current) return call;
    }
  }

  std::string File() const { return platform::Path(platform::kIpcConfFile); }
  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes `text` as a new file of the folder and renames it onto the file.
  void ReplaceByRename(const std::string& text) const {
    const std::string tmp = File() + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::rename(tmp.c_str(), File().c_str()), 0);
  }
  void WriteRaw(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  discoverytest::Sandbox sb_;
  std::string log_;
  int logFd_ = -1;
  const AgtQuarnInfo initial_ = Config("g0");
  std::shared_ptr<DoneQueue> done_ = std::make_shared<DoneQueue>();
  conc::Channel<Call> calls_{64};
  std::function<void()> hold_;  // run at the start of each callback
  std::unique_ptr<ConfigWatcher> watcher_;
};

// Each case changes the file (or its folder) and then a marker configuration
// replaces the file (by rename: the file is never seen half-written): the
// callbacks before the marker's are the case's, and the marker's shows that
// the watcher still follows the file. A change that is no write gives no
// callback at all, whenever the watcher gets to it: the marker's is the next
// one, and a second marker's comes right after it.
TEST_F(ConfigWatch, WhatCountsAsAWrite) {
  const AgtQuarnInfo a = Config("ga");
  const std::string aText = discovery::MarshalAgtQuarnInfo(a);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<AgtQuarnInfo> want;  // the new configurations the change gives
    bool written = true;             // false: the change is no write of the file
  } cases[] = {
      {"write in place", [&] { ASSERT_FALSE(Writeconfigfile(a)); }, {a}},
      {"same content", [&] { ASSERT_FALSE(Writeconfigfile(initial_)); }, {initial_}},
      {"mode, owner and times only",
       [&] {
         ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
         ASSERT_EQ(::chown(File().c_str(), ::getuid(), ::getgid()), 0);
         ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), nullptr, 0), 0);
       },
       {},
       false},
      {"replace by rename", [&] { ReplaceByRename(aText); }, {a}},
      {"removed and written anew",
       [&] {
         ASSERT_EQ(::unlink(File().c_str()), 0);
         WriteRaw(File(), aText);
       },
       {a}},
      {"another file of the folder", [&] { WriteRaw(platform::Path(kFolder) + "/VOL1.xml", aText); }, {}, false},
      // The watcher follows the name, not the file that had it.
      {"written after it was renamed away",
       [&] {
         ASSERT_EQ(::rename(File().c_str(), (File() + ".old").c_str()), 0);
         WriteRaw(File() + ".old", aText);
       },
       {},
       false},
      // Content that does not decode is dropped; the current one stays.
      {"half-written content", [&] { WriteRaw(File(), aText.substr(0, aText.size() / 2)); }, {}},
      {"truncated, then the data",
       [&] {
         WriteRaw(File(), "");
         WriteRaw(File(), aText);
       },
       {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyNewConfig(initial_);
    ASSERT_FALSE(Writeconfigfile(initial_));
    done_ = std::make_shared<DoneQueue>();
    Start();
    c.change();
    AgtQuarnInfo current = initial_;
    for (const AgtQuarnInfo& want : c.want) {
      auto call = NextApplying(current, want);
      ASSERT_TRUE(call) << "no callback for the change";
      EXPECT_EQ(call->newConfig, want);
      current = want;
    }

    // (Written once the change is handled: the kernel merges two equal
    // events that wait unread, and the file would then be read once.)
    const AgtQuarnInfo marker = Config("g-marker");
    ReplaceByRename(discovery::MarshalAgtQuarnInfo(marker));
    auto call = c.written ? NextApplying(current, marker) : Next();
    ASSERT_TRUE(call) << "no callback for the marker";
    EXPECT_EQ(call->oldConfig, current);
    EXPECT_EQ(call->newConfig, marker);
    if (!c.written) {
      ReplaceByRename(discovery::MarshalAgtQuarnInfo(Config("g-marker2")));
      call = Next();
      ASSERT_TRUE(call);
      EXPECT_EQ(call->oldConfig, marker);
      EXPECT_EQ(call->newConfig, Config("g-marker2"));
      ReplaceByRename(discovery::MarshalAgtQuarnInfo(marker));
      ASSERT_TRUE(Next());
    }
    // Applied to the process: the current configuration and its addresses.
    watcher_.reset();
    EXPECT_EQ(CurrentConfig(), marker);
    EXPECT_EQ(PolicyServerAddress(), "g-marker");
    while (auto late = calls_.TryReceive()) {
      EXPECT_TRUE(c.written) << "a callback for a change that is no write";
      EXPECT_EQ(late->newConfig, marker) << "a change after the marker";
    }
  }
}

TEST_F(ConfigWatch, TheDoneQueueEndsTheWatcher) {
  struct Case {
    const char* name;
    std::function<void(DoneQueue&)> end;
  } cases[] = {
      {"closed", [](DoneQueue& q) { q.Close(); }},
      {"a value sent", [](DoneQueue& q) { EXPECT_TRUE(q.Send({})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done_ = std::make_shared<DoneQueue>();
    Start();
    c.end(*done_);
    watcher_->Wait();
    EXPECT_TRUE(watcher_->Ended());
    // A later write has no effect.
    ASSERT_FALSE(Writeconfigfile(Config("g-late")));
    watcher_.reset();
    EXPECT_FALSE(calls_.TryReceive().has_value());
    EXPECT_EQ(CurrentConfig(), initial_);
    EXPECT_EQ(Log().find("Config watcher exiting"), std::string::npos) << Log();
  }
}

TEST_F(ConfigWatch, WithoutADoneQueueItEndsWithItsOwner) {
  done_ = nullptr;
  Start();
  ASSERT_FALSE(Writeconfigfile(Config("g1")));
  ASSERT_TRUE(Next());
  watcher_.reset();
  ASSERT_FALSE(Writeconfigfile(Config("g2")));
  EXPECT_EQ(CurrentConfig(), Config("g1"));
}

TEST_F(ConfigWatch, AMissingFileStartsNothing) {
  ASSERT_EQ(::unlink(File().c_str()), 0);
  auto [w, err] = UpdateConfigRoutine(nullptr, done_);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(err.Error(), "stat " + File() + ": no such file or directory");
}

TEST_F(ConfigWatch, TheFolderRemovedEndsTheWatcherWithItsLine) {
  Start();
  fs::remove_all(platform::Path(kFolder));
  watcher_->Wait();
  EXPECT_NE(Log().find("Config watcher exiting with error the watched folder " + platform::Path(kFolder) +
                       " was removed or moved"),
            std::string::npos)
      << Log();
}

// The callback runs in the watcher task: while it takes its time, later
// writes wait and are then read, the last content applied.
TEST_F(ConfigWatch, ASlowCallbackLosesNoWrite) {
  std::latch entered(1), release(1);
  bool first = true;
  hold_ = [&] {
    if (!first) return;
    first = false;
    entered.count_down();
    release.wait();
  };
  Start();
  ASSERT_FALSE(Writeconfigfile(Config("g1")));
  entered.wait();
  ASSERT_FALSE(Writeconfigfile(Config("g2")));
  ASSERT_FALSE(Writeconfigfile(Config("g3")));
  release.count_down();
  auto call = Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->newConfig, Config("g1"));
  while (call && call->newConfig != Config("g3")) call = Next();
  EXPECT_TRUE(call) << "the last write was not applied";
  watcher_.reset();
  EXPECT_EQ(CurrentConfig(), Config("g3"));
}

}  // namespace
}  // namespace acfg
