// The diagnostics listener in this process: every page answers with what it
// promises, a CPU profile is read by Go's pprof, one profile at a time, a
// stop ends a profile in progress, only loopback addresses are accepted, and
// with an RPC server the listener serves its RPC paths while the pages stay
// off the server's other ports.
#include "wire/diag/diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/qlog.h"
#include "httpget.h"
#include "wire/diag/pages.h"
#include "wire/rpc/client.h"
#include "wire/rpc/server.h"

namespace {

using diagtest::Fetch;
using namespace std::chrono_literals;

// Runs during static initialization, before main and so before any test starts a listener. The
// bool is there only to give the lambda an initializer to run in.
const bool kQuietLog = [] {
  qlog::QlogInit(qlog::Logger{-1, "error", ""});
  return true;
}();

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Port 0 lets the kernel pick a free port, which callers read back with Port(). A failed start is
// recorded here without ending the test, so each caller still has to check the pointer before
// using it.
std::unique_ptr<diag::Listener> StartOrDie(diag::Options opts = {.program = "diagtest"}) {
  std::unique_ptr<diag::Listener> l;
  errs::error err = diag::Listener::Start("127.0.0.1:0", opts, &l);
  EXPECT_FALSE(err) << err.Error();
  return l;
}

// One request and what its answer must hold: every string in `contains` has to occur somewhere in
// the body. An empty list checks just the status and the content type.
struct PageCase {
  const char* target;
  int status;
  const char* contentType;
  std::vector<std::string> contains;
};

TEST(DiagPages, EachAnswersWithItsContent) {
  auto l = StartOrDie();
  ASSERT_TRUE(l);
  const std::string pid = std::to_string(getpid());
  const PageCase cases[] = {
      {"/debug/pprof/", 200, "text/html", {"diagtest /debug/pprof/", "Process " + pid, "/debug/pprof/cmdline",
                                          "/debug/pprof/profile?seconds=30", "/debug/pprof/malloc",
                                          "/debug/pprof/threads"}},
      {"/debug/pprof", 200, "text/html", {"/debug/pprof/threads"}},
      {"/debug/pprof/malloc", 200, "text/plain", {"# allocator: ", "VmRSS:", "Threads:"}},
      {"/debug/pprof/threads", 200, "text/plain", {"(process " + pid + ", diagtest)", "TID", "WAIT CHANNEL"}},
      {"/debug/pprof/profile?seconds=3601", 400, "text/plain", {"exceeds 3600 s"}},
      {"/debug/pprof/nosuch", 404, "text/plain", {"404 page not found"}},
      // Without an RPC server the RPC paths are not there.
      {"/_goRPC_", 404, "text/plain", {}},
      {"/debug/rpc", 404, "text/plain", {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Fetch(l->Port(), c.target);
    // Ends the whole test at the first wrong status, since the remaining checks would then be
    // reading a different page. The scoped trace names the target that failed.
    ASSERT_EQ(r.status, c.status) << r.error << r.head << r.body;
    EXPECT_TRUE(Contains(r.head, std::string("Content-Type: ") + c.contentType)) << r.head;
    for (const std::string& part : c.contains) EXPECT_TRUE(Contains(r.body, part)) << part << "\n" << r.body;
  }
}

TEST(DiagPages, CmdlineIsThisProcesssArguments) {
  auto l = StartOrDie();
  ASSERT_TRUE(l);
  // The kernel puts a NUL after every argument, the last one included. The page is expected to
  // keep the NULs between arguments and leave out the final one.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(want.empty());
  want.pop_back();  // the last NUL
  auto r = Fetch(l->Port(), "/debug/pprof/cmdline");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, want);
}

TEST(DiagPages, ThreadsShowNameAndState) {
  auto l = StartOrDie();
  ASSERT_TRUE(l);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Carries the kernel's thread id out of the thread. It is set after the name, so once get()
  // returns the name is already in place.
  std::promise<long> tidP;
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "diag-sleeper");
    tidP.set_value(syscall(SYS_gettid));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  const long tid = tidP.get_future().get();
  std::this_thread::sleep_for(50ms);  // lets it reach the wait (a running line would still name it)
  auto r = Fetch(l->Port(), "/debug/pprof/threads");
  {
    // The thread is released and joined before the next ASSERT. A failed ASSERT returns from the
    // test, and destroying a std::thread that is still joinable calls std::terminate.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  sleeper.join();
  ASSERT_EQ(r.status, 200) << r.error;
  // The columns are id, state, two decimal numbers, wait channel and name. The newline and spaces
  // in front keep id 123 from matching the tail of 4123, and both states are accepted because the
  // short sleep does not guarantee that the thread is waiting.
  const std::regex line("\\n +" + std::to_string(tid) + "  [RS] \\((running|sleeping)\\) +[0-9.]+ +[0-9.]+  \\S+ +diag-sleeper\\n");
  EXPECT_TRUE(std::regex_search(r.body, line)) << r.body;
  // The connection's own thread, named by the listener.
  EXPECT_TRUE(Contains(r.body, " rpc-conn\n")) << r.body;
  // One line per thread of the process.
  std::smatch m;
  // The page states its own count at the top, and that number must equal the lines that begin with
  // an id. Taking both from one answer means threads that start or end later cannot upset the
  // comparison.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("^threads: ([0-9]+)")));
  size_t lines = 0;
  std::istringstream body(r.body);
  // regex_match has to cover the whole line: optional spaces, digits, two spaces, then the rest.
  // The "threads: N" line starts with a letter and so is not counted.
  for (std::string s; std::getline(body, s);) lines += std::regex_match(s, std::regex(" *[0-9]+  .*")) ? 1 : 0;
  EXPECT_EQ(lines, std::stoul(m[1])) << r.body;
}

// Spends CPU in a function of its own until told to stop.
__attribute__((noinline)) uint64_t DiagBurnCpu(const std::atomic<bool>& stop) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // Relaxed order is enough because the flag publishes no other data. It is read once per 100000
  // rounds, so nearly all the time goes to the arithmetic, and returning x keeps that work from
  // being optimized away.
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull + (x >> 29);
  }
  return x;
}

