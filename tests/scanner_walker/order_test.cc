// The walk's order and the small tests of the walker.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/syserr.h"
#include "scanner/walker/walker.h"

namespace {

using scanner::walker::ComparePath;
using scanner::walker::Dir;
using scanner::walker::WorkQueue;

TEST(ComparePath, Table) {
  const struct {
    const char* a;
    const char* b;
    bool first;
  } cases[] = {
      {"/v/b", "/v/a/c", true},   // fewer components first
      {"/v/a/c", "/v/b", false},
      {"/v/a", "/v/b", true},     // then the first differing component
      {"/v/b", "/v/a", false},
      {"/v/ab/z", "/v/b/a", true},
      {"/v/a-b", "/v/a/b", true},  // "/v/a-b" has fewer components
      {"/v/Z", "/v/a", true},      // byte order
      {"/v/a\xff", "/v/ab", false},
      {"/v/a", "/v/a", false},     // equal: neither first
      {"v/a", "/v/a", true},       // a leading "/" is one more (empty) component
      {"/v/a", "v/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ComparePath(c.a, c.b), c.first) << c.a << " vs " << c.b;
}

TEST(WorkQueue, HandsOutBreadthFirst) {
  WorkQueue q;
  for (const char* p : {"/v/b/x", "/v/c", "/v/a/z/1", "/v/a", "/v/b", "/v/a/y"}) q.Push(Dir{p, 0});
  q.Push(Dir{"/v/zz/deep/deeper", -1});  // a smaller depth comes first
  std::vector<std::string> got;
  while (auto d = q.Pop()) got.push_back(d->Path);
  EXPECT_EQ(got, (std::vector<std::string>{"/v/zz/deep/deeper", "/v/a", "/v/b", "/v/c", "/v/a/y", "/v/b/x",
                                           "/v/a/z/1"}));
  EXPECT_TRUE(q.Empty());
}

TEST(IsNotExist, Table) {
  EXPECT_TRUE(scanner::walker::isNotExist(platform::Errno(ENOENT)));
  EXPECT_TRUE(scanner::walker::isNotExist(platform::Errno(ENOTDIR)));
  EXPECT_FALSE(scanner::walker::isNotExist(platform::Errno(EACCES)));
  EXPECT_FALSE(scanner::walker::isNotExist(errs::New("no such file or directory")));
  EXPECT_FALSE(scanner::walker::isNotExist(nullptr));
}

}  // namespace
