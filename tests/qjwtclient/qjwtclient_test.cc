// The token client against a scripted token service on a fake clock.
#include "foundation/qjwtclient/qjwtclient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "acfg/fakeclock.h"
#include "acfg/fakerest.h"
#include "foundation/vornerr.h"

namespace qjwtclient {
namespace {

using acfgtest::FakeClock;
using acfgtest::FakeRest;
using std::chrono::seconds;

// EVP_EncodeBlock produces padded standard Base64; the steps after it turn that into the unpadded
// URL form that the parts of a JWT use.
std::string B64Url(const std::string& s) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, which
  // the extra byte holds. Four input bytes give two groups, so the buffer needs 4 * 2 + 1 = 9
  // bytes.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // The returned length leaves out the NUL, so this cuts it off. It has to happen before the
  // padding loop, which looks at the last character.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The signature is whatever text the caller passes; it is not computed over the header and claims.
// That is enough here because the client reads claims without verifying them.
std::string Jwt(const std::string& claims, const std::string& sig = "c2lnbmF0dXJl") {
  return B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims) + "." + sig;
}

// A token service on the fake clock: mints tokens whose "exp" lies the set
// lifetime ahead; answers each path with the scripted statuses first.
class TokenService {
 public:
  // The handler keeps a pointer to this object, so the service must stay alive, and stay at the
  // same address, for as long as requests can arrive.
  TokenService(FakeClock& clock, FakeRest& rest) : clock_(clock) {
    rest.SetHandler([this](const discovery::RestRequest& req, discovery::RestResponse& resp) {
      return Serve(req, resp);
    });
  }
  // Lifetimes in seconds, read when a token is minted. They are atomic because the refresher's
  // requests may be served on another thread than the test's.
  std::atomic<int64_t> accessTtl{3600}, refreshTtl{86400};
  // Statuses answered before normal service, per path suffix; 0 = transport error.
  void Script(const std::string& path, std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    // Replaces whatever was left of an earlier script for the path. The key needs its leading
    // slash, since Serve looks it up that way.
    script_[path] = std::move(statuses);
  }
  // The expiry counts from the fake clock's present second. The serial number makes two tokens of
  // the same kind and expiry differ, which the tests rely on when they check that a token was
  // replaced. Takes mu_, so the caller must not hold it.
  std::string Mint(const char* kind, int64_t ttl) {
    std::lock_guard lock(mu_);
    const int64_t exp = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() + ttl;
    return Jwt(std::string(R"({"exp":)") + std::to_string(exp) + R"(,"typ":")" + kind + R"(","n":)" +
               std::to_string(++serial_) + "}");
  }

