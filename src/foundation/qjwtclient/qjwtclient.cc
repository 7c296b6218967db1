/*
 * Logs in to a token service, keeps the tokens in one process-wide record, and renews them from a
 * single background thread. GetMyToken fetches the first pair, reads each expiry and hands both
 * due times to the Refresher, whose loop sleeps until the earliest timer and then sends that
 * renewal or a new login. Requests of all kinds run through Request and Exchange. The record, the
 * caller's variable and the timers share g_mu, which is released during network requests because
 * Exchange locks it itself to read the refresh token. A generation number discards replies that a
 * newer login has overtaken.
 */
#include "foundation/qjwtclient/qjwtclient.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include "foundation/discovery/discovery.h"
#include "foundation/vornerr.h"

namespace qjwtclient {

// Gives this file write access to the private text of a TokenVar. It takes no lock, so the caller
// must hold g_mu.
struct Access {
  static std::string& Value(TokenVar& v) { return v.value_; }
};

namespace {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

constexpr auto kLead = std::chrono::seconds(60);
constexpr auto kRetry = std::chrono::seconds(2);
// Checked before any decoding, so it bounds the work spent on one token and keeps segment lengths
// within the int that EVP_DecodeBlock takes.
constexpr size_t kMaxToken = 64 * 1024;

// The package lock: guards the token record, every TokenVar's value and the
// refresher's set-up below.
std::mutex g_mu;
TokenResponse g_record;           // GUARDED_BY(g_mu)
std::atomic<bool> g_http{false};  // the token scheme is "http://"

// The one refresher of the process.
class Refresher {
 public:
  // Takes over the tokens of a login: target variable, saved credentials,
  // both timers. Starts the task on first use. Caller holds g_mu.
  void ArmLocked(TokenVar* var, discovery::RestClient* client, std::string host, SrvCredentials creds,
                 acfg::Clock* clock, Clock::time_point refreshAt, Clock::time_point accessAt) {
    var_ = var;
    client_ = client;
    host_ = std::move(host);
    creds_ = std::move(creds);
    clock_ = clock;
    refresh_ = refreshAt;
    access_ = accessAt;
    relogin_.reset();
    // Makes a Fire whose request is still out see a changed number and drop its reply, instead of
    // overwriting the tokens and timers of this login.
    ++generation_;
    // Ends the sleep in progress, which was computed from the old timers; Run then goes round and
    // reads the new ones.
    wake_.request_stop();
    // A new thread first blocks on g_mu in Run until the caller releases it, so it starts with the
    // complete set of fields above.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }

  // Ends the thread and returns with the lock held again. A later ArmLocked starts a new thread,
  // because thread_ is left empty here.
  void StopLocked(std::unique_lock<std::mutex>& lock) {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.request_stop();
    std::jthread t = std::move(thread_);
    // Run and Fire both take g_mu, so joining with the lock held would deadlock.
    lock.unlock();
    t.join();
    lock.lock();
    var_ = nullptr;
    client_ = nullptr;
    refresh_.reset();
    access_.reset();
    relogin_.reset();
  }

 private:
  enum class Timer { kAccess, kRefresh, kRelogin };

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A stop source cannot be reset once stopped, so each round needs a new one.
      std::stop_source wake;
      acfg::Clock* clock;
      std::optional<Clock::time_point> due;
      {
        std::lock_guard lock(g_mu);
        // Published under the same lock that covers reading the timers: a login either comes
        // earlier and its timers are read below, or comes later and stops this very source. No
        // re-arm can slip in between.
        wake_ = wake;
        clock = clock_;
        for (const auto& t : {access_, refresh_, relogin_})
          if (t && (!due || *t < *due)) due = t;
      }
      // The sleep watches only the wake token, so a stop of the thread has to be forwarded to it.
      // If the stop was requested already, the callback runs right here and the sleep is cut
      // short.
      std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
      // An overdue timer gives a wait of zero and fires without sleeping. With no timer armed the
      // loop merely wakes once an hour and goes round again.
      const Duration wait = due ? std::max(Duration::zero(), *due - clock->Now()) : Duration(std::chrono::hours(1));
      if (wait > Duration::zero() && !clock->SleepFor(wait, wake.get_token())) continue;  // re-armed or stopping
      if (!due) continue;
      Fire(*clock);
    }
  }

