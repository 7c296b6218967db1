// Migration throughput: the per-file pipeline (check, share-mode lock, chunk
// upload on the chunk workers, both commits, signature, metadata, stub,
// delete) on emulator volumes against quarnsim over TLS, beside a bare
// libcurl loop that reads the same files, MD5-tags the same chunks and
// uploads them to the same quarnsim with as many transfers in flight, in the
// same run. Three shapes: one large file, 8 files at once, 10,000 small files.
// For the small files a second baseline, the per-file mirror: what the
// protocol and the data-safety rules ask of one migration and nothing else
// (open without following links, share-mode lock, the attribute word's
// migrate-inhibit and migrated bits tested, chunk upload, both commits, the
// signature on the file, the metadata with its attributes and its folder's
// identity as parent, room for the stub on the secondary volume, the stub made
// exclusively with the file's owner, mode, attributes (its status record
// with the migrated bit) and times, the folder's metadata record on the
// stub's folder, stub and folder synced, the file checked unchanged and
// marked for immediate purge, its name checked to lead to it, unlinked, its
// folder synced, the lock released), written plainly with libcurl and the
// platform's record and lock calls, as many files at once as the pipeline's
// file workers.
// Reports MB/s (files/s), the ratio to the baseline, the TLS handshakes the
// server counted, the peak resident memory of the run against
// chunk workers x chunk size, and the CPU time each process (this one,
// quarnsim, the two volume emulators) spent per GiB or per 1,000 files.
// Standard error says when each side of a round ran, for cutting a profile.
//
// QUARN_BENCH_LARGE_MIB (default 4096) scales the one-file case, and the
// 8-file case to an eighth of it each; QUARN_BENCH_SMALL_FILES (default 10000).
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <cstring>
#include <thread>
#include <vector>

#include "common/machine.h"
#include "common/sim_setup.h"
#include "common/status_record.h"
#include "engine/core/state.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "engine/stub/paths.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "volume.h"
#include "wire/https/rest_adapter.h"
#include "migrate/work_request.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChunkWorkers = 16;
constexpr int kFileWorkers = 8;
constexpr int64_t kMiB = 1 << 20;

testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
trelmfs::VolumeMount* g_prim;
trelmfs::VolumeMount* g_sec;
int g_dir = 0;  // a fresh folder per run

struct Result {
  double seconds = 0;
  double bytes = 0;
  int files = 0;
  int failed = 0;
  int64_t handshakes = 0, resumed = 0;
  int64_t peakRss = 0;  // above the run's start, bytes
  // CPU seconds used in the run by this process, quarnsim, and the primary
  // and secondary volumes' emulators.
  double cpu[4] = {0, 0, 0, 0};
};

// The CPU time of the processes that do a migration's work, for each
// side's cost per byte beside its rate.
struct CpuMark {
  double at[4];
  CpuMark()
      : at{benchmachine::ProcessCpuSeconds(::getpid()), benchmachine::ProcessCpuSeconds(g_sim->Pid()),
           benchmachine::ProcessCpuSeconds(g_prim->pid()), benchmachine::ProcessCpuSeconds(g_sec->pid())} {}
  void Since(Result& r) const {
    const CpuMark now;
    for (int i = 0; i < 4; ++i) r.cpu[i] = now.at[i] - at[i];
  }
};

