// Test support: a C++ RPC server with the "Handler" methods the Go peer's
// scenarios call (records from the encoding's corpus), and raw-socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "../gob/corpus.h"
#include "../gob/hex.h"
#include "foundation/qlog.h"
#include "wire/rpc/client.h"
#include "wire/rpc/server.h"

namespace rpctest {

// Lines of the code under test go to standard output, errors only.
inline const bool kQuietLog = [] {
  qlog::QlogInit(qlog::Logger{-1, "error", ""});
  return true;
}();

struct SleepArg {
  int64_t Ms = 0;
  std::string Tag;
};
GOB_RECORD(SleepArg, "SleepArg", gob::F("Ms", &SleepArg::Ms), gob::F("Tag", &SleepArg::Tag))

// A call that waits until `Parties` calls of its `Group` run at once (or 10 s
// have passed: then it fails), and answers its `Tag`.
struct GatherArg {
  std::string Group;
  int64_t Parties = 0;
  std::string Tag;
};
GOB_RECORD(GatherArg, "GatherArg", gob::F("Group", &GatherArg::Group), gob::F("Parties", &GatherArg::Parties),
           gob::F("Tag", &GatherArg::Tag))

inline gob::Bytes AsBytes(const std::string& s) { return gob::Bytes(s.begin(), s.end()); }

// Registers the test methods on `srv`.
inline void AddTestMethods(rpc::Server& srv) {
  using corpus::FileStatusRequestT;
  using corpus::RPCResp;
  using corpus::RunInfo;
  using corpus::StopInfo;
  ASSERT_FALSE((srv.Register<StopInfo, bool>("Handler", "StopRunHandler", [](const StopInfo&, bool* ok) {
    *ok = true;
    return errs::error();
  })));
  ASSERT_FALSE((srv.Register<RunInfo, RPCResp>("Handler", "RunStatusHandler", [](const RunInfo& a, RPCResp* r) {
    r->HttpRespCode = 200;
    r->JsonBytes = AsBytes("{\"runId\":" + std::to_string(a.RunID) + ",\"instance\":" + std::to_string(a.Instance) + "}");
    return errs::error();
  })));
  ASSERT_FALSE((srv.Register<SleepArg, std::string>("Handler", "Slow", [](const SleepArg& a, std::string* r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(a.Ms));
    *r = a.Tag;
    return errs::error();
  })));
  struct Groups {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int64_t> arrived;
  };
  auto groups = std::make_shared<Groups>();
  ASSERT_FALSE((srv.Register<GatherArg, std::string>("Handler", "Gather", [groups](const GatherArg& a, std::string* r) {
    std::unique_lock<std::mutex> lock(groups->mu);
    const int64_t n = ++groups->arrived[a.Group];
    groups->cv.notify_all();
    if (!groups->cv.wait_for(lock, std::chrono::seconds(10), [&] { return groups->arrived[a.Group] >= a.Parties; }))
      return errs::New("gathered " + std::to_string(groups->arrived[a.Group]) + " of " + std::to_string(a.Parties) +
                       " (arrived " + std::to_string(n) + ")");
    *r = a.Tag;
    return errs::error();
  })));
  ASSERT_FALSE((srv.Register<StopInfo, bool>("Handler", "Fail", [](const StopInfo& a, bool*) {
    return errs::New("boom " + std::to_string(a.RunID));
  })));
  ASSERT_FALSE((srv.Register<FileStatusRequestT, RPCResp>(
      "Handler", "FileStatusHandler", [](const FileStatusRequestT& a, RPCResp* r) {
        std::string s;
        for (const auto& [k, v] : a.Metadata) s += k + "=" + v.DebugString() + " ";
        r->JsonBytes = AsBytes(s + "chunks=" + std::to_string(a.ChunkInfos.size()));
        return errs::error();
      })));
}

// A connected TCP socket to 127.0.0.1:port for raw exchanges.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until `n` bytes came, the peer closed or 10 s passed.
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Reads one HTTP response: its head, then as many bytes as it announces.
  std::string RecvResponse() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      const std::string b = Recv(1);
      if (b.empty()) return out;
      out += b;
    }
    const size_t cl = out.find("Content-Length: ");
    if (cl == std::string::npos) return out;
    return out + Recv(std::stoul(out.substr(cl + 16)));
  }
  // Reads until the peer closes.
  std::string RecvAll() { return Recv(SIZE_MAX); }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace rpctest
