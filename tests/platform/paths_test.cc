/*
 * Checks how a sandbox root taken from the environment changes file paths, socket names, the
 * notice and the time scale. The environment is shared by the whole process and the library picks
 * the root up on a reload, so each case sets or unsets its variables, reloads, and only then asks.
 * The tests that touch the environment unset it and reload again at their end, which keeps one
 * test's root out of the next.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

// Slashes at the end of the root are dropped before joining, so "/tmp/sb///" gives
// "/tmp/sb/dev/quarn" and a root of "/" adds nothing. Relative paths are left alone.
TEST(Paths, SandboxRootPrefixesFixedPaths) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* in;
    const char* want;
  } cases[] = {
      {nullptr, "/etc/mtab", "/etc/mtab"},
      {"", "/etc/mtab", "/etc/mtab"},
      {"/tmp/sb", "/etc/mtab", "/tmp/sb/etc/mtab"},
      {"/tmp/sb///", "/dev/quarn", "/tmp/sb/dev/quarn"},
      {"/", "/etc/mtab", "/etc/mtab"},
      {"/tmp/sb", "relative/x", "relative/x"},
  };
  for (const auto& c : cases) {
    // Unset and empty are separate inputs here, and both must leave the path unchanged.
    if (c.env) setenv(platform::kSandboxEnv, c.env, 1); else unsetenv(platform::kSandboxEnv);
    platform::ReloadSandboxRootForTest();
    EXPECT_EQ(platform::Path(c.in), c.want) << "env=" << (c.env ? c.env : "(unset)") << " in=" << c.in;
  }
  setenv(platform::kSandboxEnv, "/tmp/sb", 1);
  platform::ReloadSandboxRootForTest();
  EXPECT_EQ(platform::SandboxNotice(), "Running in sandbox root /tmp/sb");
  unsetenv(platform::kSandboxEnv);
  platform::ReloadSandboxRootForTest();
  EXPECT_EQ(platform::SandboxNotice(), "");
}

// The scale counts only with a root set, and only if the whole text is a number: "4x" falls back
// to 1. So does 0.5, while 2.5 is taken as it is.
TEST(Paths, TimeScaleOnlyInsideASandbox) {
  struct Case {
    const char* root;   // nullptr: no sandbox root
    const char* scale;  // nullptr: unset
    double want;
  } cases[] = {
      {nullptr, "50", 1}, {"/tmp/sb", "50", 50}, {"/tmp/sb", nullptr, 1}, {"/tmp/sb", "0.5", 1},
      {"/tmp/sb", "", 1}, {"/tmp/sb", "4x", 1},  {"/tmp/sb", "2.5", 2.5},
  };
  for (const auto& c : cases) {
    if (c.root) setenv(platform::kSandboxEnv, c.root, 1); else unsetenv(platform::kSandboxEnv);
    if (c.scale) setenv("QUARN_TEST_TIME_SCALE", c.scale, 1); else unsetenv("QUARN_TEST_TIME_SCALE");
    platform::ReloadSandboxRootForTest();
    EXPECT_EQ(platform::SandboxTimeScale(), c.want) << (c.root ? c.root : "-") << " " << (c.scale ? c.scale : "-");
  }
  unsetenv(platform::kSandboxEnv);
  unsetenv("QUARN_TEST_TIME_SCALE");
  platform::ReloadSandboxRootForTest();
}

// For an abstract name the root goes between the "@" and the path, so the name stays abstract.
TEST(Paths, SocketNamesMoveIntoTheSandboxRoot) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* in;
    const char* want;
  } cases[] = {
      {nullptr, "@/tmp/.wirroserv", "@/tmp/.wirroserv"},
      {"/tmp/sb", "@/tmp/.wirroserv", "@/tmp/sb/tmp/.wirroserv"},
      {"/tmp/sb", "@plain", "@plain"},  // an abstract name that is no path keeps its form
      {"/tmp/sb", "/tmp/.wirro2cifscli", "/tmp/sb/tmp/.wirro2cifscli"},
      {nullptr, "/tmp/.wirro2cifscli", "/tmp/.wirro2cifscli"},
  };
  for (const auto& c : cases) {
    if (c.env) setenv(platform::kSandboxEnv, c.env, 1); else unsetenv(platform::kSandboxEnv);
    platform::ReloadSandboxRootForTest();
    EXPECT_EQ(platform::SocketName(c.in), c.want) << "env=" << (c.env ? c.env : "(unset)") << " in=" << c.in;
  }
  unsetenv(platform::kSandboxEnv);
  platform::ReloadSandboxRootForTest();
}

TEST(Paths, PathComponents) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so the text with a NUL inside arrives as five characters.
  // As a plain C string it would end at "VOL" and pass.
  for (auto bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "VOL\0X"sv, "VOL1/"sv}) {
    EXPECT_FALSE(platform::IsPathComponent(bad)) << bad;
  }
  // Dots are refused only when the whole name is "." or "..".
  for (auto good : {"VOL1"sv, "..."sv, ".x"sv, "a..b"sv, "VOL 1"sv}) EXPECT_TRUE(platform::IsPathComponent(good)) << good;
}

}  // namespace