 private:
  // Uses up one scripted status per request and serves normally once the script is empty. Paths
  // are matched by their last segment, slash included.
  errs::error Serve(const discovery::RestRequest& req, discovery::RestResponse& resp) {
    const std::string path = req.Url.substr(req.Url.rfind('/'));
    {
      // The lock ends with this block because Mint below takes the same mutex, and a std::mutex
      // must not be locked twice by one thread.
      std::lock_guard lock(mu_);
      // Indexing creates an empty script for a path nobody scripted, which then counts as normal
      // service.
      auto& steps = script_[path];
      if (!steps.empty()) {
        const int st = steps.front();
        steps.erase(steps.begin());
        // A transport error returns before any status is set, as if no reply had come.
        if (st == 0) return errs::New("connection refused");
        resp.Status = st;
        return nullptr;
      }
    }
    const auto body = nlohmann::json::parse(req.Body);
    resp.Status = 200;
    // A login mints both tokens. An access renewal echoes the refresh token from the request, and
    // a refresh renewal echoes the access token, so a test can tell which of the two was meant to
    // change.
    if (path == "/gettoken")
      resp.Body = nlohmann::json{{"uid", "u1"}, {"reftoken", Mint("refresh", refreshTtl)},
                                 {"authtoken", Mint("access", accessTtl)}}
                      .dump();
    else if (path == "/refauthtkn")
      resp.Body = nlohmann::json{{"reftoken", body["reftoken"]}, {"authtoken", Mint("access", accessTtl)}}.dump();
    else
      resp.Body = nlohmann::json{{"reftoken", Mint("refresh", refreshTtl)}, {"authtoken", body["authtoken"]}}.dump();
    return nullptr;
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<int>> script_;  // GUARDED_BY(mu_)
  int serial_ = 0;                                   // GUARDED_BY(mu_)
};

// The test thread drives the refresher through the fake clock: NextDue waits until it sleeps and
// gives its deadline, AdvanceTo moves time there, and the next NextDue returns after the resulting
// work is done. Calling NextDue between steps is what keeps the checks free of races.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens and refresher belong to the client module, not to this fixture, so they would
    // otherwise carry over from an earlier test.
    ResetForTest();
    ::unsetenv("QUARN_NOHTTPS");
  }
  void TearDown() override {
    // Must run before the members go away: the refresher works with clock_, rest_ and the token
    // variable.
    ResetForTest();
    ::unsetenv("QUARN_NOHTTPS");
  }
  errs::error Login(const std::string& host = "auth.corp:8443") {
    return GetMyToken(var_, ConnInfo{&rest_, host, "fs1.corp"}, Options{&clock_});
  }
  // The last segment of each logged URL, in the order the requests came.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : rest_.Requests()) out.push_back(r.Url.substr(r.Url.rfind('/')));
    return out;
  }
  // Waits until the refresher sleeps again; returns its deadline.
  seconds NextDue() {
    auto d = clock_.NextDeadline();
    EXPECT_TRUE(d.has_value());
    // A missing deadline is recorded as a failure above and then becomes zero, so the test goes on
    // instead of throwing.
    return std::chrono::duration_cast<seconds>(d.value_or(std::chrono::nanoseconds(0)));
  }
  // Takes a point in time counted from the clock's start, the same scale as NextDue. With 1000 s
  // elapsed, AdvanceTo(4540 s) moves the clock by 3540 s.
  void AdvanceTo(seconds t) { clock_.Advance(t - std::chrono::duration_cast<seconds>(clock_.Elapsed())); }

  FakeClock clock_{false};
  FakeRest rest_;
  // Declared after clock_ and rest_, because its constructor takes references to both and installs
  // the handler.
  TokenService svc_{clock_, rest_};
  TokenVar var_;
  TokenVar other_;  // a second login's variable; outlives the refresher too
};

TEST_F(Tokens, LoginRequestAndVariable) {
  // An error converts to true when it is set, so ASSERT_FALSE here means that the login succeeded.
  ASSERT_FALSE(Login());
  const auto reqs = rest_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Url, "https://auth.corp:8443/api/v1/auth/srv/gettoken");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(reqs[0].Body, R"({"uid":"","name":"fs1.corp","fdn":""})");
  EXPECT_TRUE(reqs[0].Headers.empty());  // neither "Authorization" nor "Content-Type"
  EXPECT_EQ(var_.Get(), CurrentTokens().AuthToken);
  EXPECT_FALSE(CurrentTokens().RefToken.empty());
}

TEST_F(Tokens, AccessRenewedAMinuteBeforeExpiry) {
  ASSERT_FALSE(Login());
  const TokenResponse first = CurrentTokens();
  EXPECT_EQ(NextDue(), seconds(3540));  // an hour's token: after 59 minutes
  AdvanceTo(seconds(3540));
  // The token renewed at 3540 expires at 3540 + 3600 = 7140, and a minute before that is 7080.
  EXPECT_EQ(NextDue(), seconds(2 * 3540));
  const auto reqs = rest_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Url, "https://auth.corp:8443/api/v1/auth/srv/refauthtkn");
  EXPECT_EQ(reqs[1].Body, R"({"reftoken":")" + first.RefToken + R"(","authtoken":")" + first.AuthToken + R"("})");
  // The refresh token authorises the renewal and is sent bare, without a scheme word before it.
  // The comparison also fixes the order of the headers.
  EXPECT_EQ(reqs[1].Headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/json"}, {"Authorization", first.RefToken}}));
  EXPECT_NE(var_.Get(), first.AuthToken);
  EXPECT_EQ(var_.Get(), CurrentTokens().AuthToken);
  // The service echoed the refresh token, so it must come through an access renewal unchanged.
  EXPECT_EQ(CurrentTokens().RefToken, first.RefToken);
}

