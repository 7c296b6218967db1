// quarnutil's verify walk against the bare work it stands on, in one run.
//
// The tier: a folder tree on a plain local folder (the sandbox root) of
// UTILVERIFY_FOLDERS folders of 1,000 stubs (100 by default: 100,000 stubs),
// each stub an empty file with a 148-byte ".cbvsig" and a 320-byte
// "yolvar.metadata2"; the database rows of the same files and folders in the
// test MariaDB server, the attributes as the agent uploads them. A plain
// folder refuses attribute names outside a Linux name space, so the run uses
// the sandbox-only attribute prefix "user.".
//
// Measured, each twice, in turn:
//   bare loop   the folders' rows page by page through the same database
//               client, then the same number of threads as the walk's pool
//               open each of the folder's files, list its attributes, read
//               them and compare them with the row's bytes;
//   verify walk quarnutil's engine in verify mode (what "--verify-volume"
//               runs once it has found its volumes and root folder): the
//               folder walk, one task per file on a pool of 20 workers, the
//               comparison, its log line per stub (to a log file); the
//               shared log at info level.
// Rates are stubs per second of wall time; the ratio is walk / bare loop.
//
//   UTILVERIFY_FOLDERS  folders of 1,000 stubs (default 100)
//   QUARN_BUILD_DIR     the build folder (default: the folder above this program's)
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture/mariadb.h"
#include "fixture/sandbox.h"
#include "foundation/gojson.h"
#include "foundation/pool/worker_pool.h"
#include "foundation/qlog.h"
#include "foundation/stdlog.h"
#include "storage/db/filedb.h"
#include "util/datastore/datastore.h"
#include "util/engine/affected.h"
#include "util/engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFilesPerFolder = 1000;
constexpr int kWorkers = 20;
constexpr const char* kRoot = "root-vol";

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7919) & 0xff);
  return s;
}

bool MakeTier(testfix::MariaDB& db, const std::string& cbv, int folders) {
  if (!db.Clear()) return false;
  std::string sql = "INSERT INTO QuarnCore.core_metadata_journal (fileid, name, metadata, isfile, parentid, SOURCE,"
                    " time) VALUES ('" + std::string(kRoot) + "','CBV','{}',0,'root','1',NOW(6))";
  for (int f = 0; f < folders; ++f) sql += ",('dir-" + std::to_string(f) + "','d" + std::to_string(f) + "','{}',0,'" +
                                           kRoot + "','1',NOW(6))";
  if (std::string err = db.Server().Exec(sql); !err.empty()) {
    std::fprintf(stderr, "folders: %s\n", err.c_str());
    return false;
  }
  for (int f = 0; f < folders; ++f) {
    const std::string dir = cbv + "/d" + std::to_string(f);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    sql = "INSERT INTO QuarnCore.core_metadata_journal (fileid, name, metadata, isfile, parentid, SOURCE, time)"
          " VALUES ";
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const unsigned seed = static_cast<unsigned>(f * kFilesPerFolder + i);
      const std::string sig = Bytes(148, seed), meta = Bytes(320, seed + 1);
      const std::string name = "stub-" + std::to_string(i) + ".dat";
      const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::fsetxattr(fd, "user..cbvsig", sig.data(), sig.size(), 0) != 0 ||
          ::fsetxattr(fd, "user.yolvar.metadata2", meta.data(), meta.size(), 0) != 0) {
        std::perror(name.c_str());
        return false;
      }
      ::close(fd);
      const std::string json = "{\".cbvsig\":\"" + Base64(sig) + "\",\"yolvar.metadata2\":\"" + Base64(meta) + "\"}";
      sql += std::string(i ? "," : "") + "('f-" + std::to_string(seed) + "','" + name + "','" + json + "',1,'dir-" +
             std::to_string(f) + "','1',NOW(6))";
    }
    if (std::string err = db.Server().Exec(sql); !err.empty()) {
      std::fprintf(stderr, "rows: %s\n", err.c_str());
      return false;
    }
  }
  return true;
}

// Every row of `folder`, page by page.
std::vector<quarnutil::MetadataInfo> Rows(const std::string& folder) {
  std::vector<quarnutil::MetadataInfo> all;
  for (int64_t off = 0;; off += quarnutil::kPageRows) {
    auto [more, rows, err] = quarnutil::Instance().GetAllByParentId(folder, off);
    if (err || !more) break;
    for (auto& r : rows) all.push_back(std::move(r));
  }
  return all;
}

