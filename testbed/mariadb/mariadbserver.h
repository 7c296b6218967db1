// A private MariaDB server for tests: Debian's mariadb-server started by hand
// (no system instance, no systemd) with its own data folder, on a free
// loopback port and a socket of its own, with TLS from the given files.
//
//   std::string why;
//   auto db = mariadbtest::Server::Start({.CertFile = ..., .KeyFile = ..., .CaFile = ...}, &why);
//   if (!db) ... why ...
//   db->Port(), db->Exec("CREATE USER ..."), db->Query("SELECT ...")
//
// The administrator's session is root over the server's socket (the test
// runs as root). The server ends with the object, and with the process that
// started it however that ends (the launcher watches a pipe from this
// process).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keeper.h"

namespace mariadbtest {

struct Options {
  std::string CertFile;  // the server's certificate (PEM); empty: no TLS
  std::string KeyFile;
  std::string CaFile;    // CA of the client certificates
  std::string SchemaFile;  // SQL run once the server is up; empty: none
};

class Server {
 public:
  // Starts the server and waits until it answers; nullptr with the reason in
  // `why` when the package is missing or the server does not come up.
  static std::unique_ptr<Server> Start(const Options& opts, std::string* why);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  const std::string& Socket() const { return socket_; }
  const std::string& Dir() const { return dir_; }
  // The server's error log so far.
  std::string Log() const;

  // Runs statements (several, separated by ";") as root; "" on success,
  // else the server's error.
  std::string Exec(const std::string& sql);
  // The rows of one query as root, each column as text ("NULL" for NULL);
  // the error in *err.
  std::vector<std::vector<std::string>> Query(const std::string& sql, std::string* err = nullptr);

 private:
  Server() = default;
  bool Launch(std::string* why);

  Options opts_;
  std::string dir_;
  std::string socket_;
  int port_ = 0;
  keeper::Kept proc_;  // the launcher script, keep.sh
};

}  // namespace mariadbtest
