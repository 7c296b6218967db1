// What a volume's read hook sends the kernel module stand-in for one read of
// a stub, over the module's Unix socket: a fixed head, then the volume path,
// the backing path and the stub signature. The module answers with one
// 32-bit errno (0: serve the read from the file). Testbed only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kmodwire {

inline constexpr char kMagic[4] = {'K', 'M', 'R', '1'};
inline constexpr size_t kAskHeadSize = 4 + 8 * 3 + 4 * 3;
inline constexpr uint32_t kMaxPath = 8192;
inline constexpr uint32_t kMaxSignature = 64 << 10;

struct AskHead {
  uint64_t offset = 0, size = 0, file_size = 0;
  uint32_t volume_len = 0, backing_len = 0, signature_len = 0;
  size_t rest_size() const { return size_t{volume_len} + backing_len + signature_len; }
};

inline void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline uint64_t Get(const std::string& in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[off + i]);
  return v;
}

inline std::string EncodeAsk(uint64_t offset, uint64_t size, uint64_t file_size, const std::string& volume_path,
                             const std::string& backing_path, const std::string& signature) {
  std::string out(kMagic, 4);
  Put(out, offset, 8);
  Put(out, size, 8);
  Put(out, file_size, 8);
  Put(out, volume_path.size(), 4);
  Put(out, backing_path.size(), 4);
  Put(out, signature.size(), 4);
  return out + volume_path + backing_path + signature;
}

// False for a head that is not one (wrong magic, lengths out of bounds).
inline bool DecodeAskHead(const std::string& in, AskHead& h) {
  if (in.size() != kAskHeadSize || std::memcmp(in.data(), kMagic, 4) != 0) return false;
  h.offset = Get(in, 4, 8);
  h.size = Get(in, 12, 8);
  h.file_size = Get(in, 20, 8);
  h.volume_len = static_cast<uint32_t>(Get(in, 28, 4));
  h.backing_len = static_cast<uint32_t>(Get(in, 32, 4));
  h.signature_len = static_cast<uint32_t>(Get(in, 36, 4));
  return h.volume_len <= kMaxPath && h.backing_len <= kMaxPath && h.signature_len <= kMaxSignature;
}

}  // namespace kmodwire
