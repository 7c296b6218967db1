// The per-file pipeline end to end: emulator volumes, the dispatcher's chunk
// workers, quarnsim over HTTPS. What the primary volume, the secondary volume
// and the server hold after a migration and after each kind of failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fstream>
#include <thread>

#include "engine/core/status.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/stub/stub.h"
#include "migrate_fixture.h"
#include "platform/sharemode.h"
#include "platform/wirrostat.h"
#include "volume.h"
#include "work_request.h"

extern char** environ;

namespace migtest {
namespace {

using engine::StatusRef;
namespace fs = std::filesystem;

constexpr uint64_t kRun = 77;
constexpr int64_t kMiB = 1 << 20;

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
bool HasAttr(const std::string& path, const char* name) {
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

class PipelineTest : public MigrateTest {
 protected:
  void SetUp() override {
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    MigrateTest::SetUp();
    if (HasFatalFailure()) return;
    std::string err;
    ASSERT_TRUE(prim_.Start(box_.Root(), "PRIM", &err)) << err;
    ASSERT_TRUE(sec_.Start(box_.Root(), "SEC", &err)) << err;
    sharemode::OpenDatabaseAt(box_.Path("/var/lib/samba/locking.tdb"));
    engine::Flags().njob = 1;
    engine::Flags().nfile = 2;
    engine::Flags().nchunk = 8;
    engine::Steps steps;
    steps.UploadChunk = engine::UploadChunk;
    engine::InstallSteps(steps);
    engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());
    engine::SetMetadataRetryPauseForTest([](milliseconds) {});
    // The volume's root and the test folder get their identities, as the walk does.
    ASSERT_EQ(::mkdir(Prim("d").c_str(), 0755), 0);
    for (const std::string& dir : {prim_.mount_point(), Prim("d")}) {
      auto [derr, failed] = engine::UploadDirMetadata(kRun, 1, dir, prim_.mount_point(), false);
      ASSERT_FALSE(derr) << derr.Error();
    }
  }
  void TearDown() override {
    engine::ResetDispatcherForTest();
    engine::InstallSteps({});
    sharemode::CloseDatabaseForTest();
    sec_.Stop();
    prim_.Stop();
    MigrateTest::TearDown();
  }

  std::string Prim(const std::string& rel) { return prim_.mount_point() + "/" + rel; }
  std::string Sec(const std::string& rel) { return sec_.mount_point() + "/" + rel; }

  // Runs the file step as a file worker does; the run's status record.
  StatusRef Migrate(const std::string& rel) {
    auto status = std::make_shared<engine::StatusData>();
    engine::WorkRequest req = MigrateRequest(Prim(rel), prim_.mount_point(), sec_.mount_point(), status, kRun);
    engine::ProcessUploadWorkRequest(1, req);
    return status;
  }

  static std::vector<std::string> Marks(const StatusRef& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s->Status.size(); ++i) out.push_back(s->Status[i] + ": " + s->StatusString[i]);
    return out;
  }

  std::string Download(const std::string& chunk) {
    const std::string url = sim_.URL("/api/v1/objects/download_chunk");
    const std::string arg = R"({"chunkid":")" + chunk + R"("})";
    const std::string token = engine::AgentToken().Get();
    https::Request req;
    req.url = url;
    req.authorization = token;
    req.vorn_arg = arg;
    std::string body;
    https::BodySink sink = https::BodySink::String(&body, 8 * kMiB);
    https::Response resp;
    errs::error err = engine::AgentHTTPClient()->Do(req, sink, &resp);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(resp.status, 200) << body;
    return body;
  }