  // Runs the timer that is due first. Its outcome is dropped when a login
  // re-armed the timers while its request was out.
  void Fire(acfg::Clock& clock) {
    const Clock::time_point now = clock.Now();
    // Everything the request needs is copied out under the lock, so the request itself can run
    // without it.
    uint64_t generation;
    Timer which;
    RefTokens cur;
    discovery::RestClient* client;
    std::string host;
    SrvCredentials creds;
    {
      std::lock_guard lock(g_mu);
      std::optional<std::pair<Clock::time_point, Timer>> first;
      // The strict comparison lets the earlier entry win a tie. If access and refresh are both due
      // at the same instant, access runs now, and refresh stays armed and fires in the next round.
      for (const auto& [t, k] : {std::pair{access_, Timer::kAccess}, std::pair{refresh_, Timer::kRefresh},
                                 std::pair{relogin_, Timer::kRelogin}})
        if (t && *t <= now && (!first || *t < first->first)) first = std::pair{*t, k};
      // A login may have moved the timers after Run released the lock, so possibly nothing is due
      // any more.
      if (!first) return;
      which = first->second;
      generation = generation_;
      (which == Timer::kAccess ? access_ : which == Timer::kRefresh ? refresh_ : relogin_).reset();
      cur = {g_record.RefToken, g_record.AuthToken};
      client = client_;
      host = host_;
      creds = creds_;
    }
    if (which == Timer::kRelogin) {
      TokenResponse reply;
      errs::error err = getOrRefNewTkn(*client, host, creds, reply, kGetToken);
      // An error is passed along the chain: a failed request becomes e1, and e1 becomes e2.
      // Testing e2 alone therefore covers the request and both expiry readings.
      auto [refExp, e1] = err ? std::pair<int64_t, errs::error>{0, err} : TokenExpiry(reply.RefToken);
      auto [accExp, e2] = e1 ? std::pair<int64_t, errs::error>{0, e1} : TokenExpiry(reply.AuthToken);
      const Clock::time_point after = clock.Now();
      std::lock_guard lock(g_mu);
      if (generation != generation_) return;
      // The record takes the reply even when an expiry in it is unreadable; the caller's variable
      // changes only when both could be read.
      if (!err) g_record = reply;
      if (e2) {
        relogin_ = after + kRetry;
        return;
      }
      // Both timers are set anew, replacing whatever the earlier tokens had left armed.
      refresh_ = LoginDue(refExp, after);
      access_ = LoginDue(accExp, after);
      if (var_) Access::Value(*var_) = reply.AuthToken;
      return;
    }
    const bool access = which == Timer::kAccess;
    RefTokens reply;
    errs::error err = getOrRefNewTkn(*client, host, cur, reply, access ? kRefreshAuth : kRefreshRef);
    const Clock::time_point after = clock.Now();
    std::lock_guard lock(g_mu);
    if (generation != generation_) return;
    if (err) {
      // A failed renewal is not repeated itself; a full login with the saved credentials takes its
      // place.
      relogin_ = after + kRetry;
      return;
    }
    // Only the token that was asked for is taken from the reply; the other one in the record stays
    // as it is.
    const std::string& fresh = access ? reply.AuthToken : reply.RefToken;
    (access ? g_record.AuthToken : g_record.RefToken) = fresh;
    auto [exp, e] = TokenExpiry(fresh);
    std::optional<Clock::time_point>& timer = access ? access_ : refresh_;
    // Without a readable expiry the same timer is tried again after 2 s, and the caller's variable
    // keeps its previous token.
    if (e) {
      timer = after + kRetry;
      return;
    }
    timer = RenewalDue(exp, after);
    if (access && var_) Access::Value(*var_) = fresh;
  }

 public:
  // After a login: 60 s before "exp", at once when that has passed.
  static Clock::time_point LoginDue(int64_t exp, Clock::time_point now) {
    // Whole seconds, rounded down: with exp 1000 and a clock at 900.4, d is 100 - 60 = 40 s and
    // the timer is due at 940.4.
    const auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto d = std::chrono::seconds(exp - nowSecs) - kLead;
    return d > Duration::zero() ? now + d : now;
  }
  // After a renewal: as after a login, but never sooner than 2 s or half the
  // new token's life, so that a server handing out short tokens is not
  // asked again and again without pause.
  static Clock::time_point RenewalDue(int64_t exp, Clock::time_point now) {
    const Clock::time_point due = LoginDue(exp, now);
    const Clock::time_point expiry{std::chrono::seconds(exp)};
    // A token living 600 s is due after 540 s, above the floor of 300 s. One living 100 s would be
    // due after 40 s, so the floor of 50 s applies. For one already expired the floor is 2 s.
    const Duration floor = std::max<Duration>(kRetry, (expiry - now) / 2);
    return due - now >= floor ? due : now + floor;
  }

