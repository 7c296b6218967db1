/*
 * Fetches a page over a plain socket and runs external pprof tools on profile bytes, for tests
 * that check the diagnostics port. A profile body from Fetch can go straight to GoPprofTop or
 * GooglePprofText, which differ only in the command line they hand to RunPprof; GoPprofTotalMs
 * then reads the total out of Go's text. Failures come back inside the results, so callers check
 * status or error first.
 */
#include "httpget.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "wire/rpc/conn.h"

extern char** environ;

namespace diagtest {

HttpResult Fetch(uint16_t port, const std::string& target, const std::string& method) {
  HttpResult r;
  int fd = -1;
  if (auto err = rpc::Dial("127.0.0.1:" + std::to_string(port), &fd)) {
    r.error = err.Error();
    return r;
  }
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would kill the test. A partial send also counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    r.error = "send failed";
    ::close(fd);
    return r;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    // The end of the answer is the server closing the connection, as the request asks;
    // Content-Length is not consulted. There is no timeout, so a long profile holds the caller
    // until it is served or cut off.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.error = "no complete answer: " + all;
    return r;
  }
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code starts at index 9, and atoi stops at the space after it.
  if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

namespace {

PprofResult RunPprof(const std::vector<std::string>& tool, const std::string& binary, const std::string& profileBytes) {
  PprofResult r;
  char tmpl[] = "/tmp/quarn-pprof-test.XXXXXX";
  if (!::mkdtemp(tmpl)) return r;
  const std::string dir = tmpl;
  const std::string prof = dir + "/cpu.prof";
  // The temporary stream is flushed and closed at the end of this statement, before the tool opens
  // the file.
  std::ofstream(prof, std::ios::binary) << profileBytes;
  const std::string out = dir + "/out.txt";
  // pprof keeps nothing, but Go wants a home and a cache folder.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("HOME=", 0) != 0 && v.rfind("GOCACHE=", 0) != 0 && v.rfind("PPROF_TMPDIR=", 0) != 0) env.push_back(v);
  }
  env.push_back("HOME=" + dir);
  env.push_back("GOCACHE=" + dir + "/gocache");
  env.push_back("PPROF_TMPDIR=" + dir);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change from here until the
  // spawn.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = tool;
  argv.push_back(binary);
  argv.push_back(prof);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is opened first, then 2 is made a copy of it, so both streams land in one file.
  // With a file instead of a pipe, the tool cannot block on output while waitpid waits.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.out = "cannot run " + argv[0];
    return r;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(out);
  std::ostringstream s;
  s << in.rdbuf();
  r.out = s.str();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace


PprofResult GoPprofTop(const std::string& binary, const std::string& profileBytes, bool symbolize) {
  if (!symbolize) return RunPprof({"go", "tool", "pprof", "-symbolize=none", "-top"}, binary, profileBytes);
  return RunPprof({"go", "tool", "pprof", "-top"}, binary, profileBytes);
}

PprofResult GooglePprofText(const std::string& binary, const std::string& profileBytes) {
  return RunPprof({"google-pprof", "--text"}, binary, profileBytes);
}

long GoPprofTotalMs(const std::string& out) {
  const std::string key = "Showing nodes accounting for ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return -1;
  const char* p = out.c_str() + at + key.size();
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p) return -1;
  // Two characters are enough to tell the units apart: "880ms," gives "ms" and 880, "1.25s," gives
  // "s," and 1250. Other units, such as minutes, yield -1.
  const std::string unit(end, std::min<size_t>(2, std::strlen(end)));
  if (unit == "ms") return static_cast<long>(v);
  if (unit[0] == 's') return static_cast<long>(v * 1000);
  return -1;
}

}  // namespace diagtest