TEST_F(Tokens, RefreshRenewalKeepsTheAccessToken) {
  // With these lifetimes the refresh token is due first, at 600 - 60 = 540, long before the access
  // token at 7140.
  svc_.accessTtl = 7200;
  svc_.refreshTtl = 600;
  ASSERT_FALSE(Login());
  const TokenResponse first = CurrentTokens();
  EXPECT_EQ(NextDue(), seconds(540));
  AdvanceTo(seconds(540));
  // The new refresh token expires at 540 + 600 = 1140 and is due at 1080, still ahead of the
  // access token.
  EXPECT_EQ(NextDue(), seconds(1080));
  const auto reqs = rest_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Url, "https://auth.corp:8443/api/v1/auth/srv/refreftkn");
  EXPECT_EQ(reqs[1].Headers[1], (std::pair<std::string, std::string>{"Authorization", first.RefToken}));
  EXPECT_EQ(var_.Get(), first.AuthToken);
  EXPECT_EQ(CurrentTokens().AuthToken, first.AuthToken);
  EXPECT_NE(CurrentTokens().RefToken, first.RefToken);
}

TEST_F(Tokens, FailedRenewalLogsInAgainTwoSecondsLater) {
  ASSERT_FALSE(Login());
  // Scripted after the first login, so that the statuses for "/gettoken" are used up by the
  // re-logins alone.
  svc_.Script("/refauthtkn", {401});
  // The token service is down for the first two re-logins.
  svc_.Script("/gettoken", {0, 503});
  EXPECT_EQ(NextDue(), seconds(3540));
  AdvanceTo(seconds(3540));
  // The rejected renewal is not repeated. A full login follows two seconds later, and each failed
  // login adds another two seconds: 3542, 3544, 3546.
  EXPECT_EQ(NextDue(), seconds(3542));
  AdvanceTo(seconds(3542));
  EXPECT_EQ(NextDue(), seconds(3544));
  AdvanceTo(seconds(3544));
  EXPECT_EQ(NextDue(), seconds(3546));
  const std::string before = var_.Get();  // the last token stays during re-logins
  EXPECT_EQ(before, CurrentTokens().AuthToken);
  AdvanceTo(seconds(3546));
  // Logged in again: both timers re-armed from the new tokens.
  EXPECT_EQ(NextDue(), seconds(3546 + 3540));
  // One login, one rejected renewal, two failed logins and the one that succeeds.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/gettoken", "/refauthtkn", "/gettoken", "/gettoken", "/gettoken"}));
  EXPECT_NE(var_.Get(), before);
  EXPECT_EQ(var_.Get(), CurrentTokens().AuthToken);
}

TEST_F(Tokens, ShortTokensNeitherWaitNorSpin) {
  // A minute before a 30-second expiry already lies in the past, so the first renewal is due
  // immediately.
  svc_.accessTtl = 30;
  ASSERT_FALSE(Login());
  // Renewed at once after the login...
  const seconds due = NextDue();
  // NextDue returned only when the refresher slept, so the immediate renewal is already in the
  // log.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/gettoken", "/refauthtkn"}));
  // ...but the renewed 30-s token waits half its life, not zero.
  EXPECT_EQ(due, seconds(15));
  AdvanceTo(seconds(15));
  // Renewed at 15 with 30 s to live, so half the life later is 30.
  EXPECT_EQ(NextDue(), seconds(30));
  EXPECT_EQ(rest_.Requests().size(), 3u);
}

TEST_F(Tokens, SecondLoginReArmsTheOneRefresher) {
  ASSERT_FALSE(Login());
  EXPECT_EQ(NextDue(), seconds(3540));
  // No timer is due yet at 1000; the first login's deadline still stands at 3540.
  AdvanceTo(seconds(1000));
  ASSERT_FALSE(GetMyToken(other_, ConnInfo{&rest_, "auth.corp:8443", "fs1.corp"}, Options{&clock_}));
  // Waits for this very deadline, because the refresher may still be sleeping towards the old one
  // at 3540 and NextDue could report that.
  EXPECT_TRUE(clock_.WaitForDeadline(seconds(1000 + 3540)));
  rest_.ClearRequests();
  // The jump passes 3540 as well, so a leftover timer of the first login would show up as a second
  // renewal.
  AdvanceTo(seconds(4540));
  EXPECT_EQ(NextDue(), seconds(4540 + 3540));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/refauthtkn"});  // one renewal, not two
  // The renewal writes into the variable of the latest login.
  EXPECT_EQ(other_.Get(), CurrentTokens().AuthToken);
}

