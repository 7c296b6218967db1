// Recall of one file against quarnsim over HTTPS and two emulated volumes.
#include <future>
#include <set>

#include "recall_fixture.h"
#include "storage/fileattribs.h"

namespace recalltest {
namespace {

using engine::kRecallFailed;
using engine::kRecallNoSpace;
using engine::kRecallServerDown;

std::set<std::string> Texts(const std::vector<UUID>& ids) {
  std::set<std::string> out;
  for (const UUID& u : ids) out.insert(u.String());
  return out;
}

TEST_F(RecallTest, RecallsFilesOfEveryShape) {
  const struct {
    const char* name;
    StubSpec spec;
  } cases[] = {
      // Three chunks, the last one of 2 bytes at offset 8.
      {"three", {10, 4, 50}},
      // The signature names 50 of 120 chunks: the rest comes from the chunk list.
      {"partial", {120 * 1024, 1024, 50}},
      // One chunk only.
      {"one", {5, 4096, 50}},
      // Chunks of 1 MiB and an odd tail; the signature names every chunk.
      {"large", {(3u << 20) + 3, 1u << 20, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/objects", ""));
    const Stub s = MakeStub(c.name, c.spec);
    ASSERT_EQ(Recall(s, 99), "");

    const auto got = ReadAll(s.target);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Sha256(*got), Sha256(s.data));
    EXPECT_FALSE(Exists(s.stub));
    EXPECT_FALSE(Exists(s.target + ".download"));
    EXPECT_FALSE(GetAttr(s.target, engine::kWorkMarkerAttr).has_value());

    const size_t count = s.chunks.size();
    EXPECT_EQ(sim_.Log("/api/v1/objects/get_chunkinfo").size(), c.spec.sigChunks < count ? 1u : 0u);
    const json downloads = sim_.Log("/api/v1/objects/download_chunk");
    EXPECT_EQ(downloads.size(), count);
    const json metaDel = LogOf("/api/v1/objects/delete");
    const json chunkDel = sim_.Log("/api/v1/objects/delete_chunk_immediate");
    ASSERT_EQ(metaDel.size(), 1u);
    ASSERT_EQ(chunkDel.size(), 1u);
    // Downloads, then the record's delete, then the chunks' delete.
    for (const auto& d : downloads) EXPECT_LT(d["seq"].get<int64_t>(), metaDel[0]["seq"].get<int64_t>());
    EXPECT_LT(metaDel[0]["seq"].get<int64_t>(), chunkDel[0]["seq"].get<int64_t>());

    const json o = Objects();
    ASSERT_EQ(o["deletedFiles"].size(), 1u);
    EXPECT_EQ(o["deletedFiles"][0]["fileid"], s.fileId.String());
    EXPECT_EQ(o["deletedFiles"][0]["adminrecall"], true);
    EXPECT_EQ(o["deletedFiles"][0]["runid"], 99);
    const auto deleted = DeletedChunks();
    EXPECT_EQ(deleted.size(), count);
    EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), Texts(s.chunks));
  }
}

// Each row breaks one thing on the way; a failed recall must leave the stub,
// no work file and nothing deleted at the server.
TEST_F(RecallTest, FaultTable) {
  struct Row {
    const char* name;
    StubSpec spec;
    std::function<void(const Stub&)> arrange;  // after the stub is made
    std::string want;
    bool recalled;
  };
  const Row rows[] = {
      {"download busy three times",
       {10, 4, 50},
       [this](const Stub&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"status":503,"count":3}])"));
       },
       "",
       true},
      {"download 500",
       {10, 4, 50},
       [this](const Stub&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"status":500,"count":-1}])"));
       },
       kRecallServerDown,
       false},
      {"checksum mismatch",
       {10, 4, 50},
       [this](const Stub& s) {
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                                  json{{"chunkid", s.chunks[1].String()},
                                       {"data", Base64(s.data.substr(4, 4))},
                                       {"checksum", std::string(64, 'a')}}
                                      .dump()));
       },
       kRecallFailed,
       false},
      {"chunk shorter than its place in the file",
       {10, 4, 50},
       [this](const Stub& s) {
         // A chunk whose checksum matches its bytes, but which holds 3 bytes where 4 belong.
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                                  json{{"chunkid", s.chunks[0].String()}, {"data", Base64(s.data.substr(0, 3))}}.dump()));
       },
       kRecallFailed,
       false},
      {"download without checksum header",
       {10, 4, 50},
       [this](const Stub& s) {
         ASSERT_TRUE(sim_.Admin(
             "PUT", "/objects/chunk",
             json{{"chunkid", s.chunks[2].String()}, {"data", Base64(s.data.substr(8))}, {"noHeader", true}}.dump()));
       },
       kRecallFailed,
       false},
      {"chunk list times out",
       {40, 4, 2},
       [this](const Stub&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/get_chunkinfo", R"([{"delayMs":5000}])"));
       },
       kRecallFailed,
       false},
      {"chunk list refused",
       {40, 4, 2},
       [this](const Stub&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/get_chunkinfo", R"([{"status":400}])"));
       },
       kRecallFailed,
       false},
      {"two identities for one index",
       {12, 4, 2},
       [this](const Stub& s) {
         // The signature names c0 and X; the server's list names c0 c1 c2.
         const UUID other = NewId();
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                                  json{{"chunkid", other.String()}, {"data", Base64(s.data.substr(4, 4))}}.dump()));
         ASSERT_EQ(::lremovexattr(s.stub.c_str(), ".cbvsig"), 0);
         const std::string sig = Signature(s.fileId, 4, 12, {s.chunks[0], other});
         ASSERT_EQ(::lsetxattr(s.stub.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
       },
       kRecallFailed,
       false},
      {"chunk list names an index past the end",
       {12, 4, 1},
       [this](const Stub& s) {
         json list = json::array();
         for (size_t i = 0; i < s.chunks.size(); ++i) list.push_back({{"chunkid", s.chunks[i].String()}, {"offset", i + 1}});
         list.push_back({{"chunkid", s.chunks[0].String()}, {"offset", 4}});
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", json{{"fileid", s.fileId.String()}, {"chunks", list}}.dump()));
       },
       kRecallFailed,
       false},
      {"chunk list misses a chunk",
       {12, 4, 1},
       [this](const Stub& s) {
         json list = json::array();
         list.push_back({{"chunkid", s.chunks[0].String()}, {"offset", 1}});
         list.push_back({{"chunkid", s.chunks[0].String()}, {"offset", 1}});
         list.push_back({{"chunkid", s.chunks[2].String()}, {"offset", 3}});
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", json{{"fileid", s.fileId.String()}, {"chunks", list}}.dump()));
       },
       kRecallFailed,
       false},
      {"a user's own file named like the work file",
       {10, 4, 50},
       [this](const Stub& s) {
         const int fd = ::open((s.target + ".download").c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "mine", 4), 4);
         ::close(fd);
       },
       kRecallFailed,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/objects", ""));
    const Stub s = MakeStub(std::string("f-") + std::to_string(&r - rows), r.spec);
    r.arrange(s);
    ASSERT_EQ(Recall(s), r.want);
    if (r.recalled) {
      EXPECT_EQ(Sha256(ReadAll(s.target).value_or("")), Sha256(s.data));
      EXPECT_FALSE(Exists(s.stub));
      continue;
    }
    if (std::string(r.name).starts_with("a user's")) {
      EXPECT_EQ(ReadAll(s.target + ".download"), "mine");  // never truncated
      EXPECT_TRUE(Exists(s.stub));
      EXPECT_FALSE(Exists(s.target));
      EXPECT_EQ(sim_.Log("/api/v1/objects/").size(), 0u);
      continue;
    }
    ExpectUntouched(s);
  }
}

