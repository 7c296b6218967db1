/*
 * Brings up one ZooKeeper server process in a temporary folder and talks to it over loopback
 * sockets. Start fills the folder with a combined key and certificate file and a zoo.cfg, then
 * Launch runs the launcher script and polls until both ports answer. A port conflict leads back to
 * fresh ports and a rewritten zoo.cfg, for at most three rounds. Restart launches again from the
 * same folder and zoo.cfg, so ports and data stay. Cli runs ZooKeeper's shell as a separate
 * process, with its input and output files in that folder too.
 */
#include "zkserver.h"

#include "keeper.h"
#include "slapdfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zktest {
namespace {

namespace fs = std::filesystem;
using keeper::ReadAll;
using keeper::Tail;
using Clock = std::chrono::steady_clock;

constexpr const char* kJars = "/usr/share/java/";

// Creates or truncates the file; `mode` matters just when it is created, and the default keeps the
// private key unreadable to other users. A short write is continued: of 10 bytes, if 6 went out,
// the next call offers 4 from offset 6. Empty text gives an empty file and true.
bool WriteAll(const std::string& path, const std::string& text, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // An error that the system reports as late as the close still counts as a failed write.
  return ::close(fd) == 0;
}

// The caller owns the returned descriptor and must close it; -1 means nothing accepted the
// connection.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer of a four-letter command on the plain port ("" when none).
std::string FourLetters(int port, const char* cmd) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string out;
  // Exactly four bytes go out, without newline or terminator, so `cmd` must hold at least four
  // characters.
  if (::write(fd, cmd, 4) == 4) {
    // One deadline for the whole answer: after 1500 ms of reading, the next poll may wait 500 ms
    // at most.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    char buf[1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The check for `left` comes first because a negative time-out would make poll wait without
      // end.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is the normal end: the server closes the connection after its answer.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The environment variable wins over the built-in root unless it is unset or empty: /src gives
// /src/testbed/zookeeper/zkserver.sh.
std::string LauncherScript() {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  return std::string(src && *src ? src : QUARN_ZK_SOURCE_ROOT) + "/testbed/zookeeper/zkserver.sh";
}

}  // namespace

std::unique_ptr<Server> Server::Start(const Options& opts, std::string* why) {
  if (::access("/usr/bin/java", X_OK) != 0) {
    *why = "java is not installed (scripts/setup.sh installs default-jre-headless)";
    return nullptr;
  }
  if (::access((std::string(kJars) + "zookeeper.jar").c_str(), R_OK) != 0) {
    *why = "the zookeeper package is not installed (scripts/setup.sh installs it)";
    return nullptr;
  }
  std::string tmpl = (fs::temp_directory_path() / "quarn-zk.XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name from here on.
  if (!::mkdtemp(tmpl.data())) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  // Owned from here, so an early return below runs the destructor, which also removes the folder.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  s->dir_ = tmpl;
  fs::create_directories(s->dir_ + "/data");
  // The server reads its key and certificate from one file.
  if (!WriteAll(s->dir_ + "/keycert.pem", ReadAll(opts.KeyFile) + ReadAll(opts.CertFile))) {
    *why = "cannot write " + s->dir_ + "/keycert.pem";
    return nullptr;
  }
  // Another process may take a port between our look and the server's bind:
  // then the server is started again on other ports.
  for (int round = 0; round < 3; ++round) {
    s->port_ = slapdtest::FreePort();
    s->secure_port_ = slapdtest::FreePort();
    if (s->port_ == s->secure_port_) continue;
    // The secure port needs the Netty connection factory, and the whitelist must name srvr or the
    // probe in Launch would never succeed.
    std::string conf = "tickTime=" + std::to_string(opts.TickMs) + "\n" +
                       "dataDir=" + s->dir_ + "/data\n"
                       "clientPortAddress=127.0.0.1\n"
                       "clientPort=" + std::to_string(s->port_) + "\n"
                       "secureClientPortAddress=127.0.0.1\n"
                       "secureClientPort=" + std::to_string(s->secure_port_) + "\n"
                       "admin.enableServer=false\n"
                       "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
                       "ssl.keyStore.location=" + s->dir_ + "/keycert.pem\n"
                       "ssl.keyStore.type=PEM\n"
                       "ssl.trustStore.location=" + opts.CaFile + "\n"
                       "ssl.trustStore.type=PEM\n"
                       "ssl.clientAuth=need\n"
                       "4lw.commands.whitelist=srvr\n"
                       "snapshot.trust.empty=true\n";
    // Extra lines come last: in a Java properties file the last value of a repeated key wins, so
    // they can override those above.
    for (const auto& line : opts.ExtraConfig) conf += line + "\n";
    WriteAll(s->dir_ + "/zoo.cfg", conf);
    if (s->Launch(why)) return s;
    // Launch puts the end of the server's log into `why`; a failure for another reason would
    // repeat on other ports, so it ends the attempts.
    if (why->find("Address already in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

bool Server::Launch(std::string* why) {
  const std::string log = dir_ + "/server.log";
  std::vector<std::string> argv = {"/bin/bash", LauncherScript(), dir_ + "/zoo.cfg", log};
  if (!opts_.ClassArchive.empty()) argv.push_back(opts_.ClassArchive);
  // Messages quote the log from this offset on, so an earlier run's bind error cannot pass for one
  // of this run.
  const size_t log_start = ReadAll(log).size();
  if (!proc_.Start(argv, dir_ + "/launcher.log", why)) return false;
  // Both ports must serve: "srvr" answers once the server runs, and the TLS
  // port is bound after the plain one.
  auto serving = [&] {
    if (FourLetters(port_, "srvr").find("Mode: standalone") == std::string::npos) return false;
    // A TCP connection is enough here; no TLS handshake is made.
    const int fd = ConnectLoopback(secure_port_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  switch (proc_.WaitReady(serving, std::chrono::seconds(60))) {
    case keeper::Kept::Wait::kReady:
      return true;
    case keeper::Kept::Wait::kEnded:
      *why = "the ZooKeeper server ended at start: " + Tail(ReadAll(log).substr(log_start)) +
             ReadAll(dir_ + "/launcher.log");
      return false;
    case keeper::Kept::Wait::kTimeout:
      break;
  }
  *why = "the ZooKeeper server did not serve within 60 s: " + Tail(ReadAll(log).substr(log_start));
  // After a time-out the process may still be running, so it is stopped before the caller can
  // launch again.
  Stop();
  return false;
}

void Server::Stop() { proc_.Stop(); }

bool Server::Restart(std::string* why) {
  Stop();
  return Launch(why);
}

Server::~Server() {
  Stop();
  // Runs after Stop, so the server no longer writes into the folder. Setting the variable, even to
  // nothing, keeps the folder for inspection. The error_code form of remove_all reports failures
  // without throwing from a destructor.
  if (!dir_.empty() && std::getenv("QUARN_KEEP_ZOOKEEPER") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Server::Log() const { return ReadAll(dir_ + "/server.log"); }

std::string Server::Cli(const std::vector<std::string>& commands) const {
  // Shared by all Server objects of the process, so each call gets its own pair of .in and .out
  // names.
  static int counter = 0;
  const std::string base = dir_ + "/cli" + std::to_string(counter++);
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  input += "quit\n";
  WriteAll(base + ".in", input);
  const int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
  // slf4j-nop discards the client's log messages, which keeps them out of the returned text.
  const std::string cp = std::string(kJars) + "zookeeper.jar:" + kJars + "netty-codec.jar:" + kJars +
                         "netty-resolver.jar:" + kJars + "slf4j-nop.jar";
  const pid_t pid = keeper::Spawn({"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-XX:-UsePerfData", "-cp", cp,
                           "org.apache.zookeeper.ZooKeeperMain", "-server",
                           "127.0.0.1:" + std::to_string(port_)},
                          in, base + ".out");
  ::close(in);
  if (pid < 0) return "cannot run the command-line client";
  keeper::Reap(pid, std::chrono::seconds(30));
  return ReadAll(base + ".out");
}

}  // namespace zktest
