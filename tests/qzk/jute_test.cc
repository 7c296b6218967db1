// ZooKeeper's wire encoding: the requests' exact bytes, and the decoders'
// checks on what the server sends (lengths before use, fixed parts, trailing
// bytes), including the frame splitter's limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/qzk/jute.h"

namespace {

using namespace qzk;

// Turns raw bytes into lower-case hex so that a failed comparison can be read. The loop variable
// is unsigned on purpose: with a signed char, a byte such as 0xff would be negative and c >> 4
// would index before the digit table. The byte 0x2f gives "2f".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// These helpers build the decoders' input with the Writer under test. That input is only as good
// as the Writer, whose own output RequestBytes compares with literal hex.
std::string Int(int32_t v) { return Writer().Int(v).Bytes(); }
std::string Long(int64_t v) { return Writer().Long(v).Bytes(); }
std::string Str(const std::string& s) { return Writer().String(s).Bytes(); }

// Encodes a node status of 68 bytes: four longs, three ints, a long, two ints and a last long.
// Only the version and data length vary. The final 5 is what the decoder must return as pzxid, so
// a field skipped or read at the wrong width shows up there.
std::string StatBytes(int32_t version, int32_t data_length) {
  Writer w;
  w.Long(1).Long(2).Long(3).Long(4).Int(version).Int(0).Int(0).Long(0).Int(data_length).Int(0).Long(5);
  return w.Bytes();
}

TEST(Jute, RequestBytes) {
  ConnectRequest cr;
  // 1000 is 0x3e8, the third field of the expected session request. The frame length in front,
  // 0x2d, is 45 bytes: 4 + 8 + 4 + 8, then a 4-byte password length, 16 password bytes and 1 flag
  // byte.
  cr.timeOut = 1000;
  const struct {
    const char* name;
    std::string got;
    std::string want_hex;
  } cases[] = {
      {"session request, framed", Writer().Buffer(EncodeConnectRequest(cr)).Bytes(),
       "0000002d" "00000000" "0000000000000000" "000003e8" "0000000000000000"
       "00000010" "00000000000000000000000000000000" "00"},
      {"request header of the auth packet", EncodeRequestHeader(kXidAuth, kOpAuth), "fffffffc00000064"},
      {"auth packet", EncodeAuth("digest", "u:p"), "00000000" "00000006" "646967657374" "00000003" "753a70"},
      {"get data with a watch", EncodePathWatch("/a", true), "00000002" "2f61" "01"},
      {"exists without a watch", EncodePathWatch("/a", false), "00000002" "2f61" "00"},
      {"create, persistent, one digest entry",
       EncodeCreate("/n", "error", {ACL{kPermAll, "digest", "u:x="}}, 0),
       "00000002" "2f6e" "00000005" "6572726f72" "00000001" "0000001f" "00000006" "646967657374" "00000004"
       "753a783d" "00000000"},
      {"negative numbers", Writer().Int(-1).Long(-2).Bytes(), "ffffffff" "fffffffffffffffe"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want_hex) << c.name;
}

TEST(Jute, FrameLengthsAreCheckedBeforeTheFrameIsRead) {
  const struct {
    const char* name;
    // Held in 64 bits so that the case one above the limit is computed in a wide type; it is
    // narrowed to the 32-bit wire form only when fed.
    int64_t length;
    size_t min;
    bool ok;
  } cases[] = {
      {"header only", 16, kReplyHeaderSize, true},
      {"largest allowed", static_cast<int64_t>(kMaxFrame), kReplyHeaderSize, true},
      {"one above the limit", static_cast<int64_t>(kMaxFrame) + 1, kReplyHeaderSize, false},
      {"far above the limit", 0x7fffffff, kReplyHeaderSize, false},
      {"negative", -1, kReplyHeaderSize, false},
      {"below the reply header", 15, kReplyHeaderSize, false},
      {"empty", 0, kReplyHeaderSize, false},
      {"below the session answer", 19, kConnectResponseFixed, false},
      {"session answer without the flag", 20, kConnectResponseFixed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The minimum differs by phase: an ordinary reply needs at least its 16-byte header, a session
    // answer its 20 fixed bytes. A length of 19 is therefore refused under the second minimum,
    // though the first would admit it.
    FrameReader fr(c.min);
    fr.Feed(Int(static_cast<int32_t>(c.length)));
    std::string frame;
    errs::error err;
    // The verdict comes from the length alone, before any payload arrives.
    EXPECT_FALSE(fr.Next(frame, err));
    // Next returns false both for a refused length and for a good one still waiting for its
    // payload, so only err tells the two apart.
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << (err ? err.Error() : "");
    if (err) {
      // The message must show the length as a signed number: the bytes ffffffff are reported as
      // -1.
      EXPECT_NE(err.Error().find("bad frame length " + std::to_string(static_cast<int32_t>(c.length))),
                std::string::npos) << err.Error();
    }
  }
}

TEST(Jute, FramesArriveInPieces) {
  std::string stream;
  const std::vector<std::string> payloads = {std::string(16, 'a'), std::string(40, 'b'), std::string(16, 'c')};
  for (const auto& p : payloads) stream += Writer().Buffer(p).Bytes();
  // The stream is 20 + 44 + 20 = 84 bytes. Steps of 1 and 3 split the length prefix itself. With
  // 17, the second piece ends the first frame and starts the next. The last step delivers all
  // three frames in one Feed, which is why Next is called in a loop.
  for (size_t step : {size_t{1}, size_t{3}, size_t{17}, stream.size()}) {
    FrameReader fr;
    std::vector<std::string> got;
    for (size_t off = 0; off < stream.size(); off += step) {
      fr.Feed(std::string_view(stream).substr(off, step));
      std::string frame;
      errs::error err;
      while (fr.Next(frame, err)) got.push_back(frame);
      // When the loop ends, false must mean that more bytes are needed, not that the reader
      // failed.
      ASSERT_FALSE(err) << err.Error();
    }
    EXPECT_EQ(got, payloads) << "step " << step;
    EXPECT_EQ(fr.Buffered(), 0u);
  }
}

TEST(Jute, ReplyHeaderAndBodies) {
  ReplyHeader h;
  std::string_view body;
  // Every byte of the zxid differs, so a wrong byte order cannot pass unnoticed. The frame is a
  // named string because body is a view and needs its storage to live on.
  const std::string frame = Int(7) + Long(0x1122334455667788) + Int(kNoNode) + "rest";
  ASSERT_FALSE(DecodeReplyHeader(frame, h, body));
  EXPECT_EQ(h.xid, 7);
  EXPECT_EQ(h.zxid, 0x1122334455667788);
  EXPECT_EQ(h.err, kNoNode);
  EXPECT_EQ(body, "rest");
  // One byte short of the 16-byte header. An error converts to true, so EXPECT_TRUE expects a
  // refusal here and ASSERT_FALSE elsewhere expects success.
  EXPECT_TRUE(DecodeReplyHeader(frame.substr(0, 15), h, body));

  std::string data;
  Stat st;
  ASSERT_FALSE(DecodeGetData(Str("info") + StatBytes(3, 4), data, st));
  EXPECT_EQ(data, "info");
  EXPECT_EQ(st.version, 3);
  EXPECT_EQ(st.dataLength, 4);
  EXPECT_EQ(st.pzxid, 5);
  // A length of -1 is valid and gives empty data, replacing the "info" left by the previous
  // decode; -2 is refused in the next test.
  ASSERT_FALSE(DecodeGetData(Int(-1) + StatBytes(0, 0), data, st));  // null data
  EXPECT_EQ(data, "");

  WatcherEvent ev;
  ASSERT_FALSE(DecodeWatcherEvent(Int(kEventNodeDataChanged) + Int(kStateSyncConnected) + Str("/x"), ev));
  EXPECT_EQ(ev.type, kEventNodeDataChanged);
  EXPECT_EQ(ev.state, kStateSyncConnected);
  EXPECT_EQ(ev.path, "/x");

  std::string path;
  ASSERT_FALSE(DecodeCreate(Str("/made"), path));
  EXPECT_EQ(path, "/made");

  std::vector<ACL> acl;
  ASSERT_FALSE(DecodeGetACL(Int(1) + Int(31) + Str("digest") + Str("u:x=") + StatBytes(0, 0), acl, st));
  EXPECT_EQ(acl, (std::vector<ACL>{{31, "digest", "u:x="}}));

  ConnectResponse cr;
  // These 36 bytes end with the password. The flag is optional: without it readOnly is false, and
  // one further byte of 1 sets it.
  const std::string answer = Int(0) + Int(4000) + Long(0x0102030405060708) + Str(std::string(16, 'p'));
  ASSERT_FALSE(DecodeConnectResponse(answer, cr));  // an older server: no read-only flag
  EXPECT_EQ(cr.timeOut, 4000);
  EXPECT_EQ(cr.sessionId, 0x0102030405060708);
  EXPECT_FALSE(cr.readOnly);
  ASSERT_FALSE(DecodeConnectResponse(answer + std::string(1, '\1'), cr));
  EXPECT_TRUE(cr.readOnly);
}

// Every decoder refuses lengths that run past what it was given, negative
// lengths and trailing bytes, without reading or reserving beyond the input.
TEST(Jute, MalformedBodiesAreRefused) {
  // The lambdas below capture these by reference, so all cases decode into the same objects and
  // the capacity checks at the end cover the whole run.
  std::string data, path;
  Stat st;
  WatcherEvent ev;
  std::vector<ACL> acl;
  ConnectResponse cr;
  const struct {
    const char* name;
    std::function<errs::error()> decode;
  } cases[] = {
      {"data longer than the frame", [&] { return DecodeGetData(Int(1000) + "ab" + StatBytes(0, 0), data, st); }},
      {"data length negative", [&] { return DecodeGetData(Int(-2) + StatBytes(0, 0), data, st); }},
      {"data length huge", [&] { return DecodeGetData(Int(0x7fffffff), data, st); }},
      {"status cut short", [&] { return DecodeGetData(Str("x") + StatBytes(0, 0).substr(0, 60), data, st); }},
      {"trailing bytes after the status", [&] { return DecodeGetData(Str("x") + StatBytes(0, 0) + "z", data, st); }},
      {"status alone, short", [&] { return DecodeStat(StatBytes(0, 0).substr(1), st); }},
      {"event path runs past the end", [&] { return DecodeWatcherEvent(Int(3) + Int(3) + Int(9) + "/x", ev); }},
      {"event without a path", [&] { return DecodeWatcherEvent(Int(3) + Int(3), ev); }},
      {"created path with trailing bytes", [&] { return DecodeCreate(Str("/a") + "zz", path); }},
      {"access list count beyond the bytes",
       [&] { return DecodeGetACL(Int(0x7fffffff) + Int(31) + Str("d") + Str("i"), acl, st); }},
      {"access list count negative", [&] { return DecodeGetACL(Int(-5) + StatBytes(0, 0), acl, st); }},
      {"session answer too short", [&] { return DecodeConnectResponse(std::string(19, '\0'), cr); }},
      {"session password past the end",
       [&] { return DecodeConnectResponse(Int(0) + Int(4000) + Long(1) + Int(64) + "pp", cr); }},
      {"session answer with two trailing bytes",
       [&] { return DecodeConnectResponse(Int(0) + Int(4000) + Long(1) + Str("") + "\1\1", cr); }},
  };
  for (const auto& c : cases) {
    errs::error err = c.decode();
    // Must be fatal, since the next line reads the text of an error that has to exist.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Error().find("malformed"), std::string::npos) << c.name << ": " << err.Error();
  }
  // Nothing larger than the input was made.
  EXPECT_LE(data.capacity(), 64u);
  // The access list case claims 0x7fffffff entries but carries only one. Reserving by the claimed
  // count would show here, as clearing a vector keeps its capacity.
  EXPECT_LE(acl.capacity(), 4u);
}

TEST(Jute, CodeTexts) {
  EXPECT_EQ(CodeText(kNoAuth), "NoAuth (not authorised for this node)");
  EXPECT_EQ(CodeText(kNoNode), "NoNode (node does not exist)");
  // A code without a text of its own falls back to its number, so an unexpected server answer can
  // still be identified.
  EXPECT_EQ(CodeText(-999), "error code -999");
}

}  // namespace