TEST_F(RecallTest, FailingMetadataDeleteKeepsFileAndSendsNoChunkDelete) {
  const Stub s = MakeStub("meta", {10, 4, 50});
  ASSERT_TRUE(sim_.Script("/api/v1/objects/delete", R"([{"status":400}])"));
  EXPECT_EQ(Recall(s), kRecallFailed);
  EXPECT_EQ(ReadAll(s.target), s.data);
  EXPECT_FALSE(Exists(s.stub));
  EXPECT_EQ(LogOf("/api/v1/objects/delete").size(), 1u);
  EXPECT_EQ(sim_.Log("/api/v1/objects/delete_chunk_immediate").size(), 0u);
}

TEST_F(RecallTest, SignatureAndSpaceChecks) {
  const UUID id = NewId();
  const UUID c0 = NewId();
  const std::string full = Signature(id, 4, 10, {c0});
  const struct {
    const char* name;
    std::string sig;  // empty: no attribute
    size_t size;
    std::string want;
  } cases[] = {
      {"no signature: not a stub", "", 10, ""},
      {"23 bytes", full.substr(0, 23), 10, kRecallFailed},
      {"60 bytes", full.substr(0, 60), 10, kRecallFailed},
      {"131 bytes", full.substr(0, 131), 10, kRecallFailed},
      {"133 bytes", full.substr(0, 133), 10, kRecallFailed},
      {"no chunk identity", full.substr(0, 132), 10, kRecallFailed},
      {"file size 0", Signature(id, 4, 0, {c0}), 10, kRecallFailed},
      {"chunk size 0", Signature(id, 0, 10, {c0}), 10, kRecallFailed},
      {"chunk larger than a buffer", Signature(id, objstore::kChunkBufSize + 1, 10, {c0}), 10, kRecallFailed},
      {"file larger than the free space", Signature(id, 4u << 20, uint64_t{1} << 62, {c0}), 10, kRecallNoSpace},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub s;
    s.stub = sec_.mount_point() + "/sig" + std::to_string(n);
    s.target = prim_.mount_point() + "/sig" + std::to_string(n++);
    WriteStub(s.stub, c.size, c.sig);
    EXPECT_EQ(Recall(s), c.want);
    EXPECT_TRUE(Exists(s.stub));
    EXPECT_FALSE(Exists(s.target));
    EXPECT_FALSE(Exists(s.target + ".download"));
  }
  // A stub that cannot be read at all is a failure, not "nothing to do".
  Stub gone;
  gone.stub = sec_.mount_point() + "/missing";
  gone.target = prim_.mount_point() + "/missing";
  EXPECT_EQ(Recall(gone), kRecallFailed);
  EXPECT_EQ(sim_.Log("/api/v1/objects/").size(), 0u);
}

