/*
 * Builds a throwaway MariaDB instance in a fresh temporary folder and talks to it as root over its
 * socket. Start creates the data files, picks a port and has Launch run the server under the
 * keeper script until a connection succeeds, then loads the schema if one is given. Exec and Query
 * each open a session of their own, pass the SQL to Run and close it again. The destructor stops
 * the server before it deletes the folder.
 */
#include "mariadbserver.h"

#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "keeper.h"
#include "slapdfixture.h"

namespace mariadbtest {
namespace {

namespace fs = std::filesystem;
using keeper::ReadAll;
using keeper::Tail;

std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A root session over the server's socket.
MYSQL* Connect(const std::string& socket, std::string* why) {
  MYSQL* m = mysql_init(nullptr);
  const unsigned int proto = MYSQL_PROTOCOL_SOCKET;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  const unsigned int timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // No password is given: the install step in Start sets root to socket authentication. The
  // multi-statement flag is what lets Run take several statements in one string.
  if (!mysql_real_connect(m, "localhost", "root", nullptr, nullptr, 0, socket.c_str(), CLIENT_MULTI_STATEMENTS)) {
    if (why) *why = mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// Runs `sql` (one or more statements) and drains every result.
std::string Run(MYSQL* m, const std::string& sql, std::vector<std::vector<std::string>>* rows) {
  // Statements run in order and the first error ends the run, so what came before it has already
  // taken effect. Rows of every result set go into the same `rows`, and those read before an error
  // stay there.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return mysql_error(m);
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      const unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::string> r;
        // The length from the library is used because a value may contain zero bytes. An SQL NULL
        // and the text "NULL" look the same to the caller.
        for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
        if (rows) rows->push_back(std::move(r));
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      return mysql_error(m);
    }
    // 0 means another result follows, -1 that there are no more, and a positive value that the
    // next statement failed.
    const int next = mysql_next_result(m);
    if (next > 0) return mysql_error(m);
    if (next < 0) break;
  }
  return "";
}

// Shared by all Server objects of the process, so Exec and Query calls run one at a time. It is
// not recursive: code holding it must not call either of them.
std::mutex g_admin_mu;

}  // namespace

std::unique_ptr<Server> Server::Start(const Options& opts, std::string* why) {
  const std::string install = Program("mariadb-install-db");
  if (Program("mariadbd").empty() || install.empty()) {
    *why = "mariadb-server is not installed (scripts/setup.sh installs it)";
    return nullptr;
  }
  // mkdtemp replaces the six X's in place, so afterwards `tmpl` is the path of the new folder.
  std::string tmpl = (fs::temp_directory_path() / "quarn-mariadb.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  // From here on each early return destroys `s`, which removes the folder; text from the logs must
  // therefore be copied into `why` before returning.
  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  s->dir_ = tmpl;
  s->socket_ = s->dir_ + "/mysqld.sock";
  const int rc = slapdtest::RunTool({install, "--no-defaults", "--user=root", "--datadir=" + s->dir_ + "/data",
                                     "--auth-root-authentication-method=socket", "--skip-test-db"},
                                    s->dir_ + "/install.log");
  if (rc != 0) {
    *why = "mariadb-install-db failed: " + Tail(ReadAll(s->dir_ + "/install.log"));
    return nullptr;
  }
  // Another process may take the port between our look and the server's
  // bind: then the server is started again on another port.
  for (int round = 0; round < 3; ++round) {
    s->port_ = slapdtest::FreePort();
    if (s->Launch(why)) {
      if (!opts.SchemaFile.empty()) {
        const std::string err = s->Exec(ReadAll(opts.SchemaFile));
        if (!err.empty()) {
          *why = "schema " + opts.SchemaFile + ": " + err;
          return nullptr;
        }
      }
      return s;
    }
    // Only a taken port is worth another round, on the same data folder. After any other failure
    // `why` already holds the reason from Launch.
    if (s->Log().find("Address already in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

bool Server::Launch(std::string* why) {
  std::vector<std::string> argv = {"/bin/bash",
                                   keeper::KeepScript(),
                                   dir_ + "/server.log",
                                   Program("mariadbd"),
                                   "--no-defaults",
                                   "--user=root",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + socket_,
                                   "--pid-file=" + dir_ + "/mysqld.pid",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--log-error=" + dir_ + "/error.log",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-log-file-size=16M",
                                   "--performance-schema=OFF",
                                   "--max-connections=400"};
  if (!opts_.CertFile.empty()) {
    argv.push_back("--ssl-cert=" + opts_.CertFile);
    argv.push_back("--ssl-key=" + opts_.KeyFile);
    argv.push_back("--ssl-ca=" + opts_.CaFile);
  }
  const std::string launcher_log = dir_ + "/launcher.log";
  if (!proc_.Start(argv, launcher_log, why)) return false;
  auto answers = [&] {
    // Until the socket file exists there is nothing to connect to, so the attempt is skipped.
    if (::access(socket_.c_str(), F_OK) != 0) return false;
    MYSQL* m = Connect(socket_, nullptr);
    if (m) mysql_close(m);
    return m != nullptr;
  };
  switch (proc_.WaitReady(answers, std::chrono::seconds(60))) {
    case keeper::Kept::Wait::kReady:
      return true;
    case keeper::Kept::Wait::kEnded:
      *why = "the MariaDB server ended at start: " + Tail(Log()) + ReadAll(launcher_log);
      return false;
    case keeper::Kept::Wait::kTimeout:
      break;
  }
  *why = "the MariaDB server did not answer within 60 s: " + Tail(Log());
  // The logs are read first, then the server that never answered is stopped, which frees proc_ for
  // another Start.
  proc_.Stop();
  return false;
}

Server::~Server() {
  proc_.Stop();
  if (!dir_.empty() && std::getenv("QUARN_KEEP_MARIADB") == nullptr) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters in a destructor.
    fs::remove_all(dir_, ec);
  }
}

std::string Server::Log() const { return ReadAll(dir_ + "/error.log"); }

std::string Server::Exec(const std::string& sql) {
  std::lock_guard<std::mutex> lock(g_admin_mu);
  std::string why;
  MYSQL* m = Connect(socket_, &why);
  if (!m) return "connect: " + why;
  std::string err = Run(m, sql, nullptr);
  mysql_close(m);
  return err;
}

std::vector<std::vector<std::string>> Server::Query(const std::string& sql, std::string* err) {
  std::lock_guard<std::mutex> lock(g_admin_mu);
  std::vector<std::vector<std::string>> rows;
  std::string why;
  MYSQL* m = Connect(socket_, &why);
  if (!m) {
    if (err) *err = "connect: " + why;
    return rows;
  }
  std::string e = Run(m, sql, &rows);
  mysql_close(m);
  if (err) *err = e;
  return rows;
}

}  // namespace mariadbtest
