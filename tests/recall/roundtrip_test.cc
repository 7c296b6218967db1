// Files migrated by the real migration step (chunks uploaded to quarnsim,
// signature written, stub made, primary deleted) are recalled to their
// original bytes, and the server sees exactly the file's chunks deleted.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include "migrate_fixture.h"

extern char** environ;

namespace recalltest {
namespace {

using RoundTrip = MigratedRecallTest;

TEST_F(RoundTrip, MigratedFilesRecallToTheirBytes) {
  const struct {
    const char* name;
    int64_t chunkKiB;
    size_t size;
    bool listFetched;  // the signature names fewer chunks than the file has
  } cases[] = {
      {"small", 64, 200 * 1024 + 17, false},
      {"many", 1, 60 * 1024 + 5, true},  // 61 chunks, the signature names 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (char& ch : data) ch = static_cast<char>(rng_());
    const std::string stub = Migrate(c.name, data, c.chunkKiB);
    ASSERT_TRUE(Exists(stub));
    ASSERT_TRUE(sim_.ClearLog());

    const std::string target = prim_.mount_point() + "/d/" + c.name;
    ASSERT_EQ(engine::RecallFile(target, stub, kRun, prim_.mount_point()), "");
    EXPECT_EQ(Sha256(ReadAll(target).value_or("")), Sha256(data));
    EXPECT_FALSE(Exists(stub));
    EXPECT_FALSE(Exists(target + ".download"));

    const size_t count = (c.size + c.chunkKiB * 1024 - 1) / (c.chunkKiB * 1024);
    EXPECT_EQ(LogOf("/api/v1/objects/get_chunkinfo").size(), c.listFetched ? 1u : 0u);
    std::set<std::string> downloaded;
    for (const auto& e : LogOf("/api/v1/objects/download_chunk")) {
      const json arg = json::parse(e["headers"]["Vorn-Arg"][0].get<std::string>());
      downloaded.insert(arg["chunkid"].get<std::string>());
    }
    EXPECT_EQ(downloaded.size(), count);
    const json metaDel = LogOf("/api/v1/objects/delete");
    const json chunkDel = LogOf("/api/v1/objects/delete_chunk_immediate");
    ASSERT_EQ(metaDel.size(), 1u);
    ASSERT_EQ(chunkDel.size(), 1u);
    std::set<std::string> deleted;
    const json body = json::parse(chunkDel[0]["body"].get<std::string>());
    for (const auto& ch : body["chunkids"]) deleted.insert(ch["chunkid"].get<std::string>());
    EXPECT_EQ(deleted, downloaded);
    EXPECT_EQ(body["chunkids"].size(), count);
  }
}

// A crash after the stub was made and synced and before the primary file was
// deleted leaves both. When the user then edits the primary file, a later
// recall of the stub must not put the server's older copy over it: the
// recall fails with a line naming both paths, and the edited file, the stub
// and the server's data all stay.
TEST_F(RoundTrip, RecallKeepsAPrimaryEditedAfterACrashBeforeItsDelete) {
  const std::string helper = testfix::BuildDir() + "/tests/migrate_crash_helper";
  ASSERT_TRUE(Exists(helper)) << helper;
  const std::string path = prim_.mount_point() + "/d/edited";
  const std::string stub = sec_.mount_point() + "/d/edited";
  std::string data(300 * 1024 + 5, '\0');
  for (char& ch : data) ch = static_cast<char>(rng_());
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  // The helper migrates the folder and is killed at the primary file's delete.
  const std::string out = box_.Path("/tmp-helper.out");
  std::vector<std::string> args = {helper, sim_.Address(), box_.ServerName(), prim_.mount_point(), sec_.mount_point(),
                                   box_.Path("/var/lib/samba/locking.tdb"), "d", "64", "kill-before-delete"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
      << "the helper was not killed at the delete: status " << wstatus << "\n" << ReadAll(out).value_or("");
  ASSERT_TRUE(ReadAll(path) == data) << "the primary file is not as it was";
  ASSERT_TRUE(GetAttr(stub, ".cbvsig").has_value()) << "no stub with a signature";

  // The user edits the file in place: same size, a new modification time.
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "EDITED", 6, 0), 6);
    ::close(fd);
  }
  std::string edited = data;
  edited.replace(0, 6, "EDITED");

  const std::string logPath = box_.Path("/tmp-recall.log");
  const int logFd = ::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  qlog::ResetForTest();
  ASSERT_FALSE(qlog::QlogInit(qlog::Logger{logFd, "error", "TEST"}));
  ASSERT_TRUE(sim_.ClearLog());
  const std::string result = engine::RecallFile(path, stub, kRun, prim_.mount_point());
  qlog::ResetForTest();
  ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
  ::close(logFd);

  EXPECT_EQ(result, engine::kRecallFailed);
  EXPECT_TRUE(ReadAll(path) == edited) << "the edited file was replaced";
  EXPECT_TRUE(GetAttr(stub, ".cbvsig").has_value()) << "the stub is gone";
  EXPECT_FALSE(Exists(path + ".download"));
  EXPECT_EQ(LogOf("/api/v1/objects/delete").size(), 0u);
  EXPECT_EQ(LogOf("/api/v1/objects/delete_chunk_immediate").size(), 0u);
  // One line says what happened, with both paths.
  const std::string log = ReadAll(logPath).value_or("");
  bool named = false;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    named |= line.find("refused") != std::string::npos && line.find(stub) != std::string::npos &&
             line.find(path) != std::string::npos;
  }
  EXPECT_TRUE(named) << log;

  // The server still holds the file: with the edited file moved aside, the
  // stub recalls to the bytes it was made from.
  ASSERT_EQ(::rename(path.c_str(), (path + ".mine").c_str()), 0);
  EXPECT_EQ(engine::RecallFile(path, stub, kRun, prim_.mount_point()), "");
  EXPECT_TRUE(ReadAll(path) == data) << "the stub did not recall to its bytes";
  EXPECT_TRUE(ReadAll(path + ".mine") == edited);
}

}  // namespace
}  // namespace recalltest
