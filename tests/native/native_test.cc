/*
 * Drives the cluster volume listing through a simulated SDK library that takes its pools and
 * faults from environment variables, then checks the answers without the library and for paths
 * outside Trelm. The listing joins the volumes of all pools, each followed by a space. An empty
 * string means no volumes, nullopt that the list could not be had.
 */
#include "platform/native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ClusterVolumes, FromTheSdkLibrary) {
  struct Case {
    const char* pools;     // HALDO_SIM_POOLS
    const char* fail;      // HALDO_SIM_FAIL, nullptr: none
    bool overcount;        // library reports more pools than asked for
    std::optional<std::string> want;
  } cases[] = {
      {"P1=v1,v2;P2=v3", nullptr, false, std::string("v1 v2 v3 ")},
      {"", nullptr, false, std::string("")},
      {"P1=;P2=x", nullptr, false, std::string("x ")},
      {"P1=v1", "NumPools", false, std::nullopt},
      {"P1=v1", "WherePools", false, std::nullopt},
      {"P1=a;P2=b", nullptr, true, std::string("a b ")},
      {"P1=0123456789012345678901234567890123456789012345678901234567890123456789"
       "01234567890123456789012345678901234567890123456789012345678901234567890123456789",
       nullptr, false,
       std::string("0123456789012345678901234567890123456789012345678901234567890123456789"
                   "012345678901234567890123456789012345678901234567890123456 ")},
  };
  // The environment outlives a row, so each row sets or removes both fault variables. The last
  // row's name comes back cut to 127 characters.
  for (const auto& c : cases) {
    setenv("HALDO_SIM_POOLS", c.pools, 1);
    if (c.fail) setenv("HALDO_SIM_FAIL", c.fail, 1); else unsetenv("HALDO_SIM_FAIL");
    if (c.overcount) setenv("HALDO_SIM_OVERCOUNT", "1", 1); else unsetenv("HALDO_SIM_OVERCOUNT");
    EXPECT_EQ(platform::GetAllClusterVols(), c.want) << "pools=" << c.pools;
  }
  unsetenv("HALDO_SIM_FAIL");
  unsetenv("HALDO_SIM_OVERCOUNT");
}

TEST(NoSdkLibrary, AnswersNothing) {
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(platform::GetAllClusterVols(), std::nullopt);
}

TEST(TrelmPath, OrdinaryPathsAreNotTrelm) {
  EXPECT_EQ(platform::CheckIfTrelmFileSystemPath("/nonexistent/x"), -1);
  EXPECT_EQ(platform::CheckIfTrelmFileSystemPath("/tmp"), -1);
  // A null path gets the same -1 as an ordinary one.
  EXPECT_EQ(platform::CheckIfTrelmFileSystemPath(nullptr), -1);
}

}  // namespace
