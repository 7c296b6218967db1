// Token client: obtains the access token that every REST call of a daemon
// sends in "Authorization", and keeps it fresh for the life of the process.
//
// GetMyToken logs in with the server name, writes the access token into the
// caller's TokenVar and arms the one refresher of the process. The refresher
// renews the access token and the refresh token 60 s before each expires
// (their "exp" claim; the signature is never checked: the token is opaque to
// us), and logs in again 2 s after a renewal fails, every 2 s until that
// works. A later GetMyToken re-arms the same refresher; there is never a
// second one. A token that lives 60 s or less is renewed at once after a
// login, but a renewal never re-arms itself sooner than 2 s (or half the new
// token's life, if longer), so short-lived tokens cannot make it spin.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/acfg/clock.h"
#include "foundation/discovery/restclient.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace qjwtclient {

// The caller's token text. Writers and readers go through this package's
// lock, so a reader always copies a whole token, the old or the new one.
// The refresher keeps writing into the variable given to the last
// GetMyToken: it must live as long as the process (the daemons own one).
class TokenVar {
 public:
  std::string Get() const;

 private:
  friend struct Access;
  std::string value_;  // GUARDED_BY(the package lock)
};

struct ConnInfo {
  discovery::RestClient* Client = nullptr;
  std::string Ip;        // host of the token calls (the auth-server address)
  std::string Hostname;  // server name sent in the token request
};

struct SrvCredentials {
  std::string Uid;   // "uid"
  std::string Name;  // "name"
  std::string Fdn;   // "fdn"

  static constexpr auto GoJsonFields() {
    return gojson::Record<SrvCredentials>("qjwtclient.SrvCredentials", gojson::Field("uid", &SrvCredentials::Uid),
                                          gojson::Field("name", &SrvCredentials::Name),
                                          gojson::Field("fdn", &SrvCredentials::Fdn));
  }
};
gofmt::Value GoValue(const SrvCredentials& c);

struct TokenResponse {
  std::string Uid;        // "uid"
  std::string RefToken;   // "reftoken"
  std::string AuthToken;  // "authtoken"

  static constexpr auto GoJsonFields() {
    return gojson::Record<TokenResponse>("qjwtclient.TokenResponse", gojson::Field("uid", &TokenResponse::Uid),
                                         gojson::Field("reftoken", &TokenResponse::RefToken),
                                         gojson::Field("authtoken", &TokenResponse::AuthToken));
  }
};

// Body and reply of both renewals. Prints with its tokens redacted.
struct RefTokens {
  std::string RefToken;   // "reftoken"
  std::string AuthToken;  // "authtoken"

  static constexpr auto GoJsonFields() {
    return gojson::Record<RefTokens>("qjwtclient.RefTokens", gojson::Field("reftoken", &RefTokens::RefToken),
                                     gojson::Field("authtoken", &RefTokens::AuthToken));
  }
};
gofmt::Value GoValue(const RefTokens& t);

enum TokenKind : int { kGetToken = 1, kRefreshAuth = 2, kRefreshRef = 3 };

struct Options {
  acfg::Clock* clock = nullptr;  // default: acfg::SystemClock()
};

// Logs in, writes the access token into `token`, arms the refresher. One
// attempt; the first error is returned and nothing is started.
errs::error GetMyToken(TokenVar& token, const ConnInfo& info, const Options& options = {});

// One token service request of `kind` (1 token, 2 access renewal, 3 refresh
// renewal). Kinds 2 and 3 carry the token record's refresh token in
// "Authorization".
errs::error getOrRefNewTkn(discovery::RestClient& client, const std::string& host, const SrvCredentials& body,
                           TokenResponse& reply, int kind);
errs::error getOrRefNewTkn(discovery::RestClient& client, const std::string& host, const RefTokens& body,
                           RefTokens& reply, int kind);

// The claims of a token, signature not checked. Error code
// ErrTokenInvalidOrExpired, "Token not valid", when the text is no token or
// its claims are no JSON object.
std::pair<nlohmann::json, errs::error> RetriveClaimsFromToken(const std::string& token);
// The token's "exp" as whole seconds since 1970; the same error when absent
// or not a number.
std::pair<int64_t, errs::error> TokenExpiry(const std::string& token);

// "https://" or, once QUARN_NOHTTPS was found "true"/"TRUE", "http://".
std::string TokenScheme();

// A copy of the process's token record.
TokenResponse CurrentTokens();

// Stops the refresher and forgets all state (tests only).
void ResetForTest();

}  // namespace qjwtclient