// A renewal still out when a new login arrives must not overwrite what the
// login brought.
TEST_F(Tokens, LateRenewalAfterANewLoginIsDropped) {
  ASSERT_FALSE(Login());
  EXPECT_EQ(NextDue(), seconds(3540));
  std::mutex mu;
  std::condition_variable cv;
  bool inRenewal = false, release = false;
  // Takes the place of the service's own handler; svc_ now serves just to mint tokens. A renewal
  // is held until the test sets release, while a login passes straight through.
  rest_.SetHandler([&](const discovery::RestRequest& req, discovery::RestResponse& resp) {
    if (req.Url.ends_with("/refauthtkn")) {
      std::unique_lock lock(mu);
      inRenewal = true;
      cv.notify_all();
      // Waiting gives up the mutex, so the test can set release. The predicate also covers a
      // release that came before the wait.
      cv.wait(lock, [&] { return release; });
    }
    resp.Status = 200;
    resp.Body = req.Url.ends_with("/refauthtkn")
                    ? nlohmann::json{{"reftoken", "r"}, {"authtoken", svc_.Mint("late", 3600)}}.dump()
                    : nlohmann::json{{"reftoken", svc_.Mint("refresh", 86400)},
                                     {"authtoken", svc_.Mint("access", 3600)}}
                          .dump();
    return errs::error();
  });
  AdvanceTo(seconds(3540));
  {
    std::unique_lock lock(mu);
    // The refresher is stuck in the handler rather than asleep on the clock, so the test waits for
    // the flag. The limit of ten real seconds turns a missing renewal into a failure instead of a
    // hang.
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return inRenewal; }));
  }
  AdvanceTo(seconds(3600));
  // Runs on the test's thread while the renewal is still out, and brings tokens minted at 3600.
  ASSERT_FALSE(Login());
  const TokenResponse login = CurrentTokens();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the refresher sleeps again it has dealt with the late reply. The deadline alone proves
  // little, since the late token is minted at 3600 too and would be due at the same time; the
  // token comparisons below decide.
  EXPECT_TRUE(clock_.WaitForDeadline(seconds(3600 + 3540)));
  EXPECT_EQ(var_.Get(), login.AuthToken);
  EXPECT_EQ(CurrentTokens().AuthToken, login.AuthToken);
  EXPECT_EQ(CurrentTokens().RefToken, login.RefToken);
}

TEST_F(Tokens, HostsAndScheme) {
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {"auth.corp", "https://auth.corp/api/v1/auth/srv/gettoken"},
      {"https://h:1", "https://h:1/api/v1/auth/srv/gettoken"},
      {"http://h", "http://h/api/v1/auth/srv/gettoken"},
      // Begins with "http" but carries no scheme.
      {"httpgw.corp", "https://httpgw.corp/api/v1/auth/srv/gettoken"},
      {"h", "https://h/api/v1/auth/srv/gettoken"},
  };
  for (const auto& c : cases) {
    // Leaves this login's request as the first one in the log, where at(0) finds it.
    rest_.ClearRequests();
    ASSERT_FALSE(Login(c.host));
    EXPECT_EQ(rest_.Requests().at(0).Url, c.want);
  }
  ::setenv("QUARN_NOHTTPS", "True", 1);
  rest_.ClearRequests();
  ASSERT_FALSE(Login("h"));
  // The switch is case-sensitive: "True" leaves HTTPS on, and only the lower-case "true" below
  // turns it off.
  EXPECT_EQ(rest_.Requests().at(0).Url, "https://h/api/v1/auth/srv/gettoken");
  ::setenv("QUARN_NOHTTPS", "true", 1);
  rest_.ClearRequests();
  ASSERT_FALSE(Login("h"));
  EXPECT_EQ(rest_.Requests().at(0).Url, "http://h/api/v1/auth/srv/gettoken");
  // Never changes back.
  ::unsetenv("QUARN_NOHTTPS");
  rest_.ClearRequests();
  ASSERT_FALSE(Login("h"));
  EXPECT_EQ(rest_.Requests().at(0).Url, "http://h/api/v1/auth/srv/gettoken");
}

