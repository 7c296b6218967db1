// The stub signature's bytes: golden layout, round trips and refused values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stub/stub.h"
#include "gob/hex.h"

namespace {

using engine::DecodeStubSignature;
using engine::EncodeStubSignature;
using engine::StubSignature;
using testhex::ToHex;

// The check is a non-fatal one because gtest's fatal assertions need a function that returns void;
// a bad text is reported and the test goes on with whatever was parsed.
objstore::UUID U(std::string_view text) {
  auto [u, err] = objstore::ParseUUID(text);
  EXPECT_FALSE(err) << text;
  return u;
}

// The fields hold values whose bytes differ, so a swapped byte order or a shifted offset shows.
// `Blob.FileID` repeats `FileID` because the layout stores the identity twice and the round trip
// compares the whole struct.
StubSignature Sample(size_t chunks) {
  StubSignature s;
  s.FileID = U("00112233-4455-6677-8899-aabbccddeeff");
  s.ModTime = 0x0102030405060708ULL;
  for (size_t i = 0; i < s.Modifier.size(); ++i) s.Modifier[i] = static_cast<uint8_t>(i);
  s.Blob.ChunkSize = 4 * 1024 * 1024;
  s.Blob.FileSize = 0x1234;
  s.Blob.FileID = s.FileID;
  s.Blob.Version = 1;
  for (size_t i = 0; i < chunks; ++i) {
    objstore::UUID c;
    // Chunk 0 runs from f0 down to e1 and chunk 1 from f1 down to e2. The cast wraps, so chunk 49
    // starts at 21 (0xf0 + 49 = 0x121).
    for (size_t j = 0; j < 16; ++j) c.b[j] = static_cast<uint8_t>(0xf0 - j + i);
    s.ChunkIDs.push_back(c);
  }
  return s;
}

// Numbers are stored lowest byte first, so the chunk size 0x400000 becomes 00 00 40, while
// identities keep the order of their text. The fields add up to 16 + 8 + 72 + 8 + 8 + 16 + 4 + 16
// = 148.
TEST(StubSignatureCodec, GoldenBytesOfOneChunkFile) {
  StubSignature s = Sample(0);
  s.ChunkIDs.push_back(U("ffeeddcc-bbaa-9988-7766-554433221100"));
  auto [value, err] = EncodeStubSignature(s);
  ASSERT_FALSE(err) << err.Error();
  std::string modifier;
  for (int i = 0; i < 72; ++i) modifier += static_cast<char>(i);
  const std::string want = "00112233445566778899aabbccddeeff"  // file identity
                           "0807060504030201"                  // modification time
                           + ToHex(modifier) +                 // modifier identity
                           "0000400000000000"                  // chunk size
                           "3412000000000000"                  // file size
                           "00112233445566778899aabbccddeeff"  // file identity again
                           "01000000"                          // version
                           "ffeeddccbbaa99887766554433221100";  // first chunk
  EXPECT_EQ(value.size(), 148u);
  EXPECT_EQ(ToHex(value), want);
}

TEST(StubSignatureCodec, RoundTripsAndSizes) {
  struct Case {
    size_t chunks;
    size_t size;
  } cases[] = {{0, 132}, {1, 148}, {2, 164}, {49, 916}, {50, 932}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    const StubSignature s = Sample(c.chunks);
    auto [value, err] = EncodeStubSignature(s);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(value.size(), c.size);
    // The second identity starts after 16 + 8 + 72 + 8 + 8 = 112 bytes, and the version follows it
    // at 128.
    EXPECT_EQ(value.substr(112, 16), value.substr(0, 16));
    EXPECT_EQ(ToHex(value.substr(128, 4)), "01000000");
    auto [back, derr] = DecodeStubSignature(value);
    ASSERT_FALSE(derr) << derr.Error();
    EXPECT_EQ(back, s);
  }
}

// The encoder refuses a list that is too long instead of cutting it, so `SetFileAttributes` has to
// shorten the list first.
TEST(StubSignatureCodec, MoreThanFiftyChunksDoNotEncode) {
  auto [value, err] = EncodeStubSignature(Sample(51));
  EXPECT_TRUE(err);
  EXPECT_TRUE(value.empty());
}

TEST(StubSignatureCodec, RefusesShortLongAndRaggedValues) {
  // 932 real bytes and 64 of filler make 996, so each size in the table is a prefix of a value
  // that starts out valid.
  const std::string full = EncodeStubSignature(Sample(50)).first + std::string(64, '\x5a');
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {{0, "too short"},   {23, "too short"},  {131, "too short"},
               {133, "inside a chunk identity"},       {147, "inside a chunk identity"},
               {149, "inside a chunk identity"},       {931, "inside a chunk identity"},
               {933, "too long"},  {948, "too long"},  {996, "too long"}};
  // The upper limit is tested before the chunk boundary: 933 is ragged as well, yet it is reported
  // as too long. 948 would be 51 whole chunks and is still refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto [sig, err] = DecodeStubSignature(std::string_view(full).substr(0, c.size));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
  }
}

// The decoder accepts a version other than 1, so a caller that cares about it must check it.
TEST(StubSignatureCodec, VersionIsReturnedAsStored) {
  StubSignature s = Sample(1);
  s.Blob.Version = 7;
  auto [back, err] = DecodeStubSignature(EncodeStubSignature(s).first);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Blob.Version, 7);
}

}  // namespace