int64_t Rss() {
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

// Samples the resident size while it lives; Peak() is above the start.
class RssSampler {
 public:
  RssSampler() : start_(Rss()), peak_(start_), t_([this](std::stop_token st) {
    while (!st.stop_requested()) {
      int64_t r = Rss();
      if (r > peak_.load()) peak_ = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  int64_t Peak() {
    t_.request_stop();
    t_.join();
    return peak_.load() - start_;
  }

 private:
  int64_t start_;
  std::atomic<int64_t> peak_;
  std::jthread t_;
};

// Files are written on the backing folder (fast), then read through the volume.
std::vector<std::string> MakeFiles(int count, int64_t size) {
  const std::string rel = "run" + std::to_string(g_dir++);
  fs::create_directories(g_prim->backing() + "/" + rel);
  std::string block(static_cast<size_t>(std::min<int64_t>(size, kMiB)), '\0');
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(j * 131 + i);
    const std::string back = g_prim->backing() + "/" + rel + "/f" + std::to_string(i);
    int fd = ::open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(block.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - off));
      if (::pwrite(fd, block.data(), n, off) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
    paths.push_back(g_prim->mount_point() + "/" + rel + "/f" + std::to_string(i));
  }
  benchmachine::SyncFileSystemOf(g_prim->backing() + "/" + rel);
  // The folders get their identities as the walk gives them.
  for (const std::string& dir : {g_prim->mount_point(), g_prim->mount_point() + "/" + rel}) {
    auto [err, failed] = engine::UploadDirMetadata(1, 1, dir, g_prim->mount_point(), false);
    if (err) std::fprintf(stderr, "directory metadata: %s\n", err.Error().c_str());
  }
  return paths;
}

std::string Base64MD5(const char* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  unsigned char out[64];
  int m = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(m));
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The baseline: `conc` threads, each with its own handle, read a chunk of a
// file, tag it with its MD5 and POST it to upload_chunk; nothing else.
Result CurlLoop(const std::vector<std::string>& files, int64_t chunk, int conc) {
  struct Job {
    const std::string* path;
    int64_t off, len;
  };
  std::vector<Job> jobs;
  double bytes = 0;
  for (const std::string& p : files) {
    int64_t size = static_cast<int64_t>(fs::file_size(p));
    bytes += static_cast<double>(size);
    for (int64_t off = 0; off < size; off += chunk) jobs.push_back({&p, off, std::min(chunk, size - off)});
  }
  const std::string url = g_sim->URL("/api/v1/objects/upload_chunk");
  const std::string auth = "Authorization: " + engine::AgentToken().Get();
  const std::string cert = g_box->Path("/etc/ssl/servercerts/servercert.pem");
  const std::string key = g_box->Path("/etc/ssl/servercerts/serverkey.pem");
  const std::string ca = g_box->Path("/etc/opt/halvern/certs/quarn-test-ca.pem");
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  g_sim->ResetStats();
  RssSampler rss;
  const CpuMark cpu;
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < conc; ++t) {
      threads.emplace_back([&] {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
        curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        std::vector<char> buf(static_cast<size_t>(chunk));
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
          const Job& j = jobs[i];
          int fd = ::open(j.path->c_str(), O_RDONLY);
          ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(j.len), j.off);
          ::close(fd);
          if (got != j.len) {
            ++failed;
            continue;
          }
          const std::string arg = "Vorn-Arg: {\"runid\":1,\"tierid\":1,\"checksum\":\"" +
                                  Base64MD5(buf.data(), static_cast<size_t>(j.len)) + "\"}";
          curl_slist* hdrs = nullptr;
          hdrs = curl_slist_append(hdrs, "Content-Type: binary/octet-stream");
          hdrs = curl_slist_append(hdrs, auth.c_str());
          hdrs = curl_slist_append(hdrs, arg.c_str());
          hdrs = curl_slist_append(hdrs, "Expect:");
          curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, buf.data());
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j.len));
          long status = 0;
          if (curl_easy_perform(h) != CURLE_OK ||
              (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            ++failed;
          }
          curl_slist_free_all(hdrs);
        }
        curl_easy_cleanup(h);
      });
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.Since(r);
  r.peakRss = rss.Peak();
  r.bytes = bytes;
  r.files = static_cast<int>(files.size());
  r.failed = failed;
  testfix::SimStats s = g_sim->Stats();
  r.handshakes = s.handshakes;
  r.resumed = s.resumed;
  return r;
}


// ---- the per-file mirror of a migration (small files: one chunk each)

struct Reply {
  std::string body;
};
size_t Keep(char* p, size_t size, size_t n, void* ud) {
  static_cast<Reply*>(ud)->body.append(p, size * n);
  return size * n;
}

