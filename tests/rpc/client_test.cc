// The RPC client against Go's net/rpc server (as the agent calls the
// scanner), and against our own server under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../gob/subprocess.h"
#include "test_service.h"

namespace {

// The Go peer serving "Handler" on a port of its own.
class GoServer {
 public:
  bool Start() {
    if (!child_.Start({testproc::GoBinary("rpc_peer"), "server"})) return false;
    std::string line;
    if (!child_.ReadLine(&line) || line.rfind("port ", 0) != 0) return false;
    addr_ = "127.0.0.1:" + line.substr(5);
    return true;
  }
  // Takes the peer away in the middle of a call. The client is not told, so a waiting call can end
  // only through what its socket reports.
  void Kill() {
    child_.Kill();
    child_.Wait();
  }
  const std::string& addr() const { return addr_; }

 private:
  testproc::Child child_;
  std::string addr_;
};

// A request that exercises nested and awkward values: a map inside a map, a list, a float, a
// negative number. The first chunk's 0 and the second's empty string matter too: gob leaves
// zero-valued fields out of the stream, so they must come back as zero by default.
corpus::FileStatusRequestT FullRequest() {
  corpus::FileStatusRequestT r;
  r.FileId = "f";
  r.FilePath = {"/v/a", "/v/b"};
  r.VolumeName = "v";
  r.Name = "a";
  r.Metadata = {{"n", gob::Any::Int(5)},
                {"m", gob::Any::StringMap({{"k", gob::Any::Text("v")}, {"x", gob::Any::Float(0.5)}})},
                {"l", gob::Any::List({gob::Any::Bool(true)})}};
  r.ChunkInfos = {{"c1", 0, "h"}, {"c2", -5, ""}};
  return r;
}

TEST(ClientAgainstGo, CallsRepliesAndErrors) {
  GoServer go;
  ASSERT_TRUE(go.Start());
  std::unique_ptr<rpc::Client> cl;
  // An errs::error tests true when it holds an error, so ASSERT_FALSE around a call means that it
  // must succeed.
  ASSERT_FALSE(rpc::Client::DialHTTP(go.addr(), &cl));

  // Starts false, so the true expected below can only have come from the reply.
  bool online = false;
  ASSERT_FALSE(cl->Call("Handler.VolumeStateHandler", corpus::VolumeStateReq{"vol1", true}, &online));
  EXPECT_TRUE(online);

  const corpus::FileStatusRequestT req = FullRequest();
  for (int i = 0; i < 3; ++i) {  // the stream's types are defined once, then reused
    // A fresh target in each round: values left from an earlier reply could otherwise hide a field
    // that was not decoded.
    corpus::FileStatusRequestT back;
    ASSERT_FALSE(cl->Call("Handler.Echo", req, &back));
    EXPECT_TRUE(back == req);
  }

  // The 7 comes back inside the error text, which shows that the argument reached the method and
  // that its error came back word for word.
  errs::error err = cl->Call("Handler.Fail", corpus::StopInfo{7}, &online);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "boom 7");
  // An unknown method is an error of this call alone; the calls below go on using the same
  // connection.
  err = cl->Call("Handler.Nope", corpus::StopInfo{7}, &online);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "rpc: can't find method Handler.Nope");
  // A reply of the wrong type is the call's error; the connection goes on.
  std::string wrong;
  err = cl->Call("Handler.VolumeStateHandler", corpus::VolumeStateReq{"vol1", true}, &wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "reading body gob: decoding into local type string, received remote type bool");
  // The reply is false where the first call gave true, so the check below also shows that a zero
  // reply is stored and not skipped as if nothing had come.
  EXPECT_FALSE(cl->Call("Handler.VolumeStateHandler", corpus::VolumeStateReq{"vol1", false}, &online));
  EXPECT_FALSE(online);
}

TEST(ClientAgainstGo, ConcurrentCallsOnOneConnectionMatchTheirReplies) {
  GoServer go;
  ASSERT_TRUE(go.Start());
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(go.addr(), &cl));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run. The rest is held by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string reply;
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        // Sleeps of 0, 1 and 2 ms let replies overtake each other. Each of the 200 calls has its
        // own tag, such as "3/17", so a reply handed to the wrong caller is counted.
        if (cl->Call("Handler.Slow", rpctest::SleepArg{i % 3, tag}, &reply) || reply != tag) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);

  // A slow call does not hold back a fast one.
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    std::string r;
    cl->Call("Handler.Slow", rpctest::SleepArg{2000, "slow"}, &r);
    slow_done = true;
  });
  // Gives the slow request time to go out first; otherwise the fast call might simply have been
  // ahead of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string fast;
  ASSERT_FALSE(cl->Call("Handler.Slow", rpctest::SleepArg{0, "fast"}, &fast));
  // The slow call sleeps for 2000 ms and has had about 50 ms so far. If the fast reply had waited
  // for it, slow_done would be set by now.
  EXPECT_FALSE(slow_done);
  slow.join();
}

