// The error record's texts, identities, the EABlob layout and the buffer pool.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "storage/objstore/chunkpool.h"
#include "storage/objstore/errors.h"

namespace {

using objstore::ErrorT;

// Codes with a text of their own sit among codes that fall back to "Error: " and the number, so
// the table pins both the texts and the gaps between them.
TEST(ErrorT, TextOfEveryCode) {
  struct Row {
    int32_t code;
    const char* text;
  };
  // The fallback prints the code as a signed decimal: 0x10000001 gives 268435457 and -5 keeps its
  // sign. Code 0 has no special text either.
  const std::vector<Row> rows = {
      {0, "Error: 0"},
      {1, "Error: 1"},
      {0x10000000, "Error Contacting Vorn"},
      {0x10000001, "Error: 268435457"},
      {0x10000002, "Error Contacting DOREDOR"},
      {0x10000003, "Invalid EA contents"},
      {0x10000004, "Invalid fileid"},
      {0x10000005, "Invalid ChunkID"},
      {0x10000006, "Error: 268435462"},
      {0x10000007, "Error: 268435463"},
      {0x10000008, "Error: 268435464"},
      {0x10000009, "Error: 268435465"},
      {0x1000000a, "Error: 268435466"},
      {0x1000000b, "Error: 268435467"},
      {0x1000000c, "Error: 268435468"},
      {0x1000000d, "Error: 268435469"},
      {0x1000000f, "Error: 268435471"},
      {0x10000010, "Error: 268435472"},
      {0x10000011, "Duplicate Request"},
      {0x10000012, "Error: 268435474"},
      {0x10000013, "Error: 268435475"},
      {0x10000014, "Error: 268435476"},
      {0x10000015, "Error: 268435477"},
      {-5, "Error: -5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    const ErrorT e(r.code, "");
    EXPECT_EQ(e.Error(), r.text);
    EXPECT_EQ(e.ErrorCode(), r.code);
    EXPECT_EQ(e.Success(), r.code == 0);
    // Its own text wins over the table, whatever the code.
    EXPECT_EQ(ErrorT(r.code, "own text").Error(), "own text");
  }
  // Success looks at the code only.
  EXPECT_TRUE(ErrorT(0, "left-over text").Success());
  // A record with code 0 converts to an empty error, so callers that test the result as a bool see
  // success.
  EXPECT_FALSE(ErrorT(0, "").AsError());
  errs::error asErr = ErrorT(0x10000004, "").AsError();
  ASSERT_TRUE(asErr);
  EXPECT_EQ(asErr.Error(), "Invalid fileid");
  // The concrete record can be taken back out of the general error with its code intact. This is
  // an ASSERT because the next line dereferences the pointer.
  ASSERT_NE(asErr.As<ErrorT>(), nullptr);
  EXPECT_EQ(asErr.As<ErrorT>()->ErrCode, 0x10000004);
  // Printed with Go's verbs it shows its text.
  EXPECT_EQ(gofmt::Sprintf("err: %v", ErrorT(0x10000000, "")), "err: Error Contacting Vorn");
}

TEST(UUID, TextFormAndParsing) {
  objstore::UUID u;
  // Byte i becomes 0x11 * i, for example 0x11 for 1 and 0xff for 15. All sixteen bytes differ, so
  // a swapped byte would show in the text.
  for (int i = 0; i < 16; ++i) u.b[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_FALSE(u.IsZero());
  EXPECT_TRUE(objstore::UUID{}.IsZero());
  EXPECT_EQ(objstore::UUID{}.String(), "00000000-0000-0000-0000-000000000000");

  struct Row {
    const char* in;
    bool ok;
    const char* err;
  };
  // The length is judged before the format: "xyz" is wrong in both ways and reports its length.
  // Only a text of 36 characters gets as far as the format error, for a wrong separator or a digit
  // that is not hexadecimal. Upper-case digits parse to the same value.
  const std::vector<Row> rows = {
      {"00112233-4455-6677-8899-aabbccddeeff", true, ""},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true, ""},
      {"", false, "invalid UUID length: 0"},
      {"xyz", false, "invalid UUID length: 3"},
      {"00112233-4455-6677-8899-aabbccddeef", false, "invalid UUID length: 35"},
      {"00112233x4455-6677-8899-aabbccddeeff", false, "invalid UUID format"},
      {"0011223g-4455-6677-8899-aabbccddeeff", false, "invalid UUID format"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto [v, err] = objstore::ParseUUID(r.in);
    EXPECT_EQ(!err, r.ok);
    if (r.ok) {
      EXPECT_EQ(v, u);
    } else {
      EXPECT_EQ(err.Error(), r.err);
    }
  }
}

TEST(EABlob, LittleEndianLayout) {
  objstore::EABlob e;
  e.ChunkSize = 4194304;           // 0x400000
  // Eight different bytes, so any mistake in the byte order shows. The chunk size 0x400000 alone
  // has a single non-zero byte, the third.
  e.FileSize = 0x0102030405060708;
  for (int i = 0; i < 16; ++i) e.FileID.b[i] = static_cast<uint8_t>(0xa0 + i);
  e.Version = 1;
  std::array<uint8_t, 36> bytes{};
  e.Encode(bytes);
  // The record is 36 bytes: two 8-byte sizes, the 16 id bytes in their own order, and a 4-byte
  // version. Only the integers are little-endian.
  const std::array<uint8_t, 36> want = {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,              // chunk size
                                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,              // file size
                                        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,  // file id
                                        0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,                          //
                                        0x01, 0x00, 0x00, 0x00};                                     // version
  EXPECT_EQ(bytes, want);
  auto [back, err] = objstore::EABlob::Decode(bytes);
  ASSERT_FALSE(err);
  EXPECT_EQ(back, e);

  // A negative version survives as it is; a short record is refused.
  bytes[32] = bytes[33] = bytes[34] = bytes[35] = 0xff;
  // The version occupies bytes 32 to 35, and four 0xff bytes there read back as -1.
  EXPECT_EQ(objstore::EABlob::Decode(bytes).first.Version, -1);
  EXPECT_TRUE(objstore::EABlob::Decode(std::span<const uint8_t>(bytes.data(), 35)).second);
}

TEST(ChunkPool, BuffersComeBackOnEveryPath) {
  auto pool = objstore::ChunkPool::New(1024);
  {
    objstore::ChunkBuf a = pool->Get();
    objstore::ChunkBuf b = pool->Get();
    EXPECT_EQ(a.cap(), 1024u);
    EXPECT_EQ(pool->Allocated(), 2u);
    // Two buffers are still out after the move. Releasing b then makes one idle, not two, because
    // a no longer holds anything.
    objstore::ChunkBuf moved = std::move(a);  // the moved-from handle gives nothing back
    EXPECT_FALSE(a);
    b.Release();
    EXPECT_FALSE(b);
    EXPECT_EQ(pool->Idle(), 1u);
    // Get takes the one idle buffer first, then the assignment gives back the one moved held. The
    // idle count goes 1, 0, 1 and nothing new is allocated.
    moved = pool->Get();  // assignment returns the buffer it held
    EXPECT_EQ(pool->Idle(), 1u);
  }
  EXPECT_EQ(pool->Idle(), 2u);
  // Warm: no new buffer.
  for (int i = 0; i < 10; ++i) pool->Get();
  // Each temporary handle in the loop dies at the end of its statement, so its buffer is idle
  // again before the next Get.
  EXPECT_EQ(pool->Allocated(), 2u);

  // A buffer outliving every other handle of its pool still returns safely.
  objstore::ChunkBuf last = objstore::ChunkPool::New(16)->Get();
  // A size over the capacity is cut down to it rather than refused: 100 becomes 16.
  last.set_size(100);
  EXPECT_EQ(last.size(), 16u);  // never beyond the buffer
}

TEST(ChunkPool, SharedByManyThreads) {
  auto pool = objstore::ChunkPool::New(4096);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // A thread holds one buffer at a time, so eight threads can never need more than eight,
    // however their 200 rounds interleave.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        objstore::ChunkBuf b = pool->Get();
        b.space()[0] = std::byte{1};
      }
    });
  }
  // Destroying a jthread joins it. The counts below are stable only once every thread has given
  // its last buffer back.
  threads.clear();
  EXPECT_EQ(pool->Idle(), pool->Allocated());
  EXPECT_LE(pool->Allocated(), 8u);
}

TEST(ReadCloser, ViewsAndOwnedTexts) {
  const std::string src = "hello world";
  auto view = objstore::ReadCloser::Over(std::as_bytes(std::span(src.data(), src.size())));
  std::array<std::byte, 5> part{};
  // Read takes "hello" and moves the position on. Remaining shows the rest without consuming it,
  // which is why ReadAll still returns the same text, and a read at the end gives 0.
  EXPECT_EQ(view.Read(part), 5u);
  EXPECT_EQ(view.Remaining(), " world");
  EXPECT_EQ(view.ReadAll(), " world");
  EXPECT_EQ(view.Read(part), 0u);
  EXPECT_FALSE(view.Close());

  // A text this short usually lies inside the std::string object itself, so a reader that kept a
  // pointer to the old characters would dangle after the move below.
  auto owned = objstore::ReadCloser::Owning("abc");
  auto moved = std::move(owned);  // a short text moves with its stream
  EXPECT_EQ(moved.ReadAll(), "abc");
  EXPECT_FALSE(moved.Close());
  EXPECT_EQ(moved.Remaining(), "");
}

}  // namespace
