// A test binary for testmain_test: each test is chosen with --gtest_filter.
// Never registered with ctest.
#include <gtest/gtest.h>

#include "slapdfixture.h"

namespace {

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Fails) { FAIL() << "failed on purpose"; }

TEST(Probe, Skips) { GTEST_SKIP() << "no widget on this machine"; }

TEST(Probe, DISABLED_NeverRuns) { FAIL() << "a disabled test ran"; }

class SkippedSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_SKIP() << "the whole suite needs a widget"; }
};

TEST_F(SkippedSuite, First) { SUCCEED(); }

// A private directory server that cannot start (its entries do not load):
// the test fails even though it then skips.
TEST(Probe, DirectoryThatDoesNotStart) {
  std::string why;
  auto s = slapdtest::Slapd::Start(slapdtest::Options{.Ldif = "this is not LDIF\n", .Tls = false}, &why);
  if (!s) GTEST_SKIP() << "no test directory: " << why;
}

}  // namespace
