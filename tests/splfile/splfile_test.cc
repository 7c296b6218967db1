// The special-path test: which paths every volume walk leaves alone.
#include <gtest/gtest.h>

#include "storage/splfile.h"

namespace {

TEST(IsSplFile, Table) {
  const struct {
    const char* path;
    bool special;
  } cases[] = {
      {"/v/a/.DS_Store", true},
      {"/v/x.DS_Store.txt", true},  // a plain text test, anywhere in the path
      {"/v/.DS_Store/inner/file", true},
      {"/v/._YOLVAR", true},
      {"/v/._YOLVAR/.vol.quarn", true},  // everything below a special folder
      {"/v/a/._YOLVARX", true},
      {"/v/._DUPLICATE_FILES/a", true},
      {"/v/_DUPLICATE_FILES/a", false},  // the slash is part of the text
      {"/v/.scaninfo", true},
      {"/v/d/.cbvsig", true},
      {"/v/~FYRNINFO.8-P", true},
      {"/v/deep/~FYRNINFO.8-P.old", true},
      {"/v/d/system.posix_acl_access", true},
      {"/v/d/system.posix_acl_access/", true},  // trailing slashes do not count
      {"system.posix_acl", true},
      {"/v/system.posix_acl/child", false},  // only the last element
      {"/v/d/xsystem.posix_", false},
      {"/v/.ds_store", false},  // with case
      {"/v/._yolvar", false},
      {"/v/a.scaninfo", false},
      {"/v/a/b/c.txt", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::IsSplFile(c.path), c.special) << c.path;
}

}  // namespace
