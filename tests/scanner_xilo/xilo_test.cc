// Owner identifiers through the stand-in of the Xilo library: names, texts,
// the JSON form, buffer growth, the library's codes and the length checks.
#include "scanner/xilo/zyvid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scanner_common/owners.h"

namespace {

using scanner::xilo::ZYVID;

using scantest::Ident;
using scantest::kGuidText;
using scantest::kSidText;
std::string Root() { return scantest::RootOwner(); }
std::string Guid() { return scantest::GuidOwner(); }
std::string Sid() { return scantest::SidOwner(); }

class XiloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name into this array, so it must be writable. Only the name is
    // needed; the descriptor is closed at once.
    char tmpl[] = "/tmp/xilo-log-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = tmpl;
    setenv("XILO_SIM_LOG", log_.c_str(), 1);
    scantest::SetXiloNames();
    unsetenv("XILO_SIM_FAIL");
  }
  void TearDown() override {
    unlink(log_.c_str());
    unsetenv("XILO_SIM_LOG");
    unsetenv("XILO_SIM_NAMES");
    unsetenv("XILO_SIM_FAIL");
  }
  // The library calls made so far: "<fn> <buffer size>" lines.
  std::vector<std::string> Calls() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string log_;
};

TEST_F(XiloTest, RootOwnerNeverCallsTheLibrary) {
  const ZYVID root(Root());
  EXPECT_TRUE(root.IsRoot());
  auto [name, err] = root.Name();
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(name, "root");
  EXPECT_EQ(root.String(), "03000000-0000-0000-00-00-000000000000");
  auto [json, jerr] = root.MarshalJSON();
  EXPECT_FALSE(jerr);
  EXPECT_EQ(json, "\"03000000-0000-0000-00-00-000000000000\"");
  EXPECT_TRUE(Calls().empty());
  // The same bytes with one more byte are not the root owner.
  EXPECT_FALSE(ZYVID(Root() + std::string(1, '\0')).IsRoot());
}

TEST_F(XiloTest, NamesAndTexts) {
  const struct {
    const char* what;
    std::string bytes;
    const char* name;
    const char* text;
  } cases[] = {
      {"guid", Guid(), "cn=alice,o=org", kGuidText},
      {"guid record only", Guid().substr(0, 20), "cn=alice,o=org", kGuidText},
      {"sid", Sid(), "CORP\\bob", kSidText},
  };
  for (const auto& c : cases) {
    const ZYVID id(c.bytes);
    auto [name, err] = id.Name();
    EXPECT_FALSE(err) << c.what << ": " << err.Error();
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(id.String(), c.text) << c.what;
    auto [json, jerr] = id.MarshalJSON();
    EXPECT_FALSE(jerr) << c.what;
    // The JSON form carries the identifier's text, not the translated name.
    EXPECT_EQ(json, std::string("\"") + c.text + "\"") << c.what;
  }
}

TEST_F(XiloTest, TooShortForItsKind) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"3 bytes", std::string(3, '\0')},
      {"guid of 19 bytes", Guid().substr(0, 19)},
      {"sid of 71 bytes", Sid().substr(0, 71)},
  };
  for (const auto& c : cases) {
    const ZYVID id(c.bytes);
    // The message speaks of a GUID for SIDs too. MarshalJSON returns the empty JSON string
    // together with the error, while String() can only return empty text.
    EXPECT_EQ(id.Name().second.Error(), "GUID byte array is of insufficient length") << c.what;
    auto [json, err] = id.MarshalJSON();
    EXPECT_EQ(json, "\"\"") << c.what;
    EXPECT_EQ(err.Error(), "GUID byte array is of insufficient length") << c.what;
    EXPECT_EQ(id.String(), "") << c.what;
  }
  // The length is checked before the library is reached.
  EXPECT_TRUE(Calls().empty());
  // An empty identifier writes the empty JSON string without an error.
  auto [json, err] = ZYVID().MarshalJSON();
  EXPECT_EQ(json, "\"\"");
  EXPECT_FALSE(err);
}

