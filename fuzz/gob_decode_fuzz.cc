// Any bytes as a stream of the encoding, read three ways: into C++ records of
// every kind (the RPC heads, a report map, records with lists, arrays, maps,
// pointers and interface values), as run-time values, and skipped. Every way
// must end in values or errors: no crash, no hang, no allocation out of
// proportion to the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/gob/gob.h"

namespace fz {

struct Inner {
  std::string Name;
  std::array<uint8_t, 16> Id{};
  int8_t Small = 0;
};
GOB_RECORD(Inner, "Inner", gob::F("Name", &Inner::Name), gob::F("Id", &Inner::Id), gob::F("Small", &Inner::Small))

struct Outer {
  bool Flag = false;
  int64_t Int = 0;
  uint32_t Uint = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  gob::Bytes Blob;
  std::vector<std::string> Texts;
  std::vector<Inner> Inners;
  std::map<std::string, gob::Any> Metadata;
  std::unordered_map<int64_t, Inner> ByNumber;
  std::optional<Inner> Maybe;
  gob::Any Iface;
  std::vector<std::vector<uint16_t>> Grid;
};
GOB_RECORD(Outer, "Outer", gob::F("Flag", &Outer::Flag), gob::F("Int", &Outer::Int), gob::F("Uint", &Outer::Uint),
           gob::F("F32", &Outer::F32), gob::F("F64", &Outer::F64), gob::F("Text", &Outer::Text),
           gob::F("Blob", &Outer::Blob), gob::F("Texts", &Outer::Texts), gob::F("Inners", &Outer::Inners),
           gob::F("Metadata", &Outer::Metadata), gob::F("ByNumber", &Outer::ByNumber), gob::F("Maybe", &Outer::Maybe),
           gob::F("Iface", &Outer::Iface), gob::F("Grid", &Outer::Grid))

struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
};
GOB_RECORD(Request, "Request", gob::F("ServiceMethod", &Request::ServiceMethod), gob::F("Seq", &Request::Seq))

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr int kValues = 8;
  {
    gob::MemorySource src(input);
    gob::Decoder dec(&src);
    for (int i = 0; i < kValues; ++i) {
      errs::error err;
      switch (i % 3) {
        case 0: {
          fz::Request r;
          err = dec.Decode(&r);
          break;
        }
        case 1: {
          fz::Outer o;
          err = dec.Decode(&o);
          break;
        }
        default: {
          std::unordered_map<std::string, std::string> m;
          err = dec.Decode(&m);
          break;
        }
      }
      if (gob::IsEOF(err) || src.Remaining() == 0) break;
    }
  }
  {
    gob::MemorySource src(input);
    gob::Decoder dec(&src);
    for (int i = 0; i < kValues; ++i) {
      gob::Value v(gob::RuntimeType(gob::TypeOf<bool>()));
      if (gob::IsEOF(dec.DecodeValue(&v)) || src.Remaining() == 0) break;
      // What was read travels again.
      gob::Encoder enc;
      (void)enc.EncodeValue(v);
    }
  }
  {
    gob::MemorySource src(input);
    gob::Decoder dec(&src);
    for (int i = 0; i < kValues; ++i)
      if (gob::IsEOF(dec.Skip()) || src.Remaining() == 0) break;
  }
  return 0;
}
