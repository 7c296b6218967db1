// The agent's RPC service (RunStatusHandler, in this process) against Go's
// own net/rpc server answering the same method with the same reply, both
// called by the same Go net/rpc client: latency p50/p99 and calls per second
// with 1 and 16 connections; then resident memory and threads added by 1,000
// idle connections, against the Go server's.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

std::map<std::string, double> g_calls_per_sec;  // "agent/1" ... for the ratios

void Calls(benchmark::State& state, bool agentSide) {
  const int conns = static_cast<int>(state.range(0));
  const int calls = 20000;
  std::unique_ptr<AgentServer> a;
  std::unique_ptr<GoServer> g;
  uint16_t port;
  if (agentSide) {
    a = std::make_unique<AgentServer>(256);
    port = a->port;
  } else {
    g = std::make_unique<GoServer>();
    port = g->port;
  }
  nlohmann::json res;
  for (auto _ : state) {
    std::string out;
    const int rc = testproc::Run({QUARN_BENCH_PEER, "bench", "-conns", std::to_string(conns), "-calls",
                                  std::to_string(calls), "127.0.0.1:" + std::to_string(port)},
                                 &out);
    res = nlohmann::json::parse(out, nullptr, false);
    if (rc != 0 || res.is_discarded()) {
      state.SkipWithError(("peer failed: " + out).c_str());
      return;
    }
  }
  state.counters["p50_us"] = res["p50_us"].get<double>();
  state.counters["p99_us"] = res["p99_us"].get<double>();
  state.counters["calls_per_sec"] = res["calls_per_sec"].get<double>();
  g_calls_per_sec[std::string(agentSide ? "agent/" : "go/") + std::to_string(conns)] =
      res["calls_per_sec"].get<double>();
}

void BM_AgentCalls(benchmark::State& s) { Calls(s, true); }
void BM_GoCalls(benchmark::State& s) { Calls(s, false); }
BENCHMARK(BM_GoCalls)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentCalls)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::this_thread::sleep_for(std::chrono::seconds(1));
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  for (const char* n : {"1", "16"}) {
    const double a = g_calls_per_sec["agent/" + std::string(n)], g = g_calls_per_sec["go/" + std::string(n)];
    if (a > 0 && g > 0) std::printf("calls/s agent/Go with %s connection(s): %.2f\n", n, a / g);
  }
  return 0;
}
