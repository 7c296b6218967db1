// A private ZooKeeper server for tests: Debian's zookeeper package run by
// zkserver.sh (no system instance, no systemd) with its own folder, on free
// loopback ports: a plain client port (for the server's own command-line
// client and the "srvr" probe) and a TLS client port that requires a client
// certificate from the given CA.
//
//   std::string why;
//   auto zk = zktest::Server::Start({.CertFile = ..., .KeyFile = ..., .CaFile = ...}, &why);
//   if (!zk) ... why ...
//   zk->SecurePort(), zk->Cli({"addauth digest u:p", "getAcl /a"}), zk->Restart(&why)
//
// The server ends with the object, and with the process that started it
// however that ends (the launcher watches a pipe from this process).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "keeper.h"

namespace zktest {

struct Options {
  std::string CertFile;  // the server's certificate (PEM)
  std::string KeyFile;   // its key (unencrypted PKCS#8 PEM)
  std::string CaFile;    // the CA trusted for client certificates (PEM)
  // The server's tick: session time-outs are granted between 2 and 20 ticks.
  int TickMs = 500;
  // The Java class-data archive that speeds up start-up (see zkserver.sh);
  // empty: none.
  std::string ClassArchive;
  std::vector<std::string> ExtraConfig;  // more zoo.cfg lines
};

class Server {
 public:
  // Starts the server and waits until both client ports serve; nullptr with
  // the reason in `why` when Java or the package is missing or the server
  // does not come up.
  static std::unique_ptr<Server> Start(const Options& opts, std::string* why);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  int SecurePort() const { return secure_port_; }
  const std::string& Dir() const { return dir_; }
  // The server's log so far.
  std::string Log() const;

  // Stops the server; its data stays for Restart.
  void Stop();
  // Starts it again on the same ports with the same data.
  bool Restart(std::string* why);
  bool Running() const { return proc_.Running(); }

  // Runs the server's own command-line client over the plain port: one
  // session, `commands` one after another, and returns what it printed.
  std::string Cli(const std::vector<std::string>& commands) const;

 private:
  Server() = default;
  bool Launch(std::string* why);

  Options opts_;
  std::string dir_;
  int port_ = 0;
  int secure_port_ = 0;
  keeper::Kept proc_;  // the launcher script, zkserver.sh
};

}  // namespace zktest