  // The file is a stub now, and the server's chunks make up its bytes.
  void ExpectMigrated(const std::string& rel, const std::string& data, const struct stat& before,
                      int64_t chunkSize) {
    EXPECT_FALSE(Exists(Prim(rel))) << "the primary file is still there";
    struct stat st {};
    ASSERT_EQ(::stat(Sec(rel).c_str(), &st), 0) << "no stub";
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    // No data: the backing file of the stub has no data extent at all (its
    // block count may show the file system's block of extended attributes).
    {
      int fd = ::open((sec_.backing() + "/" + rel).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      errno = 0;
      EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), -1) << "the stub holds data";
      EXPECT_EQ(errno, ENXIO);
      ::close(fd);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_NE(wirrostat::GetExtendedAttributeValue(Sec(rel).c_str()) & wirrostat::kMigrated, 0u);

    std::string sig(1024, '\0');
    ssize_t n = ::lgetxattr(Sec(rel).c_str(), ".cbvsig", sig.data(), sig.size());
    ASSERT_GT(n, 0) << "no signature on the stub";
    sig.resize(static_cast<size_t>(n));
    auto [decoded, derr] = engine::DecodeStubSignature(sig);
    ASSERT_FALSE(derr) << derr.Error();
    const std::string id = decoded.FileID.String();
    EXPECT_EQ(decoded.Blob.FileID, decoded.FileID);
    EXPECT_EQ(decoded.Blob.FileSize, data.size());
    EXPECT_EQ(decoded.Blob.ChunkSize, static_cast<uint64_t>(chunkSize));
    EXPECT_EQ(decoded.Blob.Version, 1);

    auto [lerr, list] = engine::GetChunkInfo(id);
    ASSERT_FALSE(lerr) << lerr.Error();
    const size_t chunks = (data.size() + chunkSize - 1) / chunkSize;
    ASSERT_EQ(list.size(), chunks);
    ASSERT_EQ(decoded.ChunkIDs.size(), std::min<size_t>(chunks, 50));
    for (size_t i = 0; i < decoded.ChunkIDs.size(); ++i) EXPECT_EQ(decoded.ChunkIDs[i].String(), list[i].ChunkNo) << i;
    std::string joined;
    for (const auto& c : list) joined += Download(c.ChunkNo);
    EXPECT_TRUE(joined == data) << "the server's chunks do not make up the file";

    json up = Uploads();
    ASSERT_FALSE(up["signatures"].empty());
    EXPECT_TRUE(up["signatures"].back()["ok"]) << up["signatures"].back().dump();
  }

  // Nothing of the file is left on the server; the primary is as it was.
  void ExpectKept(const std::string& rel, const std::string& data) {
    EXPECT_TRUE(ReadAll(Prim(rel)) == data) << "the primary file changed";
    EXPECT_FALSE(HasAttr(Prim(rel), ".cbvsig")) << "the primary file kept a signature";
    EXPECT_FALSE(Exists(Sec(rel))) << "a stub was left";
    json up = Uploads();
    EXPECT_EQ(up["chunks"], 0) << "chunks left on the server: " << up.dump();
  }

  trelmfs::VolumeMount prim_, sec_;
};

TEST_F(PipelineTest, FilesBecomeStubsAndTheServerHoldsTheirBytes) {
  const int64_t c = 4 * kMiB;
  const int64_t sizes[] = {1, c - 1, c, c + 1, 50 * c, 51 * c + 7};
  int i = 0;
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string rel = "d/f" + std::to_string(i++);
    const std::string data = Pattern(static_cast<size_t>(size), i);
    ASSERT_TRUE(WriteAll(Prim(rel), data));
    struct stat before {};
    ASSERT_EQ(::lstat(Prim(rel).c_str(), &before), 0);
    uint64_t created = 0, stubCreated = 1;
    ASSERT_FALSE(wirrostat::GetCreateTime(Prim(rel), created));
    StatusRef status = Migrate(rel);
    EXPECT_TRUE(Marks(status).empty()) << testing::PrintToString(Marks(status));
    ExpectMigrated(rel, data, before, c);
    ASSERT_FALSE(wirrostat::GetCreateTime(Sec(rel), stubCreated));
    EXPECT_EQ(stubCreated, created) << "the stub has another creation time";
    // Every commit listed the chunks 1..n (quarnsim refuses anything else).
    json commits = Uploads()["commits"];
    ASSERT_GE(commits.size(), 2u);
    EXPECT_EQ(commits[commits.size() - 2]["kind"], "db");
    EXPECT_EQ(commits.back()["kind"], "es");
    EXPECT_EQ(commits.back()["entries"].size(), static_cast<size_t>((size + c - 1) / c));
  }
}

struct FaultRow {
  const char* name;
  const char* path;    // endpoint to script
  const char* script;  // its fault steps
  std::vector<std::string> marks;
  bool recordUndone;   // the server got an undo of the file record
};

