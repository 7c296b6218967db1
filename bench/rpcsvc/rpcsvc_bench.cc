// The agent's RPC service (RunStatusHandler, in this process) against Go's
// own net/rpc server answering the same method with the same reply, both
// called by the same Go net/rpc client: latency p50/p99 and calls per second
// with 1 and 16 connections, the two servers taking turns over several rounds
// (--rounds=N, default 5); then resident memory and threads added by 1,000
// idle connections, against the Go server's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/rpcsvc/service.h"
#include "engine/core/state.h"
#include "foundation/qlog.h"
#include "gob/subprocess.h"

namespace {

struct Figures {
  double rssKiB = 0, threads = 0;
};

Figures Proc(int pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::strtod(line.c_str() + 6, nullptr);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::strtod(line.c_str() + 8, nullptr);
  }
  return f;
}

// The child of this process running the peer in `mode`.
int ChildPid(const std::string& mode) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(std::string(1, '\0') + mode + std::string(1, '\0')) != std::string::npos)
      return std::atoi(name.c_str());
  }
  return -1;
}

// The agent's service on a loopback port of this process.
struct AgentServer {
  explicit AgentServer(size_t maxConnections) : srv(Options(maxConnections)) {
    qlog::QlogInit(qlog::Logger{-1, "Error", "UPL-AGENT"});
    if (agent::RegisterHandlers(srv) || srv.Listen("127.0.0.1:0", &port)) std::abort();
    srv.Serve();
  }
  static rpc::ServerOptions Options(size_t maxConnections) {
    rpc::ServerOptions o;
    o.max_connections = maxConnections;
    return o;
  }
  rpc::Server srv;
  uint16_t port = 0;
};

// Go's net/rpc server (the peer's "serve" mode).
struct GoServer {
  GoServer() {
    if (!child.Start({QUARN_BENCH_PEER, "serve"})) std::abort();
    std::string line;
    if (!child.ReadLine(&line) || line.rfind("port ", 0) != 0) std::abort();
    port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  }
  testproc::Child child;
  uint16_t port = 0;
};

struct Run {
  double p50 = 0, p99 = 0, callsPerSec = 0;
};

