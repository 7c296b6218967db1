#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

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

}  // namespace
