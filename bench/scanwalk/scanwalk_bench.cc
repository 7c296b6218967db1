// The scanner's full walk against the ceiling of the same work done with
// bare system calls, on one tree of a plain local folder, in one run, with
// the same number of threads.
//
// The tree: 100 folders of 10 folders of 1,000 empty files (1,000,000 files
// and 1,100 folders by default), each file carrying a 320-byte
// "yolvar.metadata2" whose owner the stand-in owner library translates. A
// plain folder refuses attribute names outside a Linux name space, so the
// run uses the sandbox-only attribute prefix "user.".
//
// In order, after the tree is made (its inodes then sit in the cache):
//   ceiling+write  every entry: statx, the two attribute reads, one attribute write
//   first walk     the walk that gives every entry its identity attribute
//   ceiling        every entry: statx and the two attribute reads
//   second walk    the walk of a tree whose entries all carry their identity
// (the last two twice). Each ceiling spreads the folders over its threads
// from one shared list and takes each folder's entries in name order, as the
// walk does; each walk is the scanner's (NewScanner, Start, the records
// drained until the end marker). Rates are entries per second of
// wall time; the ratio is walk / ceiling.
//
//   SCANWALK_FILES    files in the tree (default 1000000; a multiple of 1100)
//   SCANWALK_THREADS  threads of every measurement (default 10, the scanner's default)
//   SCANWALK_DIR      folder to build the tree in (default /tmp)
//   SCANWALK_KEEP     keep the tree afterwards
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/scan_tree.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "scanner/record/record.h"
#include "scanner/walker/walker.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchscan::EnvLong;
using benchscan::OwnerMetadata;

constexpr int kTop = 100, kSub = 10;
constexpr const char* kScanInfo = "user..scaninfo";
constexpr const char* kMeta = "user.yolvar.metadata2";
constexpr const char* kCeilingAttr = "user.ceiling";

void MakeTree(const std::string& root, long filesPerLeaf, int threads) {
  const std::string meta = OwnerMetadata();
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int top = next++; top < kTop; top = next++) {
        const std::string dir = root + "/d" + std::to_string(top);
        ::mkdir(dir.c_str(), 0755);
        ::setxattr(dir.c_str(), kMeta, meta.data(), meta.size(), 0);
        for (int sub = 0; sub < kSub; ++sub) {
          const std::string leaf = dir + "/s" + std::to_string(sub);
          ::mkdir(leaf.c_str(), 0755);
          ::setxattr(leaf.c_str(), kMeta, meta.data(), meta.size(), 0);
          for (long f = 0; f < filesPerLeaf; ++f) {
            const std::string p = leaf + "/file" + std::to_string(f) + (f % 3 == 0 ? ".pdf" : f % 3 == 1 ? ".jpg" : ".bin");
            const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            ::setxattr(p.c_str(), kMeta, meta.data(), meta.size(), 0);
          }
        }
      }
    });
  }
  for (auto& t : pool) t.join();
}

