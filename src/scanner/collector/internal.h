// What the collector's source files share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/conc/channel.h"
#include "foundation/vornerr.h"
#include "scanner/collector/collector.h"

namespace scanner::collector {

// Posts of one call: the first and two repeats on 503 or 504.
inline constexpr int kPostsPerCall = 3;

struct Package {
  mutable std::mutex mu;
  std::shared_ptr<https::Client> client;      // guarded by mu
  std::string host;                           // guarded by mu; "" = the collector address
  std::function<std::string()> token;         // guarded by mu
  std::string certName;                       // guarded by mu
  std::shared_ptr<conc::Channel<int>> trigger;  // guarded by mu
  std::atomic<uint8_t> version{2};
  std::atomic<bool> unavailable{false};

  std::string Host() const;
  std::string Token() const;
  std::shared_ptr<https::Client> Client() const;
};
Package& State();

struct PostResult {
  int status = 0;    // the final status; 0 after a transport error
  int attempt = 0;   // posts made before the final one
  errs::error err;   // the transport error
};
// Up to kPostsPerCall posts of `json` to `url` (503 and 504 repeated at once).
PostResult PostJSON(const std::string& url, const std::string& json, std::string* replyBody);

std::string EndpointURL(const std::string& endpoint);
errs::error CallEndpoint(const std::string& endpoint, uint8_t minVersion, const std::string& json,
                         const ReplyDecoder* reply);
void TriggerUnavailable();

}  // namespace scanner::collector