TEST_F(PipelineTest, FaultsKeepThePrimaryAndCleanTheServer) {
  engine::Flags().chunksize = 64;  // KiB: files of a few chunks
  const std::string paused = "paused: quarn server failed to respond";
  const std::string cwe = "completed with errors: ";
  const std::vector<FaultRow> rows = {
      {"400 on one chunk", "/api/v1/objects/upload_chunk", R"([{"status":400}])", {cwe}, false},
      {"500 on one chunk", "/api/v1/objects/upload_chunk", R"([{"status":500}])", {paused, cwe}, false},
      {"non-JSON 200 on one chunk", "/api/v1/objects/upload_chunk", R"([{"malformed":true}])", {cwe}, false},
      {"no answer from either host", "/api/v1/objects/upload_chunk", R"([{"drop":true,"count":-1}])", {cwe}, false},
      {"first commit fails", "/api/v1/objects/upload_chunk/commit_db", R"([{"status":500}])", {paused, cwe}, false},
      {"first commit refused", "/api/v1/objects/upload_chunk/commit_db", R"([{"status":400}])", {cwe}, false},
      {"second commit fails", "/api/v1/objects/upload_chunk/commit_es", R"([{"status":500}])", {cwe}, true},
      {"metadata refused", "/api/v1/objects/put_metadata", R"([{"status":400}])", {cwe}, true},
      {"metadata service down", "/api/v1/objects/put_metadata", R"([{"status":502}])", {paused, cwe}, true},
  };
  int i = 0;
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    SetServers({sim_.Address()}, {sim_.Address()});  // two entries in the address table
    const std::string rel = "d/fault" + std::to_string(i++);
    const std::string data = Pattern(3 * 64 * 1024 + 5, i);
    ASSERT_TRUE(WriteAll(Prim(rel), data));
    ASSERT_TRUE(sim_.Script(row.path, row.script));
    StatusRef status = Migrate(rel);
    EXPECT_EQ(Marks(status), row.marks);
    ExpectKept(rel, data);
    json undone = Uploads()["undone"];
    EXPECT_EQ(undone.size(), row.recordUndone ? 1u : 0u) << undone.dump();
  }
}

// A change to the primary file while it migrates: found, undone, file kept.
TEST_F(PipelineTest, ChangedOrSwappedFileIsKept) {
  engine::Flags().chunksize = 64;
  engine::Flags().nchunk = 2;  // the file worker waits for chunk workers while the file changes
  engine::ResetDispatcherForTest();
  engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());
  struct Row {
    const char* name;
    const char* path;
    const char* script;
    std::function<void(const std::string&)> change;
    bool recordUndone;
  };
  const std::vector<Row> rows = {
      {"written to while read", "/api/v1/objects/upload_chunk", R"([{"delayMs":400,"count":-1}])",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
         ::close(fd);
       },
       false},
      {"grown while read", "/api/v1/objects/upload_chunk", R"([{"delayMs":400,"count":-1}])",
       [](const std::string& p) {
         std::ofstream f(p, std::ios::app | std::ios::binary);
         f << "more";
       },
       false},
      {"shrunk while read", "/api/v1/objects/upload_chunk", R"([{"delayMs":400,"count":-1}])",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 64 * 1024 + 10), 0); },
       false},
      {"swapped for a link while read", "/api/v1/objects/upload_chunk", R"([{"delayMs":400,"count":-1}])",
       [](const std::string& p) {
         ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink((p + ".moved").c_str(), p.c_str()), 0);
       },
       false},
      // Found by the look at the name right before the delete.
      {"swapped for another file during the metadata upload", "/api/v1/objects/put_metadata", R"([{"delayMs":900}])",
       [](const std::string& p) {
         ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
         ASSERT_TRUE(WriteAll(p, "theirs"));
       },
       true},
      {"written to during the metadata upload", "/api/v1/objects/put_metadata", R"([{"delayMs":900}])",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "Y", 1, 0), 1);
         ::close(fd);
       },
       true},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    const std::string rel = "d/changed" + std::to_string(i++);
    const std::string data = Pattern(6 * 64 * 1024, i);
    ASSERT_TRUE(WriteAll(Prim(rel), data));
    ASSERT_TRUE(sim_.Script(row.path, row.script));
    // The change lands while the scripted endpoint holds its first request,
    // whatever the machine's load: the server logs a request before its delay.
    std::jthread changer([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sim_.Log(row.path).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      row.change(Prim(rel));
    });
    StatusRef status = Migrate(rel);
    changer.join();
    EXPECT_EQ(Marks(status), std::vector<std::string>{"completed with errors: "});
    EXPECT_FALSE(Exists(Sec(rel))) << "a stub was left";
    EXPECT_EQ(Uploads()["chunks"], 0);
    EXPECT_EQ(Uploads()["undone"].size(), row.recordUndone ? 1u : 0u);
    std::string kept = Exists(Prim(rel) + ".moved") ? Prim(rel) + ".moved" : Prim(rel);
    EXPECT_TRUE(Exists(kept));
    EXPECT_FALSE(HasAttr(kept, ".cbvsig"));
    EXPECT_NE(ReadAll(kept).size(), 0u);
    if (kept != Prim(rel) && Exists(Prim(rel)) && !std::filesystem::is_symlink(Prim(rel))) {
      EXPECT_EQ(ReadAll(Prim(rel)), "theirs") << "the file put in its place was touched";
    }
  }
}