// One run of the Go client: `calls` calls over `conns` connections to `port`.
bool CallRun(uint16_t port, int conns, int calls, Run* out, std::string* failure) {
  std::string text;
  const int rc = testproc::Run({QUARN_BENCH_PEER, "bench", "-conns", std::to_string(conns), "-calls",
                                std::to_string(calls), "127.0.0.1:" + std::to_string(port)},
                               &text);
  const nlohmann::json res = nlohmann::json::parse(text, nullptr, false);
  if (rc != 0 || res.is_discarded()) {
    *failure = "peer failed: " + text;
    return false;
  }
  out->p50 = res["p50_us"].get<double>();
  out->p99 = res["p99_us"].get<double>();
  out->callsPerSec = res["calls_per_sec"].get<double>();
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int g_rounds = 5;

// Both servers up for the whole run; each round calls Go's and then the
// agent's (the order swapped every other round) with 1 and with 16
// connections, so that what the machine's other load does falls on both.
// Rows: each round's calls/s and the ratio; the counters hold the medians.
void BM_CallsInterleaved(benchmark::State& state) {
  const int calls = 20000;
  AgentServer agent(256);
  GoServer go;
  std::map<std::string, std::vector<double>> rate, p50, p99;  // by "go/1" ...
  std::vector<double> ratio1, ratio16;
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::printf("%-5s %-5s %12s %12s %6s %16s %16s\n", "round", "conns", "Go calls/s", "agent calls/s", "ratio",
              "Go p50/p99 us", "agent p50/p99 us");
  for (auto _ : state) {
    for (int round = 1; round <= g_rounds; ++round) {
      for (int conns : {1, 16}) {
        Run runs[2];  // Go, agent
        for (int k = 0; k < 2; ++k) {
          const int side = round % 2 ? k : 1 - k;
          std::string failure;
          if (!CallRun(side == 0 ? go.port : agent.port, conns, calls, &runs[side], &failure)) {
            state.SkipWithError(failure.c_str());
            return;
          }
        }
        const std::string n = std::to_string(conns);
        for (int side = 0; side < 2; ++side) {
          const std::string key = (side == 0 ? "go/" : "agent/") + n;
          rate[key].push_back(runs[side].callsPerSec);
          p50[key].push_back(runs[side].p50);
          p99[key].push_back(runs[side].p99);
        }
        const double r = runs[1].callsPerSec / runs[0].callsPerSec;
        (conns == 1 ? ratio1 : ratio16).push_back(r);
        std::printf("%-5d %-5d %12.0f %12.0f %6.2f %9.0f/%-6.0f %9.0f/%-6.0f\n", round, conns, runs[0].callsPerSec,
                    runs[1].callsPerSec, r, runs[0].p50, runs[0].p99, runs[1].p50, runs[1].p99);
        std::fflush(stdout);
      }
    }
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  for (const char* n : {"1", "16"}) {
    const std::string g = std::string("go/") + n, a = std::string("agent/") + n;
    std::printf("median of %d rounds, %s connection(s): Go %.0f calls/s (p50 %.0f us, p99 %.0f us), agent %.0f calls/s "
                "(p50 %.0f us, p99 %.0f us), ratio agent/Go %.2f (median of the rounds' ratios)\n",
                g_rounds, n, Median(rate[g]), Median(p50[g]), Median(p99[g]), Median(rate[a]), Median(p50[a]),
                Median(p99[a]), Median(std::string(n) == "1" ? ratio1 : ratio16));
  }
  state.counters["ratio_1"] = Median(ratio1);
  state.counters["ratio_16"] = Median(ratio16);
}
BENCHMARK(BM_CallsInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory with 1,000 idle connections: what they add to the server process.
void Idle(benchmark::State& state, bool agentSide) {
  constexpr int kConns = 1000;
  std::unique_ptr<AgentServer> a;
  std::unique_ptr<GoServer> g;
  uint16_t port;
  int pid;
  if (agentSide) {
    a = std::make_unique<AgentServer>(static_cast<size_t>(state.range(0)));
    port = a->port;
    pid = ::getpid();
  } else {
    g = std::make_unique<GoServer>();
    port = g->port;
    pid = ChildPid("serve");
    if (pid < 0) {
      state.SkipWithError("Go server process not found");
      return;
    }
  }
  Figures before, after;
  int opened = 0;
  for (auto _ : state) {
    before = Proc(pid);
    testproc::Child idle;
    if (!idle.Start({QUARN_BENCH_PEER, "idle", "-conns", std::to_string(kConns), "127.0.0.1:" + std::to_string(port)}))
      std::abort();
    std::string line;
    if (!idle.ReadLine(&line, std::chrono::seconds(120)) || line.rfind("ready ", 0) != 0) {
      state.SkipWithError("idle peer failed");
      return;
    }
    opened = std::atoi(line.c_str() + 6);
    // Threads a connection took for a slow first call end within a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    after = Proc(pid);
  }
  state.counters["connections"] = opened;
  state.counters["rss_added_KiB"] = after.rssKiB - before.rssKiB;
  state.counters["KiB_per_conn"] = opened ? (after.rssKiB - before.rssKiB) / opened : 0;
  state.counters["threads_added"] = after.threads - before.threads;
}
void BM_GoIdle(benchmark::State& s) { Idle(s, false); }
void BM_AgentIdle(benchmark::State& s) { Idle(s, true); }
BENCHMARK(BM_GoIdle)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// 256: the agent's own bound on connections; 1100: room for all 1,000.
BENCHMARK(BM_AgentIdle)->Arg(256)->Arg(1100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::atoi(arg.c_str() + 9));
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