TEST_F(XiloTest, NameBufferDoublesUntilTheNameFits) {
  // "=*3000" gives the SID a name of 3000 characters. 1024 and 2048 bytes are too small and 4096
  // is enough, hence exactly three calls.
  setenv("XILO_SIM_NAMES", (std::string(kSidText) + "=*3000").c_str(), 1);
  auto [name, err] = ZYVID(Sid()).Name();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(name, std::string(3000, 'x'));
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The allocator may round a buffer up; each call's buffer lies in its doubling step.
  const size_t want[] = {1024, 2048, 4096};
  for (size_t i = 0; i < 3; ++i) {
    std::istringstream line(calls[i]);
    std::string fn;
    size_t size = 0;
    line >> fn >> size;
    EXPECT_EQ(fn, "ADSIDToName");
    EXPECT_GE(size, want[i]);
    EXPECT_LT(size, want[i] * 2);
  }
}

TEST_F(XiloTest, NameBufferHasALimit) {
  // A name twice as long as the largest buffer can never fit, so the doubling has to give up and
  // pass on the library's own code.
  setenv("XILO_SIM_NAMES", (std::string(kSidText) + "=*" + std::to_string(scanner::xilo::kMaxNameBuffer * 2)).c_str(),
         1);
  auto [name, err] = ZYVID(Sid()).Name();
  EXPECT_EQ(err.Error(), "-9009: The caller has not allocated enough memory.");
  // Eleven calls that double from 1024 would end at 1024 * 2^10 = 1048576 bytes.
  EXPECT_LE(Calls().size(), 11u);
}

TEST_F(XiloTest, LibraryCodes) {
  const struct {
    const char* fail;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"-9006", Sid(), "-9006: Xilo daemon is not running."},
      {"-9014", Guid(), "-9014: The parameters passed are NULL or invalid."},
      {"-1234", Guid(), "Unknown Error Type"},
      {"", Ident(0, {9, 9}), "-9001: Active Directory search returned unexpected results."},  // not in the table
      {"", Ident(7, {1, 1, 0, 0, 0, 0, 0, 5}), "-9002: Specified SID attribute is not found in the Active Directory."},
  };
  // A row with a code makes the library fail by force. The rows with an empty one fail by
  // themselves, on identifiers that cannot be resolved, and there only the name is checked.
  for (const auto& c : cases) {
    if (*c.fail) {
      setenv("XILO_SIM_FAIL", c.fail, 1);
    } else {
      unsetenv("XILO_SIM_FAIL");
    }
    const ZYVID id(c.bytes);
    EXPECT_EQ(id.Name().second.Error(), c.want) << c.fail;
    if (*c.fail) {
      auto [json, err] = id.MarshalJSON();
      EXPECT_EQ(json, "\"\"");
      EXPECT_EQ(err.Error(), c.want);
      EXPECT_EQ(id.String(), "");
    }
  }
}

TEST_F(XiloTest, PinnedFormNeedsNoLibrary) {
  ZYVID id(Guid());
  // Pin() has to run while the library still works; the text it keeps is what Marshal writes after
  // the failure is switched on.
  ASSERT_FALSE(id.Pin());
  setenv("XILO_SIM_FAIL", "-9006", 1);
  std::string out;
  ASSERT_FALSE(gojson::Marshal(id, out));
  EXPECT_EQ(out, std::string("\"") + kGuidText + "\"");
  // Unpinned, the failure reaches the encoder as Go reports it.
  const ZYVID live(Guid());
  const errs::error err = gojson::Marshal(live, out);
  EXPECT_EQ(err.Error(), "json: error calling MarshalJSON for type xilo.ZYVID: -9006: Xilo daemon is not running.");
  // Pinning needs the library itself, so it fails here.
  EXPECT_TRUE(ZYVID(Guid()).Pin());
}

TEST_F(XiloTest, ConcurrentTranslations) {
  // The environment is changed before the threads start, since changing it while they read it
  // would be a race.
  unsetenv("XILO_SIM_LOG");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number makes neighbouring threads ask for different kinds at the same
        // step, so a buffer shared between calls would show up as a wrong name or text.
        const bool sid = (i + t) % 2 == 0;
        const ZYVID id(sid ? Sid() : Guid());
        auto [name, err] = id.Name();
        if (err || name != (sid ? "CORP\\bob" : "cn=alice,o=org") || id.String() != (sid ? kSidText : kGuidText)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
