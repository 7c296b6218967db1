// Recall throughput: files recalled from quarnsim onto an emulated volume by
// RecallFile, with the file pool's concurrency, against baselines on the same
// server, the same chunks and, where they write, the same volume, in the same
// run and round after round (baselines and recall interleaved):
//   - the curl command line fetching the chunks into /dev/null, as many
//     transfers at once as the recall has download workers;
//   - a bare libcurl loop with as many threads, each chunk written with pwrite
//     at its offset into one file per recalled file on the primary volume,
//     each file synced at the end: the transfer plus the volume's write cost;
//   - for small files, the per-file mirror: what the protocol and the data
//     safety rules ask of one recall and nothing else (signature read, chunk
//     download with its SHA-256 check, work file made exclusively under a
//     name of its own, marked and hidden, put at the work name without
//     replacing anything, written, the stub's attributes (its status record
//     without the read-only and migrated bits) and times copied, file synced,
//     renamed onto the target without replacing anything, its mark removed,
//     folder synced, stub removed and its folder synced, the server's file
//     record and chunks deleted), one thread per file as the file pool runs
//     them.
// Cases: 1 x 4 GiB, 8 x 512 MiB (4 MiB chunks), 1,000 x 64 KiB.
// QUARN_BENCH_LARGE_MIB (default 4096) scales the large cases,
// QUARN_BENCH_ROUNDS (default 2) the rounds, QUARN_BENCH_SMALL_FILES
// (default 1000) the count of small files.
// Release build with -DQUARN_BUILD_BENCH=ON (root and FUSE): build/bench/recall_bench
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/curl_chunks.h"
#include "common/machine.h"
#include "common/sim_setup.h"
#include "common/status_record.h"
#include "engine/core/state.h"
#include "engine/recall/recall.h"
#include "engine/recallpools/recallpools.h"
#include "engine/stub/paths.h"
#include "foundation/acfg/acfg.h"
#include "foundation/discovery/agtconfig.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/wirrostat.h"
#include "volume.h"
#include "wire/https/rest_adapter.h"

