/*
 * Builds a throwaway directory server in a fresh temporary folder: it makes certificates with the
 * openssl program, writes a configuration, loads the entries offline, then spawns slapd and polls
 * its port until it accepts. A Slapd object owns both the folder and the child process, and its
 * destructor disposes of them, also when a launch stops halfway. Tool output collects in tools.log
 * and the server's in slapd.log, which supply the text for failed launches. Certificates issued
 * later reuse the CA files in that folder.
 */
#include "slapdfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace slapdtest {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Have(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  return false;
}


// Issues a key and a certificate with the extensions `ext` for the common
// name `cn` into `prefix`.{pem,key} from the CA at `ca`.{pem,key}.
bool Issue(const std::string& ca, const std::string& prefix, const std::string& cn, const std::string& ext,
           const std::string& log) {
  // The extensions go in by file at signing time, because openssl x509 -req does not take them
  // over from the request by default. The key is written unencrypted (-nodes), so slapd can load
  // it without a passphrase.
  const std::string extFile = prefix + ".ext";
  WriteAll(extFile, ext);
  return RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", prefix + ".key", "-out", prefix + ".csr", "-subj", "/CN=" + cn},
                 log) == 0 &&
         RunTool({"openssl", "x509", "-req", "-in", prefix + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                  "-CAcreateserial", "-days", "3", "-out", prefix + ".pem", "-extfile", extFile},
                 log) == 0;
}

// A server and client certificate for `name` (and 127.0.0.1).
bool IssueCert(const std::string& ca, const std::string& prefix, const std::string& name,
               const std::string& log) {
  return Issue(ca, prefix, name,
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n"
               "subjectAltName=DNS:" + name + ",IP:127.0.0.1\n",
               log);
}

