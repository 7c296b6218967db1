// The file-status check through the agent's RPC service, called by Go's
// net/rpc client as the server calls it, on files the agent migrated and
// that are back on the primary volume.
#include <fcntl.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "fixture.h"
#include "foundation/conc/scope_guard.h"
#include "platform/sharemode.h"
#include "../sharemode/holder_process.h"

namespace fstest {
namespace {

constexpr int64_t kChunkKiB = 1;  // small chunks: many chunks in few bytes
constexpr size_t kChunk = kChunkKiB * 1024;

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A list with one entry changed, added or left out.
json With(json list, const std::function<void(json&)>& change) {
  change(list);
  return list;
}

using SyncForm = FileStatusTest;

// The tampered-list table: only a list that covers the file exactly lets it
// become a stub; every other list leaves the primary's bytes in place.
TEST_F(SyncForm, OnlyAnExactListMakesAStub) {
  const struct {
    const char* name;
    size_t size;
    std::function<void(json&)> tamper;
    json reply;  // Answer(...) or the refusal's code and a part of its message
    bool stubbed;
  } cases[] = {
      {"one byte", 1, [](json&) {}, Answer(false), true},
      {"exactly one chunk", kChunk, [](json&) {}, Answer(false), true},
      {"more than 50 chunks", 52 * kChunk + 7, [](json&) {}, Answer(false), true},
      {"unordered",
       5 * kChunk + 3,
       [](json& l) {
         std::reverse(l.begin(), l.end());
         std::swap(l[1], l[3]);
       },
       Answer(false), true},
      {"blanks around the hashes", 2 * kChunk,
       [](json& l) {
         for (auto& c : l) c["Hash"] = "  " + c["Hash"].get<std::string>() + " ";
       },
       Answer(false), true},
      // Offset 2 twice (with a chunk of the server that is not this file's
      // third), offset 3 never: the stub would recall wrong bytes.
      {"repeated offset", 4 * kChunk,
       [](json& l) {
         l[2] = l[1];
         l[2]["ChunkID"] = l[3]["ChunkID"];
       },
       Answer(true), false},
      {"missing offset", 4 * kChunk, [](json& l) { l.erase(l.begin() + 2); }, Answer(true), false},
      {"offset past the end", 4 * kChunk, [](json& l) { l[2]["Offset"] = 5; }, Answer(true), false},
      {"one hash differs", 4 * kChunk, [](json& l) { l[3]["Hash"] = l[0]["Hash"]; }, Answer(true), false},
      {"chunk identity no UUID", 3 * kChunk, [](json& l) { l[1]["ChunkID"] = "not-a-uuid"; },
       {{"code", "ErrAgentFailedRequest"}, {"status", 500}, {"message", "Error getting the chunk ids for file"}},
       false},
      {"chunk identity zero", 3 * kChunk,
       [](json& l) { l[1]["ChunkID"] = "00000000-0000-0000-0000-000000000000"; },
       {{"code", "ErrAgentFailedRequest"}, {"status", 500}, {"message", "Error getting the chunk ids for file"}},
       false},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(seed);
    Restored r = MigrateAndRestore(name, Bytes(c.size, seed++), kChunkKiB);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(r.chunks.size(), (c.size + kChunk - 1) / kChunk);
    const json list = With(r.chunks, c.tamper);
    const json reply = Call("FileStatusHandler", Request(r, list));
    if (c.reply.contains("code")) {
      EXPECT_EQ(reply["HttpErrorCode"], c.reply["code"]) << reply.dump();
      EXPECT_EQ(reply["HttpRespCode"], c.reply["status"]);
      EXPECT_TRUE(reply["Err"].get<bool>());
      EXPECT_NE(reply["HttpErrorMessage"].get<std::string>().find(c.reply["message"].get<std::string>()),
                std::string::npos)
          << reply.dump();
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    if (c.stubbed) {
      r.chunks = list;
      ExpectStubbedAndRecalled(r);
    } else {
      ExpectKept(r, r.data);
    }
  }
}

// At the agent's default chunk size: a file of exactly one 4 MiB chunk, and
// one of 2 chunks with a 7-byte tail, become stubs that recall to their bytes.
TEST_F(SyncForm, DefaultChunkSize) {
  constexpr int64_t kDefaultKiB = 4096;
  const size_t sizes[] = {4u << 20, (4u << 20) + 7};
  uint32_t seed = 60;
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    Restored r = MigrateAndRestore("big" + std::to_string(seed), Bytes(size, seed), kDefaultKiB);
    ++seed;
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(r.chunks.size(), (size + (4u << 20) - 1) / (4u << 20));
    EXPECT_EQ(Call("FileStatusHandler", Request(r, r.chunks)), Answer(false));
    ExpectStubbedAndRecalled(r);
  }
}

// Empty files are never stubbed: an empty list is refused by the pre-check,
// any other list says modified.
TEST_F(SyncForm, AnEmptyFileStays) {
  Restored r = Unmigrated("empty", "", kChunkKiB);
  json reply = Call("FileStatusHandler", Request(r, json::array()));
  EXPECT_EQ(reply["HttpRespCode"], 500) << reply.dump();
  EXPECT_NE(reply["HttpErrorMessage"].get<std::string>().find("zero byte file"), std::string::npos) << reply.dump();
  ExpectKept(r, "");
  reply = Call("FileStatusHandler", Request(r, json::array({{{"ChunkID", NewId().String()}, {"Offset", 1},
                                                              {"Hash", Md5Base64("x")}}})));
  EXPECT_EQ(reply, Answer(true));
  ExpectKept(r, "");
}

// A file changed by one byte is modified and keeps its bytes and its access,
// modification and creation times; the metadata map travels unread.
TEST_F(SyncForm, AChangedFileKeepsItsBytesAndTimes) {
  Restored r = MigrateAndRestore("changed", Bytes(3 * kChunk + 5, 7), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  std::string changed = r.data;
  changed[kChunk + 1] ^= 0x20;
  ASSERT_EQ(::unlink(r.path.c_str()), 0);
  Put(r.path, changed);
  ASSERT_FALSE(wirrostat::SetCreateTime(r.path, 1400000000));
  struct stat before {};
  ASSERT_EQ(::stat(r.path.c_str(), &before), 0);

  json arg = Request(r, r.chunks);
  arg["Metadata"] = {{"owner", "someone"}};
  EXPECT_EQ(Call("FileStatusHandler", arg), Answer(true));

  // Looked at before the bytes are read back (a read moves the access time).
  struct stat after {};
  ASSERT_EQ(::stat(r.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  uint64_t created = 0;
  ASSERT_FALSE(wirrostat::GetCreateTime(r.path, created));
  EXPECT_EQ(created, 1400000000u);
  ExpectKept(r, changed);
}

// Written to after the hash and before the stub: modified, the new bytes
// stay, no stub is left; in both forms.
TEST_F(SyncForm, AWriteAfterTheHashAnswersModified) {
  for (const char* method : {"FileStatusHandler", "FileStatusHandlerSplit"}) {
    SCOPED_TRACE(method);
    const bool queued = std::string(method) == "FileStatusHandlerSplit";
    Restored r = MigrateAndRestore(std::string("w-") + method, Bytes(4 * kChunk, 3), kChunkKiB);
    ASSERT_FALSE(HasFailure());
    std::string now = r.data;
    now[10] ^= 1;
    engine::SetFileStatusHooksForTest({.afterHash = [&](const std::string& path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, now.data() + 10, 1, 10), 1);
      ::close(fd);
    }});
    const size_t reportsBefore = Reports().size();
    const json reply = Call(method, Request(r, r.chunks));
    if (queued) {
      EXPECT_EQ(reply, QueuedReply());
      ASSERT_TRUE(WaitQueued(r, reportsBefore + 1));
      const json reports = Reports();
      ASSERT_EQ(reports.size(), reportsBefore + 1);
      EXPECT_EQ(reports.back().dump(), ReportText(r, false, true));
    } else {
      EXPECT_EQ(reply, Answer(true));
    }
    engine::SetFileStatusHooksForTest({});
    ExpectKept(r, now);
  }
}

TEST_F(SyncForm, VolumeFileAndNameRefusals) {
  Restored r = MigrateAndRestore("kept", Bytes(2 * kChunk, 5), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  // A file of the secondary volume that a path leaving PRIM would reach.
  const std::string outside = sec_.mount_point() + "/d/outside";
  Put(outside, r.data);

  const auto refusal = [](const std::string& code, int status, const std::string& message) {
    return json{{"code", code}, {"status", status}, {"message", message}};
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    json sync;    // the synchronous answer
    json queued;  // the queued form's answer (QueuedReply(): it reports later)
  };
  const Case cases[] = {
      {"unknown volume", [](json& a) { a["VolumeName"] = "NOPE"; },
       refusal("ErrUplAgentIncorrectJobData", 400, "Incorrect job data, \"NOPE\" is not a valid Trelm volume"),
       refusal("ErrUplAgentIncorrectJobData", 400, "Incorrect job data, \"NOPE\" is not a valid Trelm volume")},
      {"folder leaving the volume", [](json& a) { a["FilePath"] = {"..", "SEC", "d"}; a["Name"] = "outside"; },
       refusal("ErrUplAgentIncorrectJobData", 400, "Incorrect job data, invalid folder name \"..\""),
       refusal("ErrUplAgentIncorrectJobData", 400, "Incorrect job data, invalid folder name \"..\"")},
      {"slash in a folder", [](json& a) { a["FilePath"] = {"../SEC/d"}; a["Name"] = "outside"; },
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid folder name"),
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid folder name")},
      {"name with a slash", [](json& a) { a["FilePath"] = json::array(); a["Name"] = "../SEC/d/outside"; },
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name"),
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name")},
      {"empty name", [](json& a) { a["Name"] = ""; },
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name"),
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name")},
      {"dot-dot name", [](json& a) { a["Name"] = ".."; },
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name"),
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name")},
      {"NUL in the name", [](json& a) { a["Name"] = std::string("kept\0x", 6); },
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name"),
       refusal("ErrUplAgentIncorrectJobData", 400, "invalid file name")},
      // Empty folder names are skipped: this names the file itself, which is
      // modified against a list of another file.
      {"empty folder names", [](json& a) { a["FilePath"] = {"", "d", ""}; a["ChunkInfos"] = json::array(); },
       Answer(true), QueuedReply()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json arg = Request(r, r.chunks);
    c.change(arg);
    for (const char* method : {"FileStatusHandler", "FileStatusHandlerSplit"}) {
      SCOPED_TRACE(method);
      const bool queued = std::string(method) == "FileStatusHandlerSplit";
      const json& want = queued ? c.queued : c.sync;
      const json reply = Call(method, arg);
      if (want.contains("code")) {
        EXPECT_EQ(reply["HttpErrorCode"], want["code"]) << reply.dump();
        EXPECT_EQ(reply["HttpRespCode"], want["status"]);
        EXPECT_NE(reply["HttpErrorMessage"].get<std::string>().find(want["message"].get<std::string>()),
                  std::string::npos)
            << reply.dump();
        // Nothing registered.
        EXPECT_FALSE(engine::IsTTLRunningForThisFile(arg["FileId"].get<std::string>(), arg["Name"].get<std::string>()));
      } else {
        EXPECT_EQ(reply, want);
        if (queued) {
          Restored q = r;
          q.name = arg["Name"].get<std::string>();
          ASSERT_TRUE(WaitQueued(q, 1));
        }
      }
    }
    ExpectKept(r, r.data);
    EXPECT_EQ(ReadAll(outside).value_or(""), r.data);
  }
}

// An offline volume is refused before the file is touched; an absent file
// is no failure in the synchronous form and a failure with "modified" in
// the queued one.
TEST_F(SyncForm, OfflineVolumeAndAbsentFile) {
  Restored r = MigrateAndRestore("f", Bytes(2 * kChunk, 8), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  engine::SetVolumeEvent("PRIM", engine::kVolumeOffline);
  for (const char* method : {"FileStatusHandler", "FileStatusHandlerSplit"}) {
    const json reply = Call(method, Request(r, r.chunks));
    EXPECT_EQ(reply, rpcsvctest::Refusal("ErrAgentFailedRequest", "Volume offline: PRIM", 400)) << method;
  }
  EXPECT_FALSE(engine::IsTTLRunningForThisFile(r.fileId, r.name));
  EXPECT_TRUE(Reports().empty());
  ExpectKept(r, r.data);
  engine::SetVolumeEvent("PRIM", engine::kVolumeOnline);

  Restored gone = r;
  gone.name = "never-there";
  EXPECT_EQ(Call("FileStatusHandler", Request(gone, r.chunks)), Answer(false));
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(gone, r.chunks)), QueuedReply());
  ASSERT_TRUE(WaitQueued(gone, 1));
  const json reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dump(), ReportText(gone, true, true));
}

// Another process's share-mode entry on the file, or another task of the
// agent working on it: the check fails and the file stays as it is.
TEST_F(SyncForm, AFileHeldElsewhereStays) {
  Restored r = MigrateAndRestore("held", Bytes(2 * kChunk, 9), kChunkKiB);
  ASSERT_FALSE(HasFailure());

  // Another task of the agent holds the file, as a migration worker does.
  ASSERT_EQ(sharemode::LockFile(r.path, 0, 0), sharemode::kLockOk);
  ASSERT_TRUE(sharemode::UseFile(r.path));
  json reply = Call("FileStatusHandler", Request(r, r.chunks));
  EXPECT_EQ(reply, rpcsvctest::Refusal("ErrAgentFailedRequest",
                                       "Failed to update lock locally for file " + r.path +
                                           " , file may be in use by another process, will not do move on modify "
                                           "for file.\n",
                                       500));
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
  ASSERT_TRUE(WaitQueued(r, 1));
  EXPECT_EQ(Reports().back().dump(), ReportText(r, true, false));
  ExpectKept(r, r.data);
  // The claim is still the other task's; it lets the file go.
  EXPECT_FALSE(sharemode::UseFile(r.path));
  sharemode::FreeFile(r.path);
  EXPECT_EQ(sharemode::UnlockFile(r.path, 0, 0), sharemode::kUnlockOk);

  // Another process holds a share-mode entry.
  {
    sharemodetest::Holder holder(box_.Path("/var/lib/samba/locking.tdb"), r.path);
    ASSERT_EQ(holder.line(), "locked 0\n");
    reply = Call("FileStatusHandler", Request(r, r.chunks));
  }
  EXPECT_EQ(reply, rpcsvctest::Refusal("ErrAgentFailedRequest",
                                       "Failed to update samba database with file " + r.path +
                                           " information, file may be in use by another process, will not migrate "
                                           "file. Error = -3\n",
                                       500));
  ExpectKept(r, r.data);
  // With the holder gone the check goes through.
  EXPECT_EQ(Call("FileStatusHandler", Request(r, r.chunks)), Answer(false));
  ExpectStubbedAndRecalled(r);
}

// A chunk-size setting of 0 would never get past the first chunk: it is
// refused before the file is opened.
TEST_F(SyncForm, ZeroChunkSizeIsRefusedBeforeAnyRead) {
  Restored r = MigrateAndRestore("z", Bytes(2 * kChunk, 10), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  engine::Flags().chunksize = 0;
  const json reply = Call("FileStatusHandler", Request(r, r.chunks));
  EXPECT_EQ(reply["HttpRespCode"], 500) << reply.dump();
  EXPECT_NE(reply["HttpErrorMessage"].get<std::string>().find("Will not check file " + r.path), std::string::npos)
      << reply.dump();
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
  ASSERT_TRUE(WaitQueued(r, 1));
  EXPECT_EQ(Reports().back().dump(), ReportText(r, true, false));
  // Never claimed: a worker can take the file now.
  EXPECT_TRUE(sharemode::UseFile(r.path));
  sharemode::FreeFile(r.path);
  engine::Flags().chunksize = kChunkKiB;
  ExpectKept(r, r.data);
}

using QueuedForm = FileStatusTest;

// An unchanged file becomes a stub; the primary goes only once the server
// answered the report 200. A changed file is reported modified.
TEST_F(QueuedForm, ReportThenDelete) {
  Restored r = MigrateAndRestore("q", Bytes(52 * kChunk + 7, 11), kChunkKiB);
  Restored m = MigrateAndRestore("m", Bytes(3 * kChunk, 12), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  std::string changed = m.data;
  changed.back() ^= 1;
  ASSERT_EQ(::unlink(m.path.c_str()), 0);
  Put(m.path, changed);

  // At the moment of the report the stub exists and the primary is still there.
  bool stubAtReport = false, primaryAtReport = false;
  engine::SetFileStatusHooksForTest({.beforeDelete = [&](const std::string&) {
    stubAtReport = Exists(r.stub);
    primaryAtReport = Exists(r.path);
  }});
  json list = r.chunks;
  std::reverse(list.begin(), list.end());
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, list)), QueuedReply());
  ASSERT_TRUE(WaitQueued(r, 1));
  EXPECT_TRUE(stubAtReport);
  EXPECT_TRUE(primaryAtReport);
  EXPECT_EQ(Reports().back().dump(), ReportText(r, false, false));
  ExpectStubbedAndRecalled(r);

  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(m, m.chunks)), QueuedReply());
  ASSERT_TRUE(WaitQueued(m, 2));
  EXPECT_EQ(Reports().back().dump(), ReportText(m, false, true));
  ExpectKept(m, changed);
}

// A report that fails (status, dropped connection) is not repeated; the stub
// made before it goes again and the primary stays.
TEST_F(QueuedForm, AFailedReportRemovesTheStub) {
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {{"500", R"([{"status":500}])"}, {"dropped", R"([{"drop":true}])"}};
  uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restored r = MigrateAndRestore(std::string("r") + c.name, Bytes(3 * kChunk + 1, seed++), kChunkKiB);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Script("/api/v1/policy/ttl/update_ttl_info", c.fault));
    EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
    ASSERT_TRUE(WaitQueued(r, 1));
    EXPECT_EQ(sim_.Log("/api/v1/policy/ttl/update_ttl_info").size(), 1u);
    ExpectKept(r, r.data);
    // The signature written before the stub stays on the primary.
    EXPECT_TRUE(recalltest::GetAttr(r.path, engine::kCbvsigAttr).has_value());
    // A later request is queued again, and succeeds.
    EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
    ASSERT_TRUE(WaitQueued(r, 2));
    ExpectStubbedAndRecalled(r);
  }
}

// After an accepted report, a primary that cannot go (its delete fails, or
// it changed) stays beside its stub, and the log names it.
TEST_F(QueuedForm, APrimaryThatCannotGoKeepsItsStub) {
  const struct {
    const char* name;
    bool failUnlink;
    bool write;
  } cases[] = {{"delete refused", true, false}, {"changed before the delete", false, true}};
  uint32_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restored r = MigrateAndRestore(std::string("k") + std::to_string(seed), Bytes(2 * kChunk + 9, seed), kChunkKiB);
    ++seed;
    ASSERT_FALSE(HasFailure());
    std::string now = r.data;
    if (c.failUnlink) {
      engine::SetPrimaryUnlinkForTest([](const char*) {
        errno = EACCES;
        return -1;
      });
    }
    if (c.write) {
      now[0] ^= 1;
      engine::SetFileStatusHooksForTest({.beforeDelete = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, now.data(), 1, 0), 1);
        ::close(fd);
      }});
    }
    const size_t before = Reports().size();
    EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
    ASSERT_TRUE(WaitQueued(r, before + 1));
    engine::SetPrimaryUnlinkForTest({});
    engine::SetFileStatusHooksForTest({});
    EXPECT_EQ(Reports().back().dump(), ReportText(r, false, false));
    EXPECT_EQ(ReadAll(r.path).value_or("<missing>"), now);
    ASSERT_TRUE(Exists(r.stub));
    EXPECT_EQ(Signature(r.stub).FileID.String(), r.fileId);
    EXPECT_TRUE(Logged("File " + r.path + " stays on the primary volume beside its stub " + r.stub)) << Log();
    ASSERT_EQ(::unlink(r.stub.c_str()), 0);
  }
}