namespace {

using nlohmann::json;
using objstore::UUID;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kChunk = 4u << 20;
constexpr uint64_t kSmallSize = 64u << 10;
constexpr int kFileWorkers = 50;  // the agent's file pool: recalls at once

testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
trelmfs::VolumeMount *g_prim, *g_sec;
uint32_t g_next = 1;

UUID Id(uint32_t n, uint8_t kind) {
  UUID u;
  u.b.fill(kind);
  for (int i = 0; i < 4; ++i) u.b[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return u;
}

struct File {
  std::string stub, target;
  UUID fileId;
  uint64_t size = 0;
  std::vector<UUID> chunks;
};

// Stores the chunks and the chunk list at the server and makes the stub.
bool MakeFile(const std::string& name, uint64_t size, File& f) {
  f.stub = g_sec->mount_point() + "/" + name;
  f.target = g_prim->mount_point() + "/" + name;
  f.size = size;
  f.chunks.clear();
  f.fileId = Id(g_next++, 0xf1);
  const uint64_t count = (size + kChunk - 1) / kChunk;
  json list = json::array();
  for (uint64_t i = 0; i < count; ++i) {
    f.chunks.push_back(Id(g_next++, 0xc1));
    const uint64_t len = std::min(kChunk, size - i * kChunk);
    if (!g_sim->Admin("PUT", "/objects/chunk",
                      json{{"chunkid", f.chunks.back().String()}, {"size", len}, {"seed", static_cast<int>(i)}}.dump()))
      return false;
    list.push_back({{"chunkid", f.chunks.back().String()}, {"offset", i + 1}});
  }
  if (!g_sim->Admin("PUT", "/objects/file", json{{"fileid", f.fileId.String()}, {"chunks", list}}.dump())) return false;
  std::string sig(reinterpret_cast<const char*>(f.fileId.b.data()), 16);
  benchmachine::PutLE(sig, 1, 8);
  sig += std::string(72, '\0');
  benchmachine::PutLE(sig, kChunk, 8);
  benchmachine::PutLE(sig, size, 8);
  sig.append(reinterpret_cast<const char*>(f.fileId.b.data()), 16);
  benchmachine::PutLE(sig, 1, 4);
  for (size_t i = 0; i < f.chunks.size() && i < 50; ++i) sig.append(reinterpret_cast<const char*>(f.chunks[i].b.data()), 16);
  ::unlink(f.target.c_str());
  const int fd = ::open(f.stub.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok && ::lsetxattr(f.stub.c_str(), ".cbvsig", sig.data(), sig.size(), 0) == 0 &&
         !wirrostat::SetMigrateBit(f.stub, true);
}

std::vector<File> MakeFiles(const std::string& prefix, int count, uint64_t size) {
  std::vector<File> files(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!MakeFile(prefix + std::to_string(i), size, files[static_cast<size_t>(i)])) return {};
  }
  return files;
}

double Bytes(const std::vector<File>& files) {
  double b = 0;
  for (const File& f : files) b += static_cast<double>(f.size);
  return b;
}

// Recalls `files` with kFileWorkers at once; seconds, negative when one failed.
double RecallAll(const std::vector<File>& files) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < std::min<int>(kFileWorkers, static_cast<int>(files.size())); ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < files.size();) {
          if (!engine::RecallFile(files[i].target, files[i].stub, 1, g_prim->mount_point()).empty()) ok = false;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? s : -s;
}

// ---- the curl command line into /dev/null

double CurlCli(const std::vector<File>& files, int conc) {
  std::vector<std::string> ids;
  for (const File& f : files)
    for (const UUID& c : f.chunks) ids.push_back(c.String());
  const auto t0 = Clock::now();
  const bool ok = benchcurl::FetchChunks(g_box->Path("/curl-requests.txt"),
                                         {g_sim->URL("/api/v1/objects/download_chunk"),
                                          testfix::CertsDir() + "/ca/ca.pem",
                                          g_box->Path("/etc/ssl/servercerts/servercert.pem"),
                                          g_box->Path("/etc/ssl/servercerts/serverkey.pem"), engine::AgentToken().Get()},
                                         ids, conc);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? s : -s;
}

// ---- bare libcurl

struct Body {
  std::vector<char> buf;
  size_t len = 0;
  std::string vornArg;  // the response's "Vorn-Arg" header
};
size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Body*>(ud);
  const size_t add = size * n;
  if (b->len + add > b->buf.size()) return 0;
  std::memcpy(b->buf.data() + b->len, p, add);
  b->len += add;
  return add;
}
size_t Header(char* p, size_t size, size_t n, void* ud) {
  const std::string_view line(p, size * n);
  if (line.size() > 9 && strncasecmp(line.data(), "vorn-arg:", 9) == 0) static_cast<Body*>(ud)->vornArg = line;
  return size * n;
}

// One TLS handle with the agent's certificate, reused for every request of a thread.
class Handle {
 public:
  Handle() : h_(curl_easy_init()) {
    certs_ = {g_box->Path("/etc/ssl/servercerts/servercert.pem"), g_box->Path("/etc/ssl/servercerts/serverkey.pem"),
              testfix::CertsDir() + "/ca/ca.pem"};
    curl_easy_setopt(h_, CURLOPT_SSLCERT, certs_[0].c_str());
    curl_easy_setopt(h_, CURLOPT_SSLKEY, certs_[1].c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, certs_[2].c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, Header);
    body_.buf.resize(objstore::kChunkBufSize);
  }
  ~Handle() { curl_easy_cleanup(h_); }

  // POSTs `json` with `vornArg` to `path`; true on 200. The body is in Got().
  bool Post(const std::string& path, const std::string& vornArg, const std::string& body) {
    body_.len = 0;
    body_.vornArg.clear();
    const std::string url = g_sim->URL(path);
    const std::string auth = "Authorization: " + engine::AgentToken().Get();
    const std::string arg = "Vorn-Arg: " + vornArg;
    curl_slist* hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    hdrs = curl_slist_append(hdrs, auth.c_str());
    if (!vornArg.empty()) hdrs = curl_slist_append(hdrs, arg.c_str());
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &body_);
    long status = 0;
    const bool ok = curl_easy_perform(h_) == CURLE_OK &&
                    (curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status), status == 200);
    curl_slist_free_all(hdrs);
    return ok;
  }
  bool Download(const UUID& chunk) {
    return Post("/api/v1/objects/download_chunk", R"({"chunkid":")" + chunk.String() + R"("})", "");
  }
  const Body& Got() const { return body_; }

 private:
  CURL* h_;
  std::vector<std::string> certs_;
  Body body_;
};

