// quarnrecall serving programs' reads of stubs through the kernel module
// stand-in, on the end-to-end stage (the real agent migrates the files, the
// real quarnrecall serves the device, quarnsim is the server):
//   - cat of a 1 GiB stub, in MB/s, against the curl command line fetching
//     the same chunks from quarnsim with as many transfers at once as
//     quarnrecall has download workers, in the same run, and against the
//     stand-in device's own write rate (1 GiB of chunk-write records written
//     by as many writers as quarnrecall has write workers; its ceiling here);
//   - time to the first byte of a read in the middle of another 1 GiB stub;
//   - 1,000 small stubs read at once (one reader thread each).
// Release build with -DQUARN_BUILD_BENCH=ON (root and FUSE):
// build/bench/recalld_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/curl_chunks.h"
#include "engine/core/state.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "recalld/device/records.h"
#include "stage.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kPiece = 4u << 20;  // the content is made and checked in pieces of this size
constexpr size_t kBig = size_t{1} << 30;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 64u << 10;
constexpr int kDownloadWorkers = 20;  // quarnrecall's -ndownload default
constexpr int kWriteWorkers = 10;     // quarnrecall's -nwrite default

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MBps(double bytes, double secs) { return secs > 0 ? bytes / 1e6 / secs : 0; }

// A big file is written, and checked, piece by piece: piece i is
// stage::Content(kPiece, seed + i).
bool WriteBig(const std::string& path, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < kBig / kPiece && out; ++i) {
    const std::string piece = stage::Content(kPiece, seed + static_cast<uint32_t>(i));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return static_cast<bool>(out);
}

// cat of a big stub: bytes checked against the pieces as they arrive.
struct CatRun {
  double firstByteSecs = 0, totalSecs = 0;
  uint64_t bytes = 0;
  bool intact = false;
  int status = -1;
};

CatRun CatBig(const std::string& path, uint32_t seed) {
  bool same = true;
  std::string got;
  uint32_t index = 0;
  const stage::CatTimes t = stage::TimedCat(path, [&](const char* p, size_t n) {
    got.append(p, n);
    while (got.size() >= kPiece) {
      if (same) same = std::memcmp(got.data(), stage::Content(kPiece, seed + index).data(), kPiece) == 0;
      got.erase(0, kPiece);
      ++index;
    }
  });
  CatRun r;
  r.firstByteSecs = t.firstByteSecs;
  r.totalSecs = t.totalSecs;
  r.bytes = t.bytes;
  r.status = t.status;
  r.intact = same && got.empty() && r.bytes == kBig && r.status == 0;
  return r;
}

// The chunk ids quarnsim holds now.
std::vector<std::string> ServerChunks(stage::Stage& st) {
  std::string body;
  if (!st.world.sim.Admin("GET", "/objects", "", &body)) return {};
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return {};
  return j.value("chunks", std::vector<std::string>{});
}

// The curl command line fetching `chunks`, `conc` transfers at once; its
// seconds, or -1 when it failed.
double CurlFetch(stage::Stage& st, const std::vector<std::string>& chunks, const std::string& token, int conc) {
  const auto t0 = Clock::now();
  const bool ok = benchcurl::FetchChunks(
      st.world.box.Path("/curl-requests.txt"),
      {st.world.sim.URL("/api/v1/objects/download_chunk"), testfix::CertsDir() + "/ca/ca.pem",
       st.world.box.Path("/etc/ssl/servercerts/servercert.pem"), st.world.box.Path("/etc/ssl/servercerts/serverkey.pem"),
       token},
      chunks, conc);
  return ok ? Seconds(Clock::now() - t0) : -1;
}