class Poster {
 public:
  Poster() : h_(curl_easy_init()) {
    certs_ = {g_box->Path("/etc/ssl/servercerts/servercert.pem"), g_box->Path("/etc/ssl/servercerts/serverkey.pem"),
              g_box->Path("/etc/opt/halvern/certs/quarn-test-ca.pem")};
    curl_easy_setopt(h_, CURLOPT_SSLCERT, certs_[0].c_str());
    curl_easy_setopt(h_, CURLOPT_SSLKEY, certs_[1].c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, certs_[2].c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply_);
  }
  ~Poster() { curl_easy_cleanup(h_); }
  // POST; the reply body on 200, nullopt otherwise.
  std::optional<std::string> Post(const std::string& path, const char* type, const std::string& vornArg,
                                  const char* data, size_t len) {
    reply_.body.clear();
    const std::string url = g_sim->URL(path);
    const std::string auth = "Authorization: " + engine::AgentToken().Get();
    const std::string ct = std::string("Content-Type: ") + type;
    const std::string arg = "Vorn-Arg: " + vornArg;
    curl_slist* hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, ct.c_str());
    hdrs = curl_slist_append(hdrs, auth.c_str());
    if (!vornArg.empty()) hdrs = curl_slist_append(hdrs, arg.c_str());
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    long status = 0;
    const bool ok = curl_easy_perform(h_) == CURLE_OK &&
                    (curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status), status == 200);
    curl_slist_free_all(hdrs);
    if (!ok) return std::nullopt;
    return reply_.body;
  }
  std::optional<std::string> PostJSON(const std::string& path, const nlohmann::json& j) {
    const std::string body = j.dump();
    return Post(path, "application/json", "", body.data(), body.size());
  }

 private:
  CURL* h_;
  std::vector<std::string> certs_;
  Reply reply_;
};

std::string UuidBytes(const std::string& text) {
  std::string hex, out;
  for (char c : text)
    if (c != '-') hex += c;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}
