// Fetching the agent configuration with back-off.
#include <unistd.h>

#include <cstdio>
#include <shared_mutex>

#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"

namespace acfg {
namespace {

[[noreturn]] void EndProcess(int status) {
  // _exit runs no atexit handlers and does not flush stdio, so buffered output is written out
  // first.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

void GetMyConfigfromQuarn(discovery::RestClient& client, const discovery::QuarnInfo& quarnInfo,
                          AgtQuarnInfo& out, const FetchOptions& options) {
  Clock& clock = options.clock ? *options.clock : SystemClock();
  std::string server, name;
  {
    // The lock covers only the copying: held through the loop, whose waits can last days, it would
    // block writers.
    std::shared_lock lock(quarnInfo.mu);
    if (!quarnInfo.ConfigServers.empty()) server = quarnInfo.ConfigServers.front();
    name = quarnInfo.ServerName;
  }
  // Monotonic, so setting the wall clock cannot shorten or stretch the back-off.
  const auto start = clock.Monotonic();
  std::chrono::seconds pause(120);
  for (;;) {
    errs::error err = server.empty() ? errs::New("no configuration server known")
                                     : discovery::GetAgtConfig(client, server, name, out);
    if (!err) return;
    qlog::Errorf("Unable to fetch agent configuration from Quarn, going to sleep for %d seconds. Error = %v",
                 static_cast<int64_t>(pause.count()), err);
    clock.SleepFor(pause);
    const double hours =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic() - start).count()) /
        3600000000000.0;
    // The elapsed time is taken after the sleep and includes the fetches. With fetches that fail
    // at once, retries come at 2, 6, 14, 30 and 62 minutes; by then the hour has passed, so the
    // next pause is one hour, not 64 minutes.
    if (hours < 1) {
      pause *= 2;
    } else if (hours <= 24) {
      pause = std::chrono::hours(1);
    } else if (hours <= 168) {
      pause = std::chrono::hours(24);
    } else {
      qlog::Warn("Unable to fetch agent configuration from Quarn. Shutting down.");
      if (options.exit) {
        options.exit(255);
        return;
      }
      EndProcess(255);
    }
  }
}

AgtQuarnInfo AgentCfgInit(discovery::RestClient& client, const discovery::QuarnInfo& quarnInfo,
                          const FetchOptions& options) {
  AgtQuarnInfo fetched;
  GetMyConfigfromQuarn(client, quarnInfo, fetched, options);
  // Applies and makes current in one step, so no other writer can come between.
  ApplyNewConfig(fetched);
  return fetched;
}

}  // namespace acfg
