// The reconciliation of a shadow volume with its cloud-backed volume, on
// emulated volumes against quarnsim, with stubs made by the agent's own
// upload step.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "platform/paths.h"
#include "storage/db/filedb.h"

namespace convtest {
namespace {

using Dirs = std::vector<std::string>;

Dirs List(const std::string& dir) {
  Dirs out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConvTest, RenamedDeletedNeverMigratedAndBothSides) {
  MigrateShadow("/both.txt", "both sides");
  MigrateShadow("/d/old.txt", "renamed later");
  MigrateShadow("/gone.txt", "deleted later");
  MigrateShadow("/gap.txt", "stub lost its signature");
  const std::string goneId = FileId(C("/gone.txt"));
  // After the Mirl job: a rename, a delete, a new file, a stub without its
  // signature, and an unsigned file on the cloud-backed volume alone.
  ASSERT_EQ(::rename(S("/d/old.txt").c_str(), S("/d/new.txt").c_str()), 0);
  ASSERT_EQ(::unlink(S("/gone.txt").c_str()), 0);
  WriteShadow("/fresh.txt", "never migrated");
  struct timespec times[2] = {{1600000000, 5}, {1500000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, S("/fresh.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, S("/both.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::lremovexattr(C("/gap.txt").c_str(), ".cbvsig"), 0);
  ASSERT_TRUE(WriteFileAt(C("/stray.txt"), "unsigned"));
  // The process-wide report store belongs to others: the report is not built there.
  db::FileDB().Reset();
  db::FileDB().Add("someone", "else");

  engine::SyncReport report;
  ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S(""), &report));

  // The stub followed the rename, and the server knows the new place.
  EXPECT_FALSE(Exists(C("/d/old.txt")));
  EXPECT_TRUE(Exists(C("/d/new.txt")));
  const json renames = Admin("/mirlrenames");
  ASSERT_EQ(renames.size(), 1u) << renames.dump();
  EXPECT_EQ(renames[0]["type"], "new.txt");
  EXPECT_EQ(renames[0]["isfile"], true);
  EXPECT_EQ(renames[0]["fileid"], FileId(C("/d/new.txt")));
  auto [dirId, derr] = engine::GetFileIdFromCbvsig(S("/d"));
  EXPECT_EQ(renames[0]["parentid"], dirId);
  EXPECT_EQ(RecallBytes("/d/new.txt", P("/d-new.txt")), "renamed later");
  // The stub of the deleted file is gone with its data on the server.
  EXPECT_FALSE(Exists(C("/gone.txt")));
  const json objects = Objects();
  bool deleted = false;
  for (const auto& d : objects["deletedFiles"]) deleted |= d.value("fileid", "") == goneId;
  EXPECT_TRUE(deleted) << objects.dump();
  // The never-migrated file is on the primary with its bytes and times.
  EXPECT_FALSE(Exists(S("/fresh.txt")));
  struct stat st{};
  ASSERT_EQ(::stat(P("/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(ReadAll(P("/fresh.txt")), "never migrated");
  // Both sides: the stub stays marked migrated, and the shadow file keeps
  // its times although the walk read it.
  EXPECT_TRUE(wirrostat::GetExtendedAttributeValue(C("/both.txt").c_str()) & wirrostat::kMigrated);
  ASSERT_EQ(::stat(S("/both.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  // The unsigned stray file is deleted, the unsigned stub kept and reported.
  EXPECT_FALSE(Exists(C("/stray.txt")));
  EXPECT_TRUE(Exists(C("/gap.txt")));
  EXPECT_TRUE(report.metadataNotUpdated.empty());
  ASSERT_NE(report.verifyReport, "");
  EXPECT_EQ(report.verifyReport.rfind(box_.Path(platform::kLogDir) + "/verify-PRIM-report-", 0), 0u)
      << report.verifyReport;
  db::FileDb loaded;
  ASSERT_FALSE(loaded.Load(report.verifyReport));
  auto map = loaded.GetVolumeMap();
  ASSERT_TRUE(map);
  auto [rootId, rerr] = engine::GetFileIdFromCbvsig(S(""));
  EXPECT_EQ(*map, (db::DirectoryMap{{rootId, C("")}}));
  EXPECT_TRUE(db::FileDB().Contains("someone"));
}

// A migrated file renamed on the shadow, with the metadata service's answer
// to where it lay.
TEST_F(ConvTest, LookupAnswersOfARenamedFile) {
  enum Want { kRenamed, kMovedBack, kFailed };
  const struct {
    const char* name;
    std::string steps;  // fault script of getfilepath ("" none)
    // filepath set at the server ("" none), from the file's identity and its
    // folder's name
    std::function<std::string(const std::string& id, const std::string& dir)> place;
    Want want;
  } cases[] = {
      {"known", "", nullptr, kRenamed},
      {"unknown identity (404)", R"([{"status":404}])", nullptr, kMovedBack},
      {"refused (400)", R"([{"status":400}])", nullptr, kMovedBack},
      {"500", R"([{"status":500}])", nullptr, kFailed},
      {"503", R"([{"status":503}])", nullptr, kFailed},
      {"no answer", R"([{"drop":true}])", nullptr, kFailed},
      {"not JSON", R"([{"malformed":true}])", nullptr, kMovedBack},
      {"component ..", "", [](const std::string& id, const std::string&) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", {"..", "SEC", "._YOLVAR", "victim"}}}.dump(); }, kMovedBack},
      {"component with /", "", [](const std::string& id, const std::string&) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", {"../SEC/._YOLVAR/victim"}}}.dump(); }, kMovedBack},
      {"empty component", "", [](const std::string& id, const std::string&) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", {"", "x"}}}.dump(); }, kMovedBack},
      {"no path", "", [](const std::string& id, const std::string&) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", json::array()}}.dump(); }, kMovedBack},
      // Both name the stub itself once "." is skipped or the name is cut at
      // the NUL: taken as they stand, the stub would be renamed.
      {"component .", "", [](const std::string& id, const std::string& dir) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", {dir, ".", "a.txt"}}}.dump(); }, kMovedBack},
      {"component with NUL", "", [](const std::string& id, const std::string& dir) { return json{{"fileid", id}, {"volume", "SEC"}, {"filepath", {dir, std::string("a.txt\0.old", 10)}}}.dump(); }, kMovedBack},
  };
  // The place the two bad answers point at, on the same volume but outside
  // the folders the walks look at.
  ASSERT_TRUE(WriteFileAt(C("/._YOLVAR/victim"), "mine"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/c" + std::to_string(n++);
    MigrateShadow(dir + "/a.txt", c.name);
    ASSERT_EQ(::rename(S(dir + "/a.txt").c_str(), S(dir + "/b.txt").c_str()), 0);
    ASSERT_EQ(::mkdir(P(dir).c_str(), 0755), 0);
    if (c.place) ASSERT_TRUE(sim_.Admin("PUT", "/filepaths", c.place(FileId(C(dir + "/a.txt")), dir.substr(1))));
    if (!c.steps.empty()) ASSERT_TRUE(sim_.Script("/api/v1/metadata/getfilepath", c.steps));

    errs::error err = engine::SyncWithoutEFL("PRIM", S(""));
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.Admin("DELETE", "/filepaths", ""));
    switch (c.want) {
      case kRenamed:
        EXPECT_FALSE(err) << err.Error();
        EXPECT_TRUE(Exists(C(dir + "/b.txt")));
        EXPECT_FALSE(Exists(C(dir + "/a.txt")));
        EXPECT_EQ(ReadAll(S(dir + "/b.txt")), c.name);
        break;
      case kMovedBack:
        EXPECT_FALSE(err) << err.Error();
        EXPECT_EQ(ReadAll(P(dir + "/b.txt")), c.name);
        EXPECT_FALSE(Exists(S(dir + "/b.txt")));
        // The old stub had no shadow file any more: removed with its data.
        EXPECT_FALSE(Exists(C(dir + "/a.txt")));
        EXPECT_FALSE(Exists(C(dir + "/b.txt")));
        break;
      case kFailed:
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Error(), "Metadata Service Unavailable");
        // Nothing moved: the shadow file and its stub are where they were.
        EXPECT_EQ(ReadAll(S(dir + "/b.txt")), c.name);
        EXPECT_TRUE(Exists(C(dir + "/a.txt")));
        EXPECT_FALSE(Exists(P(dir + "/b.txt")));
        // Set it right for the next case.
        ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S("")));
        EXPECT_TRUE(Exists(C(dir + "/b.txt")));
        break;
    }
    EXPECT_EQ(ReadAll(C("/._YOLVAR/victim")), "mine");
    EXPECT_EQ(List(P("")).size(), static_cast<size_t>(n) + 1) << "only the case folders and ._YOLVAR on the primary";
  }
}

TEST_F(ConvTest, MovesBackNeverReplaceAFileOnThePrimary) {
  WriteShadow("/a-same.txt", "user's file");
  WriteShadow("/clash.txt", "shadow bytes");
  ASSERT_TRUE(WriteFileAt(P("/clash.txt"), "primary bytes"));
  // A move that ended before the shadow file went: the primary holds the
  // bytes. The walk takes it first (name order).
  ASSERT_TRUE(WriteFileAt(P("/a-same.txt"), "user's file"));

  errs::error err = engine::SyncWithoutEFL("PRIM", S(""));
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadAll(P("/clash.txt")), "primary bytes");
  EXPECT_EQ(ReadAll(S("/clash.txt")), "shadow bytes");
  EXPECT_EQ(ReadAll(P("/a-same.txt")), "user's file");
  EXPECT_FALSE(Exists(S("/a-same.txt")));  // finished: its bytes are on the primary
  EXPECT_EQ(List(P("")), (Dirs{"._YOLVAR", "a-same.txt", "clash.txt"}));  // no temporary left
}

TEST_F(ConvTest, NeverMigratedFileInAFolderThePrimaryLacks) {
  WriteShadow("/only/here.txt", "data");
  ASSERT_TRUE(engine::SyncWithoutEFL("PRIM", S("")));
  EXPECT_EQ(ReadAll(S("/only/here.txt")), "data");
}

TEST_F(ConvTest, FoldersOnlyOnTheCloudBackedVolumeGoDeepestFirst) {
  MigrateShadow("/t/u/v/deep.txt", "deep");
  MigrateShadow("/t/top.txt", "top");
  MigrateShadow("/keep/k.txt", "kept");
  std::error_code ec;
  std::filesystem::remove_all(S("/t"), ec);
  ASSERT_FALSE(ec);
  // A special file the walk leaves alone keeps its folder, and so the
  // folders above it, from being deleted.
  ASSERT_EQ(::mkdir(C("/t/u/busy").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAt(C("/t/u/busy/.DS_Store"), ""));

  ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S("")));
  EXPECT_FALSE(Exists(C("/t/u/v")));
  EXPECT_FALSE(Exists(C("/t/top.txt")));
  EXPECT_EQ(List(C("/t")), Dirs{"u"});
  EXPECT_TRUE(Exists(C("/t/u/busy/.DS_Store")));
  EXPECT_TRUE(Exists(C("/keep/k.txt")));
  ASSERT_EQ(::unlink(C("/t/u/busy/.DS_Store").c_str()), 0);
  ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S("")));
  EXPECT_FALSE(Exists(C("/t")));
  EXPECT_TRUE(Exists(C("/keep/k.txt")));
}

TEST_F(ConvTest, SpecialPathsAreLeftAlone) {
  for (const std::string& rel : {"/.DS_Store", "/system.posix_acl", "/._DUPLICATE_FILES"}) WriteShadow(rel, "special");
  WriteShadow("/a.system.posix_x", "plain");
  ASSERT_TRUE(WriteFileAt(C("/.DS_Store"), "special"));
  ASSERT_TRUE(WriteFileAt(C("/system.posix_y"), "special"));
  ASSERT_EQ(::mkdir(C("/._DUPLICATE_FILES").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAt(C("/._DUPLICATE_FILES/f"), "special"));

  ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S("")));
  for (const std::string& rel : {"/.DS_Store", "/system.posix_acl", "/._DUPLICATE_FILES"}) {
    EXPECT_TRUE(Exists(S(rel))) << rel;
    EXPECT_FALSE(Exists(P(rel))) << rel;
  }
  EXPECT_EQ(ReadAll(P("/a.system.posix_x")), "plain");
  EXPECT_TRUE(Exists(C("/.DS_Store")));
  EXPECT_TRUE(Exists(C("/system.posix_y")));
  EXPECT_TRUE(Exists(C("/._DUPLICATE_FILES/f")));
}

TEST_F(ConvTest, RefusedMetadataUpdateKeepsTheWalkGoingAndIsNamed) {
  MigrateShadow("/r/one.txt", "one");
  ASSERT_EQ(::rename(S("/r/one.txt").c_str(), S("/r/two.txt").c_str()), 0);
  ASSERT_TRUE(sim_.Script("/api/v1/metadata/updatemetadatamirl", R"([{"status":500}])"));
  engine::SyncReport report;
  ASSERT_FALSE(engine::SyncWithoutEFL("PRIM", S(""), &report));
  EXPECT_TRUE(Exists(C("/r/two.txt")));
  EXPECT_EQ(report.metadataNotUpdated, Dirs{S("/r/two.txt")});
}

}  // namespace
}  // namespace convtest