// `conc` threads fetch the chunks and write each at its offset into one file
// per recalled file on the primary volume (made at full size first); every
// file synced at the end. Seconds, negative on a failure.
double LibcurlToFile(const std::vector<File>& files, int conc) {
  struct Job {
    size_t file;
    uint64_t index;
  };
  std::vector<Job> jobs;
  for (size_t f = 0; f < files.size(); ++f)
    for (uint64_t i = 0; i < files[f].chunks.size(); ++i) jobs.push_back({f, i});
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<int> fds(files.size(), -1);
  const auto t0 = Clock::now();
  for (size_t f = 0; f < files.size(); ++f) {
    fds[f] = ::open((files[f].target + ".base").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds[f] < 0 || ::ftruncate(fds[f], static_cast<off_t>(files[f].size)) != 0) ok = false;
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < conc; ++t) {
      threads.emplace_back([&] {
        Handle h;
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
          const Job& j = jobs[i];
          if (!h.Download(files[j.file].chunks[j.index]) ||
              ::pwrite(fds[j.file], h.Got().buf.data(), h.Got().len, static_cast<off_t>(j.index * kChunk)) !=
                  static_cast<ssize_t>(h.Got().len)) {
            ok = false;
          }
        }
      });
    }
  }
  for (int fd : fds) {
    if (fd >= 0 && ::fsync(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const File& f : files) ::unlink((f.target + ".base").c_str());
  return ok ? s : -s;
}

// ---- the per-file mirror of a recall (one chunk per file)

std::string Sha256Hex(const char* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}


bool MirrorOne(Handle& h, const File& f) {
  char sig[1024];
  const ssize_t n = ::lgetxattr(f.stub.c_str(), ".cbvsig", sig, sizeof sig);
  if (n < 132 + 16) return false;
  UUID chunk;
  std::memcpy(chunk.b.data(), sig + 132, 16);
  if (!h.Download(chunk)) return false;
  const Body& b = h.Got();
  if (b.len != f.size || b.vornArg.find(Sha256Hex(b.buf.data(), b.len)) == std::string::npos) return false;
  // The work file: made exclusively under a name of its own, marked as this
  // recall's and hidden, then put at the work name without replacing
  // anything, so that a killed recall never leaves an unmarked file there
  // (the next recall replaces only a marked one).
  const std::string work = f.target + ".download";
  const std::string tmp = work + ".tmp-" + std::to_string(::gettid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string mark = f.fileId.String();
  bool ok = ::fsetxattr(fd, engine::kWorkMarkerAttr, mark.data(), mark.size(), 0) == 0 &&
            wirrostat::setStatXattr(engine::stubpath::FdPath(fd).c_str(), static_cast<uint32_t>(wirrostat::kHidden)) == 0 &&
            ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, work.c_str(), RENAME_NOREPLACE) == 0;
  ok = ok && ::pwrite(fd, b.buf.data(), b.len, 0) == static_cast<ssize_t>(b.len);
  // The stub's attributes but its signature (its status record without the
  // read-only and migrated bits), and its times.
  char names[4096];
  const ssize_t nl = ::llistxattr(f.stub.c_str(), names, sizeof names);
  for (ssize_t i = 0; ok && i < nl; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    if (std::strcmp(names + i, ".cbvsig") == 0) continue;
    char val[4096];
    const ssize_t vl = ::lgetxattr(f.stub.c_str(), names + i, val, sizeof val);
    std::optional<std::string> v;
    if (vl >= 0) v = std::string(val, static_cast<size_t>(vl));
    if (v && std::strcmp(names + i, benchrecord::kName) == 0) {
      v = benchrecord::WithBits(*v, wirrostat::kReadOnly | wirrostat::kReadOnlyExtra1 | wirrostat::kReadOnlyExtra2 |
                                        wirrostat::kMigrated,
                                0);
    }
    ok = v && ::fsetxattr(fd, names + i, v->data(), v->size(), 0) == 0;
  }
  struct stat st {};
  ok = ok && ::lstat(f.stub.c_str(), &st) == 0;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::futimens(fd, times) == 0 && ::fsync(fd) == 0;
  // Over the target only where nothing is (a user's file there stays).
  ok = ok && ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, f.target.c_str(), RENAME_NOREPLACE) == 0 &&
       ::fremovexattr(fd, engine::kWorkMarkerAttr) == 0;
  ::close(fd);
  ok = ok && benchmachine::SyncFolderOf(f.target) && ::unlink(f.stub.c_str()) == 0 && benchmachine::SyncFolderOf(f.stub);
  ok = ok && h.Post("/api/v1/objects/delete", "",
                    R"({"fileid":")" + f.fileId.String() + R"(","runid":1,"undotx":false,"adminrecall":false})");
  ok = ok && h.Post("/api/v1/objects/delete_chunk_immediate", "",
                    R"({"runid":1,"chunkids":[{"chunkid":")" + chunk.String() + R"("}]})");
  return ok;
}