// The path of the running test binary, which the pprof tools need to turn addresses into names.
// readlink adds no terminating NUL, so the length comes from its result; a failure gives "".
std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(DiagProfile, PprofReadsItAndFindsTheHotFunction) {
  auto l = StartOrDie();
  ASSERT_TRUE(l);
  std::atomic<bool> stop{false};
  std::thread burner([&] { (void)DiagBurnCpu(stop); });
  auto r = Fetch(l->Port(), "/debug/pprof/profile?seconds=1");
  // The burner has to stay busy for the whole request, because a CPU profile samples threads that
  // are using CPU. It is stopped and joined before any ASSERT can leave the test.
  stop = true;
  burner.join();
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_TRUE(Contains(r.head, "Content-Type: application/octet-stream")) << r.head;
  ASSERT_FALSE(r.body.empty());
  auto top = diagtest::GoPprofTop(SelfExe(), r.body);
  ASSERT_EQ(top.status, 0) << top.out;
  EXPECT_TRUE(Contains(top.out, "Type: cpu")) << top.out;
  EXPECT_GT(diagtest::GoPprofTotalMs(top.out), 0) << top.out;
  // The function's name is looked for in this output and not in Go's, since DiagBurnCpu sits in an
  // unnamed namespace and Go's reader does not name such functions.
  auto text = diagtest::GooglePprofText(SelfExe(), r.body);
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_TRUE(Contains(text.out, "DiagBurnCpu")) << text.out;
}

TEST(DiagProfile, OneAtATimeAndStopEndsIt) {
  auto l = StartOrDie();
  ASSERT_TRUE(l);
  // A profile that would last an hour: only the stop can end it.
  auto first = std::async(std::launch::async, [&] { return Fetch(l->Port(), "/debug/pprof/profile?seconds=3600"); });
  // Until the first one holds the profiler (this process's own).
  while (!ProfilingIsEnabledForAllThreads()) {
    // The 10 ms wait paces the polling and also catches a first request that ends early, which
    // would otherwise leave this loop spinning forever. The get() in the message runs only if the
    // check fails.
    ASSERT_EQ(first.wait_for(10ms), std::future_status::timeout) << first.get().body;
  }
  auto second = Fetch(l->Port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 500) << second.error << second.body;
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  // Must come before first.get(), which would otherwise block for the full hour.
  l->Stop();
  auto r = first.get();
  EXPECT_NE(r.status, 200) << "an interrupted profile is not served";
  EXPECT_NE(Fetch(l->Port(), "/debug/pprof/").error, "") << "closed after the stop";
  // The profiler is free again for the next listener.
  auto again = StartOrDie();
  ASSERT_TRUE(again);
  EXPECT_EQ(Fetch(again->Port(), "/debug/pprof/profile?seconds=1").status, 200);
}

// `ok` tells whether Start must accept the address.
struct AddrCase {
  const char* addr;
  bool ok;
};