 private:
  // GUARDED_BY(g_mu):
  TokenVar* var_ = nullptr;
  discovery::RestClient* client_ = nullptr;
  std::string host_;
  SrvCredentials creds_;
  acfg::Clock* clock_ = nullptr;
  // An empty value means that the timer is not armed.
  std::optional<Clock::time_point> access_, refresh_, relogin_;
  // Replaced by Run in every round; stopping it interrupts only the current sleep, not the thread.
  std::stop_source wake_;    // wakes the task when the timers change
  uint64_t generation_ = 0;  // counts logins that re-armed the timers
  std::jthread thread_;
};

// Built on first use. At process exit its destructor stops and joins the thread, if one is
// running.
Refresher& TheRefresher() {
  static Refresher r;
  return r;
}

errs::error TokenInvalid(const char* why) {
  return vornerr::New(vornerr::ErrTokenInvalidOrExpired, "Token not valid", errs::New(why));
}

// Base64URL with or without padding.
std::optional<std::string> DecodeSegment(std::string_view seg) {
  // EVP_DecodeBlock knows only the standard alphabet and whole groups of four, so the URL
  // characters are mapped back and the padding is completed first.
  std::string s(seg);
  for (auto& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes, so they are cut off again: "QQ" becomes "QQ==",
  // decodes to 3 bytes, and 3 - 2 leaves the single byte "A". A text one character over a multiple
  // of four would need three pads and is refused.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A scheme already present in the host wins over the process-wide setting.
std::string WithScheme(const std::string& host) {
  if (host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0) return host;
  return TokenScheme() + host;
}

const char* PathOf(int kind) {
  switch (kind) {
    case kGetToken: return "/api/v1/auth/srv/gettoken";
    case kRefreshAuth: return "/api/v1/auth/srv/refauthtkn";
    case kRefreshRef: return "/api/v1/auth/srv/refreftkn";
    default: return nullptr;
  }
}

// The request path shared by the three kinds: `json` is the body, `shown`
// its printed form for error texts; the reply body comes back in `out`.
errs::error Exchange(discovery::RestClient& client, const std::string& host, const std::string& json,
                     const std::string& shown, int kind, std::string& out) {
  const char* path = PathOf(kind);
  if (!path) return vornerr::New(vornerr::ErrInvalidInput, "Provided token type is invalid");
  discovery::RestRequest req;
  req.Method = "POST";
  req.Url = WithScheme(host) + path;
  req.Body = json;
  // A login has no refresh token to present yet, so only renewals carry these headers. The caller
  // must not hold g_mu, which is not recursive.
  if (kind != kGetToken) {
    std::lock_guard lock(g_mu);
    req.Headers = {{"Content-Type", "application/json"}, {"Authorization", g_record.RefToken}};
  }
  discovery::RestResponse resp;
  if (errs::error err = client.Do(req, resp))
    return vornerr::New(vornerr::ErrInternalError,
                        gofmt::Sprintf("Error in sending client request %v to %v", gofmt::Value::String(shown),
                                       req.Url),
                        err);
  if (resp.Status != 200)
    return vornerr::New(vornerr::ErrInternalError,
                        gofmt::Sprintf("Error in retriving token for %v from %s response code %v",
                                       gofmt::Value::String(shown), req.Url, resp.Status));
  out = std::move(resp.Body);
  return nullptr;
}

}  // namespace

std::string TokenVar::Get() const {
  std::lock_guard lock(g_mu);
  return value_;
}

gofmt::Value GoValue(const SrvCredentials& c) {
  return gofmt::Value::Record("qjwtclient.SrvCredentials", {{"Uid", gofmt::Value::String(c.Uid)},
                                                             {"Name", gofmt::Value::String(c.Name)},
                                                             {"Fdn", gofmt::Value::String(c.Fdn)}});
}

gofmt::Value GoValue(const RefTokens& t) {
  // An empty token prints as empty, so a printed record still shows that a token was absent.
  auto redacted = [](const std::string& s) { return gofmt::Value::String(s.empty() ? "" : "<redacted>"); };
  return gofmt::Value::Record("qjwtclient.RefTokens",
                              {{"RefToken", redacted(t.RefToken)}, {"AuthToken", redacted(t.AuthToken)}});
}

std::string TokenScheme() { return g_http.load() ? "http://" : "https://"; }

namespace {

// Marshals the body, exchanges it and decodes the reply, for either pair of body and reply types.
template <class Body, class Reply>
errs::error Request(discovery::RestClient& client, const std::string& host, const Body& body, Reply& reply,
                    int kind) {
  std::string json;
  if (errs::error err = gojson::Marshal(body, json))
    return vornerr::New(vornerr::ErrInternalError, "Error in marshal the request", err);
  // Error texts quote this printed form instead of the JSON body, which holds the tokens in clear.
  const std::string shown = gofmt::Sprintf("%v", body);
  std::string out;
  if (errs::error err = Exchange(client, host, json, shown, kind, out)) return err;
  // PathOf cannot return null in the text below, since Exchange has already refused unknown kinds.
  if (errs::error err = gojson::Unmarshal(out, reply))
    return vornerr::New(vornerr::ErrInternalError,
                        gofmt::Sprintf("Error in decoding token reply for %v from %s", gofmt::Value::String(shown),
                                       WithScheme(host) + PathOf(kind)),
                        err);
  return nullptr;
}

}  // namespace

errs::error getOrRefNewTkn(discovery::RestClient& client, const std::string& host, const SrvCredentials& body,
                           TokenResponse& reply, int kind) {
  return Request(client, host, body, reply, kind);
}

errs::error getOrRefNewTkn(discovery::RestClient& client, const std::string& host, const RefTokens& body,
                           RefTokens& reply, int kind) {
  return Request(client, host, body, reply, kind);
}

std::pair<nlohmann::json, errs::error> RetriveClaimsFromToken(const std::string& token) {
  if (token.size() > kMaxToken) return {nlohmann::json(), TokenInvalid("Invalid token")};
  // Exactly two dots are required, so "a.b" and "a.b.c.d" are both refused. The third part is not
  // decoded.
  const size_t a = token.find('.');
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos)
    return {nlohmann::json(), TokenInvalid("Invalid token")};
  auto header = DecodeSegment(std::string_view(token).substr(0, a));
  auto claims = DecodeSegment(std::string_view(token).substr(a + 1, b - a - 1));
  if (!header || !claims) return {nlohmann::json(), TokenInvalid("Invalid token")};
  // With exceptions switched off, a parse failure yields a discarded value, which is tested below.
  auto h = nlohmann::json::parse(*header, nullptr, false);
  auto c = nlohmann::json::parse(*claims, nullptr, false);
  if (h.is_discarded() || !h.is_object() || c.is_discarded() || !c.is_object())
    return {nlohmann::json(), TokenInvalid("Invalid token")};
  return {c, nullptr};
}

std::pair<int64_t, errs::error> TokenExpiry(const std::string& token) {
  auto [claims, err] = RetriveClaimsFromToken(token);
  if (err) return {0, err};
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return {0, TokenInvalid("Invalid token")};
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Converting a double outside the int64_t range is undefined, hence the bounds. A value inside
    // them loses its fraction: 1700000000.9 gives 1700000000.
    if (!(d > -9.2e18 && d < 9.2e18)) return {0, TokenInvalid("Invalid token")};
    return {static_cast<int64_t>(d), nullptr};
  }
  // A larger unsigned value would not fit the signed result.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return {0, TokenInvalid("Invalid token")};
  return {it->get<int64_t>(), nullptr};
}

