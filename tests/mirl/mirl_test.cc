// The recall step of a run, Mirl stub removal and the move back from the
// shadow volume, on emulated volumes against quarnsim.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "../recall/recall_fixture.h"
#include "engine/core/status.h"
#include "engine/mirl/mirl.h"
#include "foundation/conc/wait_group.h"

extern char** environ;

namespace recalltest {
namespace {

class MirlTest : public RecallTest {
 protected:
  // The fixture's names are turned round here: a recall walks the volume that holds the stubs, so
  // sec_ becomes Primary and prim_ Secondary. The status is shared, and a test that wants to read
  // the marks later keeps its own pointer to it.
  engine::WorkRequest Work(const Stub& s, engine::StatusRef status) {
    engine::WorkRequest w;
    w.RunId = 31;
    w.Path = s.stub;
    w.Primary = sec_.mount_point();    // the walked volume
    w.Secondary = prim_.mount_point();  // the receiving volume
    w.RunStatus = std::move(status);
    return w;
  }
  // Status and StatusString are parallel lists, paired here by index under the lock that guards
  // them. An empty result means that the run was never marked.
  static std::vector<std::pair<std::string, std::string>> Marks(engine::StatusData& d) {
    std::lock_guard lk(d.Mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < d.Status.size(); ++i) out.emplace_back(d.Status[i], d.StatusString[i]);
    return out;
  }
  // Names in a folder, "." and ".." left out.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened looks the same as an empty one, so callers compare with a
    // list that has at least one name in it.
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // readdir gives names in no fixed order, and the callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MirlTest, RecallStepMarksTheRunByTheResult) {
  using Marks_t = std::vector<std::pair<std::string, std::string>>;
  const UUID big = NewId();
  const struct {
    const char* name;
    std::function<void(const Stub&)> arrange;
    Marks_t want;
    bool recalled;
  } cases[] = {
      {"recalled", [](const Stub&) {}, {}, true},
      {"server down",
       [this](const Stub&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"status":500,"count":-1}])"));
       },
       {{"paused", "quarn server failed to respond"}},
       false},
      {"checksum mismatch",
       [this](const Stub& s) {
         // The chunk is replaced on the server with a made-up checksum of 64 letters b, which does
         // not match the data. The download itself works and only the check of the content can
         // fail.
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                                json{{"chunkid", s.chunks[0].String()}, {"data", Base64(s.data.substr(0, 4))},
                                     {"checksum", std::string(64, 'b')}}
                                    .dump()));
       },
       {{"completed with errors", ""}},
       false},
      {"no space",
       [&](const Stub& s) {
         // Only the signature is rewritten, to claim 1 << 62 bytes, about 4.6 million terabytes.
         // The check for free space then fails without the test having to fill a volume.
         const std::string sig = Signature(big, 4u << 20, uint64_t{1} << 62, {big});
         ASSERT_EQ(::lsetxattr(s.stub.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
       },
       {{"failed", "insufficient memory in primary volume"}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the failing download scripted for one case would also break the cases after it.
    ASSERT_TRUE(sim_.ClearFaults());
    // Each case gets a new name, because the failing ones leave their stub behind.
    const Stub s = MakeStub("step" + std::to_string(n++), {10, 4, 50});
    c.arrange(s);
    auto status = std::make_shared<engine::StatusData>();
    engine::WorkRequest w = Work(s, status);
    engine::ProcessRecallWorkRequest(0, w);
    EXPECT_EQ(Marks(*status), c.want);
    EXPECT_EQ(Exists(s.stub), !c.recalled);
    if (c.recalled) EXPECT_EQ(ReadAll(s.target), s.data);
    // The claim is given back on every way out.
    EXPECT_TRUE(sharemode::UseFile(s.stub));
    // The check above succeeds by taking the claim itself, so it has to be given back here.
    sharemode::FreeFile(s.stub);
  }
}

TEST_F(MirlTest, RecallStepDoesNothingWhenItMayNot) {
  const struct {
    const char* name;
    // The request is passed by reference because some cases act through it, on its path or its run
    // status, while others change global state or claim the stub.
    std::function<void(const Stub&, engine::WorkRequest&)> arrange;
  } cases[] = {
      {"run stopped",
       [](const Stub&, engine::WorkRequest& w) {
         // The entry is stored under the request's own run id, 31, which is how the recall step
         // can find that its run was stopped.
         std::lock_guard lk(engine::RunningJobsMu());
         engine::RunningJobs()[w.RunId] = engine::jobinfo{w.RunId, 0, "stopped", "SEC", ""};
       }},
      {"run failed", [](const Stub&, engine::WorkRequest& w) { engine::MarkStatusAsFailed(*w.RunStatus, "x"); }},
      {"run paused", [](const Stub&, engine::WorkRequest& w) { engine::MarkStatusAsPaused(*w.RunStatus, "x"); }},
      {"receiving volume offline",
       [](const Stub&, engine::WorkRequest&) { engine::SetVolumeEvent("PRIM", engine::kVolumeOffline); }},
      {"file in use", [](const Stub& s, engine::WorkRequest&) { ASSERT_TRUE(sharemode::UseFile(s.stub)); }},
      {"stub outside the walked volume",
       [this](const Stub&, engine::WorkRequest& w) { w.Path = sec_.mount_point() + "/../SEC/" + "ghost"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use run id 31 and the same volumes, so a stopped run or an offline volume left
    // from one case would make the next one pass for the wrong reason.
    engine::ResetStateForTest();
    const Stub s = MakeStub("skip" + std::to_string(n++), {10, 4, 50});
    engine::WorkRequest w = Work(s, std::make_shared<engine::StatusData>());
    c.arrange(s, w);
    engine::ProcessRecallWorkRequest(0, w);
    EXPECT_TRUE(Exists(s.stub));
    EXPECT_FALSE(Exists(s.target));
    // Releases the claim taken by the case where the file is in use.
    sharemode::FreeFile(s.stub);
  }
  // The log is not cleared between cases, so this one check shows that none of them asked the
  // server for an object.
  EXPECT_EQ(sim_.Log("/api/v1/objects/").size(), 0u);
}

// What another process gets when it asks for the share-mode lock of `path`
// now: the holder helper (its own process) locks and reports the result.
int ProbeLock(const std::string& db, const std::string& path) {
  // The probe has to be a separate process, since the question is what somebody outside this one
  // gets. The value 1000 stands for a probe that could not be made, and is returned when a pipe,
  // the spawn or the reading of the answer fails.
  const std::string exe = testfix::BuildDir() + "/tests/sharemode_holder";
  int in[2], out[2];
  // With close-on-exec the child keeps only the two ends duplicated onto its stdin and stdout. If
  // it inherited in[1] as well, closing that end here would not give it end of file, and waitpid
  // below would hang.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1000;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args{exe, db, path};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char buf[64];
  // The answer may arrive in pieces, so reading goes on up to the newline. A failed spawn skips
  // the loop, and a child that dies early ends it, because the parent has already closed its own
  // copy of the write end.
  for (ssize_t n; rc == 0 && line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::close(in[1]);  // the holder lets go of its entry and ends
  // Once the child has been waited for, its own lock attempt is over and cannot influence a later
  // probe.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  int result = 1000;
  return std::sscanf(line.c_str(), "locked %d", &result) == 1 ? result : 1000;
}

// Two workers on one stub: the second is turned away because the first
// recalls it, and the share-mode entry the first holds stays in place, so a
// file-sharing client cannot open the stub while it is being replaced.
TEST_F(MirlTest, SecondWorkerOnAStubLeavesTheFirstWorkersLock) {
  const std::string db = box_.Path("/var/lib/samba/locking.tdb");
  const Stub s = MakeStub("shared", {10, 4, 50});
  // The first download waits, so the first worker is inside its recall.
  ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"delayMs":4000}])"));
  auto status = std::make_shared<engine::StatusData>();
  // The thread uses s and status by reference. They are declared before it, and a jthread joins
  // when destroyed, so a failed ASSERT below still waits for the worker before they go away.
  std::jthread first([&] {
    engine::WorkRequest w = Work(s, status);
    engine::ProcessRecallWorkRequest(1, w);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A logged download request proves that the first worker is past its claim and its lock. From
  // then on the 4000 ms delay is the time in which both probes and the second worker have to
  // finish.
  while (sim_.Log("/api/v1/objects/download_chunk").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(sim_.Log("/api/v1/objects/download_chunk").empty()) << "the first worker never downloaded";
  EXPECT_EQ(ProbeLock(db, s.stub), sharemode::kLockBusy) << "the first worker holds no share-mode entry";

  auto other = std::make_shared<engine::StatusData>();
  engine::WorkRequest second = Work(s, other);
  // Runs on the test's thread while the first worker is still waiting. Its separate status stays
  // empty, so being turned away counts neither as an error nor as a pause of the run.
  engine::ProcessRecallWorkRequest(2, second);
  EXPECT_TRUE(Marks(*other).empty());
  EXPECT_EQ(ProbeLock(db, s.stub), sharemode::kLockBusy) << "the second worker released the first one's lock";

  // The marks and files of the first worker are final only after the join.
  first.join();
  EXPECT_TRUE(Marks(*status).empty());
  EXPECT_EQ(ReadAll(s.target), s.data);
  EXPECT_FALSE(Exists(s.stub));
}

TEST_F(MirlTest, MoveFileOfAReadOnlyFile) {
  const std::string shadow = sec_.mount_point() + "/ro.txt";
  const std::string primary = prim_.mount_point() + "/ro.txt";
  {
    const int fd = ::open(shadow.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "shadow bytes", 12), 12);
    ::close(fd);
  }
  ASSERT_EQ(::lsetxattr(shadow.c_str(), "app.tag", "t1", 2, 0), 0);
  // The bit is added to the word already there, so the comparison after the move covers the other
  // attribute bits as well.
  const uint32_t word = wirrostat::GetExtendedAttributeValue(shadow.c_str()) | wirrostat::kReadOnly;
  ASSERT_EQ(wirrostat::setStatXattr(shadow.c_str(), word), 0);

  // The source comes first and the destination second. A false value means success, as with the
  // other engine errors.
  ASSERT_FALSE(engine::MoveFile(shadow, primary));
  EXPECT_FALSE(Exists(shadow));
  EXPECT_EQ(ReadAll(primary), "shadow bytes");
  EXPECT_EQ(GetAttr(primary, "app.tag"), "t1");
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(primary.c_str()), word);  // read-only bit still set
  EXPECT_EQ(List(prim_.mount_point()), std::vector<std::string>{"ro.txt"});  // no temporary left
}

// The three failing moves run one after another on the same volumes, and keep.txt serves as the
// source twice, which works only because a failed move leaves it whole.
TEST_F(MirlTest, MoveFileFailuresLeaveBothSides) {
  const std::string shadow = sec_.mount_point() + "/keep.txt";
  {
    const int fd = ::open(shadow.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
  }
  // The destination's folder does not exist.
  EXPECT_TRUE(engine::MoveFile(shadow, prim_.mount_point() + "/nodir/keep.txt"));
  EXPECT_EQ(ReadAll(shadow), "data");
  // The shadow file does not exist: the destination is not touched.
  const std::string dest = prim_.mount_point() + "/other.txt";
  {
    const int fd = ::open(dest.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    ::close(fd);
  }
  EXPECT_TRUE(engine::MoveFile(sec_.mount_point() + "/absent", dest));
  EXPECT_EQ(ReadAll(dest), "mine");
  // A file at the destination is never replaced.
  EXPECT_TRUE(engine::MoveFile(shadow, dest));
  EXPECT_EQ(ReadAll(dest), "mine");
  EXPECT_EQ(ReadAll(shadow), "data");
  // The exact list also shows that none of the three attempts left a temporary file on the
  // primary.
  EXPECT_EQ(List(prim_.mount_point()), std::vector<std::string>{"other.txt"});
}

}  // namespace
}  // namespace recalltest