TEST_F(RecallTest, LeftoverWorkFileOfTheSameFileIsReplaced) {
  const Stub s = MakeStub("left", {10, 4, 50});
  const std::string work = s.target + ".download";
  const int fd = ::open(work.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "partial", 7), 7);
  ::close(fd);
  const std::string mark = s.fileId.String();
  ASSERT_EQ(::lsetxattr(work.c_str(), engine::kWorkMarkerAttr, mark.data(), mark.size(), 0), 0);
  EXPECT_EQ(Recall(s), "");
  EXPECT_EQ(ReadAll(s.target), s.data);
  EXPECT_FALSE(Exists(work));
}

// A file already at the target is replaced (in one step) only when it is the
// file the stub stands for: the size and modification time the stub records.
// Anything else is the user's newer data: the recall fails and the file, the
// stub and the server's data all stay.
TEST_F(RecallTest, ExistingTargetIsReplacedOnlyWhenItIsTheStubsFile) {
  struct Row {
    const char* name;
    std::string content;  // "" with folder: a folder
    bool folder = false;
    bool stubTimes = true;  // the stub's modification time
    bool replaced = false;
  };
  const Row rows[] = {
      {"the stub's own file, left by an interrupted migration", "0123456789", false, true, true},
      {"another size", "stale", false, true, false},
      {"same size, modified since", "0123456789", false, false, false},
      {"a folder", "", true, true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Stub s = MakeStub("old" + std::to_string(n++), {10, 4, 50});
    struct stat st{};
    ASSERT_EQ(::lstat(s.stub.c_str(), &st), 0);
    if (row.folder) {
      ASSERT_EQ(::mkdir(s.target.c_str(), 0755), 0);
    } else {
      const int fd = ::open(s.target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, row.content.data(), row.content.size()), static_cast<ssize_t>(row.content.size()));
      ::close(fd);
    }
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (!row.stubTimes) times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, s.target.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(sim_.ClearLog());

    if (row.replaced) {
      EXPECT_EQ(Recall(s), "");
      EXPECT_EQ(ReadAll(s.target), s.data);
      EXPECT_FALSE(Exists(s.stub));
      continue;
    }
    EXPECT_EQ(Recall(s), kRecallFailed);
    if (!row.folder) EXPECT_EQ(ReadAll(s.target), row.content);
    EXPECT_TRUE(Exists(s.stub));
    EXPECT_TRUE(GetAttr(s.stub, ".cbvsig").has_value());
    EXPECT_FALSE(Exists(s.target + ".download"));
    EXPECT_EQ(LogOf("/api/v1/objects/delete").size(), 0u);
    EXPECT_EQ(LogOf("/api/v1/objects/delete_chunk_immediate").size(), 0u);
  }
}

