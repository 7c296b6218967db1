// One JSON POST through the agent's HTTPS client with the access token
// current at that moment: what the metadata uploads and the job-status
// report send on each attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/error.h"

namespace engine {

struct AgentPostResult {
  errs::error err;              // no exchange (transport failure), or the body failed
  bool bodyUnreadable = false;  // a status came, but its body did not (cut off or over the cap)
  int status = 0;
  std::string body;
};

// A POST of `json` to `url` ("Content-Type: application/json", "Authorization"
// the agent's token). A reply body longer than `bodyCap` is unreadable.
AgentPostResult PostAgentJSON(const std::string& url, const std::string& json, size_t bodyCap,
                              bool withContentType = true);

// The pause between retries of one kind of request: a sleep, unless a test
// put a recorder in its place.
class RetryPause {
 public:
  void Set(std::function<void(std::chrono::milliseconds)> pause);
  void Pause(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::function<void(std::chrono::milliseconds)> pause_;  // GUARDED_BY(mu_); empty: sleep
};

}  // namespace engine