// While a check is queued or running, another request for the same identity
// or for a file of the same name is answered "Job already running"; once it
// ended the file can be asked about again.
TEST_F(QueuedForm, OneCheckPerIdentityAndName) {
  Restored r = MigrateAndRestore("same", Bytes(2 * kChunk, 40), kChunkKiB);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::mkdir((prim_.mount_point() + "/e").c_str(), 0755), 0);
  Put(prim_.mount_point() + "/e/same", "other");

  // The first check stops after its hash until the test lets it go on.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    void Open() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  engine::SetFileStatusHooksForTest({.afterHash = [gate](const std::string&) {
    std::unique_lock lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->open; });
  }});
  conc::ScopeGuard unblock([gate] { gate->Open(); });
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), QueuedReply());
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->entered; }));
  }
  const std::string running = "\"Job already running for file " + r.fileId + "\"";
  const json busy = {{"Err", false},           {"HttpErrorCode", ""}, {"HttpOrigErrNil", true},
                     {"HttpErrorMessage", ""}, {"HttpRespCode", 200}, {"JsonBytes", running}};
  EXPECT_EQ(Call("FileStatusHandlerSplit", Request(r, r.chunks)), busy);
  json sameName = Request(r, json::array());
  sameName["FilePath"] = {"e"};
  sameName["FileId"] = NewId().String();
  json reply = Call("FileStatusHandlerSplit", sameName);
  EXPECT_EQ(reply["JsonBytes"], "\"Job already running for file " + sameName["FileId"].get<std::string>() + "\"");
  EXPECT_EQ(reply["HttpRespCode"], 200);

  gate->Open();
  ASSERT_TRUE(WaitQueued(r, 1));
  engine::SetFileStatusHooksForTest({});
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Call("FileStatusHandlerSplit", sameName), QueuedReply());
  Restored other = r;
  other.fileId = sameName["FileId"].get<std::string>();
  ASSERT_TRUE(WaitQueued(other, 2));
  ExpectStubbedAndRecalled(r);
}