// The ceiling: a shared list of folders, `threads` threads, bare calls.
uint64_t Ceiling(const std::string& root, int threads, bool write) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> dirs{root};
  int busy = 0;
  std::atomic<uint64_t> entries{0};
  const std::string tag(60, 'c');
  auto worker = [&] {
    char buf[512];
    for (;;) {
      std::string dir;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !dirs.empty() || busy == 0; });
        if (dirs.empty()) return;
        dir = std::move(dirs.front());
        dirs.pop_front();
        ++busy;
      }
      uint64_t n = 0;
      std::vector<std::string> found, names;
      if (DIR* d = ::opendir(dir.c_str())) {
        // In name order, as the walk goes: entries made one after another
        // keep their attribute blocks close together.
        while (const dirent* e = ::readdir(d)) {
          const char* name = e->d_name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          names.emplace_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& entry : names) {
          const char* name = entry.c_str();
          struct statx sx;
          if (::statx(::dirfd(d), name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) continue;
          const std::string p = dir + "/" + name;
          (void)::lgetxattr(p.c_str(), kScanInfo, buf, sizeof buf);
          (void)::lgetxattr(p.c_str(), kMeta, buf, sizeof buf);
          if (write) (void)::lsetxattr(p.c_str(), kCeilingAttr, tag.data(), tag.size(), 0);
          if (S_ISDIR(sx.stx_mode)) found.push_back(p);
          ++n;
        }
        ::closedir(d);
      }
      entries += n;
      {
        std::lock_guard lk(mu);
        for (auto& f : found) dirs.push_back(std::move(f));
        --busy;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return entries + 1;  // and the root
}

class NoCollector : public scanner::CollectorClient {
 public:
  errs::error SetEpoch(const std::string&, const std::string&, const std::string&) override { return nullptr; }
  void SendVolumeFailedStatus(scanner::PerVol&, const std::string& d) override {
    std::fprintf(stderr, "volume failed: %s\n", d.c_str());
  }
};

// One full walk; the records counted as a collector would take them.
uint64_t Walk(const std::string& root, int threads) {
  auto vol = std::make_shared<scanner::PerVol>();
  vol->Root = root;
  vol->Type = scanner::VolType::kPrimary;
  vol->FileChannel = std::make_shared<scanner::RecordQueue>(scanner::kRecordQueueSize);
  vol->EFL.VolName = "BENCH";
  scanner::ScannerStatus s;
  s.AgentName = "SRV1";
  s.VolumeID = "bench";
  s.VolumeName = "BENCH";
  s.RunID = 1;
  s.ScannerRunID = 1;
  vol->SetStatus(s);
  NoCollector collector;
  auto [walker, err] = scanner::walker::Scanner::NewScanner(threads, vol, false, &collector);
  if (err) {
    std::fprintf(stderr, "cannot start the walk: %s\n", err.Error().c_str());
    std::exit(1);
  }
  conc::WaitGroup runWg;
  runWg.Add(1);
  walker->Start(&runWg, std::make_shared<conc::Channel<int>>());
  uint64_t records = 0, owners = 0;
  while (auto r = vol->FileChannel->Receive()) {
    if (r->Err) break;
    ++records;
    if (!r->File.UserName.empty()) ++owners;
  }
  vol->FileChannel->Close();
  walker->Stop();
  runWg.Wait();
  if (owners < records) std::fprintf(stderr, "only %llu of %llu records carry their owner\n",
                                              static_cast<unsigned long long>(owners),
                                              static_cast<unsigned long long>(records));
  return records;
}

template <class F>
double Rate(const char* what, F f, uint64_t* count) {
  const auto t0 = Clock::now();
  *count = f();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(*count) / secs;
  std::printf("%-16s %9llu entries %8.2f s %12.0f entries/s\n", what, static_cast<unsigned long long>(*count), secs,
              rate);
  std::fflush(stdout);
  return rate;
}

}  // namespace

int main() {
  const long files = EnvLong("SCANWALK_FILES", 1000000);
  const int threads = static_cast<int>(EnvLong("SCANWALK_THREADS", 10));
  const char* base = std::getenv("SCANWALK_DIR");
  const long perLeaf = files / (kTop * kSub);
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/scanwalk-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string box = tmpl, root = box + "/volume";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((box + "/etc").c_str(), 0755);
  std::ofstream(box + "/etc/mtab") << "BENCH " << root << " trelmvol rw 0 0\n";
  ::setenv(platform::kSandboxEnv, box.c_str(), 1);
  ::setenv(platform::kXattrPrefixEnv, "user.", 1);
  ::setenv("XILO_SIM_NAMES", "0a0b0c0d-0102-0304-05-06-f0f1f2f3f4ff=cn=alice,o=org", 1);
  platform::ReloadSandboxRootForTest();
  const int logfd = ::open((box + "/bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  qlog::QlogInit(qlog::Logger{logfd, "error", "VRSCANNER"});

  std::printf("cores %u, threads %d, tree %ld files in %d folders under %s\n", std::thread::hardware_concurrency(),
              threads, perLeaf * kTop * kSub, kTop * (kSub + 1), root.c_str());
  auto t0 = Clock::now();
  MakeTree(root, perLeaf, 8);
  const std::string meta = OwnerMetadata();
  ::setxattr(root.c_str(), kMeta, meta.data(), meta.size(), 0);
  if (auto [id, err] = scanner::record::SetVolFileID(root); err) {
    std::fprintf(stderr, "root identity: %s\n", err.Error().c_str());
    return 1;
  }
  std::printf("tree made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

  uint64_t n = 0;
  const double ceilW = Rate("ceiling+write", [&] { return Ceiling(root, threads, true); }, &n);
  const double walk1 = Rate("first walk", [&] { return Walk(root, threads); }, &n);
  double ceil = 0, walk2 = 0;
  for (int i = 0; i < 2; ++i) {
    ceil = Rate("ceiling", [&] { return Ceiling(root, threads, false); }, &n);
    walk2 = Rate("second walk", [&] { return Walk(root, threads); }, &n);
    std::printf("second walk / ceiling = %.2f\n", walk2 / ceil);
  }
  std::printf("first walk / ceiling+write = %.2f\n", walk1 / ceilW);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %ld MiB\n", ru.ru_maxrss / 1024);

  if (!std::getenv("SCANWALK_KEEP")) {
    t0 = Clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        std::error_code ec;
        for (int top = next++; top < kTop; top = next++) std::filesystem::remove_all(root + "/d" + std::to_string(top), ec);
      });
    }
    for (auto& t : pool) t.join();
    std::error_code ec;
    std::filesystem::remove_all(box, ec);
    std::printf("tree removed in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return 0;
}
