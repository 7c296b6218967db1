/*
 * Maps fixed absolute paths and local socket names to the ones this process uses, by putting the
 * sandbox root in front when one is set. The root is taken from the environment at the first
 * SandboxRoot() call and then kept, so a later change of the variable has no effect until
 * ReloadSandboxRootForTest(). An empty root means production, where paths and socket names pass
 * through unchanged.
 */
#include "platform/paths.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::string ReadRoot() {
  const char* v = std::getenv(kSandboxEnv);
  if (v == nullptr || *v == '\0') return "";
  // "/tmp/r//" becomes "/tmp/r"; "//" shrinks to "/", which counts as no root.
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return "";
  return root;
}

std::mutex g_mu;
std::string* g_root = nullptr;  // GUARDED_BY(g_mu) while being set; read-only after

}  // namespace

const std::string& SandboxRoot() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_root == nullptr) g_root = new std::string(ReadRoot());
  return *g_root;
}

bool InSandbox() { return !SandboxRoot().empty(); }

std::string Path(std::string_view absolute) {
  const std::string& root = SandboxRoot();
  if (root.empty() || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string out;
  out.reserve(root.size() + absolute.size());
  out.append(root).append(absolute);
  return out;
}

std::string SocketName(std::string_view name) {
  if (name.empty() || name.front() != '@') return Path(name);
  const std::string& root = SandboxRoot();
  std::string out = "@";
  // A name such as "@foo" has no path after the "@" and stays as it is even in a sandbox.
  if (!root.empty() && name.size() > 1 && name[1] == '/') out.append(root);
  out.append(name.substr(1));
  return out;
}

bool IsPathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string SandboxNotice() {
  const std::string& root = SandboxRoot();
  return root.empty() ? std::string() : "Running in sandbox root " + root;
}

std::string XattrPrefix() {
  if (!InSandbox()) return "";
  const char* v = std::getenv(kXattrPrefixEnv);
  return v == nullptr ? "" : v;
}

// Frees the old string: a reference taken from SandboxRoot() before this call must not be used
// after it.
void ReloadSandboxRootForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_root;
  g_root = new std::string(ReadRoot());
}

double SandboxTimeScale() {
  if (!InSandbox()) return 1;
  const char* v = std::getenv("QUARN_TEST_TIME_SCALE");
  if (v == nullptr) return 1;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  // The whole text must be a finite number: "2.5" gives 2.5, while "2x", "inf" and "0.5" give 1.
  return (end != v && *end == '\0' && std::isfinite(s) && s >= 1) ? s : 1;
}

}  // namespace platform
