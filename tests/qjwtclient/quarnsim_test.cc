// Configuration fetch and token calls over real HTTPS against quarnsim.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "wire/https/rest_adapter.h"

namespace {

using std::chrono::milliseconds;

// Seconds between two of Go's RFC 3339 time stamps of the same day or hour.
double Gap(const nlohmann::json& from, const nlohmann::json& to) {
  // Cuts the stamp at fixed columns: hours at 11, minutes at 14, seconds at 17. The search for the
  // zone starts at 19 to skip the hyphens of the date, and leaves any fraction in the seconds.
  // "T01:57:09.25Z" gives 3600 + 3420 + 9.25 = 7029.25.
  auto secOfDay = [](const std::string& t) {
    const size_t end = t.find_first_of("Z+-", 19);
    return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stod(t.substr(17, end - 17));
  };
  double gap = secOfDay(to.get<std::string>()) - secOfDay(from.get<std::string>());
  // A negative gap means that midnight lay between the stamps: from 86399 to 1 is -86398, and
  // adding a day gives 2.
  return gap < 0 ? gap + 86400 : gap;
}

// Each test gets its own sandbox, simulator and real HTTPS client. The refresher runs on real time
// here, so these tests use lifetimes barely above a minute and poll the simulator's log instead of
// moving a clock.
class AgainstSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both modules keep state outside this fixture, so it is cleared before and after each test.
    qjwtclient::ResetForTest();
    acfg::ResetForTest();
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(sim_.Start());
    auto [client, err] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(err) << err.Error();
    rest_ = std::make_unique<https::RestAdapter>(client);
    // The fields of info_ are guarded by its own mutex.
    std::unique_lock lock(info_.mu);
    info_.ConfigServers = {sim_.Address()};
    info_.ServerName = box_.ServerName();
  }
  void TearDown() override {
    // Comes before the members are destroyed, because the refresher was given a bare pointer to
    // rest_.
    qjwtclient::ResetForTest();
    acfg::ResetForTest();
  }
  // The one header value of a logged request, "" when absent.
  static std::string Header(const nlohmann::json& entry, const std::string& name) {
    // The log keeps a list of values per header name; this takes the first.
    const auto& h = entry["headers"];
    return h.contains(name) ? h[name][0].get<std::string>() : std::string();
  }
  // Waits (real time) until the log holds `n` requests under `prefix`.
  nlohmann::json WaitLog(const std::string& prefix, size_t n, milliseconds limit = milliseconds(15000)) {
    // The steady clock keeps the limit right even if the wall clock is set meanwhile.
    const auto end = std::chrono::steady_clock::now() + limit;
    nlohmann::json log;
    while (std::chrono::steady_clock::now() < end) {
      log = sim_.Log(prefix);
      if (log.size() >= n) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    // After the limit this returns whatever was logged, possibly fewer than n entries, so callers
    // check the size before they index.
    return log;
  }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::unique_ptr<https::RestAdapter> rest_;
  discovery::QuarnInfo info_;
  // The token variable the refresher writes into: a member, so it outlives
  // the refresher, which TearDown stops.
  qjwtclient::TokenVar var_;
};

TEST_F(AgainstSim, ConfigurationFetchAndIpcFile) {
  // The server answers with lower-case keys; the IPC file carries the exact ones.
  ASSERT_TRUE(sim_.SetConfig(R"({"Agi":{"version":2,"fdn":"CN=x"},"Asi":{"gatewayservers":[")" +
                             sim_.Address() + R"("],"throttlefilelimit":25,"isofflinemodeactive":"yes",)"
                             R"("agtport":"65300","loglvl":"error"}})"));
  const acfg::AgtQuarnInfo cfg = acfg::AgentCfgInit(*rest_, info_);
  EXPECT_EQ(cfg.Asi.Throttlefilelimit, 25);
  EXPECT_EQ(cfg.Asi.IsOfflineModeActive, "yes");
  // The address comes from the "gatewayservers" list in the configuration just fetched.
  EXPECT_EQ(acfg::AuthServerAddress(), sim_.Address());
  EXPECT_TRUE(acfg::OfflineMode());

  const auto log = sim_.Log("/api/v1/config/srv/getagtconf");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["body"], R"({"fdn":")" + box_.ServerName() + R"("})");
  EXPECT_EQ(Header(log[0], "Content-Type"), "application/json");
  EXPECT_EQ(Header(log[0], "Authorization"), "");

  ASSERT_FALSE(acfg::Writeconfigfile(cfg));
  const auto text = box_.ReadFile(platform::kIpcConfFile);
  ASSERT_TRUE(text.has_value());
  // Looks for both keys side by side, so their spelling and order in the file count, not just
  // their values.
  EXPECT_NE(text->find(R"("Throttlefilelimit":25,"IsOfflineModeActive":"yes")"), std::string::npos) << *text;
}

