// Stand-ins for the Wirro and CIFS servers' local sockets, and a sender of
// the Wirro server's events, for tests and the demo.
//
// A Server listens on an abstract socket name (give it the name the agent
// resolves, platform::SocketName(platform::kWirroRequestSocket) and the
// like, so that a sandbox root never meets a real server), reads each
// request as its protocol frames it, records the exact bytes and the
// client's bound address, and answers as scripted: by default a 12-byte reply
// head with Err 0.
//
//   wirrosim::Server wirro(wirrosim::Protocol::kWirro);
//   ASSERT_TRUE(wirro.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
//   wirro.Script({{wirrosim::ReplyHead(5)}});       // the next request fails with Err 5
//   ... the agent makes a tier ...
//   auto reqs = wirro.Requests();
//
//   wirrosim::EventPeer peer;                          // plays the Wirro server's events
//   auto reply = wirrosim::SendEvent(agentSocket, 4, "VOL1");   // volume offline
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wirrosim {

// How a request is framed: the Wirro server's 24-byte head announces its
// payload at offset 20; the CIFS server's 12-byte header at offset 8.
enum class Protocol { kWirro, kCifs };

struct Request {
  std::string bytes;  // everything the client sent, in order
  std::string peer;   // the client's bound address ("" when it bound none)
};

struct Answer {
  std::string bytes;                      // written in one write
  bool silent = false;                    // close without answering
  std::chrono::milliseconds delay{0};     // before answering
};

// A reply head (IpcSig 0xFEDCBA98, RepSize 12, Err).
std::string ReplyHead(int32_t err);

class Server {
 public:
  explicit Server(Protocol p) : protocol_(p) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `name` ("@..."); false with *err set on failure.
  bool Start(const std::string& name, std::string* err);
  void Stop();

  // The answers of the next requests, in order (then the default again).
  void Script(std::vector<Answer> answers);
  std::vector<Request> Requests();
  // Waits until `n` requests were received; false on timeout.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit);

 private:
  void Loop(std::stop_token st);
  void Serve(int fd);

  const Protocol protocol_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::jthread thread_;
  std::mutex mu_;
  std::deque<Answer> script_;        // guarded by mu_
  std::vector<Request> requests_;    // guarded by mu_
};

// An event connection to the agent's socket, byte by byte.
class EventPeer {
 public:
  EventPeer() = default;
  ~EventPeer() { Close(); }
  EventPeer(const EventPeer&) = delete;
  EventPeer& operator=(const EventPeer&) = delete;

  bool Connect(const std::string& name, std::string* err);
  bool Write(std::string_view bytes);
  // Reads until `n` bytes came, the peer closed or the time is up; what came.
  std::string Read(size_t n, std::chrono::milliseconds limit);
  // Whether the agent closed the connection (a read sees its end) within `limit`.
  bool ClosedByPeer(std::chrono::milliseconds limit);
  void Close();

 private:
  int fd_ = -1;
};

// The bytes of one event: the 12-byte head (magic, type, length) and the name.
std::string Event(uint32_t type, std::string_view name, std::optional<uint32_t> length = std::nullopt,
                  uint32_t magic = 0xFEDCBA98);

// Sends one event and waits for the answer; the bytes answered ("" when the
// agent closed without answering), or nullopt when no connection was made.
std::optional<std::string> SendEvent(const std::string& name, std::string_view event,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The same from a child process that first drops to `uid` (and its group).
// Only system calls run in the child.
std::optional<std::string> SendEventAs(uid_t uid, gid_t gid, const std::string& name, std::string_view event,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace wirrosim