errs::error GetMyToken(TokenVar& token, const ConnInfo& info, const Options& options) {
  // Only ever switched on here; a later call without the variable set leaves plain HTTP in force.
  if (discovery::NoHttpsRequested(std::getenv("QUARN_NOHTTPS"))) g_http = true;
  if (!info.Client) return vornerr::New(vornerr::ErrInvalidInput, "no HTTPS client given for the token request");
  {
    std::lock_guard lock(g_mu);
    // The old tokens are forgotten before the login, so CurrentTokens returns an empty record
    // while it runs and after it fails.
    g_record = TokenResponse{};
  }
  const SrvCredentials creds{"", info.Hostname, ""};
  TokenResponse reply;
  if (errs::error err = getOrRefNewTkn(*info.Client, info.Ip, creds, reply, kGetToken)) return err;
  acfg::Clock* clock = options.clock ? options.clock : &acfg::SystemClock();
  std::lock_guard lock(g_mu);
  // Stored before the expiry checks, so the record holds the reply even when one of them makes
  // this call fail; the caller's variable and the timers are then left untouched.
  g_record = reply;
  auto [refExp, e1] = TokenExpiry(reply.RefToken);
  if (e1) return e1;
  auto [accExp, e2] = TokenExpiry(reply.AuthToken);
  if (e2) return e2;
  const auto now = clock->Now();
  Access::Value(token) = reply.AuthToken;
  // The refresher keeps the pointers to the variable, the client and the clock after this call
  // returns, so all three must outlive its use of them.
  TheRefresher().ArmLocked(&token, info.Client, info.Ip, creds, clock, Refresher::LoginDue(refExp, now),
                           Refresher::LoginDue(accExp, now));
  return nullptr;
}

TokenResponse CurrentTokens() {
  std::lock_guard lock(g_mu);
  return g_record;
}

void ResetForTest() {
  std::unique_lock lock(g_mu);
  // Joined before the record is cleared, so a request still finishing in the thread cannot fill it
  // again afterwards.
  TheRefresher().StopLocked(lock);
  g_record = TokenResponse{};
  g_http = false;
}

}  // namespace qjwtclient
