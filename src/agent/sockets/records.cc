// The packed little-endian records of the Wirro and CIFS sockets.
#include <cstring>

#include "agent/sockets/sockets.h"

namespace agent {
namespace {

// Builds and takes apart the fixed-layout records sent over the sockets. Encoders append fields
// through PutU32 and PutField, so the order of the calls is the layout; decoders read words back
// at fixed offsets through GetU32. Numbers take four bytes, lowest first: 0x01020304 is written as
// 04 03 02 01. Shifting bytes this way keeps the records independent of the host's byte order and
// struct padding.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Bytes past the end read as zero. The cast to uint8_t prevents sign extension, so 0xFF counts
    // as 255.
    const uint8_t byte = at + i < b.size() ? static_cast<uint8_t>(b[at + i]) : 0;
    v |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return v;
}

// `s` in a field of `size` bytes: cut to the field, zero-filled.
void PutField(std::string& out, std::string_view s, size_t size) {
  // Exactly `size` bytes are appended, so later fields keep their offsets: "vol" in a field of 8
  // gives 3 characters and 5 zeros.
  const size_t n = std::min(s.size(), size);
  out.append(s.data(), n);
  out.append(size - n, '\0');
}

}  // namespace

InputHdr DecodeInputHdr(std::string_view b) { return {GetU32(b, 0), GetU32(b, 4), GetU32(b, 8)}; }

std::string EncodeInputHdr(const InputHdr& h) {
  std::string out;
  PutU32(out, h.EvMagic);
  PutU32(out, h.EvType);
  PutU32(out, h.EvDataLen);
  return out;
}

std::string EventReply() {
  std::string out;
  PutU32(out, kWirroMagic);
  PutU32(out, 0);
  return out;
}

std::string EncodeWirroHead(uint32_t verb, uint32_t version, uint32_t payloadLen) {
  std::string out;
  out.reserve(kWirroHeadSize);
  PutU32(out, kWirroMagic);
  PutU32(out, kWirroReqId);
  // The 12 covers verb, version and payload length at four bytes each: a payload of 100 bytes
  // gives 112 here and 100 in the last word.
  PutU32(out, 12 + payloadLen);  // the QuarnRpcMsgT head and the payload
  PutU32(out, verb);
  PutU32(out, version);
  PutU32(out, payloadLen);
  return out;
}

std::string EncodeAddTierEvent(std::string_view primary, std::string_view secondary, std::string_view mountPath) {
  std::string out;
  out.reserve(kAddTierEventSize);
  PutField(out, primary, kNameField);
  PutField(out, secondary, kNameField);
  // The record has two path fields, and both get the same mount path.
  PutField(out, mountPath, kPathField);
  PutField(out, mountPath, kPathField);
  return out;
}

std::string EncodeRemoveTierEvent(bool force, std::string_view primary, std::string_view secondary,
                                  std::string_view mountPath) {
  std::string out;
  out.reserve(kRemoveTierEventSize);
  out.push_back(force ? 1 : 0);
  // Pads the flag to four bytes, so the primary name starts at offset 4.
  out.append(3, '\0');
  PutField(out, primary, kNameField);
  PutField(out, secondary, kNameField);
  PutU32(out, static_cast<uint32_t>(mountPath.size()));
  PutField(out, mountPath, kPathField);
  return out;
}

bool DecodeReplyHead(std::string_view b, ReplyHead* h) {
  // A short buffer leaves *h untouched; bytes after the head are ignored.
  if (b.size() < kReplyHeadSize) return false;
  h->IpcSig = GetU32(b, 0);
  h->RepSize = GetU32(b, 4);
  // Err is signed: the bytes FF FF FF FF become -1.
  h->Err = static_cast<int32_t>(GetU32(b, 8));
  return true;
}

std::string EncodeReplyHead(const ReplyHead& h) {
  std::string out;
  PutU32(out, h.IpcSig);
  PutU32(out, h.RepSize);
  PutU32(out, static_cast<uint32_t>(h.Err));
  return out;
}

std::string EncodeCifsHeader() {
  std::string out;
  PutU32(out, kWirroMagic);
  PutU32(out, kCifsReqId);
  // Announces the size of the message that EncodeCifsMsgbuf builds, which the sender writes right
  // after this header.
  PutU32(out, static_cast<uint32_t>(kCifsMsgbufSize));
  return out;
}

std::string EncodeCifsMsgbuf(uint32_t cmd, std::string_view primary, std::string_view secondary,
                             std::string_view mountPath) {
  std::string out;
  out.reserve(kCifsMsgbufSize);
  PutU32(out, 16);  // msgverb
  PutU32(out, 1);   // msgversion
  PutU32(out, static_cast<uint32_t>(kMirlEventSize));
  PutU32(out, cmd);
  PutField(out, primary, kNameField);
  PutField(out, secondary, kNameField);
  PutField(out, mountPath, kPathField);
  PutField(out, mountPath, kPathField);
  return out;
}

}  // namespace agent