// The stand-in device's own write rate: a program's read of `stub` makes a
// request; it is taken from the device as the daemon would, then 1 GiB of
// 4 MiB chunk-write records go in with `writers` writers, each record on its
// own open. The read is then failed (the stub stays a stub for quarnrecall)
// and the reading handle closed. MB/s, or -1.
double DeviceCeiling(stage::Stage& st, const std::string& stub, int writers, std::string* why) {
  const std::string dev = st.kmod.device();
  const int rfd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return *why = "open of the device: " + std::string(std::strerror(errno)), -1;
  auto reader = std::async(std::launch::async, [&] {
    const int fd = ::open(stub.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, &c, 1, 0);
    if (fd >= 0) ::close(fd);
    return n;
  });
  std::vector<uint8_t> req;
  uint8_t buf[recalld::kRequestBufSize];
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    const ssize_t n = ::read(rfd, buf, sizeof buf);
    if (n > 0) {
      req.insert(req.end(), buf, buf + n);
      continue;
    }
    if (!req.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  double mbps = -1;
  auto [head, err] = recalld::DecodeCommonHeader(req);
  auto [r, err2] = err ? std::pair<recalld::VornMsgFileDownloadRequestT, errs::error>{}
                       : recalld::DecodeFileDownloadRequest(std::span<const uint8_t>(req).subspan(recalld::kCommonHeaderSize));
  if (err || err2) {
    *why = "no request from the device";
  } else {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> ws;
      for (int w = 0; w < writers; ++w) {
        ws.emplace_back([&] {
          std::vector<uint8_t> rec(recalld::kRecordSize + kPiece, 0x5a);
          for (size_t i; (i = next++) < kBig / kPiece;) {
            const auto h = recalld::EncodeChunkRecord(recalld::kFunChunkWrite, r.FileGUID, i * kPiece, kPiece);
            std::memcpy(rec.data(), h.data(), h.size());
            const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
              ok = false;
              return;
            }
            for (size_t off = 0; off < rec.size();) {
              const ssize_t n = ::write(fd, rec.data() + off, rec.size() - off);
              if (n <= 0) {
                ok = false;
                break;
              }
              off += static_cast<size_t>(n);
            }
            ::close(fd);
          }
        });
      }
    }
    const double secs = Seconds(Clock::now() - t0);
    if (ok) mbps = MBps(double(kBig), secs);
    else *why = "a chunk-write record was refused";
    const auto resp = recalld::EncodeReadResponse(r.FileGUID, r.ReqGUID, 5);
    if (const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)!::write(fd, resp.data(), resp.size());
      ::close(fd);
    }
  }
  // The failed read may be tried again by the kernel; that try must not wait
  // the full read time limit for a daemon that is not there yet.
  st.kmod.Control({{"op", "set"}, {"readTimeoutMs", 500}});
  ::close(rfd);  // the file leaves recall; a read still waiting fails
  reader.wait_for(60s);
  st.kmod.Control({{"op", "set"}, {"readTimeoutMs", 120000}});
  return mbps;
}

// A token for the curl command line, as the agent gets one.
std::string Token(stage::Stage& st) {
  auto [client, err] = https::Client::New(https::DefaultOptions());
  if (err) return "";
  https::RestAdapter rest(client);
  if (qjwtclient::GetMyToken(engine::AgentToken(), {&rest, st.world.sim.Address(), st.world.box.ServerName()}))
    return "";
  return engine::AgentToken().Get();
}

int Fail(const std::string& what, stage::Stage& st) {
  std::fprintf(stderr, "recalld_bench: %s\n", what.c_str());
  const std::string log = st.RecallLog();
  std::fprintf(stderr, "--- quarnrecall log (last 4 KiB) ---\n%s\n", log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
  return 1;
}

bool Migrate(stage::Stage& st, uint64_t runId) {
  std::string err;
  auto reply = st.Ctl("RunPolicyHandler", stage::Job(runId, 0), &err);
  if (reply.is_null() || reply.value("Err", true)) return false;
  auto report = st.WaitJobReport(runId, 1800s);
  return report.has_value();
}

double LoadAvg() {
  double l[3] = {0, 0, 0};
  return ::getloadavg(l, 3) > 0 ? l[0] : -1;
}

}  // namespace

