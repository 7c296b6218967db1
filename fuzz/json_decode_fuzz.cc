// Any bytes as JSON from the outside, read the ways the programs read it:
// as a value of any shape, into a record of every field kind, as the agent
// configuration (the configuration servers' reply and the IPC file), as the
// directory's "quarnhost-info" value, as a chunk list reply, and as a policy
// (parsed, evaluated, written back). Every way must end in a value or an
// error; what was read must write again, and a configuration written must
// read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/discovery/agtconfig.h"
#include "foundation/discovery/discovery.h"
#include "foundation/gojson.h"
#include "storage/policyrules/policy.h"

namespace fz {

struct Inner {
  std::string Name;
  int8_t Small = 0;
  std::optional<std::vector<std::string>> Maybe;
  static constexpr auto GoJsonFields() {
    return gojson::Record<Inner>("fz.Inner", gojson::Field("name", &Inner::Name), gojson::Field("small", &Inner::Small),
                                 gojson::Field("maybe", &Inner::Maybe, gojson::kOmitEmpty));
  }
};

struct Outer {
  bool Flag = false;
  int64_t Int = 0;
  int32_t I32 = 0;
  uint16_t U16 = 0;
  uint64_t Uint = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  std::vector<uint8_t> Blob;
  std::vector<Inner> Inners;
  std::optional<Inner> Ptr;
  std::map<std::string, int64_t> ByName;
  std::unordered_map<int64_t, std::string> ByNumber;
  std::map<uint8_t, bool> BySmall;
  gojson::Json Any;
  static constexpr auto GoJsonFields() {
    using O = Outer;
    return gojson::Record<O>(
        "fz.Outer", gojson::Field("flag", &O::Flag), gojson::Field("int", &O::Int), gojson::Field("i32", &O::I32),
        gojson::Field("u16", &O::U16), gojson::Field("uint", &O::Uint), gojson::Field("f32", &O::F32),
        gojson::Field("f64", &O::F64), gojson::Field("text", &O::Text, gojson::kOmitEmpty),
        gojson::Field("blob", &O::Blob), gojson::Field("inners", &O::Inners), gojson::Field("ptr", &O::Ptr),
        gojson::Field("byname", &O::ByName), gojson::Field("bynumber", &O::ByNumber),
        gojson::Field("bysmall", &O::BySmall), gojson::Field("any", &O::Any));
  }
};

// One element of the chunk-list reply, as the object-store tasks declare it.
struct ChunkRef {
  std::string ChunkID;
  int64_t OffsetNo = 0;
  static constexpr auto GoJsonFields() {
    return gojson::Record<ChunkRef>("objstore.FileChunkInfoT", gojson::Field("chunkid", &ChunkRef::ChunkID),
                                    gojson::Field("offset", &ChunkRef::OffsetNo));
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out;

  {
    gojson::Json any;
    if (!gojson::Unmarshal(input, any)) (void)gojson::Marshal(any, out);
  }
  {
    fz::Outer o;
    (void)gojson::Unmarshal(input, o);
    out.clear();
    (void)gojson::Marshal(o, out);
  }
  {
    discovery::AgtQuarnInfo cfg;
    (void)discovery::UnmarshalAgtQuarnInfo(input, cfg);
    // What the agent writes into the IPC file reads back as the same record.
    const std::string written = discovery::MarshalAgtQuarnInfo(cfg);
    discovery::AgtQuarnInfo again;
    fz::Check(!discovery::UnmarshalAgtQuarnInfo(written, again));
    fz::Check(again == cfg);
  }
  {
    discovery::TelvCxtQuarnInfo q;
    (void)gojson::Unmarshal(input, q);
  }
  {
    std::optional<std::vector<fz::ChunkRef>> list;
    (void)gojson::Unmarshal(input, list);
  }
  {
    policyrules::Policy p;
    if (!p.UnmarshalJSON(input)) {
      policyrules::FileMetaData meta;
      meta.FolderPath = "/home/ann/projects";
      meta.FileName = "report.docx";
      meta.FileSize = 123456;
      meta.AccessTime = 1600000000;
      meta.ModifiedTime = 1500000000;
      (void)p.EvaluateAt(meta, 1700000000);
      (void)p.MarshalJSON();
    }
  }
  return 0;
}
