// The encoding against Go's own: Go writes the corpus and C++ reads it, C++
// writes it and Go reads it, value for value.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "corpus.h"
#include "subprocess.h"
#include "wire/gob/gob.h"

namespace {

// The process id keeps test runs that share a temp directory from overwriting each other's files.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "gob_interop_" + std::to_string(getpid()) + "_" + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Interop, GoWritesCppReads) {
  const std::string path = TempPath("go.gob");
  std::string out;
  // The oracle's output becomes the failure text, and the assert stops the test before a missing
  // or partial file is read.
  ASSERT_EQ(testproc::Run({testproc::GoBinary("gob_oracle"), "encode", path}, &out), 0) << out;
  const std::string bytes = ReadAll(path);
  std::remove(path.c_str());
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  // One decoder serves the whole stream, because gob sends a type's definition once, ahead of its
  // first value.
  for (const corpus::Entry& e : corpus::Values()) EXPECT_TRUE(e.check(dec));
  // Reading once more must report the end of the stream, which catches values Go wrote beyond the
  // corpus.
  gob::Value extra(gob::RuntimeType(gob::TypeOf<bool>()));
  EXPECT_TRUE(gob::IsEOF(dec.DecodeValue(&extra)));
}

TEST(Interop, CppWritesGoReads) {
  gob::Encoder enc;
  for (const corpus::Entry& e : corpus::Values()) ASSERT_FALSE(e.encode(enc)) << e.name;
  const std::string path = TempPath("cpp.gob");
  {
    std::ofstream f(path, std::ios::binary);
    f << enc.Output();
  }
  std::string out;
  const int rc = testproc::Run({testproc::GoBinary("gob_oracle"), "verify", path}, &out);
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0) << out;
  // The count catches an oracle that stopped early with success.
  EXPECT_EQ(out, "ok " + std::to_string(corpus::Values().size()) + "\n");
}

}  // namespace
