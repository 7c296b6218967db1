// Applying configurations to the process state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"

namespace acfg {
namespace {

// Pushes configurations into the process-wide state and checks what comes out: server addresses,
// address table, current record, log level and offline flag. The fixture resets that state, the
// logger and the two environment variables around each test, because the result of a push depends
// on what earlier pushes left behind. Log lines are checked by reading back the file the logger
// writes to. An empty gateway list passed to this helper keeps the value from InitialConfig(),
// whereas an absent data list and an empty one stay distinct.
AgtQuarnInfo Config(std::vector<std::string> gw, std::optional<std::vector<std::string>> data,
                    std::string loglvl = "", std::string offline = "") {
  AgtQuarnInfo c = InitialConfig();
  if (!gw.empty()) c.Asi.GatewayServers = std::move(gw);
  c.Asi.DataServers = std::move(data);
  c.Asi.LogLvl = std::move(loglvl);
  c.Asi.IsOfflineModeActive = std::move(offline);
  return c;
}

class AcfgState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOGLEVEL");
    ::unsetenv("RECALL_OFFLINEMODE");
    ResetForTest();
    qlog::ResetForTest();
    log_ = testing::TempDir() + "acfg_state.log";
    // O_TRUNC drops the lines of earlier tests, which use the same path, so LogText() sees the
    // running test only.
    fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    qlog::QlogInit({fd_, "info", "TEST"});
  }
  void TearDown() override {
    ::unsetenv("LOGLEVEL");
    ::unsetenv("RECALL_OFFLINEMODE");
    // The logger was given fd_, so it is reset before the descriptor is closed; a later log line
    // could otherwise reach a closed or reused number.
    qlog::ResetForTest();
    ::close(fd_);
    ResetForTest();
  }
  // Opens the path anew and so reads from the start, whatever the write position of fd_ is.
  std::string LogText() const {
    std::ifstream in(log_);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log_;
  int fd_ = -1;
};

TEST_F(AcfgState, AddressesAndTable) {
  // `data` is the expected DataServer, `other` the value shared by the four remaining addresses.
  struct Step {
    AgtQuarnInfo cfg;
    std::string data, other;
    std::array<std::string, 2> table;
  };
  // The steps build on each other. With gateways g1, g2 and data server d1, the data address is
  // d1, the others take the first gateway g1, and the table is {d1, g1}. Without a data server,
  // null or [], the gateway stands in for it and the second table slot is empty.
  const Step steps[] = {
      {Config({"g1", "g2"}, std::vector<std::string>{"d1"}), "d1", "g1", {"d1", "g1"}},
      {Config({"g1"}, std::nullopt), "g1", "g1", {"g1", ""}},
      {Config({"g3"}, std::vector<std::string>{}), "g3", "g3", {"g3", ""}},
      // No gateway: the previous addresses stay (and an error is logged).
      {Config({}, std::vector<std::string>{"d9"}), "g3", "g3", {"g3", ""}},
  };
  for (const auto& s : steps) {
    ApplyNewConfig(s.cfg);
    const State st = Snapshot();
    EXPECT_EQ(st.DataServer, s.data);
    for (const auto* a : {&st.AuthServer, &st.Collector, &st.ObjectServer, &st.PolicyServer}) EXPECT_EQ(*a, s.other);
    EXPECT_EQ(st.AddressTable, s.table);
    // This holds for the step without a gateway too: its record becomes the current one although
    // the addresses stay at g3.
    EXPECT_EQ(st.Current, s.cfg);
  }
  EXPECT_NE(LogText().find("names no gateway server"), std::string::npos);
}

TEST_F(AcfgState, CompareAndUpdateLeavesTheCurrentConfiguration) {
  AgtQuarnInfo c = Config({"g1"}, std::nullopt);
  c.Asi.AgtPort = "65300";
  // This call moves the addresses but does not store the record; UpdateOldwithNewConfig below does
  // that, after which GetAgtPort gives the new port.
  CompareAndUpdate(c);
  EXPECT_EQ(CurrentConfig(), InitialConfig());
  EXPECT_EQ(AuthServerAddress(), "g1");
  UpdateOldwithNewConfig(c);
  EXPECT_EQ(GetAgtPort(), "65300");
}

TEST_F(AcfgState, LogsEveryFieldOldToNew) {
  AgtQuarnInfo c = Config({"g1", "g2"}, std::nullopt, "info");
  c.Agi.Version = 2;
  CompareAndUpdate(c);
  const std::string log = LogText();
  // Unchanged fields are logged as well, and numbering starts again at 0 for the second part of
  // the record. Only Agi.Version was raised, hence 1 -> 2 first and 1 -> 1 after it.
  EXPECT_NE(log.find("Agent config update values0: Version = 1 -> 2, 1: Fdn =  -> , "
                     "2: AllowDataInSecure = no -> no, 0: Version = 1 -> 1, "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("3: GatewayServers = [] -> [g1 g2], 4: DataServers = [] -> [], "), std::string::npos) << log;
  EXPECT_NE(log.find("13: LogLvl =  -> info, "), std::string::npos) << log;
}

TEST_F(AcfgState, LogLevel) {
  // Both empty: error level at the first configuration...
  ApplyNewConfig(Config({"g"}, std::nullopt));
  EXPECT_EQ(qlog::CurrentLevel(), qlog::ErrorLevel);
  // ...and not set again while the configuration's level stays empty.
  qlog::SetLogLevel("debug");
  ApplyNewConfig(Config({"g"}, std::nullopt));
  EXPECT_EQ(qlog::CurrentLevel(), qlog::DebugLevel);
  // The configuration's level.
  ApplyNewConfig(Config({"g"}, std::nullopt, "warn"));
  EXPECT_EQ(qlog::CurrentLevel(), qlog::WarnLevel);
  // The environment wins over the configuration.
  ::setenv("LOGLEVEL", "debug", 1);
  ApplyNewConfig(Config({"g"}, std::nullopt, "error"));
  EXPECT_EQ(qlog::CurrentLevel(), qlog::DebugLevel);
}

TEST_F(AcfgState, OfflineFlag) {
  struct Step {
    const char* env;  // RECALL_OFFLINEMODE, null: unset
    std::string cfg;  // IsOfflineModeActive of the pushed configuration
    bool want;
  };
  const std::vector<std::vector<Step>> runs = {
      // Unset environment: "yes" -> "" keeps true; -> "no" makes it false.
      {{nullptr, "yes", true}, {nullptr, "", true}, {nullptr, "no", false}},
      // Any case of "yes".
      {{nullptr, "YeS", true}, {nullptr, "YeS", true}, {nullptr, "off", false}},
      // The environment wins whatever the configuration says.
      {{"YES", "no", true}, {"YES", "", true}, {"no", "yes", false}},
  };
  for (const auto& run : runs) {
    // The reset is per run and not per step, because an empty setting keeps the flag that the step
    // before it left.
    ResetForTest();
    for (const auto& s : run) {
      if (s.env) ::setenv("RECALL_OFFLINEMODE", s.env, 1);
      else ::unsetenv("RECALL_OFFLINEMODE");
      ApplyNewConfig(Config({"g"}, std::nullopt, "", s.cfg));
      EXPECT_EQ(OfflineMode(), s.want) << (s.env ? s.env : "(unset)") << " / " << s.cfg;
    }
  }
}

// Two pushes racing each other, readers copying out all the while: every
// copy is one configuration's whole set.
TEST_F(AcfgState, ConcurrentPushesNeverMix) {
  qlog::SetLogLevel("error");
  // The two differ in each address a reader checks: a gives data server da and table {da, ga}, b
  // gives gb and {gb, ""}. A mixture matches neither pattern.
  const AgtQuarnInfo a = Config({"ga"}, std::vector<std::string>{"da"}, "error", "yes");
  const AgtQuarnInfo b = Config({"gb"}, std::nullopt, "error", "no");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        const State s = Snapshot();
        // No push has been applied yet, so there is no set to compare.
        if (s.AuthServer.empty()) continue;
        const bool isA = s.AuthServer == "ga";
        const bool ok = isA ? (s.DataServer == "da" && s.AddressTable[0] == "da" && s.AddressTable[1] == "ga")
                            : (s.DataServer == "gb" && s.AddressTable[0] == "gb" && s.AddressTable[1].empty());
        if (!ok || s.Collector != s.AuthServer || s.PolicyServer != s.AuthServer) ++bad;
        // The stored record has to name the same gateway as the addresses. A snapshot that still
        // holds the initial record is let through.
        if (s.Current.Asi.GatewayServers && s.Current.Asi.GatewayServers->front() != s.AuthServer &&
            s.Current != InitialConfig())
          ++bad;
      }
    });
  {
    // Both writers are joined at the end of this block, so `stop` is set only after all 600
    // pushes.
    std::jthread wa([&] {
      for (int i = 0; i < 300; ++i) ApplyNewConfig(a);
    });
    std::jthread wb([&] {
      for (int i = 0; i < 300; ++i) ApplyNewConfig(b);
    });
  }
  stop = true;
  // Clearing joins the readers, which would never end if `stop` were not set first. After it `bad`
  // is final.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace acfg
