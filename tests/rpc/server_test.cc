// The RPC listener: Go's net/rpc client calling it (the Quarn server's side),
// its HTTP table, the peer hook, and the bounds on what a peer may send.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../gob/subprocess.h"
#include "test_service.h"
#include "wire/gob/varint.h"

namespace {

// Holds the server under test. Start may be called again after srv_ is reset, which the tests that
// loop over cases do to get a new server, with new counters and options, for each case.
class ServerTest : public testing::Test {
 protected:
  // Listen fills in port_, so Addr() and raw connections are of use only after this. A failed
  // assertion in here leaves only this helper, not the test that called it.
  void Start(rpc::ServerOptions opts = {}) {
    srv_ = std::make_unique<rpc::Server>(opts);
    rpctest::AddTestMethods(*srv_);
    ASSERT_FALSE(srv_->Listen("127.0.0.1:0", &port_));
    srv_->Serve();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
};

class GoClientScenario : public ServerTest, public testing::WithParamInterface<const char*> {};

TEST_P(GoClientScenario, Passes) {
  Start();
  std::string out;
  // The checks are made inside the Go process, which gets the address and the scenario's name. It
  // must exit with 0 and print exactly "ok"; what it printed is shown when the exit code is wrong.
  const int rc = testproc::Run({testproc::GoBinary("rpc_peer"), "client", Addr(), GetParam()}, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Go, GoClientScenario,
                         testing::Values("first-and-hundredth", "concurrent-one-connection",
                                         "concurrent-many-connections", "gather-one-connection",
                                         "out-of-order", "unknown-then-good",
                                         "extra-and-missing-fields", "mismatch-then-good", "interface-values"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "out-of-order" becomes "out_of_order".
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST_F(ServerTest, HandshakeAndHandlerTable) {
  Start();
  {
    rpctest::RawConn c(port_);
    ASSERT_TRUE(c.ok());
    c.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
    // Asks for exactly the 34 bytes of the answer. The connection stays open after the handshake,
    // so reading until the close would hang until the socket's 10 s timeout.
    EXPECT_EQ(c.Recv(34), "HTTP/1.0 200 Connected to Go RPC\n\n");
  }
  {
    // Another method on the path: 405, and the connection stays for the next request.
    rpctest::RawConn c(port_);
    c.Send("GET /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads just one response, by its Content-Length, so that the next request on this socket gets
    // its own answer from the first byte.
    std::string r = c.RecvResponse();
    EXPECT_EQ(r.substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 17), "405 must CONNECT\n");
    c.Send("GET /nothing HTTP/1.1\r\n\r\n");
    r = c.RecvResponse();
    EXPECT_EQ(r.substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.substr(r.size() - 19), "404 page not found\n");
  }
  {
    // HTTP/1.0 with a body: answered, then closed.
    rpctest::RawConn c(port_);
    c.Send("POST /_goRPC_ HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    // Returns at the server's close, so nothing need be known of the response's length.
    const std::string r = c.RecvAll();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.0 405");
  }
  {
    rpctest::RawConn c(port_);
    c.Send("BROKEN\r\n\r\n");
    EXPECT_EQ(c.RecvAll().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
  {
    rpctest::RawConn c(port_);
    // A single header of 1,126,400 bytes, a little over 1 MiB, with no blank line after it. The
    // server has to refuse it while the head is still incomplete. Send gives up quietly if the
    // server closes before everything is written.
    c.Send("GET / HTTP/1.1\r\nX: " + std::string(1100 * 1024, 'a'));
    EXPECT_EQ(c.RecvAll().substr(0, 12), "HTTP/1.1 431");
  }
}

TEST_F(ServerTest, DebugPageListsMethodsAndCalls) {
  Start();
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  bool ok = false;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(cl->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
  // A call that ends in an error is counted as well: the page must show 1 for Fail.
  EXPECT_TRUE(cl->Call("Handler.Fail", corpus::StopInfo{1}, &ok));
  rpctest::RawConn c(port_);
  c.Send("GET /debug/rpc HTTP/1.0\r\n\r\n");
  const std::string r = c.RecvAll();
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // Builds the row expected for one method, with its tabs and line breaks, since the page is
  // compared as text. The reply type is given as a pointer, "*bool", as Go would write it.
  const std::string row = [](const char* name, const char* arg, const char* reply, int calls) {
    return std::string("\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>") + name + "(" + arg + ", " + reply +
           ") error</td>\n\t\t\t<td align=center>" + std::to_string(calls) + "</td>\n\t\t\t</tr>\n\t\t";
  }("StopRunHandler", "StopInfo", "*bool", 3);
  const std::string page = srv_->DebugPage();
  EXPECT_EQ(page.substr(0, 49), "<html>\n\t<body>\n\t<title>Services</title>\n\t\n\t<hr>\n\t");
  EXPECT_NE(page.find("Service Handler\n\t<hr>\n\t\t<table>"), std::string::npos);
  EXPECT_NE(page.find(row), std::string::npos) << page;
  EXPECT_NE(page.find("Fail(StopInfo, *bool) error</td>\n\t\t\t<td align=center>1<"), std::string::npos);
  EXPECT_NE(page.find("FileStatusHandler(FileStatusRequestT, *RPCResp) error"), std::string::npos);
  // The page served over HTTP was made before the one from DebugPage(). No method is called in
  // between, so the counts agree and the response must end with the same text.
  EXPECT_EQ(r.substr(r.size() - page.size()), page);
}

TEST_F(ServerTest, PeerAdmissionDecidesBeforeAnythingIsRead) {
  Start();
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> allow{false};
  // The hook is installed on a server that is already running and may be called on one of its
  // threads, hence the mutex around `seen` and the atomic `allow`.
  srv_->SetPeerAdmission([&](const rpc::PeerAddr& p) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(p.ip);
    return allow.load();
  });
  {
    rpctest::RawConn c(port_);
    c.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
    EXPECT_EQ(c.RecvAll(), "");  // closed without an answer
  }
  allow = true;
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  bool ok = false;
  EXPECT_FALSE(cl->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
  std::lock_guard<std::mutex> l(mu);
  // One entry for the refused connection and one for the admitted one. The call made on the
  // admitted connection does not ask the hook again.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(ServerTest, HostileStreamsEndTheirConnectionOnly) {
  // The limit is 1,048,576 bytes, so the gigabyte announced in the first case is far over it.
  Start(rpc::ServerOptions{.max_message = 1 << 20});
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // A message of a gigabyte announced, a few bytes sent.
      {"huge length", testhex::FromHex("fc40000000ff81")},
      // A request head of an undefined type.
      {"undefined type", testhex::FromHex("03ff8200")},
      // Garbage.
      {"garbage", std::string(64, '\xff')},
  };
  for (const auto& c : cases) {
    rpctest::RawConn raw(port_);
    raw.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
    // The handshake must succeed first, so that the bytes below meet the RPC stream reader and not
    // the HTTP parser.
    ASSERT_EQ(raw.Recv(34), "HTTP/1.0 200 Connected to Go RPC\n\n") << c.name;
    raw.Send(c.bytes);
    // Ends only our sending side. The server sees the end of the stream instead of waiting for
    // more bytes, and we can still read whatever it might answer.
    shutdown(raw.fd(), SHUT_WR);
    EXPECT_EQ(raw.RecvAll(), "") << c.name;
  }
  // The listener goes on serving.
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  bool ok = false;
  EXPECT_FALSE(cl->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
}

TEST_F(ServerTest, ArgumentOverTheMessageLimitIsAnsweredThenTheConnectionEnds) {
  Start(rpc::ServerOptions{.max_message = 4096});
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  corpus::FileStatusRequestT big;
  // 100 paths of 100 bytes make at least 10,000 bytes, well over the limit of 4096.
  big.FilePath.assign(100, std::string(100, 'p'));
  corpus::RPCResp r;
  errs::error err = cl->Call("Handler.FileStatusHandler", big, &r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("is over the limit of 4096 bytes"), std::string::npos) << err.Error();
  bool ok = false;
  // The caller learned the reason from the first call; the connection is over after it, so this
  // call fails as well.
  EXPECT_TRUE(cl->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
  // A new connection is served.
  std::unique_ptr<rpc::Client> again;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &again));
  EXPECT_FALSE(again->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
}

TEST_F(ServerTest, OneConnectionHoldsNoMoreThanItsShareOfCalls) {
  Start(rpc::ServerOptions{.max_calls_per_connection = 2});
  std::unique_ptr<rpc::Client> busy, other;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &busy));
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &other));
  // Taken before any call is sent, so that the lower bound checked at the end cannot be missed by
  // a late start of the clock.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) {
    slow.emplace_back([&] {
      std::string r;
      EXPECT_FALSE(busy->Call("Handler.Slow", rpctest::SleepArg{1500, "s"}, &r));
    });
  }
  // Lets the slow calls reach the server and take up the busy connection's two places before the
  // other connection is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another connection is served while the busy one waits.
  std::string r;
  ASSERT_FALSE(other->Call("Handler.Slow", rpctest::SleepArg{0, "fast"}, &r));
  // No slow call can end before 1500 ms, so an answer within 1400 ms cannot have waited for one of
  // them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  for (auto& t : slow) t.join();
  // The third slow call waited for one of the first two.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// Threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    // A thread may end between the listing and the open; its name then cannot be read and it is
    // not counted. getline drops the newline, so the names compare directly.
    if (std::getline(in, comm) && comm == name) ++n;
  }
  closedir(d);
  return n;
}

TEST_F(ServerTest, CallsOnOneConnectionRunTogetherAndEachGetsItsOwnReply) {
  struct Case {
    const char* name;
    int parties;  // calls that wait for each other, on one connection
    int quick;    // callers of quick calls meanwhile, on the same connection
    std::chrono::microseconds handoff_after;
    bool settles;  // waits for the threads no call needs to end
  } cases[] = {
      {"a long call, then the one it waits for", 2, 0, std::chrono::microseconds(1000), false},
      {"eight at once among quick calls", 8, 4, std::chrono::microseconds(1000), false},
      {"sixteen, handed on at once", 16, 4, std::chrono::microseconds(0), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has a server of its own, so Gather's count of arrived calls starts from zero.
    Start(rpc::ServerOptions{.handoff_after = tc.handoff_after});
    std::unique_ptr<rpc::Client> cl;
    ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < tc.parties; ++i) {
      callers.emplace_back([&, i] {
        const std::string tag = "gather " + std::to_string(i);
        std::string r;
        // Gather answers only once `parties` calls of the group have arrived. If the connection
        // ran fewer at once, for example 15 of 16, the calls inside would wait for 10 s and fail.
        errs::error err = cl->Call("Handler.Gather", rpctest::GatherArg{tc.name, tc.parties, tag}, &r);
        if (err || r != tag) {
          ADD_FAILURE() << tag << ": " << (err ? err.Error() : r);
          ++wrong;
        }
      });
    }
    for (int i = 0; i < tc.quick; ++i) {
      callers.emplace_back([&, i] {
        // With four such callers, 200 short calls share the connection with the waiting ones; they
        // must get through and receive their own tags.
        for (int k = 0; k < 50; ++k) {
          const std::string tag = "quick " + std::to_string(i) + "/" + std::to_string(k);
          std::string r;
          if (cl->Call("Handler.Slow", rpctest::SleepArg{0, tag}, &r) || r != tag) ++wrong;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong, 0);
    // Polls until at most n threads are left or 10 s have passed, then counts anew, so a failure
    // shows the real number. The count covers the whole process, so no other server may be alive
    // during it.
    auto threadsDropTo = [](int n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ThreadsNamed("rpc-conn") > n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return ThreadsNamed("rpc-conn");
    };
    // With the calls over, the connection keeps one thread waiting to read
    // (the others end within a second), whatever it took at its busiest.
    if (tc.settles) EXPECT_EQ(threadsDropTo(1), 1);
    // They end with the connection.
    cl.reset();
    // Checked while the server still exists: the threads must end because their connection did,
    // not because the server was destroyed.
    EXPECT_EQ(threadsDropTo(0), 0);
    srv_.reset();
  }
}

TEST_F(ServerTest, RunningCallsStayWithinTheirBounds) {
  // `want` is the smaller of max_calls and connections times the smaller of per_connection and
  // callers. First case: min(4, 3 * min(64, 4)) = 4. Second: min(256, 2 * min(2, 5)) = 4. Third:
  // min(256, 1 * min(64, 6)) = 6, where the callers themselves set the peak.
  struct Case {
    const char* name;
    size_t max_calls;
    size_t per_connection;
    int connections;
    int callers;  // per connection, each with two calls
    int want;     // calls running at once at the peak
  } cases[] = {
      {"all connections together", 4, 64, 3, 4, 4},
      {"per connection", 256, 2, 2, 5, 4},
      {"one connection, under both", 256, 64, 1, 6, 6},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start(rpc::ServerOptions{.max_calls = tc.max_calls, .max_calls_per_connection = tc.per_connection});
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, peak = 0;
    // Each call waits (up to 5 s) until as many calls run as the bounds let,
    // then stays a little longer: a call let in past a bound shows in the peak.
    ASSERT_FALSE((srv_->Register<corpus::StopInfo, bool>("Handler", "Busy", [&](const corpus::StopInfo&, bool* ok) {
      std::unique_lock<std::mutex> lock(mu);
      // Counted under the lock, so the peak is exact even when calls enter together.
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return running >= tc.want; });
      // The lock is released for the sleep; holding it would keep a further call from being
      // counted, and the peak could not show it.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
      --running;
      *ok = true;
      return errs::error();
    })));
    std::vector<std::unique_ptr<rpc::Client>> clients(tc.connections);
    for (auto& cl : clients) ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (auto& cl : clients) {
      for (int i = 0; i < tc.callers; ++i) {
        // Copies the plain pointer, since `cl` refers to another client in the next round. The
        // clients live until the threads are joined.
        callers.emplace_back([&, c = cl.get()] {
          for (int k = 0; k < 2; ++k) {
            bool ok = false;
            if (c->Call("Handler.Busy", corpus::StopInfo{1}, &ok) || !ok) ++failed;
          }
        });
      }
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(peak, tc.want);
    clients.clear();
    // The method holds mu, cv and the counters by reference, so the server goes before they do at
    // the end of this round.
    srv_.reset();
  }
}

TEST_F(ServerTest, ConnectionLimit) {
  Start(rpc::ServerOptions{.max_connections = 1});
  std::unique_ptr<rpc::Client> first;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &first));
  rpctest::RawConn second(port_);
  second.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  // The second connection is closed without an HTTP answer, while the first one keeps its place
  // and goes on working.
  EXPECT_EQ(second.RecvAll(), "");
  bool ok = false;
  EXPECT_FALSE(first->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
}

// A reply type that C++ can build but gob cannot always send: an empty optional is a nil element,
// which has no encoding inside a list.
struct Hole {
  std::vector<std::optional<corpus::StopInfo>> Items;
};
GOB_RECORD(Hole, "Hole", gob::F("Items", &Hole::Items))

TEST_F(ServerTest, RepliesThatCannotTravelAndThrowingMethodsAnswerWithAnError) {
  srv_ = std::make_unique<rpc::Server>();
  rpctest::AddTestMethods(*srv_);
  ASSERT_FALSE((srv_->Register<corpus::StopInfo, Hole>("Handler", "Hole", [](const corpus::StopInfo&, Hole* h) {
    h->Items = {corpus::StopInfo{1}, std::nullopt};
    return errs::error();
  })));
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void.
  ASSERT_FALSE((srv_->Register<corpus::StopInfo, bool>("Handler", "Throw", [](const corpus::StopInfo&, bool*) -> errs::error {
    throw std::runtime_error("bad");
  })));
  ASSERT_FALSE(srv_->Listen("127.0.0.1:0", &port_));
  srv_->Serve();
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  Hole h;
  errs::error err = cl->Call("Handler.Hole", corpus::StopInfo{1}, &h);
  ASSERT_TRUE(err);
  // The method itself succeeded; the error arises when its reply is encoded, and it must still
  // reach the caller as the answer to this call.
  EXPECT_EQ(err.Error(), "rpc: cannot encode reply: gob: encodeArray: nil element");
  bool ok = false;
  err = cl->Call("Handler.Throw", corpus::StopInfo{1}, &ok);
  ASSERT_TRUE(err);
  // The caller is told which method failed, but the exception's own text, "bad", is not passed on.
  EXPECT_EQ(err.Error(), "rpc: method Handler.Throw failed");
  // Neither failure costs the connection: an ordinary call still works on it.
  EXPECT_FALSE(cl->Call("Handler.StopRunHandler", corpus::StopInfo{1}, &ok));
  EXPECT_TRUE(ok);
}

TEST_F(ServerTest, StopWaitsForRunningCalls) {
  Start();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  ASSERT_FALSE((srv_->Register<corpus::StopInfo, bool>("Handler", "Long", [&](const corpus::StopInfo&, bool*) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    return errs::error();
  })));
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(Addr(), &cl));
  std::thread caller([&] {
    bool ok;
    cl->Call("Handler.Long", corpus::StopInfo{1}, &ok);  // its reply may not get out
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the method has begun, so Stop meets a running call with up to 300 ms to go.
  // `finished` must be set when it returns, before the caller thread is joined.
  srv_->Stop();
  EXPECT_TRUE(finished);
  caller.join();
  rpctest::RawConn c(port_);
  // After Stop the port no longer accepts connections, so even the plain TCP connect fails.
  EXPECT_FALSE(c.ok());
}

}  // namespace