// A file that appears at the target while the chunks are downloaded is not
// replaced either: post-processing looks again just before the rename.
TEST_F(RecallTest, PostProcessKeepsAFileThatAppearedMeanwhile) {
  const Stub s = MakeStub("appeared", {10, 4, 50});
  const std::string work = s.target + ".download";
  Touch(work);
  const int fd = ::open(s.target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "mine", 4), 4);
  ::close(fd);
  EXPECT_TRUE(engine::PostProcess(work, s.stub, false));
  EXPECT_EQ(ReadAll(s.target), "mine");
  EXPECT_TRUE(Exists(s.stub));
  EXPECT_FALSE(Exists(work));
}

// The recall writes and finishes the work file through the descriptor it
// made it with. A file that has taken the work name meanwhile is not the
// recall's: it is neither put in place of the target nor removed.
TEST_F(RecallTest, PostProcessLeavesAFileThatTookTheWorkName) {
  const struct {
    const char* name;
    bool errorFlag;
    bool renamedAway;  // the work name left empty instead of holding another file
  } rows[] = {
      {"finishing, another file at the name", false, false},
      {"undoing, another file at the name", true, false},
      {"finishing, the name empty", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Stub s = MakeStub("tookname" + std::to_string(n++), {10, 4, 50});
    const std::string work = s.target + ".download";
    const int fd = ::open(work.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ours", 4), 4);
    ASSERT_EQ(::rename(work.c_str(), (work + ".moved").c_str()), 0);
    if (!row.renamedAway) {
      const int other = ::open(work.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::write(other, "theirs", 6), 6);
      ::close(other);
    }
    EXPECT_TRUE(engine::PostProcess(work, s.stub, row.errorFlag, fd));
    ::close(fd);
    if (!row.renamedAway) EXPECT_EQ(ReadAll(work), "theirs");
    EXPECT_FALSE(Exists(s.target));
    EXPECT_TRUE(Exists(s.stub));
    EXPECT_TRUE(GetAttr(s.stub, ".cbvsig").has_value());
  }
}

TEST_F(RecallTest, SetUpFailureNeverBlocksTheFeeders) {
  // 150 chunk identities in the signature (more than the chunk queue holds),
  // and a work file that cannot be made.
  const Stub s = MakeStub("many", {150 * 16, 16, 150});
  ASSERT_EQ(::mkdir((s.target + ".download").c_str(), 0755), 0);
  auto f = std::async(std::launch::async, [&] { return Recall(s); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), kRecallFailed);
  EXPECT_TRUE(Exists(s.stub));
  EXPECT_EQ(sim_.Log("/api/v1/objects/").size(), 0u);
}

// The recalled file's word, hidden bit and creation time, written in one
// change of its record, end as the separate steps left them: the stub's
// word without the read-only and migrated bits, hidden as the stub.
TEST_F(RecallTest, RecalledFileWordForEveryStubWord) {
  struct Case {
    const char* rel;
    uint32_t stubBits;  // besides the migrated bit the stub has
    uint64_t created;
  } cases[] = {
      {"plain", 0x0, 11},
      {"hidden", wirrostat::kHidden, 12},
      {"read-only and others", wirrostat::kReadOnly | wirrostat::kReadOnlyExtra2 | 0x20 | 0x100, 13},
      {"hidden, read-only, purge", wirrostat::kHidden | wirrostat::kReadOnlyExtra1 | wirrostat::kImmediatePurge, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Stub s = MakeStub(c.rel, {10, 4, 50});
    const uint32_t before = wirrostat::GetExtendedAttributeValue(s.stub.c_str());
    ASSERT_NE(before & wirrostat::kMigrated, 0u);
    ASSERT_EQ(wirrostat::setStatXattr(s.stub.c_str(), before | c.stubBits), 0);
    ASSERT_FALSE(wirrostat::SetCreateTime(s.stub, c.created));

    ASSERT_EQ(Recall(s), "");
    const uint32_t readOnly = wirrostat::kReadOnly | wirrostat::kReadOnlyExtra1 | wirrostat::kReadOnlyExtra2;
    EXPECT_EQ(wirrostat::GetExtendedAttributeValue(s.target.c_str()),
              (before | c.stubBits) & ~readOnly & ~static_cast<uint32_t>(wirrostat::kMigrated));
    uint64_t created = 0;
    EXPECT_FALSE(wirrostat::GetCreateTime(s.target, created));
    EXPECT_EQ(created, c.created);
  }
}

TEST_F(RecallTest, RecalledFileCarriesTheStubsAttributes) {
  const Stub s = MakeStub("attrs", {10, 4, 50});
  ASSERT_FALSE(wirrostat::SetHiddenBit(s.stub, true));
  ASSERT_EQ(wirrostat::setStatXattr(s.stub.c_str(), wirrostat::GetExtendedAttributeValue(s.stub.c_str()) |
                                                        wirrostat::kReadOnly | wirrostat::kReadOnlyExtra1),
            0);
  ASSERT_FALSE(wirrostat::SetCreateTime(s.stub, 123456789));
  ASSERT_EQ(::lsetxattr(s.stub.c_str(), "app.note", "kept", 4, 0), 0);
  const struct timespec times[2] = {{1600000000, 5}, {1500000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.stub.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  ASSERT_EQ(Recall(s), "");
  const uint32_t word = wirrostat::GetExtendedAttributeValue(s.target.c_str());
  EXPECT_NE(word & wirrostat::kHidden, 0u);
  EXPECT_EQ(word & (wirrostat::kReadOnly | wirrostat::kReadOnlyExtra1 | wirrostat::kReadOnlyExtra2), 0u);
  EXPECT_EQ(word & wirrostat::kMigrated, 0u);
  uint64_t created = 0;
  EXPECT_FALSE(wirrostat::GetCreateTime(s.target, created));
  EXPECT_EQ(created, 123456789u);
  EXPECT_EQ(GetAttr(s.target, "app.note"), "kept");
  struct stat st{};
  ASSERT_EQ(::stat(s.target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
}

TEST_F(RecallTest, PostProcessUndoesWhenTheStubCannotBeDeleted) {
  // A stub that is a folder cannot be unlinked: the recalled file goes again.
  const std::string stub = sec_.mount_point() + "/stubdir";
  ASSERT_EQ(::mkdir(stub.c_str(), 0755), 0);
  const std::string target = prim_.mount_point() + "/undo";
  const std::string work = target + ".download";
  Touch(work);
  EXPECT_TRUE(engine::PostProcess(work, stub, false));
  EXPECT_TRUE(Exists(stub));
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(work));
}

TEST_F(RecallTest, PostProcessWithErrorRemovesOnlyTheWorkFile) {
  const Stub s = MakeStub("undo2", {10, 4, 50});
  const std::string work = s.target + ".download";
  Touch(work);
  EXPECT_FALSE(engine::PostProcess(work, s.stub, true));
  EXPECT_FALSE(Exists(work));
  EXPECT_TRUE(Exists(s.stub));
  EXPECT_FALSE(Exists(s.target));
}

TEST_F(RecallTest, PostProcessWhenTheStubIsGone) {
  // Target present: someone recalled it already; our work file goes.
  const std::string target = prim_.mount_point() + "/done";
  Touch(target);
  Touch(target + ".download");
  EXPECT_TRUE(engine::PostProcess(target + ".download", sec_.mount_point() + "/nostub", false));
  EXPECT_FALSE(Exists(target + ".download"));
  EXPECT_TRUE(Exists(target));
  // Neither stub nor target: the work file holds the only copy and stays.
  const std::string lost = prim_.mount_point() + "/lost";
  Touch(lost + ".download");
  EXPECT_TRUE(engine::PostProcess(lost + ".download", sec_.mount_point() + "/nostub2", false));
  EXPECT_TRUE(Exists(lost + ".download"));
}

TEST(ChunkLengths, ExpectedLengthOfEachChunk) {
  const struct {
    uint64_t index, chunk, file, want;
  } cases[] = {
      {0, 4, 10, 4}, {1, 4, 10, 4}, {2, 4, 10, 2}, {3, 4, 10, 0}, {0, 4, 4, 4}, {1, 4, 8, 4}, {0, 0, 8, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::ExpectedChunkLength(c.index, c.chunk, c.file), c.want) << c.index << " " << c.chunk << " " << c.file;
  }
}

}  // namespace
}  // namespace recalltest
