// The engine's judgements and its throttle, without a database: the
// attribute comparison with its ignored bytes, the signature reader, the
// pause steps of the load throttle under a scripted load, the choice among
// rows of one name, and how names become folders (never through a link,
// never outside the volume).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/engine/engine.h"
#include "util/engine/signature.h"
#include "util/engine/stubfs.h"

namespace {

using quarnutil::AttrMap;
using quarnutil::RowAttrs;
namespace fs = std::filesystem;

// Builds the database side's form of an attribute map, where values are byte vectors instead of
// strings. Copying by iterator range keeps zero bytes inside a value.
RowAttrs Row(const AttrMap& m) {
  RowAttrs r;
  for (const auto& [k, v] : m) r[k] = std::vector<uint8_t>(v.begin(), v.end());
  return r;
}

// Byte i holds (i * 7 + 1) mod 256, so byte 0 is 1, byte 36 is 253 and byte 37 wraps to 4.
// Neighbouring bytes always differ, and the pattern repeats only after 256 bytes, so a comparison
// that slips by a few offsets shows up.
std::string Metadata2(size_t size = 320) {
  std::string v(size, '\0');
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>(i * 7 + 1);
  return v;
}

TEST(MetadataIsEqual, Table) {
  const AttrMap base = {{".cbvsig", std::string(148, 's')}, {"yolvar.metadata2", Metadata2()}, {"user.a", "1"}};
  // Returns a changed copy of `base`: the attribute is set to the value, or removed when the value
  // is nullopt. The cases therefore stay independent of each other.
  auto with = [&](const std::string& name, std::optional<std::string> value) {
    AttrMap m = base;
    if (value) {
      m[name] = *value;
    } else {
      m.erase(name);
    }
    return m;
  };
  // XOR with 0xff inverts every bit, so each chosen byte is certain to differ from the original.
  // Offsets must stay below the default 320 bytes.
  auto flip = [&](std::vector<size_t> bytes) {
    std::string v = Metadata2();
    for (size_t b : bytes) v[b] = static_cast<char>(v[b] ^ 0xff);
    return v;
  };
  // The ignored ranges are 18-20, 31-33 and 64-67. The cases just outside them (17, 21, 30 with
  // 34, 63, 68) fix their edges, so widening a range in the comparison turns one of these into a
  // failure.
  const struct {
    const char* what;
    AttrMap stub;
    AttrMap row;
    bool equal;
  } cases[] = {
      {"identical", base, base, true},
      {"every ignored byte differs", with("yolvar.metadata2", flip({18, 19, 20, 31, 32, 33, 64, 65, 66, 67})), base,
       true},
      {"byte 21 differs", with("yolvar.metadata2", flip({21})), base, false},
      {"byte 17 differs", with("yolvar.metadata2", flip({17})), base, false},
      {"byte 30 and 34 differ", with("yolvar.metadata2", flip({30, 34})), base, false},
      {"byte 63 differs", with("yolvar.metadata2", flip({63})), base, false},
      {"byte 68 differs", with("yolvar.metadata2", flip({68})), base, false},
      {"the last byte differs", with("yolvar.metadata2", flip({319})), base, false},
      {"one attribute more on the stub", with("user.b", "x"), base, false},
      {"one attribute more in the row", base, with("user.b", "x"), false},
      {"same count, other name", with("user.a", std::nullopt), with("user.a", std::nullopt), true},
      {"a value of another length", with("user.a", "12"), base, false},
      {"a value of other bytes", with("user.a", "2"), base, false},
      {"signature differs", with(".cbvsig", std::string(148, 't')), base, false},
      {"the status record differs", with("yolvar.wirrostat", "stub's"), with("yolvar.wirrostat", "file's"), true},
      {"the status record on one side only", with("yolvar.wirrostat", "stub's"), base, true},
      {"metadata2 of 68 bytes, ignored bytes differ", with("yolvar.metadata2", Metadata2(68)),
       [&] {
         // Index 67 is the last byte of a 68-byte value and also the last ignored one, so 68 is
         // the shortest length at which all ignored offsets exist. With 67 bytes the expected
         // answer is false even for identical values.
         AttrMap m = with("yolvar.metadata2", Metadata2(68));
         m["yolvar.metadata2"][67] ^= 1;
         return m;
       }(),
       true},
      {"metadata2 of 67 bytes on both sides", with("yolvar.metadata2", Metadata2(67)),
       with("yolvar.metadata2", Metadata2(67)), false},
      {"metadata2 empty on both sides", with("yolvar.metadata2", ""), with("yolvar.metadata2", ""), false},
      {"empty values", with("user.a", ""), with("user.a", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both arguments are checked again after the call: a comparison that blanks the ignored bytes
    // must do so on its own copies, since the caller still needs the real attributes.
    const AttrMap stub_before = c.stub;
    const RowAttrs row = Row(c.row);
    EXPECT_EQ(quarnutil::metadataIsEqual(c.stub, row), c.equal);
    EXPECT_EQ(c.stub, stub_before);
    EXPECT_EQ(row, Row(c.row));
  }
}

// Writes the low n bytes of v, lowest first: Le(4096, 4) gives 00 10 00 00. n must not exceed 8,
// or the shift would reach the width of the type.
std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A signature: id, time, modifier, EABlob, `chunks` ids, then `extra` bytes.
std::string Sig(uint64_t chunkSize, uint64_t fileSize, size_t chunks = 0, size_t extra = 0) {
  // The offsets behind the cut cases: id 0-15, time 16-23, modifier 24-95, then a 36-byte EABlob
  // (8 + 8 + 16 + 4) ending at 132. Chunk ids of 16 bytes each follow from there.
  std::string s(16, '\x11');
  s += Le(1700000000, 8) + std::string(72, '\x07');
  s += Le(chunkSize, 8) + Le(fileSize, 8) + std::string(16, '\x11') + Le(1, 4);
  s += std::string(16 * chunks + extra, '\x22');
  return s;
}

TEST(ProcessCbvSig, Table) {
  // A signature that ends exactly where a part would begin (16 or 96 bytes) gives "EOF"; one that
  // ends inside a part (60 or 131) gives "unexpected EOF". The 140-byte case leaves 8 bytes after
  // the EABlob, which is no multiple of 16. Texts are compared whole, so changing a message means
  // changing this table.
  const struct {
    const char* what;
    std::string sig;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"empty", "", ".cbvsig of 0 bytes is shorter than its 16-byte file id"},
      {"15 bytes", std::string(15, 'x'), ".cbvsig of 15 bytes is shorter than its 16-byte file id"},
      {"only the file id", std::string(16, 'x'), "EOF"},
      {"cut in the modifier", Sig(4096, 10).substr(0, 60), "unexpected EOF"},
      {"no EABlob", Sig(4096, 10).substr(0, 96), "EOF"},
      {"cut in the EABlob", Sig(4096, 10).substr(0, 131), "unexpected EOF"},
      {"140 bytes", Sig(4096, 10, 0, 8),
       "Invalid chunk list size = 8, chunk list size should be multiple of UUID size = 16"},
      {"132 bytes, file size 0", Sig(4096, 0, 0), "File size should not be zero"},
      {"chunk size 0", Sig(0, 10, 1), "Chunk size should not be zero"},
      {"both sizes 0: the file size is told", Sig(0, 0, 1), "File size should not be zero"},
      {"no chunk ids", Sig(4096, 10, 0), nullptr},
      {"one chunk id", Sig(4096, 10, 1), nullptr},
      {"more ids than the migration writes", Sig(4096, 10, 60), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [blob, err] = quarnutil::processCbvSig(c.sig);
    if (c.error == nullptr) {
      // The accepted cases all use chunk size 4096 and file size 10, which is why the expected
      // values below are fixed. A new accepted case has to use the same sizes.
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(blob.ChunkSize, 4096u);
      EXPECT_EQ(blob.FileSize, 10u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.error);
    }
  }
}

// A throttle over a scripted load, its own clock and a sleep that only
// records.
struct ScriptedLoad {
  // Consumed from the front, one entry for each sample the throttle takes. A test must queue
  // enough of them, because front() on an empty deque is undefined.
  std::deque<std::pair<double, bool>> samples;  // (load, fails)
  // Moves only when a test adds to it; the recorded sleeps do not advance it.
  quarnutil::LoadThrottle::Clock::time_point now{};
  std::vector<int> slept;
  // The three callbacks capture `this`, so the ScriptedLoad has to outlive the throttle and must
  // not be moved while the throttle is in use.
  quarnutil::LoadThrottle Make() {
    quarnutil::LoadThrottle::Env env;
    env.now = [this] { return now; };
    env.sleep = [this](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); };
    env.sample = [this]() -> std::pair<double, errs::error> {
      // Copies the pair before pop_front destroys the element; binding by reference would leave
      // load and fails dangling.
      auto [load, fails] = samples.front();
      samples.pop_front();
      if (fails) return {0, errs::New("no such file")};
      return {load, nullptr};
    };
    return quarnutil::LoadThrottle(env);
  }
};

// Steps of 301 ms pass the 300 ms gate, so every call samples. Each load above 30 adds 10 ms to
// the pause: call 1 sleeps 10, call 100 sleeps 1000, and calls 101 to 105 stay at that cap.
TEST(LoadThrottle, PauseGrowsTo1sAboveTheThresholdAndShrinksTo0Below) {
  ScriptedLoad s;
  for (int i = 0; i < 105; ++i) s.samples.push_back({50.0, false});
  for (int i = 0; i < 102; ++i) s.samples.push_back({1.0, false});
  quarnutil::LoadThrottle t = s.Make();
  for (int i = 0; i < 105; ++i) {
    s.now += std::chrono::milliseconds(301);
    t.monitorLoadAvg(30);
  }
  ASSERT_EQ(s.slept.size(), 105u);
  EXPECT_EQ(s.slept[0], 10);
  EXPECT_EQ(s.slept[1], 20);
  EXPECT_EQ(s.slept[98], 990);
  EXPECT_EQ(s.slept[99], 1000);
  EXPECT_EQ(s.slept[104], 1000);
  // Only the record is emptied; the throttle keeps its pause of 1000 ms, from which the second
  // phase counts down.
  s.slept.clear();
  // Call 1 sleeps 990 and call 99 sleeps 10. Call 100 brings the pause to 0, and it and the last
  // two calls do not sleep, hence 99 records from 102 calls.
  for (int i = 0; i < 102; ++i) {
    s.now += std::chrono::milliseconds(301);
    t.monitorLoadAvg(30);
  }
  // 990, 980, ..., 10, then nothing once the pause is 0.
  ASSERT_EQ(s.slept.size(), 99u);
  EXPECT_EQ(s.slept.front(), 990);
  EXPECT_EQ(s.slept.back(), 10);
  EXPECT_EQ(t.PauseMs(), 0);
}

TEST(LoadThrottle, SamplesAtMostEvery300msAndAFailedSampleChangesNothing) {
  // A call that takes no sample does not sleep either, as the 300 ms case shows. In the failure
  // case the third call comes 1 ms after the failed sample but 302 ms after the good one; it
  // samples only because the failure left the stored time alone.
  const struct {
    const char* what;
    std::vector<std::pair<int, std::pair<double, bool>>> steps;  // (ms since the last call, sample)
    std::vector<int> slept;
    size_t samples_taken;
  } cases[] = {
      {"the first call samples", {{0, {40, false}}}, {10}, 1},
      {"300 ms after a sample: no sample", {{0, {40, false}}, {300, {40, false}}}, {10}, 1},
      {"301 ms after: a sample", {{0, {40, false}}, {301, {40, false}}}, {10, 20}, 2},
      {"a failed sample keeps the pause and the time", {{0, {40, false}}, {301, {0, true}}, {1, {40, false}}},
       {10, 20}, 3},
      {"at the threshold: in limit", {{0, {30, false}}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLoad s;
    for (const auto& st : c.steps) s.samples.push_back(st.second);
    quarnutil::LoadThrottle t = s.Make();
    for (const auto& st : c.steps) {
      s.now += std::chrono::milliseconds(st.first);
      t.monitorLoadAvg(30);
    }
    EXPECT_EQ(s.slept, c.slept);
    // Each step queued one sample, so steps minus leftovers is the number taken.
    EXPECT_EQ(c.steps.size() - s.samples.size(), c.samples_taken);
  }
}

TEST(LoadAvgSample, ReadsTheFirstFieldOfTheFirstLine) {
  const std::string dir = testing::TempDir() + "/loadavg-" + std::to_string(::getpid());
  fs::create_directories(dir);
  const struct {
    const char* content;
    double value;
    bool ok;
  } cases[] = {
      {"0.52 0.58 0.59 2/1176 12345\n", 0.52, true},
      {"  17.25\t3.0\n", 17.25, true},
      {"\n1.0 2.0\n", 0, false},  // a first line without a field
      {"", 0, false},
      {"high 1 2\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The temporary stream truncates the file, writes, and closes at the end of this statement, so
    // the content is on file before the reader opens it.
    std::ofstream(dir + "/loadavg") << c.content;
    auto [v, err] = quarnutil::getLoadAvgSample(dir + "/loadavg");
    EXPECT_EQ(!err, c.ok);
    if (c.ok) EXPECT_DOUBLE_EQ(v, c.value);
  }
  EXPECT_TRUE(quarnutil::getLoadAvgSample(dir + "/none").second);
  // Also reads the machine's real load file, so this test needs a system that provides one.
  auto [real, rerr] = quarnutil::getLoadAvgSample(quarnutil::kLoadAvgFile);
  EXPECT_FALSE(rerr);
  EXPECT_GE(real, 0);
  fs::remove_all(dir);
}

TEST(NewestRows, TakesTheNewestRowOfEachExactNameOnce) {
  // Rows compete within a group of equal name and kind. The latest time wins, and on equal times
  // the greater id, so "id-2" beats "id-1".
  const std::vector<quarnutil::NamedRow> shared = {
      {"a", 1, "id-old", "2026-01-01 00:00:00.000001"},
      {"a", 1, "id-new", "2026-01-01 00:00:00.000003"},
      {"a", 1, "id-mid", "2026-01-01 00:00:00.000002"},
      {"a", 0, "dir-a", "2026-01-01 00:00:00.000009"},  // a folder of that name: its own group of one
      {"A", 1, "id-case", "2026-01-01 00:00:00.000009"},  // matched by a case-blind database only
      {"t", 1, "id-1", "2026-01-01 00:00:00.000005"},
      {"t", 1, "id-2", "2026-01-01 00:00:00.000005"},  // the same time: the greater id
      {"same", 1, "id-x", "2026-01-01 00:00:00.000001"},
      {"same", 1, "id-x", "2026-01-01 00:00:00.000001"},  // one id recorded twice
  };
  quarnutil::NewestRows n("/cbv/d", shared);
  // "id-old" is refused although it is offered before "id-new": the winner follows from the shared
  // rows given at construction, not from the order of the calls. A repeated winner is taken once,
  // and "lonely", whose name is not among the shared rows, is taken.
  const struct {
    const char* id;
    const char* name;
    int kind;
    bool taken;
  } steps[] = {
      {"id-old", "a", 1, false}, {"id-new", "a", 1, true}, {"id-mid", "a", 1, false}, {"dir-a", "a", 0, true},
      {"id-case", "A", 1, true}, {"id-1", "t", 1, false},  {"id-2", "t", 1, true},    {"id-x", "same", 1, true},
      {"id-x", "same", 1, false}, {"lonely", "b", 1, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.id) + " " + s.name);
    EXPECT_EQ(n.Take(s.id, s.name, s.kind), s.taken);
  }
}

class FolderTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempDir() + "/folders-" + std::to_string(::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ + "/vol/a/b");
    fs::create_directories(root_ + "/outside/secret");
    std::ofstream(root_ + "/vol/file") << "x";
    // One link leads out of the volume; the other, a/up, resolves to the volume's own root. Both
    // must be refused, so a link's target makes no difference.
    fs::create_directory_symlink(root_ + "/outside", root_ + "/vol/link");
    fs::create_directory_symlink("..", root_ + "/vol/a/up");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(FolderTest, NamesBecomeFoldersOnlyBelowTheMountAndNeverThroughALink) {
  const std::string mount = root_ + "/vol";
  // A missing component gives kAbsent, while links, dot components, plain files and inner empty
  // components give kError. A leading or trailing slash is accepted. The explicit length 3 keeps
  // the zero byte in the last name; without it the string would be just "a", an existing folder.
  const struct {
    std::string rel;
    quarnutil::Presence presence;
  } cases[] = {
      {"", quarnutil::Presence::kPresent},
      {"a", quarnutil::Presence::kPresent},
      {"/a/b/", quarnutil::Presence::kPresent},
      {"a/none", quarnutil::Presence::kAbsent},
      {"none/b", quarnutil::Presence::kAbsent},
      {"link", quarnutil::Presence::kError},
      {"link/secret", quarnutil::Presence::kError},
      {"a/up", quarnutil::Presence::kError},
      {"file", quarnutil::Presence::kError},
      {"..", quarnutil::Presence::kError},
      {"a/../../outside", quarnutil::Presence::kError},
      {"a/./b", quarnutil::Presence::kError},
      {"a//b", quarnutil::Presence::kError},
      {std::string("a\0b", 3), quarnutil::Presence::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    quarnutil::OpenedFolder f = quarnutil::OpenFolder(mount, c.rel);
    EXPECT_EQ(f.presence, c.presence) << (f.err ? f.err.Error() : "");
    // Descriptor and error exclude each other: the descriptor is valid only for kPresent, and
    // kAbsent carries an error just as kError does.
    EXPECT_EQ(f.fd.ok(), c.presence == quarnutil::Presence::kPresent);
    EXPECT_EQ(static_cast<bool>(f.err), c.presence != quarnutil::Presence::kPresent);
  }
}

TEST_F(FolderTest, AnEntryIsOpenedOnlyWhileItIsTheRegularFileThatWasExamined) {
  quarnutil::OpenedFolder f = quarnutil::OpenFolder(root_ + "/vol", "");
  ASSERT_TRUE(f.fd.ok());
  quarnutil::EntryState file = quarnutil::Examine(f.fd.get(), "file");
  ASSERT_EQ(file.presence, quarnutil::Presence::kPresent);
  EXPECT_TRUE(quarnutil::OpenExamined(f.fd.get(), "file", file.st).first.ok());
  // Examine describes the link itself, not its target, so the link counts as present and the
  // refusal comes from OpenExamined.
  quarnutil::EntryState link = quarnutil::Examine(f.fd.get(), "link");
  ASSERT_EQ(link.presence, quarnutil::Presence::kPresent);
  EXPECT_TRUE(S_ISLNK(link.st.st_mode));
  EXPECT_TRUE(quarnutil::OpenExamined(f.fd.get(), "link", link.st).second);
  // Replaced between the look and the open.
  std::ofstream(root_ + "/vol/other") << "y";
  // The new file is made while the old one still exists, so the two cannot share an inode. Both
  // hold one byte, so size alone would not reveal the swap.
  fs::rename(root_ + "/vol/other", root_ + "/vol/file");
  auto [fd, err] = quarnutil::OpenExamined(f.fd.get(), "file", file.st);
  EXPECT_FALSE(fd.ok());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("replaced"), std::string::npos) << err.Error();
  EXPECT_EQ(quarnutil::Examine(f.fd.get(), "none").presence, quarnutil::Presence::kAbsent);
}

}  // namespace