TEST_F(Tokens, RequestErrors) {
  const SrvCredentials creds{"", "fs1", ""};
  TokenResponse reply;
  // Used up in order: the first call gets the 503, the second the transport error.
  svc_.Script("/gettoken", {503, 0});
  errs::error err = getOrRefNewTkn(rest_, "h", creds, reply, kGetToken);
  EXPECT_EQ(err.Error(),
            "ErrInternalError: Error in retriving token for { fs1 } from https://h/api/v1/auth/srv/gettoken "
            "response code 503");
  err = getOrRefNewTkn(rest_, "h", creds, reply, kGetToken);
  EXPECT_EQ(err.Error(),
            "ErrInternalError: Error in sending client request { fs1 } to https://h/api/v1/auth/srv/gettoken, "
            "connection refused");
  err = getOrRefNewTkn(rest_, "h", creds, reply, 4);
  ASSERT_NE(err.As<vornerr::ErrorT>(), nullptr);
  EXPECT_EQ(err.Error(), "ErrInvalidInput: Provided token type is invalid");
  // The renewal body never shows its tokens.
  svc_.Script("/refauthtkn", {500});
  RefTokens out;
  // Here the request body itself holds both tokens, unlike the login body, whose name the messages
  // above do quote.
  err = getOrRefNewTkn(rest_, "h", RefTokens{"secret-ref", "secret-auth"}, out, kRefreshAuth);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().find("secret"), std::string::npos) << err.Error();
  // A first login that fails starts nothing and writes nothing.
  svc_.Script("/gettoken", {401});
  EXPECT_TRUE(Login());
  EXPECT_EQ(var_.Get(), "");
}

TEST_F(Tokens, BadTokensFromTheService) {
  // A login whose access token has no "exp": error, variable untouched.
  rest_.SetHandler([](const discovery::RestRequest&, discovery::RestResponse& r) {
    r.Status = 200;
    // The refresh token is good, so the missing "exp" of the access token is the one reason for
    // the login to fail.
    r.Body = nlohmann::json{{"reftoken", Jwt(R"({"exp":4000000000})")}, {"authtoken", Jwt(R"({"sub":"x"})")}}.dump();
    return errs::error();
  });
  errs::error err = Login();
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the start or not at all, so this tests for a prefix.
  EXPECT_EQ(err.Error().rfind("ErrTokenInvalidOrExpired: Token not valid", 0), 0u) << err.Error();
  EXPECT_EQ(var_.Get(), "");
}

TEST(Claims, ReadWithoutVerifying) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {Jwt(R"({"exp":1000,"sub":"old"})"), true},         // long expired
      {Jwt(R"({"exp":4000000000})", "bm90LWEtc2ln"), true},  // any signature
      {Jwt(R"({"exp":1.5e9})", ""), true},                // empty signature, float exp
      {"not a token", false},
      {"a.b", false},
      {Jwt("[1,2]"), false},            // claims not an object
      {"e30.e30.x.y", false},            // four parts
      {"!!!." + B64Url("{}") + ".x", false},
  };
  for (const auto& c : cases) {
    auto [claims, err] = RetriveClaimsFromToken(c.token);
    EXPECT_EQ(!err, c.ok) << c.token;
    if (err) {
      EXPECT_EQ(err.Error(), "ErrTokenInvalidOrExpired: Token not valid, Invalid token");
      ASSERT_NE(err.As<vornerr::ErrorT>(), nullptr);
    }
  }
  EXPECT_EQ(TokenExpiry(Jwt(R"({"exp":1.5e9})")).first, 1500000000);
  // The fraction is cut off, not rounded: 1700000000.9 becomes 1700000000.
  EXPECT_EQ(TokenExpiry(Jwt(R"({"exp":1700000000.9})")).first, 1700000000);
  // A number written as a string does not count as an expiry.
  EXPECT_TRUE(TokenExpiry(Jwt(R"({"exp":"1700000000"})")).second);
  EXPECT_TRUE(TokenExpiry(Jwt(R"({"sub":"x"})")).second);
}

// Readers copy the variable while the refresher replaces it as fast as it
// can: every copy is one whole token the service minted.
TEST_F(Tokens, ReadersNeverSeeATornToken) {
  svc_.accessTtl = 64;  // due 4 s after each renewal
  ASSERT_FALSE(Login());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string t = var_.Get();
        // A mixture of two tokens would most likely fail to parse, so a parse error counts as a
        // torn read.
        if (!TokenExpiry(t).second.IsNil()) ++bad;
      }
    });
  seconds due = NextDue();
  for (int i = 0; i < 200; ++i) {
    AdvanceTo(due);
    // Waiting for the next deadline lets one renewal finish per round, so 200 rounds give 200
    // replacements.
    due = NextDue();
  }
  stop = true;
  // Destroying a std::jthread joins it. The readers must have ended before bad is checked, and
  // stop must be set first or the join would never return.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(rest_.Requests().size(), 200u);
}

}  // namespace
}  // namespace qjwtclient
