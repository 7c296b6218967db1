// The process's connection to the ZooKeeper ensemble: a list of servers, the
// digest credential and the current session, opened again when it has ended.
//
// Connect makes up to `attempts` attempts; each tries the servers in the
// order given until one answers with a session and takes the digest
// credential on it, and each failed attempt is followed by `pause` (on the
// injectable clock). A connection lost before the credential's answer fails
// the attempt; a refused credential ends Connect at once. The read calls
// open a new session first when the current one has ended (a dropped
// connection, a server restart), so a watch on the log level outlives the
// server's restart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/acfg/clock.h"
#include "foundation/error.h"
#include "foundation/qzk/conn.h"
#include "foundation/qzk/credential.h"
#include "foundation/qzk/tls.h"

namespace qzk {

struct ClientOptions {
  std::vector<std::string> servers;
  Credential credential;
  ConnOptions conn;
  int attempts = 3;
  std::chrono::milliseconds pause{3000};
  acfg::Clock* clock = nullptr;  // the pauses; the system clock when not set
  // The TLS settings, loaded anew for every connection.
  std::function<std::pair<TLSConfig, errs::error>()> tls = initTLS;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a session (attempts and pauses as above) and authenticates it.
  // A stop request ends the pauses early (the error then says so).
  errs::error Connect(std::stop_token st = {});

  // The digest access list of the credential: one entry, all permissions.
  std::vector<ACL> DigestAcl() const;

  // Calls on the current session; those marked "reconnects" first open a new
  // session when the current one has ended.
  std::pair<bool, errs::error> Exists(const std::string& path);
  errs::error Create(const std::string& path, std::string_view data, const std::vector<ACL>& acl);
  // Reconnects; a read cut off by a lost connection is tried again, at once
  // the first time and after the pause later, up to `attempts` reads.
  Conn::Data GetW(const std::string& path, std::stop_token st = {});

  // Ends the session for good: later calls fail.
  void Close();

  // The current session (may have ended); nullptr before Connect.
  std::shared_ptr<Conn> Current() const;

 private:
  std::pair<std::shared_ptr<Conn>, errs::error> Live(std::stop_token st);
  errs::error ConnectLocked(std::stop_token st);

  const ClientOptions options_;
  mutable std::mutex mu_;  // one Connect at a time
  // GUARDED_BY(mu_):
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
};

}  // namespace qzk
