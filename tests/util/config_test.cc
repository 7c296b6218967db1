// The configuration file and the password cipher against Go: the bytes
// written are those Go's encoder writes for the same record, keys match
// without regard to case, and passwords encrypted by Go decrypt here and
// the reverse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/sandbox.h"
#include "foundation/gobase64.h"
#include "util.h"  // agenttest::RunToEnd
#include "util/config/cipher.h"
#include "util/config/config.h"

namespace {

using quarnutil::CipherKey;
using quarnutil::Config;

std::string Oracle() { return std::string(std::getenv("QUARN_BUILD_DIR")) + "/go/util_oracle"; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

const std::string kKeyText = "0123456789abcdefghijklmnopqrstu!";

CipherKey TestKey() {
  CipherKey k{};
  std::copy(kKeyText.begin(), kKeyText.end(), k.begin());
  return k;
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    dir_ = box_.Path("/etc/opt/halvern/quarnagent");
    ::unsetenv(quarnutil::kKeyFileEnv);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  testfix::Sandbox box_;
  std::string dir_;
};

// Every input is read by Go and here, and written back by both: the same
// outcome and the same bytes.
TEST_F(ConfigTest, ReadsAndWritesAsGoDoes) {
  const std::vector<std::string> inputs = {
      R"({})",
      R"({"VolumeName":"VOL1","FDN":"CN=srv,OU=eng,O=corp","Database":{"Type":"mysql","Host":"db:3306",)"
      R"("User":"quarn","Password":"secret","DBTimeout":5,"Secure":"yes","ClientCaPath":"/etc/ca.pem",)"
      R"("ClientCertPath":"/etc/c.pem","ClientKeyPath":"/etc/k.pem"},"Options":{"RestoreLostFiles":"yes",)"
      R"("LoadAvg":30,"Sleep":10,"Worker":20}})",
      // keys in other cases, unknown keys, keys out of order
      R"({"volumename":"v","fdn":"f","DATABASE":{"type":"mssql","HOST":"h:1433","dbtimeout":0,"Extra":1},)"
      R"("options":{"loadavg":0.5,"WORKER":3,"workers":9},"Unknown":{"a":[1,2]}})",
      // text that Go escapes, and numbers in their shortest forms
      R"({"VolumeName":"a<b>&c\u2028\"\\/ é","Options":{"LoadAvg":1e21,"Sleep":-7},)"
      R"("Database":{"DBTimeout":9007199254740993}})",
      R"({"Options":{"LoadAvg":0.1},"FDN":"x"}   trailing text Go's decoder leaves unread)",
      "\n\t {\"VolumeName\":\"lead\"}",
      R"({"Options":{"LoadAvg":123456789.125,"Worker":-1}})",
      // errors
      R"({"Database":{"DBTimeout":"5"}})",
      R"({"Options":{"Worker":1.5}})",
      R"({"VolumeName":)",
      R"(not json)",
      R"([1,2])",
      "",
  };
  int n = 0;
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const std::string src = Path("in" + std::to_string(n) + ".json");
    const std::string dst = Path("out" + std::to_string(n++) + ".json");
    Spit(src, in);
    const agenttest::RunResult go = agenttest::RunToEnd({Oracle(), "config", src});
    ASSERT_NE(go.status, -1);
    auto [config, err] = quarnutil::ParseQuarnUtilsConfigFile(src);
    if (go.status != 0) {
      EXPECT_TRUE(err) << "Go refused it: " << go.out;
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    ASSERT_FALSE(quarnutil::SaveQuarnUtilsConfigFile(config, dst));
    EXPECT_EQ(Slurp(dst), go.out);
  }
}

TEST_F(ConfigTest, KeysDifferingOnlyInCaseFillTheSameFields) {
  Spit(Path("c.json"), R"({"VOLUMENAME":"V","fDn":"F","dAtAbAsE":{"pASSWORD":"p","SECURE":"yes"},)"
                       R"("OPTIONS":{"worker":4,"restorelostfiles":"yes"}})");
  auto [c, err] = quarnutil::ParseQuarnUtilsConfigFile(Path("c.json"));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(c.VolumeName, "V");
  EXPECT_EQ(c.FDN, "F");
  EXPECT_EQ(c.Database.Password, "p");
  EXPECT_EQ(c.Database.Secure, "yes");
  EXPECT_EQ(c.Options.Workers, 4);
  EXPECT_EQ(c.Options.RestoreLostFiles, "yes");
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
  Config c;
  c.VolumeName = "VOL1";
  const std::string path = Path("keep.json");
  Spit(path, "{\"VolumeName\":\"old\",\"Junk\":1}\n", 0640);
  ASSERT_FALSE(quarnutil::SaveQuarnUtilsConfigFile(c, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Slurp(path).find("Junk"), std::string::npos);

  // A new file: 0666 less the creation mask.
  const mode_t old_mask = ::umask(027);
  ASSERT_FALSE(quarnutil::SaveQuarnUtilsConfigFile(c, Path("new.json")));
  ::umask(old_mask);
  ASSERT_EQ(::stat(Path("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Nothing is left beside it, and a folder that cannot take a new file
  // leaves the old one as it was.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"keep.json", "new.json"}));
  const std::string ro = box_.Path("/ro");
  ASSERT_TRUE(box_.MakeDir("/ro"));
  Spit(ro + "/c.json", "{\"VolumeName\":\"old\"}\n");
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_TRUE(quarnutil::SaveQuarnUtilsConfigFile(c, ro + "/c.json"));
    EXPECT_EQ(Slurp(ro + "/c.json"), "{\"VolumeName\":\"old\"}\n");
  }
  ::chmod(ro.c_str(), 0755);
  // A path that cannot be examined is an error, not a new file; a rename
  // that fails (a folder in the way) leaves nothing beside it.
  EXPECT_TRUE(quarnutil::SaveQuarnUtilsConfigFile(c, Path("keep.json") + "/x.json"));
  ASSERT_TRUE(box_.MakeDir("/etc/opt/halvern/quarnagent/taken.json/inner"));
  EXPECT_TRUE(quarnutil::SaveQuarnUtilsConfigFile(c, Path("taken.json")));
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"keep.json", "new.json", "taken.json"}));
}

TEST_F(ConfigTest, EncryptConfigurationFileEncryptsThePasswordAndSetsPermissions) {
  const std::string path = Path("enc.json");
  Spit(path, R"({"VolumeName":"VOL1","Database":{"Password":"s3cret<&>","Type":"mysql"},"Obsolete":true})", 0666);
  ASSERT_EQ(quarnutil::EncryptConfigurationFile(path), 0);

  // The key was made: 32 printable characters, readable by root only.
  struct stat st {};
  ASSERT_EQ(::stat(quarnutil::KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string key = Slurp(quarnutil::KeyFile());
  ASSERT_EQ(key.size(), 32u);
  for (char ch : key) EXPECT_TRUE(ch > ' ' && ch < 127);

  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  const std::string text = Slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line, newline-terminated
  EXPECT_EQ(text.find("Obsolete"), std::string::npos);
  EXPECT_NE(text.find("\"Options\":{\"RestoreLostFiles\":\"\",\"LoadAvg\":0,\"Sleep\":0,\"Worker\":0}}"),
            std::string::npos);
  auto [c, err] = quarnutil::ParseQuarnUtilsConfigFile(path);
  ASSERT_FALSE(err);
  auto [clear, derr] = quarnutil::decrypt(c.Database.Password);
  ASSERT_FALSE(derr) << derr.Error();
  EXPECT_EQ(clear, "s3cret<&>");

  // A second run encrypts the encrypted text again; one decryption then
  // gives the once-encrypted text, and the key stays the same.
  ASSERT_EQ(quarnutil::EncryptConfigurationFile(path), 0);
  EXPECT_EQ(Slurp(quarnutil::KeyFile()), key);
  auto [c2, err2] = quarnutil::ParseQuarnUtilsConfigFile(path);
  ASSERT_FALSE(err2);
  EXPECT_EQ(quarnutil::decrypt(c2.Database.Password).first, c.Database.Password);
}

TEST_F(ConfigTest, CipherEdgeCases) {
  const CipherKey key = TestKey();
  // An empty password: the initialisation vector alone.
  auto [empty, e1] = quarnutil::EncryptWithKey(key, "");
  ASSERT_FALSE(e1);
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(quarnutil::DecryptWithKey(key, empty).first, "");
  // Two encryptions differ and both decrypt.
  auto a = quarnutil::EncryptWithKey(key, "password").first;
  auto b = quarnutil::EncryptWithKey(key, "password").first;
  EXPECT_NE(a, b);
  EXPECT_EQ(quarnutil::DecryptWithKey(key, a).first, "password");
  EXPECT_EQ(quarnutil::DecryptWithKey(key, b).first, "password");
  // The ciphertext is as long as the password, in URL-safe Base64.
  EXPECT_EQ(a.size(), gobase64::Encode(std::string(16 + 8, 'x')).size());
  EXPECT_EQ(a.find_first_of("+/"), std::string::npos);

  // Bad texts fail as Go's decrypt fails, with Go's words.
  const std::vector<std::string> bad = {
      gobase64::Encode(std::string(15, 'x'), gobase64::Alphabet::kURL),  // too short
      "",                                                                 // too short: nothing at all
      "not base64!", "AAAA+AAA", "AAA", "AA==AA", "A===",
      gobase64::Encode(std::string(20, '\xff'), gobase64::Alphabet::kStd),  // the other alphabet
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const agenttest::RunResult go = agenttest::RunToEnd({Oracle(), "decrypt", kKeyText, text});
    auto [clear, err] = quarnutil::DecryptWithKey(key, text);
    ASSERT_TRUE(err);
    EXPECT_EQ(go.status, 1);
    EXPECT_EQ("ERR: " + err.Error(), go.out);
  }
}

TEST_F(ConfigTest, PasswordsCrossBetweenGoAndHere) {
  const CipherKey key = TestKey();
  for (const std::string clear : {"", "p", "a much longer password with spaces and ünïcödé", "exactly16bytes!!"}) {
    SCOPED_TRACE(clear);
    const agenttest::RunResult go = agenttest::RunToEnd({Oracle(), "encrypt", kKeyText, clear});
    ASSERT_EQ(go.status, 0) << go.out;
    auto [mine, err] = quarnutil::DecryptWithKey(key, go.out);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(mine, clear);
    const std::string text = quarnutil::EncryptWithKey(key, clear).first;
    const agenttest::RunResult back = agenttest::RunToEnd({Oracle(), "decrypt", kKeyText, text});
    ASSERT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(back.out, clear);
  }
}

TEST_F(ConfigTest, TheKeyFileMustBePrivateAndWhole) {
  const std::string path = box_.Path("/etc/opt/halvern/quarnagent/quarnutil.key");
  EXPECT_EQ(quarnutil::KeyFile(), path);
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    mode_t mode;
    const char* error;  // nullptr: usable
  } cases[] = {
      {"missing", std::nullopt, 0600, "missing"},
      {"32 characters", kKeyText, 0600, nullptr},
      {"with a line break", kKeyText + "\n", 0400, nullptr},
      {"readable by the group", kKeyText, 0640, "readable by root only"},
      {"too short", kKeyText.substr(1), 0600, "31 characters"},
      {"too long", kKeyText + "x", 0600, "33 characters"},
      {"not printable", kKeyText.substr(1) + "\x01", 0600, "not printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    if (c.content) Spit(path, *c.content, c.mode);
    auto [key, err] = quarnutil::LoadKey(false);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(path), std::string::npos) << err.Error();
      EXPECT_NE(err.Error().find(c.error), std::string::npos) << err.Error();
      EXPECT_TRUE(quarnutil::decrypt("AAAAAAAAAAAAAAAAAAAAAA==").second);
    } else {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_TRUE(std::equal(key.begin(), key.end(), kKeyText.begin()));
    }
  }
  // Creating never replaces a key that is there, and the variable names
  // another file.
  ::unlink(path.c_str());
  Spit(path, kKeyText, 0600);
  EXPECT_FALSE(quarnutil::LoadKey(true).second);
  EXPECT_EQ(Slurp(path), kKeyText);
  const std::string other = box_.Path("/tmp/other.key");
  ASSERT_TRUE(box_.MakeDir("/tmp"));
  ::setenv(quarnutil::kKeyFileEnv, other.c_str(), 1);
  EXPECT_EQ(quarnutil::KeyFile(), other);
  EXPECT_FALSE(quarnutil::LoadKey(true).second);
  EXPECT_EQ(Slurp(other).size(), 32u);
  EXPECT_NE(Slurp(other), kKeyText);
  ::unsetenv(quarnutil::kKeyFileEnv);
}

}  // namespace