// With 500 checks waiting on the queue, the remote call waits for a slot.
TEST_F(QueuedForm, AFullQueueHoldsTheCall) {
  Restored r = Unmigrated("bound", "abc", kChunkKiB);
  engine::ResetDispatcherForTest();  // no TTL worker takes items now
  for (int i = 0; i < 500; ++i) {
    engine::TTLRequest t;
    t.FileId = "filler-" + std::to_string(i);
    ASSERT_TRUE(engine::TTLWorkerQ().Send(t));
  }
  conc::ScopeGuard drain([] {
    while (engine::TTLWorkerQ().TryReceive()) {
    }
  });
  std::atomic<bool> answered{false};
  json reply;
  std::jthread call([&] {
    reply = Call("FileStatusHandlerSplit", Request(r, r.chunks));
    answered = true;
  });
  // A test that ends early frees a slot first, so the call can end.
  conc::ScopeGuard release([&] {
    if (call.joinable()) (void)engine::TTLWorkerQ().TryReceive();
  });
  // Registered and at the queue...
  ASSERT_TRUE(WaitFor([&] { return Logged("[volMntPath for move on modify:  " + prim_.mount_point() + "]"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(engine::IsTTLRunningForThisFile(r.fileId, r.name));
  // ...until one slot frees.
  auto first = engine::TTLWorkerQ().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->FileId, "filler-0");
  call.join();
  EXPECT_EQ(reply, QueuedReply());
  std::vector<std::string> rest;
  while (auto t = engine::TTLWorkerQ().TryReceive()) rest.push_back(t->FileId);
  ASSERT_EQ(rest.size(), 500u);
  EXPECT_EQ(rest.back(), r.fileId);
}

}  // namespace
}  // namespace fstest
