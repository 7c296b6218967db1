// The report store: its map rules, its file (byte for byte, and against Go's
// own encoder and decoder), atomic saves and loads that fail cleanly.
#include "storage/db/filedb.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../gob/hex.h"
#include "../gob/subprocess.h"
#include "wire/gob/gob.h"
#include "wire/gob/varint.h"

namespace {

// Gives each test an empty folder of its own. Files lists it both for the cleanup and for the
// checks that a save left nothing extra behind.
class FileDbTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filedb_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removes plain files only, so tests must keep the folder flat: a subfolder would make the
    // rmdir fail.
    for (const auto& f : Files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  // Only the two directory links are left out, so hidden files are listed as well. The order is
  // whatever readdir gives; sort before comparing more than one name.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream f(PathOf(name), std::ios::binary);
    f << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(PathOf(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Copies the store into a sorted map so that comparisons do not depend on its own order. An
  // empty store hands out a null map, which becomes an empty one here.
  static std::map<std::string, std::string> Entries(const db::FileDb& store) {
    auto m = store.GetVolumeMap();
    return m ? std::map<std::string, std::string>(m->begin(), m->end()) : std::map<std::string, std::string>{};
  }

  std::string dir_;
};

TEST_F(FileDbTest, MapRules) {
  db::FileDb store;
  EXPECT_FALSE(store.HasValues());
  EXPECT_EQ(store.GetVolumeMap(), nullptr);
  store.Add("id1", "/a");
  store.Add("id1", "/b");  // the first value stays
  store.Add("id2", "/c");
  EXPECT_TRUE(store.Contains("id1"));
  EXPECT_FALSE(store.Contains("id3"));
  EXPECT_TRUE(store.HasValues());
  auto live = store.GetVolumeMap();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->at("id1"), "/a");
  store.Add("id4", "/d");  // the live map, not a copy
  // The three are id1, id2 and id4; the second Add of id1 neither replaced the value nor added an
  // entry.
  EXPECT_EQ(live->size(), 3u);

  EXPECT_FALSE(store.Reset());
  EXPECT_FALSE(store.HasValues());
  EXPECT_EQ(store.GetVolumeMap(), nullptr);
  // A map taken before the reset stays readable and is no longer the store's.
  store.Add("id5", "/e");
  // The store started a new map for id5, so the count here is still that of the old one.
  EXPECT_EQ(live->size(), 3u);
  // Both calls must return the same object, the one shared by the whole process.
  EXPECT_EQ(&db::FileDB(), &db::FileDB());
}

TEST_F(FileDbTest, SavedFileIsOneDefinitionAndOneValue) {
  db::FileDb store;
  // With a single entry there is just one possible order, so the whole file can be compared byte
  // for byte.
  store.Add("a", "/x");
  ASSERT_FALSE(store.Save(PathOf("one.log")));
  // Byte for byte what Go writes for map[string]string{"a": "/x"}.
  EXPECT_EQ(testhex::ToHex(Read("one.log")), "0eff81040102ff8200010c010c0000" "09ff820001016102" "2f78");

  store.Add("b", "/y");
  ASSERT_FALSE(store.Save(PathOf("two.log")));
  const std::string bytes = Read("two.log");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  std::vector<int64_t> type_numbers;
  // Each message is a length followed by that many bytes. The type number is read through a second
  // pointer, so p still stands at the start of the body and adding len reaches the next message.
  while (p < end) {
    uint64_t len = 0;
    ASSERT_EQ(gob::GetUint(&p, end, &len), gob::VarintStatus::kOk);
    const uint8_t* body = p;
    uint64_t id = 0;
    ASSERT_EQ(gob::GetUint(&body, end, &id), gob::VarintStatus::kOk);
    type_numbers.push_back(gob::UnZigZag(id));
    p += len;
  }
  // In gob a negative number introduces the definition of a type and the positive one carries a
  // value of it. Two entries must still give one definition followed by one value, not a message
  // per entry.
  EXPECT_EQ(type_numbers, (std::vector<int64_t>{-65, 65}));
  struct stat st {};
  ASSERT_EQ(stat(PathOf("two.log").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permissions: the owner may write
  // and everyone may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileDbTest, SaveThenLoadAnyOrder) {
  db::FileDb store;
  store.Add("k1", "/one");
  store.Add("k2", "/two");
  ASSERT_FALSE(store.Save(PathOf("r.log")));
  db::FileDb fresh;
  ASSERT_FALSE(fresh.Load(PathOf("r.log")));
  EXPECT_EQ(Entries(fresh), (std::map<std::string, std::string>{{"k1", "/one"}, {"k2", "/two"}}));

  // The same entries in the other order, under another type number and with
  // a named definition.
  const std::string def = "ff8d" "04" "01" "0106" "7265706f7274" "01ff8e00" "010c010c0000";
  const std::string value = "ff8e00" "02" "026b32" "042f74776f" "026b31" "042f6f6e65";
  std::string bytes;
  for (const std::string& m : {def, value}) {
    const std::string body = testhex::FromHex(m);
    // The hex strings hold message bodies only; the length in front of each is computed here.
    gob::AppendUint(&bytes, body.size());
    bytes += body;
  }
  Write("named.log", bytes);
  db::FileDb other;
  ASSERT_FALSE(other.Load(PathOf("named.log")));
  // Equal entries show that the loader depends neither on the type number, nor on the type's name,
  // nor on the order of the entries.
  EXPECT_EQ(Entries(other), Entries(fresh));
}

TEST_F(FileDbTest, LoadAddsAndFileWins) {
  db::FileDb source;
  source.Add("shared", "/from-file");
  source.Add("new", "/n");
  ASSERT_FALSE(source.Save(PathOf("r.log")));
  db::FileDb store;
  store.Add("old", "/o");
  // Loading treats a duplicate the other way round from Add: the value in the file replaces the
  // one in the store, while entries missing from the file stay.
  store.Add("shared", "/from-store");
  ASSERT_FALSE(store.Load(PathOf("r.log")));
  EXPECT_EQ(Entries(store),
            (std::map<std::string, std::string>{{"old", "/o"}, {"shared", "/from-file"}, {"new", "/n"}}));
}

TEST_F(FileDbTest, FailedLoadsLeaveTheStoreAsItWas) {
  db::FileDb good;
  for (int i = 0; i < 50; ++i) good.Add("id" + std::to_string(i), "/p" + std::to_string(i));
  ASSERT_FALSE(good.Save(PathOf("good.log")));
  const std::string bytes = Read("good.log");
  Write("empty.log", "");
  // The value's length still promises the 7 bytes cut off here, so the reader runs out in the
  // middle of a message. That is "unexpected EOF", unlike the plain "EOF" of a file with no
  // message at all.
  Write("cut.log", bytes.substr(0, bytes.size() - 7));
  {
    gob::Encoder enc;
    // This is a well-formed gob stream with the wrong value type, so the load has to fail on the
    // type and not on the framing.
    ASSERT_FALSE(enc.Encode(std::map<std::string, int64_t>{{"a", 1}}));
    Write("ints.log", std::string(enc.Output()));
  }
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"missing.log", "open " + PathOf("missing.log") + ": no such file or directory"},
      {"empty.log", "EOF"},
      {"cut.log", "unexpected EOF"},
      {"ints.log", "gob: decoding into local type map[string]string"},
  };
  for (const auto& c : cases) {
    // A new store with one entry for each case: entries added before the error was met, or a store
    // cleared in advance, would both show in the comparison below.
    db::FileDb store;
    store.Add("keep", "/me");
    errs::error err = store.Load(PathOf(c.file));
    ASSERT_TRUE(err) << c.file;
    // Only the beginning is compared, as a message may go on with further detail.
    EXPECT_EQ(err.Error().substr(0, c.want.size()), c.want) << c.file << ": " << err.Error();
    EXPECT_EQ(Entries(store), (std::map<std::string, std::string>{{"keep", "/me"}})) << c.file;
  }
}

TEST_F(FileDbTest, SaveReplacesWholeAndLeavesNoTemporaryFile) {
  db::FileDb big;
  // More than 200,000 bytes of values, so that if the small map were written over them in place,
  // the old tail would remain in the file.
  for (int i = 0; i < 2000; ++i) big.Add("id" + std::to_string(i), std::string(100, 'x'));
  ASSERT_FALSE(big.Save(PathOf("r.log")));
  db::FileDb small;
  small.Add("only", "/one");
  ASSERT_FALSE(small.Save(PathOf("r.log")));
  db::FileDb back;
  ASSERT_FALSE(back.Load(PathOf("r.log")));
  EXPECT_EQ(Entries(back), (std::map<std::string, std::string>{{"only", "/one"}}));
  // The report is the only file left, so whatever the two saves used on the way is gone.
  EXPECT_EQ(Files(), std::vector<std::string>{"r.log"});

  // A folder that does not exist: an error, and nothing written anywhere.
  errs::error err = small.Save(PathOf("missing/r.log"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("no such file or directory"), std::string::npos) << err.Error();
  EXPECT_EQ(Files(), std::vector<std::string>{"r.log"});
}

// A report never replaces a file: a name that is taken gets "_2", "_3", ...
// before its extension, and the file there stays as it was.
TEST_F(FileDbTest, SaveNewNeverReplacesAFile) {
  db::FileDb store;
  store.Add("id", "/cbv/dir/");
  // The text is not a valid report, so the later read shows at once whether a save touched this
  // file.
  Write("verify-V-report.log", "an older report");
  std::string saved;
  // The taken name counts as the first, so the search begins at 2; the next call finds that one
  // taken too and moves on to 3. The path used comes back in saved, and callers must read that
  // one, not the name they asked for.
  ASSERT_FALSE(store.SaveNew(PathOf("verify-V-report.log"), &saved));
  EXPECT_EQ(saved, PathOf("verify-V-report_2.log"));
  ASSERT_FALSE(store.SaveNew(PathOf("verify-V-report.log"), &saved));
  EXPECT_EQ(saved, PathOf("verify-V-report_3.log"));
  ASSERT_FALSE(store.SaveNew(PathOf("plain"), &saved));
  EXPECT_EQ(saved, PathOf("plain"));
  ASSERT_FALSE(store.SaveNew(PathOf("plain"), &saved));
  // Without an extension the number goes at the very end.
  EXPECT_EQ(saved, PathOf("plain_2"));
  EXPECT_EQ(Read("verify-V-report.log"), "an older report");
  db::FileDb back;
  ASSERT_FALSE(back.Load(PathOf("verify-V-report_3.log")));
  EXPECT_EQ(Entries(back), (std::map<std::string, std::string>{{"id", "/cbv/dir/"}}));
  auto files = Files();
  // Sorting puts the bare names first, because "." comes before "_" in ASCII.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"plain", "plain_2", "verify-V-report.log", "verify-V-report_2.log",
                                             "verify-V-report_3.log"}));
}