// The bare loop; the number of stubs whose attributes equal their rows.
size_t BareLoop(const std::string& cbv) {
  std::atomic<size_t> equal{0};
  for (const auto& folder : Rows(kRoot)) {
    if (folder.IsFile) continue;
    const std::vector<quarnutil::MetadataInfo> rows = Rows(folder.FileID);
    const std::string dir = cbv + "/" + folder.Name;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
      threads.emplace_back([&] {
        char names[1024];
        char value[1024];
        for (size_t i = next++; i < rows.size(); i = next++) {
          const auto& row = rows[i];
          const int fd = ::open((dir + "/" + row.Name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) continue;
          const ssize_t len = ::flistxattr(fd, names, sizeof names);
          bool same = len > 0;
          for (ssize_t at = 0; same && at < len; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
            const std::string n = names + at + 5;  // behind "user."
            const ssize_t vlen = ::fgetxattr(fd, names + at, value, sizeof value);
            auto it = row.Metadata.find(n);
            same = it != row.Metadata.end() && vlen == static_cast<ssize_t>(it->second.size()) &&
                   std::memcmp(value, it->second.data(), static_cast<size_t>(vlen)) == 0;
          }
          ::close(fd);
          if (same) ++equal;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  return equal.load();
}

// The engine's verify walk; the number of stubs it reported.
uint64_t VerifyWalk(const std::string& cbv) {
  quarnutil::affectedCount() = 0;
  db::FileDB().Reset();
  auto pool = pool::NewWorkerPool(kWorkers);
  pool->Do("Verify-Dir");
  quarnutil::WalkOptions o;
  o.primaryMount = cbv;
  o.cbvMount = cbv;
  o.loadThreshold = 1e9;
  o.pool = pool.get();
  o.maxInFlight = kWorkers * 4;
  int result;
  {
    quarnutil::Walker w(o);
    result = w.Finish(w.process("", kRoot));
  }
  pool->Stop();
  if (result != 0) std::fprintf(stderr, "the walk ended with %d\n", result);
  return quarnutil::affectedCount().load();
}

template <class F>
double Rate(size_t stubs, F f) {
  const auto t0 = Clock::now();
  f();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(stubs) / s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("UTILVERIFY_FOLDERS");
  const int folders = env && *env ? std::atoi(env) : 100;
  const size_t stubs = static_cast<size_t>(folders) * kFilesPerFolder;
  if (testfix::BuildDir().empty()) {
    char self[PATH_MAX];
    if (argc < 1 || !::realpath(argv[0], self)) return 1;
    std::string dir = self;
    dir = dir.substr(0, dir.rfind('/'));
    ::setenv("QUARN_BUILD_DIR", dir.substr(0, dir.rfind('/')).c_str(), 1);
  }
  ::setenv("QUARN_XATTR_PREFIX", "user.", 1);
  // The level a server's configuration gives the shared log (the pool's
  // lines), without a ZooKeeper server to ask.
  qlog::SetLevelSource([](std::string& level, std::function<void(const std::string&)>) {
    level = "info";
    return errs::error();
  });
  testfix::Sandbox box;
  if (auto r = box.Init(); !r) {
    std::fprintf(stderr, "sandbox: %s\n", r.message());
    return 1;
  }
  std::string why;
  testfix::MariaDB* db = testfix::MariaDB::Shared(&why);
  if (!db) {
    std::fprintf(stderr, "MariaDB: %s\n", why.c_str());
    return 1;
  }
  const std::string cbv = box.Root() + "/cbv";
  if (::mkdir(cbv.c_str(), 0755) != 0 || !MakeTier(*db, cbv, folders)) return 1;
  const std::string password = "bench-pw";
  quarnutil::Config c;
  c.Database.Type = "mysql";
  c.Database.Host = db->Address();
  c.Database.User = db->NewUser(password);
  c.Database.Password = password;
  c.Database.DBTimeout = 60;
  if (errs::error err = quarnutil::Instance().Init(c)) {
    std::fprintf(stderr, "database: %s\n", err.Error().c_str());
    return 1;
  }
  const int log = ::open(box.Path("/var/opt/halvern/log/quarnagent/quarnutil.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  stdlog::SetOutput(log);

  std::printf("%zu stubs in %d folders, %d threads\n", stubs, folders, kWorkers);
  for (int round = 1; round <= 2; ++round) {
    size_t equal = 0;
    uint64_t reported = 0;
    const double bare = Rate(stubs, [&] { equal = BareLoop(cbv); });
    const double walk = Rate(stubs, [&] { reported = VerifyWalk(cbv); });
    std::printf("round %d: bare loop %.0f stubs/s (%zu equal), verify walk %.0f stubs/s (%llu reported), ratio %.2f\n",
                round, bare, equal, walk, static_cast<unsigned long long>(reported), walk / bare);
    std::fflush(stdout);
  }
  quarnutil::Instance().ShutDown();
  stdlog::SetOutput(2);
  ::close(log);
  return 0;
}
