// The per-file record on an emulated volume: identities and their moves,
// time stamps, owners (and owners that cannot be had), links, modes, the
// short form, the categories, and the JSON against Go's.
#include "scanner/record/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/gojson.h"
#include "platform/syserr.h"
#include "scanner_common/fixture.h"
#include "scanner_common/oracle.h"
#include "scanner_common/owners.h"

namespace {

using scanner::FileErr;
using scanner::ScannerStatus;
using scanner::VolType;
namespace record = scanner::record;

// Fixed values for the run that each record belongs to. The agent name shows up again in the owner
// test, where root is reported as "SRV1:root".
ScannerStatus Status() {
  ScannerStatus s;
  s.AgentName = "SRV1";
  s.VolumeID = "vol1-id";
  s.VolumeName = "VOL1";
  s.RunID = 7;
  s.ScannerRunID = 3;
  return s;
}

struct IDs {
  std::string fileid, parentid;
};

class RecordTest : public scantest::VolumeTest {
 protected:
  void SetUp() override {
    scantest::VolumeTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the volumes are used.
    if (IsSkipped() || HasFatalFailure()) return;
    scantest::SetXiloNames();
    // The owner test sets this variable and leaves it set; without the reset, owner lookups in a
    // later test of the same process would fail.
    unsetenv("XILO_SIM_FAIL");
    root_ = vol1().mount_point();
    // Gives the root its identity first, since entries directly below it take that as their
    // parent.
    ASSERT_FALSE(record::SetVolFileID(root_).second);
  }