std::string Base64(const std::string& v) {
  std::string out(4 * ((v.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
// Every extended attribute of an open file: name -> value.
std::map<std::string, std::string> Attrs(int fd) {
  std::map<std::string, std::string> out;
  char names[8192];
  const ssize_t nl = ::flistxattr(fd, names, sizeof names);
  for (ssize_t i = 0; i < nl; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char val[8192];
    const ssize_t vl = ::fgetxattr(fd, names + i, val, sizeof val);
    if (vl >= 0) out[names + i] = std::string(val, static_cast<size_t>(vl));
  }
  return out;
}

bool MirrorOne(Poster& p, const std::string& path, const std::string& stub) {
  using nlohmann::json;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::vector<char> buf(64 * 1024);
  bool ok = ::fstat(fd, &st) == 0 && st.st_size <= static_cast<off_t>(buf.size());
  // SMB clients kept off the file while it moves.
  const bool locked = ok && sharemode::LockFile(path, st.st_dev, st.st_ino) == 0;
  ok = locked;
  // A file that must not move, or has moved, stays (its attribute word).
  char rec[512];
  const ssize_t rl = ok ? ::fgetxattr(fd, benchrecord::kName, rec, sizeof rec) : -1;
  const uint32_t word = rl > 0 ? benchrecord::Word(std::string_view(rec, static_cast<size_t>(rl))) : 0xFFFFFFFFu;
  ok = ok && (word & 0xC00000u) == 0;
  ok = ok && ::pread(fd, buf.data(), static_cast<size_t>(st.st_size), 0) == st.st_size;
  const size_t len = static_cast<size_t>(st.st_size);
  std::optional<std::string> r;
  std::string chunk, fileId;
  if (ok) {
    r = p.Post("/api/v1/objects/upload_chunk", "binary/octet-stream",
               "{\"runid\":1,\"tierid\":1,\"checksum\":\"" + Base64MD5(buf.data(), len) + "\"}", buf.data(), len);
    ok = r && !(chunk = json::parse(*r).value("chunkid", "")).empty();
  }
  const json entries = json::array({{{"chunkid", chunk}, {"offset", 1}}});
  if (ok) {
    r = p.PostJSON("/api/v1/objects/upload_chunk/commit_db", {{"jobid", 1}, {"fileid", ""}, {"entries", entries}});
    ok = r && !(fileId = json::parse(*r).value("fileid", "")).empty();
  }
  ok = ok && p.PostJSON("/api/v1/objects/upload_chunk/commit_es", {{"jobid", 1}, {"fileid", fileId}, {"entries", entries}});
  std::string sig;
  if (ok) {
    const std::string id = UuidBytes(fileId);
    sig = id;
    benchmachine::PutLE(sig, static_cast<uint64_t>(st.st_mtim.tv_sec), 8);
    sig += std::string(72, '\0');
    benchmachine::PutLE(sig, 4u << 20, 8);
    benchmachine::PutLE(sig, len, 8);
    sig += id;
    benchmachine::PutLE(sig, 1, 4);
    sig += UuidBytes(chunk);
    ok = ::fsetxattr(fd, ".cbvsig", sig.data(), sig.size(), 0) == 0;
  }
  std::map<std::string, std::string> attrs;
  const std::string pdir = path.substr(0, path.rfind('/')), sdir = stub.substr(0, stub.rfind('/'));
  if (ok) {
    // The metadata names the folder's own server identity as its parent.
    attrs = Attrs(fd);
    json md = json::object();
    for (const auto& [k, v] : attrs) md[k] = Base64(v);
    char dsig[1024];
    const ssize_t dl = ::lgetxattr(pdir.c_str(), ".cbvsig", dsig, sizeof dsig);
    const json parent = dl > 0 ? json::parse(std::string(dsig, static_cast<size_t>(dl)), nullptr, false) : json();
    ok = parent.is_object() && parent.contains("fileid") &&
         p.PostJSON("/api/v1/objects/put_metadata",
                    {{"runid", 1},
                     {"tierid", 1},
                     {"entry", {{"fileid", fileId}, {"parentid", parent["fileid"]}, {"name", path.substr(path.rfind('/') + 1)},
                                {"isfile", true}, {"metadata", md}}}})
             .has_value();
  }
  // Room on the secondary volume for the stub.
  struct statfs sfs {};
  ok = ok && ::statfs(sdir.c_str(), &sfs) == 0 &&
       static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize) > 16384;
  if (ok) {
    // The stub: made exclusively with the file's owner, mode, attributes (its
    // status record with the migrated bit) and times; its folder carries the
    // primary folder's metadata record.
    const int sfd = ::open(stub.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = sfd >= 0 && ::ftruncate(sfd, st.st_size) == 0 && ::fchown(sfd, st.st_uid, st.st_gid) == 0 &&
         ::fchmod(sfd, st.st_mode & 07777) == 0;
    for (const auto& [k, v] : attrs) {
      std::optional<std::string> val = v;
      if (k == benchrecord::kName) val = benchrecord::WithBits(v, 0, wirrostat::kMigrated);
      ok = ok && val && ::fsetxattr(sfd, k.c_str(), val->data(), val->size(), 0) == 0;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && ::futimens(sfd, times) == 0 && ::fsync(sfd) == 0;
    if (sfd >= 0) ::close(sfd);
    char md[4096];
    const ssize_t ml = ::lgetxattr(pdir.c_str(), "yolvar.metadata2", md, sizeof md);
    ok = ok && ml >= 0 && ::lsetxattr(sdir.c_str(), "yolvar.metadata2", md, static_cast<size_t>(ml), 0) == 0;
    ok = ok && benchmachine::SyncFolderOf(stub);
  }
  // The file must be what was read (its signature was our own change), and
  // its name must still lead to it: only that file is deleted, marked for
  // immediate purge.
  struct stat now {}, named {};
  ok = ok && ::fstat(fd, &now) == 0 && now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
       now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
  ok = ok && wirrostat::SetImmediatePurgeProperty(engine::stubpath::FdPath(fd).c_str(), word) == 0;
  ok = ok && ::lstat(path.c_str(), &named) == 0 && named.st_dev == now.st_dev && named.st_ino == now.st_ino;
  ::close(fd);
  ok = ok && ::unlink(path.c_str()) == 0 && benchmachine::SyncFolderOf(path);
  if (locked && sharemode::UnlockFile(path, st.st_dev, st.st_ino) != 0) ok = false;
  return ok;
}

Result MirrorLoop(const std::vector<std::string>& files, int workers) {
  const std::string primary = g_prim->mount_point(), secondary = g_sec->mount_point();
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  double bytes = 0;
  for (const std::string& p : files) bytes += static_cast<double>(fs::file_size(p));
  // The stubs' folder, as the pipeline makes it.
  const std::string rel = files.front().substr(primary.size(), files.front().rfind('/') - primary.size());
  fs::create_directories(secondary + rel);
  g_sim->ResetStats();
  RssSampler rss;
  const CpuMark cpu;
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < workers; ++t) {
      threads.emplace_back([&] {
        Poster p;
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          if (!MirrorOne(p, files[i], secondary + files[i].substr(primary.size()))) ++failed;
        }
      });
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.Since(r);
  r.peakRss = rss.Peak();
  r.bytes = bytes;
  r.files = static_cast<int>(files.size());
  r.failed = failed;
  return r;
}

// The pipeline: `workers` file workers run the file step over the files.
Result Pipeline(const std::vector<std::string>& files, int workers) {
  double bytes = 0;
  for (const std::string& p : files) bytes += static_cast<double>(fs::file_size(p));
  const std::string primary = g_prim->mount_point(), secondary = g_sec->mount_point();
  auto status = std::make_shared<engine::StatusData>();
  std::atomic<size_t> next{0};
  g_sim->ResetStats();
  RssSampler rss;
  const CpuMark cpu;
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          engine::WorkRequest req = migtest::MigrateRequest(files[i], primary, secondary, status, 1);
          engine::ProcessUploadWorkRequest(t + 1, req);
        }
      });
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.Since(r);
  r.peakRss = rss.Peak();
  r.bytes = bytes;
  r.files = static_cast<int>(files.size());
  for (const std::string& p : files) r.failed += fs::exists(p) ? 1 : 0;
  testfix::SimStats s = g_sim->Stats();
  r.handshakes = s.handshakes;
  r.resumed = s.resumed;
  return r;
}

struct Row {
  std::string name;
  int round;
  double loadBefore, loadAfter;
  Result pipe, base, mirror;
};

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs one side of a round and says on standard error when it ran, on the
// monotonic clock, so that a profile taken with `perf record -k
// CLOCK_MONOTONIC` can be cut to it (`perf report --time from,to`).
template <typename Run>
Result Spanned(const std::string& name, const char* side, int round, Run run) {
  const double from = MonotonicSeconds();
  Result r = run();
  std::fprintf(stderr, "%s round %d %s: monotonic %.6f,%.6f\n", name.c_str(), round, side, from, MonotonicSeconds());
  return r;
}

// One round of a shape: baseline, then the mirror and the pipeline (in turn
// first), each on files of its own; the disk space back after each.
Row RunShape(const std::string& name, int round, int count, int64_t size) {
  Row row{name, round, benchmachine::LoadAverage(), 0, {}, {}, {}};
  const int conc = count == 1 ? kChunkWorkers : std::min(kChunkWorkers, count);
  auto cleanup = [] {
    fs::remove_all(g_sec->backing() + "/run" + std::to_string(g_dir - 1));
    fs::remove_all(g_prim->backing() + "/run" + std::to_string(g_dir - 1));
  };
  {
    std::vector<std::string> files = MakeFiles(count, size);
    row.base = Spanned(name, "base", round, [&] { return CurlLoop(files, engine::Flags().chunksize * 1024, conc); });
    cleanup();
  }
  auto mirror = [&] {
    if (count <= 8) return;
    std::vector<std::string> files = MakeFiles(count, size);
    row.mirror = Spanned(name, "mirror", round, [&] { return MirrorLoop(files, std::min(kFileWorkers, count)); });
    cleanup();
  };
  auto pipeline = [&] {
    std::vector<std::string> files = MakeFiles(count, size);
    row.pipe = Spanned(name, "pipeline", round, [&] { return Pipeline(files, std::min(kFileWorkers, count)); });
    cleanup();
  };
  // The volumes keep the history of every run before: the mirror and the
  // pipeline take turns at going first.
  if (round % 2 == 1) {
    mirror();
    pipeline();
  } else {
    pipeline();
    mirror();
  }
  row.loadAfter = benchmachine::LoadAverage();
  return row;
}

}  // namespace

