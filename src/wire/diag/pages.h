// The pages of the diagnostics listener (internal to diag).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "wire/diag/diag.h"
#include "wire/rpc/server.h"

namespace diag {

struct Listener::State {
  std::string program;
  std::mutex mu;
  std::condition_variable cv;  // stopping was set
  bool stopping = false;       // guarded by mu
  bool profiling = false;      // a CPU profile is being taken; guarded by mu
};

// The page table of one listener; the handlers share `state`.
std::shared_ptr<const rpc::PageTable> MakePages(std::shared_ptr<Listener::State> state);

// The longest CPU profile a request may ask for.
inline constexpr long kMaxProfileSeconds = 3600;

// The value of `key` in the query of a request target ("" when absent),
// with %XX and '+' decoded as a form value is.
std::string QueryValue(const std::string& target, const std::string& key);

}  // namespace diag
