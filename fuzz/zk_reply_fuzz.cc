// Any bytes as what a ZooKeeper server sends: the session answer, then a
// stream of framed replies, watch notifications and ping answers, fed in
// pieces and decoded with every body decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qzk/jute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;  // how the bytes arrive
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  qzk::FrameReader frames(qzk::kConnectResponseFixed);
  bool session = false;
  for (size_t off = 0; off < in.size(); off += piece) {
    frames.Feed(in.substr(off, piece));
    std::string frame;
    errs::error err;
    while (frames.Next(frame, err)) {
      if (!session) {
        qzk::ConnectResponse cr;
        (void)qzk::DecodeConnectResponse(frame, cr);
        session = true;
        frames.set_min_frame(qzk::kReplyHeaderSize);
        continue;
      }
      qzk::ReplyHeader h;
      std::string_view body;
      if (qzk::DecodeReplyHeader(frame, h, body)) continue;
      qzk::WatcherEvent ev;
      qzk::Stat st;
      std::string text;
      std::vector<qzk::ACL> acl;
      (void)qzk::DecodeWatcherEvent(body, ev);
      (void)qzk::DecodeStat(body, st);
      (void)qzk::DecodeGetData(body, text, st);
      (void)qzk::DecodeCreate(body, text);
      (void)qzk::DecodeGetACL(body, acl, st);
      (void)qzk::CodeText(h.err);
    }
    if (err) return 0;  // the connection would be closed here
  }
  return 0;
}