// The agent killed at any moment: every file is intact on the primary volume
// or a stub whose chunks at the server make up its bytes (or both, when the
// kill came between the stub and the delete). Rounds of random kills, then a
// run to the end.
TEST_F(PipelineTest, KilledAtRandomMomentsLosesNothing) {
  const std::string helper = testfix::BuildDir() + "/tests/migrate_crash_helper";
  ASSERT_TRUE(Exists(helper)) << helper;
  constexpr int kFiles = 200;
  std::vector<std::string> data(kFiles);
  std::mt19937 rng(20261217);
  for (int i = 0; i < kFiles; ++i) {
    data[i] = Pattern(1 + rng() % (5 * 64 * 1024), i);
    ASSERT_TRUE(WriteAll(Prim("d/c" + std::to_string(1000 + i)), data[i]));
  }
  // The helper's file workers: a kill can catch at most this many files
  // between their stub and the delete of their primary.
  constexpr int kHelperFileWorkers = 4;
  std::set<std::string> verified;  // stubs already checked against the server
  int stubs = 0, both = 0, kills = 0;
  auto check = [&] {
    stubs = both = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "d/c" + std::to_string(1000 + i);
      SCOPED_TRACE(rel);
      const bool primary = Exists(Prim(rel)), stub = Exists(Sec(rel));
      std::string sig(1024, '\0');
      if (primary) {
        ASSERT_TRUE(ReadAll(Prim(rel)) == data[i]) << "the primary file changed";
        if (!stub) continue;
        ++both;
        // A stub beside it is either one whose making was cut short before it
        // got its signature (it stands for nothing and is not marked
        // migrated), or it stands for the file all the same.
        if (::lgetxattr(Sec(rel).c_str(), ".cbvsig", nullptr, 0) < 0) {
          ASSERT_EQ(wirrostat::GetExtendedAttributeValue(Sec(rel).c_str()) & wirrostat::kMigrated, 0u)
              << "a stub marked migrated without a signature";
          continue;
        }
      } else {
        ASSERT_TRUE(stub) << "the file is gone from both volumes";
        ++stubs;
      }
      if (verified.count(rel)) continue;
      ssize_t n = ::lgetxattr(Sec(rel).c_str(), ".cbvsig", sig.data(), sig.size());
      ASSERT_GT(n, 0) << "a stub without a signature stands for a deleted file";
      sig.resize(static_cast<size_t>(n));
      auto [decoded, derr] = engine::DecodeStubSignature(sig);
      ASSERT_FALSE(derr) << derr.Error();
      auto [lerr, list] = engine::GetChunkInfo(decoded.FileID.String());
      ASSERT_FALSE(lerr) << lerr.Error();
      std::string joined;
      for (const auto& c : list) joined += Download(c.ChunkNo);
      ASSERT_TRUE(joined == data[i]) << "the server's chunks do not make up the file";
      verified.insert(rel);
    }
    ASSERT_LE(both, kHelperFileWorkers * kills) << "more files kept beside their stub than the kills can explain";
  };
  // Stubs made so far, counted in the secondary volume's backing folder.
  auto stubsMade = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sec_.backing() + "/d", ec)) n += e.path().filename().string()[0] == 'c';
    return n;
  };
  // One run of the helper. With a target, it is killed soon after that many
  // stubs exist (a random few milliseconds later, so the kill lands anywhere
  // in a file's steps); the kills follow the migration's progress, not the
  // machine's speed. Without one, it runs to the end.
  auto run = [&](int killAtStubs) {
    const std::string tdb = box_.Path("/var/lib/samba/locking.tdb");
    const std::string kib = "64";
    std::vector<std::string> args = {helper, sim_.Address(), box_.ServerName(), prim_.mount_point(),
                                     sec_.mount_point(), tdb, "d", kib};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string errPath = box_.Path("/tmp-helper.err");  // a sanitizer's report lands here
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int wstatus = 0;
    if (killAtStubs >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      pid_t done = 0;
      while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && stubsMade() < killAtStubs &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      if (done == pid) {
        // It finished before the target: nothing left to interrupt, but it
        // must have ended well (a sanitizer's abort is a failure).
        ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "the helper ended with status " << wstatus << "\n" << ReadAll(errPath);
        return;
      }
      std::this_thread::sleep_for(milliseconds(rng() % 40));
      ::kill(pid, SIGKILL);
    }
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    if (killAtStubs < 0) {
      ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus << "\n" << ReadAll(errPath);
    } else if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) {
      ++kills;
    } else {
      // It ended between the last look and the kill.
      ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
          << "the helper ended with status " << wstatus << "\n" << ReadAll(errPath);
    }
  };
  std::string progress;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const int made = stubsMade(), left = kFiles - made;
    run(made + 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, left / 12))));
    if (HasFatalFailure()) return;
    check();
    if (HasFatalFailure()) return;
    progress += " " + std::to_string(stubs);
  }
  std::printf("stubs after each killed round:%s\n", progress.c_str());
  EXPECT_GT(stubs, 0) << "no round got as far as a stub";
  EXPECT_LT(stubs, kFiles) << "the kills came too late to interrupt anything";
  run(-1);
  if (HasFatalFailure()) return;
  check();
  // Only files whose stub was made just before a kill can still be on the primary.
  EXPECT_EQ(stubs + both, kFiles) << "stubs " << stubs << ", both " << both;
  EXPECT_GT(kills, 0) << "no round was killed";
  std::printf("crash rounds: %d stubs, %d files kept beside their stub\n", stubs, both);
}

