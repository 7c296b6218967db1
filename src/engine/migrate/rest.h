// Internal to the migration step: one POST to the Quarn server with the
// agent's client and current token, and the retry-loop bookkeeping that
// every request here shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace engine::migrate_detail {

struct Reply {
  errs::error err;          // the exchange failed (no status)
  bool bodyFailed = false;  // the exchange failed while the body was read (over its cap)
  int status = 0;
  std::string body;
};

// POSTs `body` to httpsScheme + host + path with "Authorization" (the
// current token), and "Content-Type"/"Vorn-Arg" when not empty. The reply
// body is kept up to `cap` bytes; a longer one fails the exchange.
Reply Post(const std::string& host, std::string_view path, std::string_view body, std::string_view contentType,
           std::string_view vornArg, size_t cap);

inline bool IsBusy(int status) { return status == 503 || status == 504; }
inline bool IsRefusal(int status) { return status == 400 || status == 429; }
// Only a 2xx status is a success where the answer decides a deletion.
inline bool IsStrictSuccess(int status) { return status >= 200 && status < 300; }
// The lenient rule of the clean-up requests: below 300 or above 510.
inline bool IsLenientSuccess(int status) { return status < 300 || status > 510; }

// Transport errors are retried at once while the attempt count is at most this.
inline constexpr int kTransportRetries = 3;

// The first `n` bytes of a body for a log line.
std::string Clip(std::string_view body, size_t n = 512);

}  // namespace engine::migrate_detail