double Mirror(const std::vector<File>& files) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < std::min<int>(kFileWorkers, static_cast<int>(files.size())); ++t) {
      threads.emplace_back([&] {
        Handle h;
        for (size_t i; (i = next++) < files.size();) {
          if (!MirrorOne(h, files[i])) ok = false;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? s : -s;
}

long PeakRssMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct Row {
  std::string name;
  int round;
  double loadBefore, loadAfter;
  double bytes;
  int files;
  double recall, cli, file, mirror;  // seconds; 0 not run; negative failed
};

void Print(const std::vector<Row>& rows) {
  std::printf("\ncores (nproc): %u; download workers %d, write workers %d, file workers %d\n",
              std::thread::hardware_concurrency(), engine::RecallDownloadWorkers(), engine::RecallWriteWorkers(),
              kFileWorkers);
  std::printf("%s\n", benchmachine::VolumeCacheNote().c_str());
  std::printf("%-16s %5s %13s %10s %10s %12s %12s %9s %9s %9s\n", "case", "round", "load", "recall", "curl CLI",
              "libcurl>file", "mirror", "r/CLI", "r/file", "r/mirror");
  auto rate = [](double bytes, int files, double s, bool perFile) {
    if (s == 0) return std::string("-");
    char b[64];
    if (s < 0) return std::string("FAILED");
    if (perFile) std::snprintf(b, sizeof b, "%.0f f/s", files / s);
    else std::snprintf(b, sizeof b, "%.0f MB/s", bytes / 1e6 / s);
    return std::string(b);
  };
  auto ratio = [](double base, double mine) {
    if (base <= 0 || mine <= 0) return std::string("-");
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", base / mine);
    return std::string(b);
  };
  for (const Row& r : rows) {
    const bool small = r.files > 8;
    char load[32];
    std::snprintf(load, sizeof load, "%.1f->%.1f", r.loadBefore, r.loadAfter);
    std::printf("%-16s %5d %13s %10s %10s %12s %12s %9s %9s %9s\n", r.name.c_str(), r.round, load,
                rate(r.bytes, r.files, r.recall, small).c_str(), rate(r.bytes, r.files, r.cli, small).c_str(),
                rate(r.bytes, r.files, r.file, small).c_str(), rate(r.bytes, r.files, r.mirror, true).c_str(),
                ratio(r.cli, r.recall).c_str(), ratio(r.file, r.recall).c_str(), ratio(r.mirror, r.recall).c_str());
  }
}

}  // namespace

int main() {
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  qlog::QlogInit(qlog::Logger{-1, "fatal", "BENCH"});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int64_t largeMiB = std::getenv("QUARN_BENCH_LARGE_MIB") ? std::atoll(std::getenv("QUARN_BENCH_LARGE_MIB")) : 4096;
  const int rounds = std::getenv("QUARN_BENCH_ROUNDS") ? std::atoi(std::getenv("QUARN_BENCH_ROUNDS")) : 2;
  const int smallFiles = std::getenv("QUARN_BENCH_SMALL_FILES") ? std::atoi(std::getenv("QUARN_BENCH_SMALL_FILES")) : 1000;
  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  trelmfs::VolumeMount prim, sec;
  std::string err;
  if (!prim.Start(box.Root(), "PRIM", &err) || !sec.Start(box.Root(), "SEC", &err)) {
    std::fprintf(stderr, "volumes: %s\n", err.c_str());
    return 1;
  }
  g_box = &box;
  g_sim = &sim;
  g_prim = &prim;
  g_sec = &sec;
  engine::SetAgentHTTPClient(client);
  acfg::AgtQuarnInfo cfg;
  if (discovery::UnmarshalAgtQuarnInfo(sim.Config(), cfg)) return 1;
  acfg::ApplyNewConfig(cfg);
  https::RestAdapter rest(client);
  if (qjwtclient::GetMyToken(engine::AgentToken(), {&rest, sim.Address(), box.ServerName()})) return 1;
  engine::InitRecallDispatcher();
  const long rssStart = PeakRssMiB();
  const int dl = engine::RecallDownloadWorkers();

  struct Case {
    std::string name;
    int count;
    uint64_t size;
  };
  const uint64_t large = static_cast<uint64_t>(largeMiB) << 20;
  const std::vector<Case> cases = {{"1 x " + std::to_string(largeMiB) + " MiB", 1, large},
                                   {"8 x " + std::to_string(largeMiB / 8) + " MiB", 8, large / 8},
                                   {std::to_string(smallFiles) + " x 64 KiB", smallFiles, kSmallSize}};
  std::vector<Row> rows;
  int serial = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (const Case& c : cases) {
      Row r{c.name, round, benchmachine::LoadAverage(), 0, static_cast<double>(c.size) * c.count, c.count, 0, 0, 0, 0};
      const std::string prefix = "r" + std::to_string(serial++) + "-";
      // One set of chunks at the server at a time: the baselines read them,
      // the recall (last) deletes them.
      std::vector<File> files = MakeFiles(prefix, c.count, c.size);
      if (files.empty()) {
        std::fprintf(stderr, "set-up of %s failed\n", c.name.c_str());
        return 1;
      }
      // Each timed side starts with nothing left to write back.
      const std::string volume = g_prim->backing();
      benchmachine::SyncFileSystemOf(volume);
      r.cli = CurlCli(files, dl);
      benchmachine::SyncFileSystemOf(volume);
      r.file = LibcurlToFile(files, dl);
      if (c.count > 8) {
        std::vector<File> mirrored = MakeFiles(prefix + "m", c.count, c.size);
        if (mirrored.empty()) return 1;
        benchmachine::SyncFileSystemOf(volume);
        r.mirror = Mirror(mirrored);
        for (const File& f : mirrored) ::unlink(f.target.c_str());
      }
      benchmachine::SyncFileSystemOf(volume);
      r.recall = RecallAll(files);
      for (const File& f : files) ::unlink(f.target.c_str());
      r.loadAfter = benchmachine::LoadAverage();
      rows.push_back(r);
      std::fprintf(stderr, "%s round %d done\n", c.name.c_str(), round);
    }
  }
  Print(rows);
  const int bound = engine::RecallBufferBound();
  std::printf("chunk buffers: bound %d, peak in flight %d, allocated %zu (%.0f MiB; bound %.0f MiB)\n", bound,
              engine::RecallBuffersPeak(), engine::ChunkBufferPool()->Allocated(),
              engine::ChunkBufferPool()->Allocated() * double(objstore::kChunkBufSize) / (1 << 20),
              bound * double(objstore::kChunkBufSize) / (1 << 20));
  std::printf("peak resident memory: %ld MiB (%ld MiB before the recalls)\n", PeakRssMiB(), rssStart);
  engine::StopRecallDispatcher();
  qjwtclient::ResetForTest();
  return 0;
}