// An intermediate CA.
bool IssueCa(const std::string& ca, const std::string& prefix, const std::string& cn, const std::string& log) {
  return Issue(ca, prefix, cn, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", log);
}

bool MakeCa(const std::string& prefix, const std::string& cn, const std::string& log) {
  return RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", prefix + ".key", "-out", prefix + ".pem", "-days", "3", "-subj",
                  "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 log) == 0;
}

}  // namespace

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error follows standard output, so this must come after descriptor 1 is opened; the
  // other way round, errors would go to the parent's output. Appending lets several tools share
  // one log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  // A tool ended by a signal has no exit status and counts as -1, so callers that test for 0 see a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, which makes the kernel pick an unused port at bind; getsockname then tells
  // which one.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<Slapd> Slapd::Launch(const Options& opts, std::string* why, bool* installed) {
  *installed = false;
  // The flag stays false only on this path, which lets Start tell a missing tool (skip) from a
  // server that fails to start (test failure).
  for (const char* tool : {"slapd", "slapadd", "openssl"}) {
    if (!Have(tool)) {
      *why = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
      return nullptr;
    }
  }
  *installed = true;
  std::string tmpl = (fs::temp_directory_path() / "quarn-slapd.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  // From here on each early return destroys s, whose destructor stops a started server and removes
  // the folder. That is why the log text is copied into why before returning.
  std::unique_ptr<Slapd> s(new Slapd());
  s->dir_ = tmpl;
  const std::string d = s->dir_;
  const std::string toolLog = d + "/tools.log";
  fs::create_directories(d + "/db");

  if (opts.Tls) {
    const std::string issuer = opts.Intermediate ? d + "/inter" : d + "/ca";
    if (!MakeCa(d + "/ca", "Quarn Test Directory CA", toolLog) ||
        (opts.Intermediate && !IssueCa(d + "/ca", issuer, "Quarn Test Intermediate CA", toolLog)) ||
        !IssueCert(issuer, d + "/server", opts.CertName, toolLog)) {
      *why = "could not make test certificates: " + ReadAll(toolLog);
      return nullptr;
    }
    // The chain the server sends: its certificate, then the intermediate.
    if (opts.Intermediate) WriteAll(d + "/server.pem", ReadAll(d + "/server.pem") + ReadAll(issuer + ".pem"));
  }

  std::string conf = "include /etc/ldap/schema/core.schema\n"
                     "include " QUARN_SLAPD_SCHEMA "\n"
                     "pidfile " + d + "/slapd.pid\n"
                     "argsfile " + d + "/slapd.args\n"
                     "modulepath /usr/lib/ldap\n"
                     "moduleload back_mdb\n";
  // Directives before the first database line are global, so the TLS settings have to be added
  // before it.
  if (opts.Tls)
    conf += "TLSCACertificateFile " + d + "/ca.pem\n"
            "TLSCertificateFile " + d + "/server.pem\n"
            "TLSCertificateKeyFile " + d + "/server.key\n";
  // slapd applies the first access rule that matches: apart from the rootdn, passwords can be used
  // for binding but not read, and other data is readable only after a bind, so anonymous searches
  // see nothing.
  conf += "database mdb\n"
          "maxsize 16777216\n"
          "suffix \"o=corp\"\n"
          "rootdn \"cn=admin,o=corp\"\n"
          "directory " + d + "/db\n"
          "access to attrs=userPassword by anonymous auth by * none\n"
          "access to * by users read by * none\n";
  WriteAll(d + "/slapd.conf", conf);
  WriteAll(d + "/data.ldif", opts.Ldif);
  // slapadd writes the database files directly, so it has to finish before slapd opens them.
  if (RunTool({"slapadd", "-f", d + "/slapd.conf", "-l", d + "/data.ldif"}, toolLog) != 0) {
    *why = "slapadd failed: " + ReadAll(toolLog);
    return nullptr;
  }

  s->port_ = FreePort();
  s->tls_port_ = FreePort();
  std::string urls;
  if (opts.ListenLdap) urls += "ldap://127.0.0.1:" + std::to_string(s->port_) + "/ ";
  if (opts.ListenLdaps && opts.Tls) urls += "ldaps://127.0.0.1:" + std::to_string(s->tls_port_) + "/";
  const std::string logPath = d + "/slapd.log";
  // -d keeps slapd in the foreground, so the spawned pid is the server itself and its log goes to
  // standard error; level 256 logs connections and operations.
  std::vector<std::string> argv = {"/usr/sbin/slapd", "-f", d + "/slapd.conf", "-h", urls, "-d", "256"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = ::posix_spawn(&s->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling some
    // other process.
    s->pid_ = -1;
    *why = "cannot start slapd";
    return nullptr;
  }
  const int probe = opts.ListenLdap ? s->port_ : s->tls_port_;
  for (int i = 0; i < 200; ++i) {
    if (CanConnect(probe)) return s;
    int status;
    // An exit is noticed at once instead of after the full wait. waitpid has reaped the child, so
    // its pid may be reused and must be forgotten.
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      *why = "slapd exited: " + ReadAll(logPath);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "slapd did not listen within 10 s: " + ReadAll(logPath);
  return nullptr;
}

Slapd::~Slapd() {
  // kill with -1 would signal every process the user may signal, so this check for a real pid
  // matters.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    // Up to 100 waits of 50 ms, 5 s in all, for an orderly exit; a pid_ still positive afterwards
    // means the child was not reaped and gets killed.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Setting QUARN_KEEP_SLAPD keeps the folder with its logs for inspection. The error_code
  // overload is used because a destructor must not throw.
  if (!dir_.empty() && std::getenv("QUARN_KEEP_SLAPD") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Slapd::CaPem() const { return ReadAll(dir_ + "/ca.pem"); }
std::string Slapd::ServerCertPem() const { return ReadAll(dir_ + "/server.pem"); }
std::string Slapd::Log() const { return ReadAll(dir_ + "/slapd.log"); }

CertFiles Slapd::MakeCert(const std::string& name, bool foreign) const {
  // Shared by all Slapd objects of the process and atomic, so calls do not reuse a file name: the
  // fourth call gets n = 3 and writes issued3.*, and foreign3.* when foreign is set.
  static std::atomic<int> counter{0};
  const std::string n = std::to_string(counter++);
  const std::string log = dir_ + "/tools.log";
  std::string ca = dir_ + "/ca";
  if (foreign) {
    ca = dir_ + "/foreign" + n;
    MakeCa(ca, "Foreign CA " + n, log);
  }
  const std::string prefix = dir_ + "/issued" + n;
  // Without foreign the root signs, even when the server's own certificate comes from the
  // intermediate. That needs a server launched with Tls, since otherwise the folder holds no CA.
  IssueCert(ca, prefix, name, log);
  return {ReadAll(prefix + ".pem"), ReadAll(prefix + ".key"), ReadAll(ca + ".pem")};
}

}  // namespace slapdtest
