// quarnagents idle after its start: resident memory and thread count, read
// from /proc once registration was answered and the process sat idle for two
// seconds. Baseline in the same run: the simulated Quarn server (a Go HTTPS
// daemon) idle, read the same way. Two agent command lines: the default
// worker counts and one worker per pool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "util.h"
#include "world.h"

namespace {

struct ProcFigures {
  double rssKiB = 0;
  double threads = 0;
};

ProcFigures Read(int pid) {
  ProcFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::strtod(line.c_str() + 6, nullptr);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::strtod(line.c_str() + 8, nullptr);
  }
  return f;
}

void Idle(benchmark::State& state, std::vector<std::string> flags) {
  ::setenv("QUARN_BUILD_DIR", QUARN_BENCH_BUILD_DIR, 0);
  ::setenv("QUARN_SOURCE_DIR", QUARN_BENCH_SOURCE_DIR, 0);
  for (auto _ : state) {
    agenttest::World w;
    if (!w.Init(true) || w.Skipped()) {
      state.SkipWithError("no sandbox, quarnsim or slapd");
      return;
    }
    agenttest::Proc agent;
    if (!agent.Start(w.Argv(flags), w.Env())) {
      state.SkipWithError("agent did not start");
      return;
    }
    const bool registered = agenttest::Eventually(
        [&] {
          auto log = w.sim.Log("/api/v1/policy/agents/register");
          return !log.empty() && log.back()["status"] == 200;
        },
        std::chrono::seconds(60));
    if (!registered) {
      state.SkipWithError("agent did not register");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcFigures a = Read(agent.Pid());
    const int simPid = w.sim.Pid();
    const ProcFigures s = simPid > 0 ? Read(simPid) : ProcFigures{};
    state.counters["agent_rss_MiB"] = a.rssKiB / 1024;
    state.counters["agent_threads"] = a.threads;
    state.counters["sim_rss_MiB"] = s.rssKiB / 1024;
    state.counters["sim_threads"] = s.threads;
    state.counters["rss_ratio"] = s.rssKiB > 0 ? a.rssKiB / s.rssKiB : 0;
    agent.Signal(SIGTERM);
    agent.Wait(std::chrono::seconds(30));
  }
}

BENCHMARK_CAPTURE(Idle, default_workers, std::vector<std::string>{})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Idle, one_worker_per_pool,
                  std::vector<std::string>{"-njob=1", "-nfile=1", "-nchunk=1", "-nmirljob=1", "-nmirlfile=1", "-nttl=1"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
