// Any bytes as one of the binary records read from files and attributes: the
// stub signature (".cbvsig"), the data record inside it, a file identity in
// text, the status record "yolvar.wirrostat" in both views, and a share-mode
// database record. Each must decode to a value or an error, and a value that
// decodes must encode back to exactly the bytes it came from.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "engine/stub/stub.h"
#include "platform/sharemode_record.h"
#include "platform/wirrostat.h"
#include "storage/objstore/errors.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto [sig, err] = engine::DecodeStubSignature(input); !err) {
    auto [again, eerr] = engine::EncodeStubSignature(sig);
    Check(!eerr && again == input);
  }

  if (auto [blob, err] = objstore::EABlob::Decode(std::span<const uint8_t>(data, size)); !err) {
    uint8_t out[objstore::EABlob::kSize];
    blob.Encode(std::span<uint8_t, objstore::EABlob::kSize>(out));
    Check(size >= objstore::EABlob::kSize && std::equal(out, out + sizeof out, data));
  }

  if (auto [id, err] = objstore::ParseUUID(input); !err) Check(EqualFold(id.String(), input));

  wirrostat::zyv_wirrostat_v1 v1;
  if (!wirrostat::DecodeV1(input, v1)) Check(wirrostat::EncodeV1(v1) == input.substr(0, wirrostat::kV1Size));
  wirrostat::zyv_wirrostat_v2 v2;
  if (!wirrostat::DecodeV2(input, v2)) Check(wirrostat::EncodeV2(v2) == input.substr(0, wirrostat::kV2Size));

  if (auto entries = sharemode::record::DecodeEntries(data, size))
    Check(sharemode::record::EncodeEntries(*entries) == input);
  return 0;
}
