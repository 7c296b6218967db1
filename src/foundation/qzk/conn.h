// One ZooKeeper session over one TLS connection.
//
//   auto [conn, err] = qzk::Conn::Open("zk1:2281", tls, {});
//   conn->AddAuth("digest", "user:password");
//   auto d = conn->GetW("/a/b");          // data, status and a watch
//   auto ev = d.watch.Wait();             // the next change (or the end of the connection)
//
// Open connects over TCP, performs the TLS handshake (the server's
// certificate must chain to the configured CA and name the host dialled:
// nothing of ZooKeeper's protocol is sent before that has passed), then asks
// for a new session and reads the server's answer. A connection thread then
// owns the socket: it writes the queued requests, reads replies, watch
// notifications and ping answers, sends a ping whenever nothing has been sent
// for a third of the session time-out, and closes the connection when the
// server has been silent for a whole session time-out or sends anything
// malformed (every frame's length is checked before it is read).
//
// Calls may come from any thread; each waits for its reply. When the
// connection ends, for whatever reason, every waiting call fails with a
// connection error and every watch fires with that error; a closed Conn stays
// closed (the owner opens a new one).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/conc/oneshot.h"
#include "foundation/error.h"
#include "foundation/qzk/jute.h"
#include "foundation/qzk/tls.h"

namespace qzk {

// An error of the client: a result code of the server (kNoNode, kNoAuth,
// kAuthFailed, ...) or kConnectionLoss for a connection that failed or ended.
class ZkError : public errs::ErrorRecord {
 public:
  ZkError(int32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
  std::string text_;
};

// The code of a ZkError; kOk for no error, kSystemError for any other error.
int32_t ErrorCode(const errs::error& err);

// A watch notification: a change of the node, or the end of the connection
// (type kEventNone, state kStateDisconnected, `err` saying why).
struct Event {
  int32_t type = kEventNone;
  int32_t state = kStateDisconnected;
  std::string path;
  errs::error err;
};
using Watch = conc::OneShotReceiver<Event>;

struct ConnOptions {
  std::chrono::milliseconds session_timeout{1000};     // asked of the server
  std::chrono::milliseconds dial_timeout{1000};        // TCP connect
  std::chrono::milliseconds handshake_timeout{10000};  // TLS handshake and the session answer
  // Off only in tests, to show what the pings are for: no pings, and no
  // closing of a silent connection either.
  bool send_pings = true;
};

// "host:port", "[v6addr]:port" or "host" (port 2181) into host and port;
// false when the text is no address.
bool SplitHostPort(std::string_view server, std::string& host, std::string& port);

class Conn {
 public:
  static std::pair<std::unique_ptr<Conn>, errs::error> Open(const std::string& server, const TLSConfig& tls,
                                                            const ConnOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Reply {
    errs::error err;
    std::string body;  // the reply's body after its header
  };
  // Sends one request (`body` after the request header) and waits for the
  // reply. `what` names the request in errors ("create /a"). With a
  // `watch_path`, a successful reply sets a data watch on that path, handed
  // out through `watch`.
  Reply Call(int32_t op, std::string_view body, std::string_view what, std::string_view watch_path = {},
             Watch* watch = nullptr);

  // Adds credentials to the session. A refusal closes the session (the
  // server does so too).
  errs::error AddAuth(std::string_view scheme, std::string_view auth, std::string_view who);
  // Whether the node exists (no watch).
  std::pair<bool, errs::error> Exists(const std::string& path);
  // Creates a node; `flags` 0 is persistent.
  errs::error Create(const std::string& path, std::string_view data, const std::vector<ACL>& acl,
                     int32_t flags = 0);
  struct Data {
    std::string data;
    Stat stat;
    Watch watch;  // set by GetW when the read succeeded
    errs::error err;
  };
  // The node's data, and a watch on its next change or deletion.
  Data GetW(const std::string& path);

  // Ends the session (politely, when the connection is still up) and the
  // connection. Waiting calls fail; watches fire. Safe to call twice.
  void Close();

  bool Alive() const { return !closed_.load(); }
  int64_t SessionId() const { return session_id_; }
  std::chrono::milliseconds SessionTimeout() const { return timeout_; }
  const std::string& Server() const { return server_; }
  // Why the connection ended; empty while it is up.
  errs::error CloseReason() const;

 private:
  struct Pending {
    int32_t xid;
    std::string what;
    std::string watch_path;
    conc::OneShotSender<Reply> reply;
    conc::OneShotSender<Event> watch;
  };

  Conn(std::string server, SSL* ssl, int fd, std::chrono::milliseconds timeout, int64_t session_id,
       const ConnOptions& options);
  void Run(std::stop_token st);
  // Handles one frame from the server; an error closes the connection.
  errs::error Dispatch(std::string_view frame);
  // Marks the connection ended, fails every waiting call and fires every watch.
  void Fail(const errs::error& why);
  void Wake();
  int32_t NextXidLocked();

  const std::string server_;
  SSL* const ssl_;
  const int fd_;
  const int wake_fd_;
  const std::chrono::milliseconds timeout_;
  const int64_t session_id_;
  const ConnOptions options_;

  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  // GUARDED_BY(mu_):
  int32_t next_xid_ = 1;
  std::string outq_;               // framed requests not yet taken by the connection thread
  std::deque<Pending> pending_;    // sent or queued requests awaiting their reply, in order
  std::map<std::string, std::vector<conc::OneShotSender<Event>>> data_watches_;
  errs::error close_reason_;
  bool closing_ = false;  // Close has begun: the end is the client's doing

  std::mutex close_mu_;  // one Close at a time
  std::jthread io_;      // the connection thread; owns ssl_ and fd_ once started
};

}  // namespace qzk
