// quarndemo: the system's main job on one machine, with the simulated
// platform and server. Lays out a sandbox file server with two emulated
// volumes and a sample tree, starts quarnsim and quarnagents, starts a
// migrate job over the agent's RPC service as the Quarn server would, prints
// what moved, then recalls everything and checks the bytes.
//
// Run through scripts/demo.sh, which builds it and sets QUARN_BUILD_DIR and
// QUARN_SOURCE_DIR. Exit status 0 when every file came back intact.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "stage.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Count {
  size_t files = 0;
  uint64_t bytes = 0;
  uint64_t blocks = 0;  // 512-byte blocks in use
};

Count CountFiles(const std::string& root) {
  Count c;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().string().find("._YOLVAR") != std::string::npos) continue;
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    ++c.files;
    c.bytes += static_cast<uint64_t>(sb.st_size);
    c.blocks += static_cast<uint64_t>(sb.st_blocks);
  }
  return c;
}

int Fail(const std::string& what, const stage::Stage& st) {
  std::fprintf(stderr, "demo: %s\n--- agent log (last 4 KiB) ---\n", what.c_str());
  const std::string log = st.AgentLog();
  std::fprintf(stderr, "%s\n", log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
  return 1;
}

// What `cat` printed of a file: its SHA-256, the bytes, the time to the
// first byte and to the end, and cat's exit status.
struct CatRun {
  std::string sha;
  uint64_t bytes = 0;
  double firstByteSecs = 0, totalSecs = 0;
  int status = -1;
};

CatRun TimedCat(const std::string& path) {
  std::string data;
  const stage::CatTimes t = stage::TimedCat(path, [&](const char* p, size_t n) { data.append(p, n); });
  CatRun r;
  r.bytes = t.bytes;
  r.firstByteSecs = t.firstByteSecs;
  r.totalSecs = t.totalSecs;
  r.status = t.status;
  r.sha = stage::Sha256(data);
  return r;
}

}  // namespace

