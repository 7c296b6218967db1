// The IPC configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../discovery/sandbox.h"
#include "foundation/acfg/acfg.h"

namespace acfg {
namespace {

using discoverytest::Sandbox;

// Checks how the configuration record is written to and read back from the path platform::Path
// gives for kIpcConfFile. Each test builds a Sandbox first and asks for the path after it, and
// creates the parent folder itself, because Writeconfigfile fails when that folder is missing.
// Contents are compared as raw bytes, and inode and mode through lstat, so a replaced file would
// show up.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct stat Stat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(IpcFile, WrittenInPlaceWithExactKeys) {
  Sandbox sb;
  const std::string path = platform::Path(platform::kIpcConfFile);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // An existing file with looser mode: same inode afterwards, mode 0600.
  sb.Write(platform::kIpcConfFile, std::string(5000, 'x'), 0644);
  // The inode taken before the write tells a rewrite in place from a new file renamed over the old
  // one. The 5000 filler bytes are longer than the record, so a missing truncation would leave
  // some of them behind it.
  const ino_t inode = Stat(path).st_ino;

  AgtQuarnInfo c = InitialConfig();
  c.Asi.GatewayServers = std::vector<std::string>{"g1"};
  c.Asi.Throttlefilelimit = 7;
  c.Asi.IsOfflineModeActive = "yes";
  ASSERT_FALSE(Writeconfigfile(c));
  EXPECT_EQ(ReadAll(path), discovery::MarshalAgtQuarnInfo(c));  // old tail gone
  EXPECT_NE(ReadAll(path).find(R"("Throttlefilelimit":7,"IsOfflineModeActive":"yes")"), std::string::npos);
  EXPECT_EQ(Stat(path).st_ino, inode);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);

  c.Asi.AgtPort = "65300";
  ASSERT_FALSE(Writeconfigfile(c));
  EXPECT_EQ(Stat(path).st_ino, inode);
  auto [back, err] = Readconfigfile();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(back, c);
}

TEST(IpcFile, CreatedWith0600) {
  Sandbox sb;
  const std::string path = platform::Path(platform::kIpcConfFile);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // With a zero umask the kernel strips no mode bits, so 0600 has to come from the writer itself.
  // The umask is process-wide and is put back before the assertion that may return early.
  const mode_t old = ::umask(0);
  errs::error err = Writeconfigfile(InitialConfig());
  ::umask(old);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
}

TEST(IpcFile, Errors) {
  Sandbox sb;
  const std::string path = platform::Path(platform::kIpcConfFile);
  // Missing folder / missing file.
  EXPECT_TRUE(Writeconfigfile(InitialConfig()));
  auto [none, e1] = Readconfigfile();
  EXPECT_TRUE(e1);
  EXPECT_EQ(none, AgtQuarnInfo{});

  // A symbolic link in its place is refused and its target left alone.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string target = sb.Root() + "/victim";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, path);
  EXPECT_TRUE(Writeconfigfile(InitialConfig()));
  EXPECT_EQ(ReadAll(target), "keep");
  std::filesystem::remove(path);

  // Half-written content: the error, and what was filled.
  sb.Write(platform::kIpcConfFile, R"({"Asi":{"agtport":"1","throttleduration":"x"}})");
  // The text is valid JSON and only the string in the numeric throttleduration is wrong, so
  // agtport still arrives. The two later inputs, empty and cut off before a value, are syntax
  // errors.
  auto [part, e2] = Readconfigfile();
  EXPECT_TRUE(e2);
  EXPECT_EQ(part.Asi.AgtPort, "1");
  sb.Write(platform::kIpcConfFile, "");
  EXPECT_TRUE(Readconfigfile().second);
  sb.Write(platform::kIpcConfFile, R"({"Asi":{"agtport":)");
  EXPECT_TRUE(Readconfigfile().second);
}

}  // namespace
}  // namespace acfg