TEST_F(FileDbTest, GoReadsWhatWeSaveAndWeReadWhatGoWrites) {
  const std::string oracle = testproc::GoBinary("gob_oracle");
  db::FileDb store;
  // The escapes are two-byte UTF-8 characters, so the exchange covers text whose length in bytes
  // differs from its length in characters.
  store.Add("id-\xc3\xbc", "/cbv/d\xc3\xafr");
  store.Add("id-2", "/cbv/two words");
  ASSERT_FALSE(store.Save(PathOf("ours.log")));
  std::string out;
  ASSERT_EQ(testproc::Run({oracle, "mapread", PathOf("ours.log")}, &out), 0) << out;
  // Parsed JSON is compared rather than the text, so the order in which the Go program prints the
  // entries does not matter.
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json({{"id-\xc3\xbc", "/cbv/d\xc3\xafr"}, {"id-2", "/cbv/two words"}}));

  // The Go program numbers its entries from 0, so 1000 of them end at id-999; the checks below
  // look at the count and at both ends.
  ASSERT_EQ(testproc::Run({oracle, "mapwrite", PathOf("go.log"), "1000"}, &out), 0) << out;
  db::FileDb loaded;
  ASSERT_FALSE(loaded.Load(PathOf("go.log")));
  auto m = loaded.GetVolumeMap();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 1000u);
  EXPECT_EQ(m->at("id-0"), "/cbv/dir 0/\xc3\xbc");
  EXPECT_EQ(m->at("id-999"), "/cbv/dir 999/\xc3\xbc");
}

TEST(VerifyReportName, FormAndRefusals) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 11 is December and month 0 below is
  // January.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 0;
  std::string name;
  ASSERT_FALSE(db::VerifyReportName("vol1", t, &name));
  // Hour, minute and second are joined without padding: 9, 5 and 0 give "950", while 23, 59 and 59
  // give "235959". The day is not padded either.
  EXPECT_EQ(name, "verify-vol1-report-2026December7-950.log");
  t.tm_mon = 0;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  ASSERT_FALSE(db::VerifyReportName("v", t, &name));
  EXPECT_EQ(name, "verify-v-report-2026January7-235959.log");
  // The last name is given its length of 3, as otherwise the view would end at the NUL and hold
  // just "a", which is no case for refusal.
  for (std::string_view bad : {std::string_view("../etc"), std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    // Set again for each name, so the check below shows that a refusal leaves the caller's string
    // alone.
    name = "unchanged";
    errs::error err = db::VerifyReportName(bad, t, &name);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(name, "unchanged");
  }
}

}  // namespace