int main() {
  if (auto why = stage::Stage::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "demo: cannot run here: %s\n", why.c_str());
    return 1;
  }
  stage::Stage st;
  if (auto r = st.Init(); !r) {
    std::fprintf(stderr, "demo: set-up failed: %s\n", r.message());
    return 1;
  }
  std::printf("sandbox root      %s\nprimary volume    VOL1 at %s\nsecondary volume  SEC1 at %s\nQuarn server      quarnsim at %s\n",
              st.world.box.Root().c_str(), st.Primary().c_str(), st.Secondary().c_str(),
              st.world.sim.Address().c_str());

  // A sample tree: documents, a project folder, a few large media files.
  stage::Tree tree;
  uint32_t seed = 7;
  for (int i = 0; i < 40; ++i) tree["docs/report-" + std::to_string(i) + ".txt"] = stage::Content(4096 + i * 1000, seed++);
  for (int i = 0; i < 20; ++i)
    tree["projects/alpha/src/module" + std::to_string(i) + ".c"] = stage::Content(20000 + i * 357, seed++);
  tree["media/video-1.bin"] = stage::Content(24 << 20, seed++);
  tree["media/video-2.bin"] = stage::Content((9 << 20) + 12345, seed++);
  tree["media/photo.raw"] = stage::Content(3 << 20, seed++);
  std::map<std::string, std::string> sha;
  for (const auto& [rel, content] : tree) sha[rel] = stage::Sha256(content);
  if (auto r = stage::WriteTree(st.Primary(), tree); !r) return Fail(r.message(), st);
  tree.clear();
  const Count before = CountFiles(st.Primary());
  std::printf("sample tree       %zu files, %.1f MiB on VOL1\n\n", before.files, before.bytes / 1048576.0);

  if (auto r = st.StartAgent(); !r) return Fail(r.message(), st);
  std::printf("quarnagents       started, registered with the server\n");
  std::printf("tier              VOL1 -> SEC1 made through the agent's TierHandler\n");

  // The migrate job, as the server starts it.
  auto t0 = Clock::now();
  std::string err;
  auto reply = st.Ctl("RunPolicyHandler", stage::Job(1, 0), &err);
  if (reply.is_null() || reply.value("Err", true)) return Fail("job start refused: " + err + reply.dump(), st);
  auto report = st.WaitJobReport(1, 900s);
  if (!report) return Fail("the migrate job did not report", st);
  const double migrateSecs = Seconds(Clock::now() - t0);
  const Count leftPrimary = CountFiles(st.Primary());
  const Count stubs = CountFiles(st.Secondary());
  const uint64_t moved = before.bytes - leftPrimary.bytes;
  std::printf("\nmigrate job 1     status \"%s\" %s\n", report->value("status", "").c_str(),
              report->value("ErrorDetails", "").c_str());
  std::printf("  files moved     %zu (%.1f MiB) in %.2f s, %.1f MiB/s\n", before.files - leftPrimary.files,
              moved / 1048576.0, migrateSecs, moved / 1048576.0 / migrateSecs);
  std::printf("  left on VOL1    %zu files\n", leftPrimary.files);
  std::printf("  stubs on SEC1   %zu, logical size %.1f MiB, %.0f KiB on disk (attributes only)\n", stubs.files,
              stubs.bytes / 1048576.0, stubs.blocks * 512 / 1024.0);

  // Programs read a few stubs: quarnrecall brings each back on access
  // through the kernel module stand-in.
  std::map<std::string, bool> readOnAccess;
  if (auto r = st.StartKernelModule(); !r) return Fail(r.message(), st);
  if (auto r = st.StartRecall(); !r) return Fail(r.message(), st);
  std::printf("\nquarnrecall       started; programs read stubs on SEC1 with cat\n");
  for (const char* rel : {"media/video-2.bin", "media/photo.raw", "docs/report-3.txt"}) {
    const CatRun c = TimedCat(st.Secondary() + "/" + rel);
    const bool ok = c.status == 0 && c.sha == sha[rel];
    readOnAccess[rel] = ok;
    std::printf("  cat %-18s %8.1f KiB, first byte after %6.1f ms, %7.1f MiB/s, bytes %s\n", rel, c.bytes / 1024.0,
                c.firstByteSecs * 1000, c.bytes / 1048576.0 / (c.totalSecs > 0 ? c.totalSecs : 1),
                ok ? "intact" : "WRONG");
  }
  const auto recallStatus = st.StopRecall(SIGTERM);
  st.kmod.Stop();
  std::printf("quarnrecall       stopped with status %d\n", recallStatus.value_or(-1));
  size_t readIntact = 0;
  for (const auto& [rel, ok] : readOnAccess) readIntact += ok;

  // Recall everything back.
  t0 = Clock::now();
  reply = st.Ctl("RunPolicyHandler", stage::Job(2, 1, "___MASTER_POLICY___"), &err);
  if (reply.is_null() || reply.value("Err", true)) return Fail("recall start refused: " + err + reply.dump(), st);
  report = st.WaitJobReport(2, 900s);
  if (!report) return Fail("the recall job did not report", st);
  const double recallSecs = Seconds(Clock::now() - t0);
  size_t intact = 0;
  // Every file comes back to VOL1, those read on access (whole on SEC1,
  // still carrying their signature) as well as the stubs.
  for (const auto& [rel, want] : sha) intact += stage::FileSha256(st.Primary() + "/" + rel) == want;
  const Count back = CountFiles(st.Primary());
  std::printf("\nrecall job 2      status \"%s\" (delete status %lld)\n", report->value("status", "").c_str(),
              static_cast<long long>(report->value("deletestatus", 0)));
  std::printf("  files back      %zu (%.1f MiB) in %.2f s, %.1f MiB/s\n", back.files, back.bytes / 1048576.0,
              recallSecs, back.bytes / 1048576.0 / recallSecs);
  std::printf("  intact (SHA-256) %zu of %zu on VOL1 (%zu of them read on access before)\n  left on SEC1    %zu\n",
              intact, sha.size(), readOnAccess.size(), CountFiles(st.Secondary()).files);

  const auto status = st.StopAgent(SIGTERM);
  std::printf("\nquarnagents       stopped with status %d\n", status.value_or(-1));
  return intact == sha.size() && status == 0 && recallStatus == 0 && readIntact == readOnAccess.size() ? 0 : 1;
}