int main() {
  qlog::QlogInit(qlog::Logger{-1, "error", "BENCH"});
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "migrate_bench needs the volume emulator: %s\n", why.c_str());
    return 1;
  }
  const int64_t largeMiB = std::getenv("QUARN_BENCH_LARGE_MIB") ? std::atoll(std::getenv("QUARN_BENCH_LARGE_MIB")) : 4096;
  const int smallFiles = std::getenv("QUARN_BENCH_SMALL_FILES") ? std::atoi(std::getenv("QUARN_BENCH_SMALL_FILES")) : 10000;

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  g_box = &box;
  g_sim = &sim;
  if (!sim.Admin("PUT", "/uploads", R"({"keepData":false})")) return 1;
  engine::SetAgentHTTPClient(client);
  https::RestAdapter adapter(client);
  if (errs::error err = qjwtclient::GetMyToken(engine::AgentToken(), {&adapter, sim.Address(), box.ServerName()})) {
    std::fprintf(stderr, "token: %s\n", err.Error().c_str());
    return 1;
  }
  acfg::AgtQuarnInfo cfg = acfg::InitialConfig();
  cfg.Asi.GatewayServers = std::vector<std::string>{sim.Address()};
  acfg::ApplyNewConfig(cfg);

  trelmfs::VolumeMount prim, sec;
  std::string err;
  if (!prim.Start(box.Root(), "PRIM", &err) || !sec.Start(box.Root(), "SEC", &err)) {
    std::fprintf(stderr, "volumes: %s\n", err.c_str());
    return 1;
  }
  g_prim = &prim;
  g_sec = &sec;
  sharemode::OpenDatabaseAt(box.Path("/var/lib/samba/locking.tdb"));
  engine::Flags().nchunk = kChunkWorkers;
  engine::Flags().nfile = kFileWorkers;
  engine::Flags().njob = 1;
  engine::Steps steps;
  steps.UploadChunk = engine::UploadChunk;
  engine::InstallSteps(steps);
  engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());

  const int rounds = std::getenv("QUARN_BENCH_ROUNDS") ? std::atoi(std::getenv("QUARN_BENCH_ROUNDS")) : 2;
  std::vector<Row> rows;
  for (int round = 1; round <= rounds; ++round) {
    rows.push_back(RunShape("1 x " + std::to_string(largeMiB) + " MiB", round, 1, largeMiB * kMiB));
    rows.push_back(RunShape("8 x " + std::to_string(largeMiB / 8) + " MiB", round, 8, largeMiB / 8 * kMiB));
    rows.push_back(RunShape(std::to_string(smallFiles) + " x 64 KiB", round, smallFiles, 64 * 1024));
    std::fprintf(stderr, "round %d done\n", round);
  }

  const double chunkMiB = static_cast<double>(engine::Flags().chunksize) / 1024;
  std::printf("\ncores (nproc): %u; chunk workers %d x chunk %.0f MiB = %.0f MiB; file workers %d\n",
              std::thread::hardware_concurrency(), kChunkWorkers, chunkMiB, kChunkWorkers * chunkMiB, kFileWorkers);
  std::printf("%s\n", benchmachine::VolumeCacheNote().c_str());
  std::printf("%-16s %5s %12s %9s %9s %9s %9s %9s %7s %7s %6s %11s %8s %8s\n", "files", "round", "load", "MB/s",
              "files/s", "base MB/s", "mirror f/s", "ratio", "r/mirr", "failed", "hs", "peak RSS MiB", "base RSS",
              "mirr RSS");
  for (const Row& row : rows) {
    const Result& p = row.pipe;
    const Result& b = row.base;
    const Result& m = row.mirror;
    char load[32];
    std::snprintf(load, sizeof load, "%.1f->%.1f", row.loadBefore, row.loadAfter);
    std::printf("%-16s %5d %12s %9.1f %9.1f %9.1f %9.1f %9.2f %7.2f %7d %6ld %11.0f %8.0f %8.0f\n", row.name.c_str(),
                row.round, load, p.bytes / 1e6 / p.seconds, p.files / p.seconds, b.bytes / 1e6 / b.seconds,
                m.seconds > 0 ? m.files / m.seconds : 0.0, (p.bytes / p.seconds) / (b.bytes / b.seconds),
                m.seconds > 0 ? (p.files / p.seconds) / (m.files / m.seconds) : 0.0, p.failed + b.failed + m.failed,
                static_cast<long>(p.handshakes), p.peakRss / double(kMiB), b.peakRss / double(kMiB),
                m.peakRss / double(kMiB));
  }
  // CPU per unit of work: per GiB for the large shapes, per 1,000 files for
  // the small one.
  std::printf("\nCPU seconds per GiB (large) or per 1,000 files (small): this process (engine or baseline), "
              "quarnsim, primary and secondary emulators, total\n");
  std::printf("%-16s %5s %-8s %8s %8s %8s %8s %8s\n", "files", "round", "side", "bench", "quarnsim", "prim", "sec",
              "total");
  for (const Row& row : rows) {
    const bool small = row.pipe.files > 8;
    for (const auto& [side, res] : {std::pair<const char*, const Result*>{"pipeline", &row.pipe},
                                    {"base", &row.base}, {"mirror", &row.mirror}}) {
      if (res->seconds <= 0) continue;
      const double unit = small ? res->files / 1000.0 : res->bytes / double(kMiB) / 1024;
      std::printf("%-16s %5d %-8s %8.2f %8.2f %8.2f %8.2f %8.2f\n", row.name.c_str(), row.round, side,
                  res->cpu[0] / unit, res->cpu[1] / unit, res->cpu[2] / unit, res->cpu[3] / unit,
                  (res->cpu[0] + res->cpu[1] + res->cpu[2] + res->cpu[3]) / unit);
    }
  }
  engine::ResetDispatcherForTest();
  sharemode::CloseDatabaseForTest();
  qjwtclient::ResetForTest();
  return 0;
}