  // Writes four bytes and then the metadata attribute that carries the owner. A test that needs
  // certain times or mode bits sets them after this call, because writing changes them.
  static void MakeFile(const std::string& path, const std::string& owner = scantest::RootOwner()) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    SetMeta(path, scantest::Metadata(owner));
  }
  // The l form of the call acts on a link itself and not on its target.
  static void SetMeta(const std::string& path, const std::string& meta) {
    ASSERT_EQ(::lsetxattr(path.c_str(), "yolvar.metadata2", meta.data(), meta.size(), 0), 0) << path;
  }
  static void MakeDir(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    SetMeta(path, scantest::Metadata(scantest::RootOwner()));
  }
  // Reads the identity as stored on the volume, apart from what a record claims. Without the
  // attribute both ids are empty.
  static IDs ScanInfo(const std::string& path) {
    char buf[512];
    const ssize_t n = ::lgetxattr(path.c_str(), ".scaninfo", buf, sizeof buf);
    if (n < 0) return {};
    const auto j = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)));
    return {j.value("fileid", ""), j.value("parentid", "")};
  }
  // Gives the exact bytes for checks of the layout. Both a missing and an empty attribute read as
  // "", which suits tests that ask whether an identity was written.
  static std::string RawScanInfo(const std::string& path) {
    char buf[512];
    const ssize_t n = ::lgetxattr(path.c_str(), ".scaninfo", buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  // Follows the path of a scan for one entry: its own status without following links, then the
  // record with its directory as parent. With keep an entry holds on to its identity as in the
  // replay; shortForm asks for the reduced record.
  static FileErr Build(const std::string& path, bool shortForm = false, bool keep = false) {
    auto [info, err] = record::Lstat(path);
    EXPECT_FALSE(err) << path;
    return record::MakeFileJSON(info, record::DirOf(path), Status(), VolType::kPrimary, shortForm, keep);
  }

  std::string root_;
};

TEST_F(RecordTest, NewIdentityKeepsTheTimes) {
  MakeDir(root_ + "/d");
  MakeFile(root_ + "/d/f.txt");
  // Both times have odd nanoseconds, so a restore that dropped to microseconds would show:
  // 123456789 would come back as 123456000.
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/d/f.txt").c_str(), times, 0), 0);

  // The directory goes first, so that its identity is there when the file takes it as parent.
  const FileErr dir = Build(root_ + "/d");
  ASSERT_FALSE(dir.Err) << dir.Err.Error();
  const FileErr f = Build(root_ + "/d/f.txt");
  ASSERT_FALSE(f.Err) << f.Err.Error();
  EXPECT_EQ(f.File.ParentID, dir.File.FileID);
  EXPECT_EQ(dir.File.ParentID, ScanInfo(root_).fileid);
  // A UUID in text is 32 digits and 4 hyphens, 36 characters. Groups of 8 and 4 with their hyphens
  // fill indexes 0 to 13, so index 14 is the version digit.
  EXPECT_EQ(f.File.FileID.size(), 36u);
  EXPECT_EQ(f.File.FileID[14], '4');  // a random (version 4) identity
  // The attribute holds exactly the two keys, in order, without blanks.
  EXPECT_EQ(RawScanInfo(root_ + "/d/f.txt"),
            "{\"fileid\":\"" + f.File.FileID + "\",\"parentid\":\"" + dir.File.FileID + "\"}");
  struct stat st;
  ASSERT_EQ(::lstat((root_ + "/d/f.txt").c_str(), &st), 0);
  // Storing the identity touches the file, yet a scan must not make it look used or changed.
  // Access and modification time are therefore compared to the nanosecond.
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  // A second walk keeps the identity.
  EXPECT_EQ(Build(root_ + "/d/f.txt").File.FileID, f.File.FileID);
}

TEST_F(RecordTest, MovedEntry) {
  MakeDir(root_ + "/a");
  MakeDir(root_ + "/b");
  MakeFile(root_ + "/a/f");
  MakeFile(root_ + "/a/g");
  const std::string a = Build(root_ + "/a").File.FileID, b = Build(root_ + "/b").File.FileID;
  const std::string f = Build(root_ + "/a/f").File.FileID, g = Build(root_ + "/a/g").File.FileID;
  // A rename carries the attributes along, so both files arrive in b with a's identity still
  // stored as their parent. This mismatch is what marks an entry as moved.
  ASSERT_EQ(::rename((root_ + "/a/f").c_str(), (root_ + "/b/f").c_str()), 0);
  ASSERT_EQ(::rename((root_ + "/a/g").c_str(), (root_ + "/b/g").c_str()), 0);

  // A full walk gives a moved entry a new identity with its new parent.
  const FileErr walked = Build(root_ + "/b/f");
  ASSERT_FALSE(walked.Err);
  EXPECT_NE(walked.File.FileID, f);
  EXPECT_EQ(walked.File.ParentID, b);
  // The replay keeps the identity and takes the new parent.
  const FileErr kept = Build(root_ + "/b/g", false, true);
  ASSERT_FALSE(kept.Err);
  EXPECT_EQ(kept.File.FileID, g);
  EXPECT_EQ(kept.File.ParentID, b);
  // The new parent is also written back to the volume, so the next look at the entry finds it in
  // place.
  EXPECT_EQ(ScanInfo(root_ + "/b/g").parentid, b);
  // Were the two directories to share an identity, the parent checks above would prove nothing.
  EXPECT_NE(a, b);
}

TEST_F(RecordTest, KeepIdentityNeverWritesAnEmptyOne) {
  MakeFile(root_ + "/none");
  MakeFile(root_ + "/empty");
  ASSERT_EQ(::lsetxattr((root_ + "/empty").c_str(), ".scaninfo", "", 0, 0), 0);
  for (const char* name : {"/none", "/empty"}) {
    const FileErr r = Build(root_ + name, false, true);
    // There is no identity to keep, and the caller is told so with ENODATA. The attribute must
    // stay as it was, since a stored empty identity would pass for a real one.
    EXPECT_EQ(platform::ErrnoOf(r.Err), ENODATA) << name;
    EXPECT_EQ(RawScanInfo(root_ + name), "") << name;
  }
  // Without keep identity both get one.
  for (const char* name : {"/none", "/empty"}) EXPECT_EQ(ScanInfo(root_ + name).fileid, Build(root_ + name).File.FileID);
}

TEST_F(RecordTest, VolumeRootKeepsItsIdentity) {
  const std::string id = ScanInfo(root_).fileid;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(ScanInfo(root_).parentid, "root");
  // SetUp has already made this call once, so the second must return the stored identity and not
  // make a new one.
  EXPECT_EQ(record::SetVolFileID(root_).first, id);
  // Even without keeping identities asked for, the root holds on to its own. It has no parent on
  // the volume; the word "root" stands in that place and must not be taken for a move.
  auto [fileid, parentid, err] = record::GenFileID(root_, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(fileid, id);
  EXPECT_EQ(parentid, "root");
}

TEST_F(RecordTest, Owners) {
  // Four kinds of owner and two pieces of metadata that give none. The rows with logged set expect
  // no owner in the record, but a log line that names the path.
  const struct {
    const char* name;
    std::string meta;
    const char* user;
    const char* uid;  // the JSON form's text; "" for none
    bool logged;
  } cases[] = {
      {"root", scantest::Metadata(scantest::RootOwner()), "SRV1:root", "03000000-0000-0000-00-00-000000000000", false},
      {"guid", scantest::Metadata(scantest::GuidOwner()), scantest::kGuidName, scantest::kGuidText, false},
      {"sid", scantest::Metadata(scantest::SidOwner()), scantest::kSidName, scantest::kSidText, false},
      {"unknown", scantest::Metadata(scantest::UnknownOwner()), "", "", true},
      {"short", scantest::Metadata(scantest::GuidOwner(), 151), "", "", true},
      {"tiny", std::string(10, '\0'), "", "", true},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/" + c.name;
    MakeFile(path);
    // Replaces the root owner that MakeFile has just set with the metadata of this row.
    SetMeta(path, c.meta);
    // Empties the log for each row, so that a path found in it belongs to this record alone.
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    const FileErr r = Build(path);
    // An owner that cannot be had never keeps the record back.
    EXPECT_FALSE(r.Err) << c.name << ": " << r.Err.Error();
    EXPECT_EQ(r.File.UserName, c.user) << c.name;
    std::string json;
    ASSERT_FALSE(gojson::Marshal(r.File, json)) << c.name;
    if (*c.uid) {
      EXPECT_NE(json.find(std::string("\"uid\":\"") + c.uid + "\""), std::string::npos) << json;
    } else {
      // An unknown owner leaves both keys out of the JSON; an empty string in their place would
      // read as a value.
      EXPECT_EQ(json.find("\"uid\""), std::string::npos) << json;
      EXPECT_EQ(json.find("\"user_name\""), std::string::npos) << json;
    }
    EXPECT_EQ(r.File.FileID.size(), 36u) << c.name;  // the rest of the record is whole
    EXPECT_EQ(r.File.Mode, 0644u) << c.name;
    EXPECT_EQ(Logs().find(path) != std::string::npos, c.logged) << c.name << Logs();
  }
  // The library failing for every call: the record goes without owner.
  setenv("XILO_SIM_FAIL", "-9006", 1);
  // The table has shown that this owner can be named, so a record without it comes from the
  // failing library and not from the metadata.
  MakeFile(root_ + "/down", scantest::GuidOwner());
  const FileErr r = Build(root_ + "/down");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.File.UID.empty());
  EXPECT_NE(Logs().find("-9006: Xilo daemon is not running."), std::string::npos);
}

TEST_F(RecordTest, LinkIsItsOwnEntry) {
  // A file on the other volume and a link to it planted in this one.
  const std::string target = vol2().mount_point() + "/target.txt";
  MakeFile(target);
  const struct timespec times[2] = {{1000000000, 5}, {1000000000, 6}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  struct stat before;
  // Taken after the times were set, because setting them moves the change time as well.
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/link").c_str()), 0);

  const FileErr r = Build(root_ + "/link");
  ASSERT_FALSE(r.Err) << r.Err.Error();
  // The record uses Go's FileMode bits, where 1 << 27 marks a symbolic link. The size is that of
  // the link itself, the length of the path it holds.
  EXPECT_EQ(r.File.Mode, (1u << 27) | 0777u);
  EXPECT_EQ(r.File.Size, static_cast<int64_t>(target.size()));
  EXPECT_EQ(ScanInfo(root_ + "/link").fileid, r.File.FileID);

  // The target carries no attribute of the scanner and nothing about it changed.
  EXPECT_EQ(RawScanInfo(target), "");
  struct stat after;
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  // The change time moves with any write to the inode, attributes included, and cannot be set
  // back. An equal value therefore shows that nothing was written through the link.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_nsec, 5);
  EXPECT_EQ(after.st_mtim.tv_nsec, 6);
}

TEST_F(RecordTest, ModeBits) {
  MakeDir(root_ + "/sticky");
  ASSERT_EQ(::chmod((root_ + "/sticky").c_str(), 01777), 0);
  MakeFile(root_ + "/setid");
  // 06750 holds set-user-ID (4) and set-group-ID (2). It is set after the data is written, since a
  // write can clear these bits and the mode given to open passes the umask.
  ASSERT_EQ(::chmod((root_ + "/setid").c_str(), 06750), 0);
  const struct {
    const char* name;
    uint32_t mode;
    const char* type;
  } cases[] = {
      {"/sticky", (1u << 31) | (1u << 20) | 0777u, "directory"},
      {"/setid", (1u << 23) | (1u << 22) | 0750u, "others"},
  };
  for (const auto& c : cases) {
    const FileErr r = Build(root_ + c.name);
    ASSERT_FALSE(r.Err) << c.name;
    EXPECT_EQ(r.File.Mode, c.mode) << c.name;
    EXPECT_EQ(r.File.Type, c.type) << c.name;
  }
  // A status filled in by hand covers kinds that are awkward to create in a test. A character
  // device gets two bits in Go, 1 << 26 for a device and 1 << 21 for its kind; a pipe has 1 << 25
  // and a socket 1 << 24.
  struct stat st{};
  st.st_mode = S_IFCHR | 0600;
  EXPECT_EQ(record::FileMode(st), (1u << 26) | (1u << 21) | 0600u);
  st.st_mode = S_IFIFO | 0600;
  EXPECT_EQ(record::FileMode(st), (1u << 25) | 0600u);
  st.st_mode = S_IFSOCK | 0600;
  EXPECT_EQ(record::FileMode(st), (1u << 24) | 0600u);
}

TEST_F(RecordTest, ShortForm) {
  MakeFile(root_ + "/old.doc");
  const FileErr r = Build(root_ + "/old.doc", true);
  ASSERT_FALSE(r.Err);
  std::string json;
  ASSERT_FALSE(gojson::Marshal(r.File, json));
  // The ordered form keeps the keys as they stand in the text; the plain json type would sort them
  // and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The full list also shows what the short form leaves out: the owner, the mode and both
  // identities. The zero efl_id is still written, as an array of three.
  EXPECT_EQ(keys, (std::vector<std::string>{"efl_id", "fileName", "isDir", "inode", "size", "fileType", "accessTime",
                                            "modifiedTime"}));
  EXPECT_EQ(j["efl_id"], nlohmann::ordered_json::array({0, 0, 0}));
  EXPECT_EQ(RawScanInfo(root_ + "/old.doc"), "");  // no identity is made for it
}

TEST_F(RecordTest, JsonEqualsGos) {
  // Each name meets a rule of Go's encoder: bytes that are not UTF-8, the characters <, > and &
  // that it escapes, quotes and backslashes, and the line separator U+2028. The last literal but
  // one is split in two, because the e after the Kelvin sign would otherwise be read as part of
  // the hex escape.
  const std::vector<std::string> names = {"report.PDF",          "n\xff\xfe.txt",  "a<b>&c.mov", "quote\"back\\.txt",
                                          "\xe2\x80\xa8line.key", "x.\xe2\x84\xaa" "ey", "plain"};
  std::vector<scanner::FileJSON> records;
  for (const std::string& n : names) {
    MakeFile(root_ + "/" + n, n == "plain" ? scantest::SidOwner() : scantest::GuidOwner());
    FileErr r = Build(root_ + "/" + n);
    ASSERT_FALSE(r.Err) << n << ": " << r.Err.Error();
    records.push_back(std::move(r.File));
  }
  MakeDir(root_ + "/dir");
  records.push_back(Build(root_ + "/dir").File);
  records.push_back(Build(root_ + "/report.PDF", true).File);
  scanner::FileJSON replayed;  // a record of the replay: only a few fields
  // The largest 64-bit integer has no exact double, so a number that passed through floating point
  // on its way would come out changed.
  replayed.EFLID = {1, -2, 9223372036854775807};
  replayed.OldParentID = "p";
  replayed.OldName = "gone";
  replayed.Action = "Delete";
  records.push_back(replayed);

  std::vector<nlohmann::json> lines;
  for (const auto& f : records) lines.push_back(scantest::Describe(f));
  const auto answers = scantest::AskGo(lines);
  // Answers are matched to records by position, so the counts must agree before any index is used.
  ASSERT_EQ(answers.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto [json, err] = records[i].MarshalJSON();
    ASSERT_FALSE(err);
    EXPECT_EQ(json, answers[i].json) << i;
    // Directories take their type from being one, and the replayed record has no name to judge, so
    // the category is compared for named files alone.
    if (!records[i].IsDir && !records[i].Name.empty()) {
      EXPECT_EQ(records[i].Type, answers[i].category) << records[i].Name;
    }
  }
}

// Every pattern of the category table, and names where the patterns'
// regular-expression nature shows, against Go's regexp.
TEST(FileType, AgainstGo) {
  const std::vector<std::string> patterns = {
      ".pdf", ".odt", ".odp", ".ods", ".txt", ".rtf", ".docx", ".doc", ".dotx", ".xls", ".xslx", ".ppt", ".pptx",
      ".epub", ".csv", ".xps", ".xml", ".pages", ".numbers", ".key", ".jpeg", ".jpg", ".jfif", ".gif", ".png", ".bmp",
      ".exif", ".svg", ".webp", ".ai", ".eps", ".tif", ".psd", ".xcf", ".cdr", ".raw", ".cr2", ".nef", ".orf", ".sr2",
      ".data", ".cap", ".ari", ".bay", ".dcr", ".dcs", ".rw1", ".rw2", ".pcm", ".wav", ".aiff", ".mp3", ".aac", ".ogg",
      ".wma", ".flac", ".alac", ".flv", ".vob", ".avi", ".wmv", ".mov", ".qt", ".mp4", ".m4p", ".m4v", ".mpg", ".mpeg",
      ".m2v", ".mp2", ".mv4", ".svi", ".3gp", ".3g2", ".amv", ".webm", ".mkv"};
  std::vector<std::string> names;
  for (const std::string& p : patterns) names.push_back("file" + p);
  // In a pattern the dot is any character but a newline, and the match may lie anywhere in the
  // name. So "email" holds "mai" for .ai and "adoc" fits .doc, while "qt" and "\nqt" give the dot
  // nothing to match.
  for (const char* n : {"report.PDF", "archive.mp3.zip", "mail.txt", "Makefile", "email", "adoc", "x.docx.bak",
                        "\nqt", "a\nqt", "aqt", "qt", "AI", "x.\xe2\x84\xaa" "ey", "P.A\xc4\xb0", "\xff" "ai",
                        "\xe2\x82" "mp3", "", ".", "x.DOC\xe2\x80\xa8", "name with spaces.Mkv"}) {
    names.push_back(n);
  }
  std::vector<nlohmann::json> lines;
  for (const std::string& n : names) {
    // The category depends on the name alone, so the other fields keep their defaults.
    scanner::FileJSON f;
    f.Name = n;
    lines.push_back(scantest::Describe(f));
  }
  const auto answers = scantest::AskGo(lines);
  ASSERT_EQ(answers.size(), names.size()) << "the oracle did not run";
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(record::GetFileType(names[i]), answers[i].category) << names[i];
  // Fixed answers, independent of the Go side: letter case does not count, a pattern inside the
  // name is enough, and a name that fits none is "others".
  EXPECT_EQ(record::GetFileType("report.PDF"), "document");
  EXPECT_EQ(record::GetFileType("archive.mp3.zip"), "audio");
  EXPECT_EQ(record::GetFileType("Makefile"), "others");
}

}  // namespace