TEST(ClientAgainstGo, ServerGoneFailsWaitingAndLaterCalls) {
  GoServer go;
  ASSERT_TRUE(go.Start());
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP(go.addr(), &cl));
  // Written by the caller thread and read only after its join, so it needs no lock.
  errs::error waiting;
  std::thread caller([&] {
    std::string r;
    waiting = cl->Call("Handler.Slow", rpctest::SleepArg{5000, "never"}, &r);
  });
  // Long enough for the request to be sent, and far short of its 5000 ms, so the call is still
  // waiting when the peer dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go.Kill();
  caller.join();
  ASSERT_TRUE(waiting);
  // The peer's end as it comes: mostly the stream cut short, or a reset.
  EXPECT_TRUE(waiting.Error() == "unexpected EOF" || waiting.Error().find("reset") != std::string::npos)
      << waiting.Error();
  bool ok;
  // The waiting call reported how the stream broke. A call made after that gets the fixed shutdown
  // text instead, whatever the cause was.
  errs::error later = cl->Call("Handler.VolumeStateHandler", corpus::VolumeStateReq{"v", true}, &ok);
  ASSERT_TRUE(later);
  EXPECT_EQ(later.Error(), "connection is shut down");
}

TEST(Client, DialErrors) {
  // Something that is not the RPC service answers the CONNECT.
  int lfd = -1;
  uint16_t port = 0;
  // Port 0 lets the system choose a free port, which comes back in `port`. The socket listens
  // before the thread starts, so the dial below can connect even before accept is reached.
  ASSERT_FALSE(rpc::Listen("127.0.0.1:0", &lfd, &port));
  std::thread http([lfd] {
    const int fd = accept(lfd, nullptr, nullptr);
    char buf[256];
    // Reads the request before answering: closing a TCP socket with unread input can reset the
    // connection and lose the answer on its way.
    recv(fd, buf, sizeof buf, 0);
    const std::string answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  });
  std::unique_ptr<rpc::Client> cl;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  errs::error err = rpc::Client::DialHTTP(addr, &cl);
  // The listening socket is closed only after the thread has finished with it, and before the
  // second dial, which needs a port with no listener.
  http.join();
  close(lfd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "dial-http tcp " + addr + ": unexpected HTTP response: 404 Not Found");
  // A failed dial leaves the caller's pointer empty.
  EXPECT_EQ(cl, nullptr);

  // Nobody listens any more.
  err = rpc::Client::DialHTTP(addr, &cl);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("connection refused"), std::string::npos) << err.Error();
}

TEST(Client, CloseFailsWaitingAndLaterCalls) {
  rpc::Server srv;
  rpctest::AddTestMethods(srv);
  uint16_t port = 0;
  ASSERT_FALSE(srv.Listen("127.0.0.1:0", &port));
  srv.Serve();
  std::unique_ptr<rpc::Client> cl;
  ASSERT_FALSE(rpc::Client::DialHTTP("127.0.0.1:" + std::to_string(port), &cl));
  errs::error waiting;
  std::thread caller([&] {
    std::string r;
    waiting = cl->Call("Handler.Slow", rpctest::SleepArg{1000, "x"}, &r);
  });
  // The call is on its way by now and has most of its 1000 ms left, so Close finds it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cl->Close());
  caller.join();
  ASSERT_TRUE(waiting);
  // Closing on our own side gives waiting and later calls the same text, unlike a lost peer, where
  // the waiting call sees the stream's error.
  EXPECT_EQ(waiting.Error(), "connection is shut down");
  std::string r;
  EXPECT_EQ(cl->Call("Handler.Slow", rpctest::SleepArg{0, "x"}, &r).Error(), "connection is shut down");
  // Only the first Close succeeds; a second one reports the shutdown but does no harm.
  EXPECT_EQ(cl->Close().Error(), "connection is shut down");
}

// Our client and our server, many threads and connections at once.
TEST(ClientAndServer, ManyThreadsManyConnections) {
  // Sixteen callers against eight slots, so calls also have to wait their turn in the server.
  rpc::Server srv(rpc::ServerOptions{.max_calls = 8});
  rpctest::AddTestMethods(srv);
  uint16_t port = 0;
  ASSERT_FALSE(srv.Listen("127.0.0.1:0", &port));
  srv.Serve();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<rpc::Client> shared;
  ASSERT_FALSE(rpc::Client::DialHTTP(addr, &shared));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<rpc::Client> own;
      // Odd threads dial a connection of their own. For even ones t % 2 is 0, the dial is skipped
      // and `own` stays null, so they take the shared client below. That makes nine connections,
      // one of them carrying eight threads.
      if (t % 2 && rpc::Client::DialHTTP(addr, &own)) {
        ++wrong;
        return;
      }
      rpc::Client& cl = own ? *own : *shared;
      for (int i = 0; i < 40; ++i) {
        corpus::RPCResp r;
        if (cl.Call("Handler.RunStatusHandler", corpus::RunInfo{static_cast<uint64_t>(t), static_cast<uint32_t>(i)},
                    &r)) {
          ++wrong;
          continue;
        }
        // Thread and round are both in the answer, for example {"runId":3,"instance":17}, so a
        // reply that belongs to another call does not match.
        const std::string want = "{\"runId\":" + std::to_string(t) + ",\"instance\":" + std::to_string(i) + "}";
        if (std::string(r.JsonBytes.begin(), r.JsonBytes.end()) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Stops the server while the shared client is still connected.
  srv.Stop();
}

}  // namespace