int main() {
  if (!std::getenv("QUARN_BUILD_DIR")) setenv("QUARN_BUILD_DIR", QUARN_BENCH_BUILD_DIR, 1);
  if (!std::getenv("QUARN_SOURCE_DIR")) setenv("QUARN_SOURCE_DIR", QUARN_BENCH_SOURCE_DIR, 1);
  if (auto why = stage::Stage::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qlog::QlogInit(qlog::Logger{-1, "fatal", "BENCH"});  // this process's own client (the curl token) stays quiet
  stage::Stage st;
  if (auto r = st.Init(); !r) {
    std::fprintf(stderr, "set-up: %s\n", r.message());
    return 1;
  }
  std::printf("cores (nproc): %u, load average at start: %.1f\n", std::thread::hardware_concurrency(), LoadAvg());

  // Job 1 migrates big1 alone, so that its chunks are what quarnsim holds
  // afterwards; job 2 the rest.
  ::mkdir((st.Primary() + "/b").c_str(), 0755);
  if (!WriteBig(st.Primary() + "/b/big1.bin", 1000)) return Fail("writing big1", st);
  if (auto r = st.StartAgent(); !r) return Fail(r.message(), st);
  if (!Migrate(st, 1)) return Fail("migrate job 1 did not report", st);
  const std::vector<std::string> bigChunks = ServerChunks(st);
  if (!WriteBig(st.Primary() + "/b/big2.bin", 5000)) return Fail("writing big2", st);
  stage::Tree small;
  for (int i = 0; i < kSmallFiles; ++i)
    small["s/f" + std::to_string(i)] = stage::Content(kSmallSize, 90000 + static_cast<uint32_t>(i));
  if (auto r = stage::WriteTree(st.Primary(), small); !r) return Fail(r.message(), st);
  if (!Migrate(st, 2)) return Fail("migrate job 2 did not report", st);
  struct stat sb {};
  if (::stat((st.Secondary() + "/b/big1.bin").c_str(), &sb) != 0 || ::stat((st.Secondary() + "/s/f0").c_str(), &sb) != 0)
    return Fail("the stubs are not on SEC1", st);
  std::printf("migrated: 2 x 1 GiB and %d x %zu KiB; quarnsim holds %zu chunks of big1\n", kSmallFiles,
              kSmallSize >> 10, bigChunks.size());

  // The device's own rate, before quarnrecall opens it.
  if (auto r = st.StartKernelModule(); !r) return Fail(r.message(), st);
  std::string why;
  const double ceiling = DeviceCeiling(st, st.Secondary() + "/b/big1.bin", kWriteWorkers, &why);
  if (ceiling < 0) std::printf("device ceiling: not measured: %s\n", why.c_str());

  if (auto r = st.StartRecall(); !r) return Fail(r.message(), st);
  std::printf("load average before the reads: %.1f\n", LoadAvg());

  const CatRun cat = CatBig(st.Secondary() + "/b/big1.bin", 1000);
  if (!cat.intact) return Fail("cat of big1: status " + std::to_string(cat.status) + ", " + std::to_string(cat.bytes) + " bytes, wrong or short", st);
  const double catMBps = MBps(double(cat.bytes), cat.totalSecs);

  const std::string token = Token(st);
  const double curlSecs = token.empty() || bigChunks.empty() ? -1 : CurlFetch(st, bigChunks, token, kDownloadWorkers);

  // Time to the first byte of a read in the middle of big2 (64 KiB at 512 MiB).
  double midSecs = -1;
  bool midIntact = false;
  {
    const int fd = ::open((st.Secondary() + "/b/big2.bin").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(64 << 10);
    const auto t0 = Clock::now();
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, buf.data(), buf.size(), kBig / 2);
    midSecs = Seconds(Clock::now() - t0);
    if (fd >= 0) ::close(fd);
    const std::string want = stage::Content(kPiece, 5000 + static_cast<uint32_t>(kBig / 2 / kPiece));
    midIntact = n == static_cast<ssize_t>(buf.size()) && std::memcmp(buf.data(), want.data(), buf.size()) == 0;
  }

  // 1,000 small stubs read at once.
  std::atomic<int> smallBad{0};
  std::vector<double> smallSecs(kSmallFiles);
  const auto s0 = Clock::now();
  {
    std::atomic<bool> go{false};
    std::vector<std::jthread> readers;
    for (int i = 0; i < kSmallFiles; ++i) {
      readers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        const auto t0 = Clock::now();
        const std::string got = [&] {
          std::ifstream in(st.Secondary() + "/s/f" + std::to_string(i), std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        smallSecs[i] = Seconds(Clock::now() - t0);
        if (got != stage::Content(kSmallSize, 90000 + static_cast<uint32_t>(i))) ++smallBad;
      });
    }
    go = true;
  }
  const double smallAll = Seconds(Clock::now() - s0);
  std::sort(smallSecs.begin(), smallSecs.end());

  const auto status = st.StopRecall(SIGTERM);
  st.kmod.Stop();
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);

  std::printf("\nload average at the end: %.1f\n", LoadAvg());
  std::printf("cat of a 1 GiB stub:        %8.0f MB/s (first byte after %.1f ms, %.2f s, bytes intact)\n", catMBps,
              cat.firstByteSecs * 1000, cat.totalSecs);
  if (curlSecs > 0)
    std::printf("curl CLI, same %zu chunks, %d at once: %8.0f MB/s (%.2f s); cat/curl %.2f\n", bigChunks.size(),
                kDownloadWorkers, MBps(double(kBig), curlSecs), curlSecs, catMBps / MBps(double(kBig), curlSecs));
  else
    std::printf("curl CLI: failed (token %s)\n", token.empty() ? "missing" : "ok");
  if (ceiling > 0)
    std::printf("device writes, %d writers:  %8.0f MB/s; cat/device %.2f\n", kWriteWorkers, ceiling, catMBps / ceiling);
  std::printf("first byte of 64 KiB at 512 MiB of a 1 GiB stub: %.1f ms (%s)\n", midSecs * 1000,
              midIntact ? "bytes intact" : "WRONG or short");
  std::printf("%d x %zu KiB stubs read at once: all done in %.2f s (%.0f files/s); per read median %.1f ms, p99 %.1f ms, "
              "max %.1f ms; wrong %d\n",
              kSmallFiles, kSmallSize >> 10, smallAll, kSmallFiles / smallAll, smallSecs[kSmallFiles / 2] * 1000,
              smallSecs[kSmallFiles * 99 / 100] * 1000, smallSecs.back() * 1000, smallBad.load());
  std::printf("quarnrecall stopped with status %d\n", status.value_or(-1));
  return cat.intact && midIntact && smallBad == 0 ? 0 : 1;
}