// A Mirl job: a file already marked migrated is not refused, the stub is
// made, and the primary file stays with its signature.
TEST_F(PipelineTest, MirlJobKeepsThePrimary) {
  const std::string data = Pattern(100 * 1024, 9);
  ASSERT_TRUE(WriteAll(Prim("d/mirl"), data));
  ASSERT_EQ(wirrostat::setStatXattr(Prim("d/mirl").c_str(), wirrostat::kMigrated), 0);
  auto status = std::make_shared<engine::StatusData>();
  engine::WorkRequest req = MigrateRequest(Prim("d/mirl"), prim_.mount_point(), sec_.mount_point(), status, kRun);
  req.AuxillaryInfo.ShadowVolume = "SHADOW";
  engine::ProcessUploadWorkRequest(1, req);
  EXPECT_TRUE(Marks(status).empty()) << testing::PrintToString(Marks(status));
  EXPECT_TRUE(ReadAll(Prim("d/mirl")) == data);
  EXPECT_TRUE(HasAttr(Prim("d/mirl"), ".cbvsig"));
  struct stat st {};
  ASSERT_EQ(::stat(Sec("d/mirl").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(Uploads()["chunks"], 1);  // one 4 MiB chunk holds it
  // The same file in an ordinary run is refused before anything is sent.
  ASSERT_TRUE(WriteAll(Prim("d/plain"), data));
  ASSERT_EQ(wirrostat::setStatXattr(Prim("d/plain").c_str(), wirrostat::kMigrated), 0);
  ResetSim();
  StatusRef plain = Migrate("d/plain");
  EXPECT_EQ(Marks(plain), std::vector<std::string>{"completed with errors: "});
  EXPECT_TRUE(sim_.Log("/api/v1/objects/").empty());
  EXPECT_FALSE(Exists(Sec("d/plain")));
}

// What the step refuses before anything is read or sent.
TEST_F(PipelineTest, RefusedFilesAreLeftAlone) {
  ASSERT_TRUE(WriteAll(Prim("d/data"), "data"));
  ASSERT_TRUE(WriteAll(Prim("d/empty"), ""));
  ASSERT_TRUE(WriteAll(Prim("d/linked"), "linked"));
  ASSERT_EQ(::link(Prim("d/linked").c_str(), Prim("d/linked2").c_str()), 0);
  ASSERT_EQ(::symlink(Prim("d/data").c_str(), Prim("d/symlink").c_str()), 0);
  ASSERT_TRUE(WriteAll(Prim("d/exists"), "exists"));
  ASSERT_EQ(::mkdir(Sec("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(Sec("d/exists"), "theirs"));
  ASSERT_TRUE(WriteAll(Prim("d/inhibited"), "inhibited"));
  ASSERT_EQ(wirrostat::setStatXattr(Prim("d/inhibited").c_str(), 0x800000), 0);
  for (const char* rel : {"d/empty", "d/linked", "d/symlink", "d/exists", "d/inhibited", "d/missing"}) {
    SCOPED_TRACE(rel);
    ResetSim();
    Migrate(rel);
    EXPECT_TRUE(sim_.Log("/api/v1/objects/").empty()) << sim_.Log("/api/v1/objects/").dump();
  }
  EXPECT_EQ(ReadAll(Sec("d/exists")), "theirs");
  EXPECT_EQ(ReadAll(Prim("d/exists")), "exists");
  EXPECT_EQ(ReadAll(Prim("d/data")), "data");
}

}  // namespace
}  // namespace migtest