TEST(DiagListen, LoopbackOnly) {
  const AddrCase cases[] = {
      {"127.0.0.1:0", true},    {"localhost:0", true},       {"127.1.2.3:0", true},
      {":0", false},            {"0.0.0.0:0", false},        {"[::]:0", false},
      {"192.0.2.1:0", false},   {"example.com:0", false},    {"localhost.example.com:0", false},
      {"127.0.0.1", false},     {"[::ffff:10.0.0.1]:0", false},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.addr);
    std::unique_ptr<diag::Listener> l;
    errs::error err = diag::Listener::Start(c.addr, {.program = "t"}, &l);
    EXPECT_EQ(!err, c.ok) << (err ? err.Error() : "started");
    if (!c.ok) {
      EXPECT_FALSE(l);
      continue;
    }
    ASSERT_TRUE(l);
    // What is bound is a loopback address.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l->Port());
    inet_pton(AF_INET, std::string(c.addr).rfind("127.1.2.3", 0) == 0 ? "127.1.2.3" : "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  // The host may come with or without brackets, and a mapped address is judged by the IPv4 address
  // inside it. An empty host counts as a wildcard, not as loopback.
  EXPECT_TRUE(diag::IsLoopbackHost("::1"));
  EXPECT_TRUE(diag::IsLoopbackHost("[::1]"));
  EXPECT_TRUE(diag::IsLoopbackHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(diag::IsLoopbackHost(""));
  EXPECT_FALSE(diag::IsLoopbackHost("::"));
}

// Keys and values are both percent-decoded: %63 is "c" and %35 is "5", so "se%63onds=%35" reads as
// seconds=5. A plus becomes a space, a malformed escape stays as written, and a missing key looks
// the same as one without a value.
TEST(DiagQuery, FormValues) {
  struct {
    const char* target;
    const char* key;
    const char* want;
  } cases[] = {
      {"/p?seconds=5", "seconds", "5"},   {"/p?a=1&seconds=7&b", "seconds", "7"},
      {"/p?seconds", "seconds", ""},      {"/p", "seconds", ""},
      {"/p?se%63onds=%35", "seconds", "5"}, {"/p?seconds=1+2", "seconds", "1 2"},
      {"/p?seconds=%zz", "seconds", "%zz"}, {"/p?xseconds=3", "seconds", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::QueryValue(c.target, c.key), c.want) << c.target;
}

struct EchoArg {
  std::string Text;
};
GOB_RECORD(EchoArg, "EchoArg", gob::F("Text", &EchoArg::Text))

TEST(DiagWithRPC, ServesTheRPCPathsAndKeepsItsPagesToItself) {
  rpc::Server server;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_FALSE((server.Register<EchoArg, std::string>("Handler", "Echo", [](const EchoArg& a, std::string* r) {
    *r = a.Text;
    return errs::error();
  })));
  uint16_t rpcPort = 0;
  ASSERT_FALSE(server.Listen("127.0.0.1:0", &rpcPort));
  std::unique_ptr<diag::Listener> l;
  // The listener is given the server's address and is declared after it, so it is destroyed first
  // and never outlives the server.
  ASSERT_FALSE(diag::Listener::Start("127.0.0.1:0", {.program = "withrpc", .rpc = &server}, &l));
  server.Serve();

  // The diagnostics port answers calls and the RPC debug page.
  std::unique_ptr<rpc::Client> c;
  ASSERT_FALSE(rpc::Client::DialHTTP("127.0.0.1:" + std::to_string(l->Port()), &c));
  std::string reply;
  ASSERT_FALSE(c->Call("Handler.Echo", EchoArg{"over diag"}, &reply));
  EXPECT_EQ(reply, "over diag");
  c.reset();
  auto dbg = Fetch(l->Port(), "/debug/rpc");
  EXPECT_EQ(dbg.status, 200);
  EXPECT_TRUE(Contains(dbg.body, "Echo(main.EchoArg") || Contains(dbg.body, "Echo(")) << dbg.body;
  EXPECT_EQ(Fetch(l->Port(), "/debug/pprof/").status, 200);
  // The RPC port does not serve the pages.
  EXPECT_EQ(Fetch(rpcPort, "/debug/pprof/").status, 404);
  EXPECT_EQ(Fetch(rpcPort, "/debug/pprof/cmdline").status, 404);

  // Stopping the listener leaves the RPC port serving.
  const uint16_t diagPort = l->Port();
  l->Stop();
  EXPECT_NE(Fetch(diagPort, "/debug/pprof/").error, "");
  // Dials anew instead of reusing a connection, which shows that the RPC port still accepts
  // clients after the listener's stop.
  ASSERT_FALSE(rpc::Client::DialHTTP("127.0.0.1:" + std::to_string(rpcPort), &c));
  ASSERT_FALSE(c->Call("Handler.Echo", EchoArg{"still"}, &reply));
  EXPECT_EQ(reply, "still");
}

}  // namespace
