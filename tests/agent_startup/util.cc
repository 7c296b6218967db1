#include "util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace agenttest {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agenttest.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

}  // namespace

Proc::~Proc() {
  // A set status_ means the child was already reaped and its pid may belong to another process by
  // now, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

testing::AssertionResult Proc::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  dir_ = TempDir();
  if (dir_.empty()) return testing::AssertionFailure() << "mkdtemp failed";
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // Names are compared up to and including '=', so an added "PATH=/x" replaces "PATH=/bin" but
    // leaves "PATHEXT=y" alone.
    for (const auto& add : env)
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These vectors hold pointers into argv and envs, so neither may change until posix_spawn has
  // returned.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and pid_ goes back to -1 so that the destructor
  // and Signal leave it alone.
  if (rc != 0) {
    pid_ = -1;
    return testing::AssertionFailure() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
  return testing::AssertionSuccess();
}

std::optional<int> Proc::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped once, so the first result is kept and later calls return it.
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Proc::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Proc::Stdout() const { return Slurp(dir_ + "/stdout"); }
std::string Proc::Stderr() const { return Slurp(dir_ + "/stderr"); }

RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  Proc p;
  if (!p.Start(argv)) return r;
  auto st = p.Wait(limit);
  // A timeout leaves -1 here, and the child is killed when p goes out of scope.
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

StderrCapture::StderrCapture() {
  // Text buffered before the capture is flushed first, so it goes to the old destination and not
  // into the file.
  std::fflush(stderr);
  path_ = TempDir() + "/stderr";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
}

std::string StderrCapture::Text() {
  // Flushing moves what stdio still buffers into the file before it is read.
  std::fflush(stderr);
  return Slurp(path_);
}

testing::AssertionResult LayFirewallStandins(const testfix::Sandbox& box) {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  if (src == nullptr) return testing::AssertionFailure() << "QUARN_SOURCE_DIR is not set";
  const std::string dir = std::string(src) + "/testbed/firewall/";
  if (auto r = box.CopyIn(dir + "Peltofirewall2", "/sbin/Peltofirewall2", 0755); !r) return r;
  return box.CopyIn(dir + "systemctl", "/usr/bin/systemctl", 0755);
}

std::string FirewallCalls(const testfix::Sandbox& box) {
  return box.ReadFile("/testbed/firewall.calls").value_or("");
}

}  // namespace agenttest
