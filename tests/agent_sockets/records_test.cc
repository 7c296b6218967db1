// Byte images of the socket records, against the layouts as published.
#include "fixture.h"

namespace {

using namespace socktest;

TEST(Records, EventHeadAndReply) {
  // The fields are little-endian 32-bit words: the bytes 98 ba dc fe read as 0xFEDCBA98.
  const agent::InputHdr h = agent::DecodeInputHdr(Unhex("98badcfe0400000004000000"));
  EXPECT_EQ(h.EvMagic, 0xFEDCBA98u);
  EXPECT_EQ(h.EvType, 4u);
  EXPECT_EQ(h.EvDataLen, 4u);
  // Bytes a short head lacks read as zero.
  EXPECT_EQ(agent::DecodeInputHdr(Unhex("98badcfe03")).EvType, 3u);
  EXPECT_EQ(agent::DecodeInputHdr(Unhex("98badcfe03")).EvDataLen, 0u);
  EXPECT_EQ(Hex(agent::EventReply()), "98badcfe00000000");
}

TEST(Records, ReplyHead) {
  agent::ReplyHead h;
  // Eight of the twelve bytes are not enough: a reply head is refused where an event head would be
  // filled with zeros.
  EXPECT_FALSE(agent::DecodeReplyHead(Unhex("98badcfe0c000000"), &h));
  ASSERT_TRUE(agent::DecodeReplyHead(Unhex("98badcfe0c000000fbffffff"), &h));
  // The bytes fb ff ff ff are 0xFFFFFFFB, which is -5 as a signed number.
  EXPECT_EQ(h.Err, -5);
  EXPECT_EQ(h.RepSize, 12u);
}

TEST(Records, NamesAndPathsAreCutToTheirFields) {
  const std::string name64(64, 'N'), name70(70, 'N');
  const std::string ev = agent::EncodeAddTierEvent(name70, "S", std::string(5000, 'p'));
  ASSERT_EQ(ev.size(), agent::kAddTierEventSize);
  EXPECT_EQ(ev.substr(0, 64), name64);  // a full field has no terminator
  EXPECT_EQ(ev.substr(64, 64), Field("S", 64));
  // The one path argument fills two fields, at 128 and at 128 + 4096 = 4224, each cut from 5000
  // bytes to 4096.
  EXPECT_EQ(ev.substr(128, 4096), std::string(4096, 'p'));
  EXPECT_EQ(ev.substr(4224, 4096), std::string(4096, 'p'));
  const std::string msg = agent::EncodeCifsMsgbuf(agent::kCifsUnpair, "P", "S", "");
  ASSERT_EQ(msg.size(), agent::kCifsMsgbufSize);
  // Comparing up to the end also fixes the size at 144 + 8192 = 8336 bytes.
  EXPECT_EQ(msg.substr(144), std::string(8192, '\0'));
}

}  // namespace