TEST_F(AgainstSim, StatusOtherThan200) {
  ASSERT_TRUE(sim_.Script("/api/v1/config/srv/getagtconf", R"([{"status":503}])"));
  acfg::AgtQuarnInfo out;
  errs::error err = discovery::GetAgtConfig(*rest_, sim_.Address(), "fs1", out);
  ASSERT_TRUE(err);
  const std::string tail = "response code 503";
  // Compares the end of the message alone, since the part before it may differ from run to run.
  EXPECT_EQ(err.Error().substr(err.Error().size() - tail.size()), tail);
}

TEST_F(AgainstSim, TokenRequestsAndRenewal) {
  // Access token due for renewal 2 s after the login.
  ASSERT_TRUE(sim_.SetTokenLifetimes(62, 86400));
  ASSERT_FALSE(qjwtclient::GetMyToken(var_, {rest_.get(), sim_.Address(), box_.ServerName()}));
  // Has to be read right after the login, before the renewal two seconds later replaces it.
  const std::string firstAccess = var_.Get();
  const std::string refresh = qjwtclient::CurrentTokens().RefToken;

  // The first two entries are the login and the renewal it leads to.
  auto log = WaitLog("/api/v1/auth/srv/", 2);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v1/auth/srv/gettoken");
  EXPECT_EQ(log[0]["body"], R"({"uid":"","name":")" + box_.ServerName() + R"(","fdn":""})");
  EXPECT_EQ(Header(log[0], "Authorization"), "");
  EXPECT_EQ(Header(log[0], "Content-Type"), "");
  EXPECT_EQ(log[1]["path"], "/api/v1/auth/srv/refauthtkn");
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_EQ(Header(log[1], "Authorization"), refresh);
  EXPECT_EQ(Header(log[1], "Content-Type"), "application/json");
  // Renewed about 60 s before "exp": 2 s after the login, give or take the
  // whole-second rounding of "exp".
  EXPECT_NEAR(Gap(log[0]["time"], log[1]["time"]), 1.5, 1.0);
  // The simulator can log the request before the client has stored the reply, so this polls for up
  // to 100 * 20 ms = 2 s.
  for (int i = 0; i < 100 && var_.Get() == firstAccess; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_NE(var_.Get(), firstAccess);
  EXPECT_EQ(qjwtclient::CurrentTokens().RefToken, refresh);
}

TEST_F(AgainstSim, RefreshTokenRenewal) {
  // The refresh token is now the one due early, at 62 - 60 = 2 s, while the access token has
  // almost an hour left.
  ASSERT_TRUE(sim_.SetTokenLifetimes(3600, 62));
  ASSERT_FALSE(qjwtclient::GetMyToken(var_, {rest_.get(), sim_.Address(), box_.ServerName()}));
  const qjwtclient::TokenResponse first = qjwtclient::CurrentTokens();
  const auto log = WaitLog("/api/v1/auth/srv/", 2);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/api/v1/auth/srv/refreftkn");
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_EQ(Header(log[1], "Authorization"), first.RefToken);
  EXPECT_EQ(Header(log[1], "Content-Type"), "application/json");
  EXPECT_EQ(log[1]["body"], R"({"reftoken":")" + first.RefToken + R"(","authtoken":")" + first.AuthToken + R"("})");
  // As with the access token, the log entry may appear before the client has taken over the reply.
  for (int i = 0; i < 100 && qjwtclient::CurrentTokens().RefToken == first.RefToken; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_NE(qjwtclient::CurrentTokens().RefToken, first.RefToken);
  // A refresh renewal leaves the access token, and so the variable, as it was.
  EXPECT_EQ(var_.Get(), first.AuthToken);
}

TEST_F(AgainstSim, RejectedRenewalLogsInTwoSecondsLater) {
  // The renewal is due after about one second and meets the scripted 401.
  ASSERT_TRUE(sim_.SetTokenLifetimes(61, 86400));
  ASSERT_TRUE(sim_.Script("/api/v1/auth/srv/refauthtkn", R"([{"status":401}])"));
  ASSERT_FALSE(qjwtclient::GetMyToken(var_, {rest_.get(), sim_.Address(), box_.ServerName()}));
  const auto log = WaitLog("/api/v1/auth/srv/", 3);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1]["path"], "/api/v1/auth/srv/refauthtkn");
  EXPECT_EQ(log[1]["status"], 401);
  EXPECT_EQ(log[2]["path"], "/api/v1/auth/srv/gettoken");
  // The pause before the new login is two seconds, so 1.4 to 2.6 passes.
  EXPECT_NEAR(Gap(log[1]["time"], log[2]["time"]), 2.0, 0.6);
}

}  // namespace
