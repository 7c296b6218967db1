// A corpus of values of the Quarn records that the Go oracle
// (oracle/main.go) holds too, value for value and in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_records.h"
#include "wire/gob/gob.h"

namespace corpus {

// One value of the corpus: writes it, or reads the next value and compares.
struct Entry {
  // Put in front of failure text so a mismatch names its entry; Make writes just the value, so the
  // label never reaches the stream.
  std::string name;
  std::function<errs::error(gob::Encoder&)> encode;
  // Consumes one value from the decoder. The stream holds no labels, so entries have to be checked
  // in list order on a single decoder, and after a failed read the later results may mean little.
  std::function<testing::AssertionResult(gob::Decoder&)> check;
};

// Captures one value in two closures, which hides T and lets values of different types share one
// vector. T is deduced from the argument: 3.25 gives double, while a bare literal "top" would give
// const char*, hence the explicit std::string there. T must be copyable, default constructible and
// comparable with ==.
template <class T>
Entry Make(std::string name, T value) {
  return Entry{name, [value](gob::Encoder& e) { return e.Encode(value); },
               [value, name](gob::Decoder& d) -> testing::AssertionResult {
                 // Gob leaves zero-valued fields out of a record, so the target starts zeroed: a
                 // field absent from the stream then still equals the zero in the expected value.
                 T got{};
                 if (errs::error err = d.Decode(&got)) return testing::AssertionFailure() << name << ": " << err.Error();
                 if (!(got == value)) return testing::AssertionFailure() << name << ": value differs";
                 return testing::AssertionSuccess();
               }};
}

// Sets the two end bytes and leaves the 14 between them zero, so U(1, 0x80) is 01, fourteen 00
// bytes, then 80. Reversed or shifted bytes show up in the comparison.
inline Uuid U(uint8_t first, uint8_t last) {
  Uuid u{};
  u[0] = first;
  u[15] = last;
  return u;
}

// Builds a fresh list on each call. An entry added, dropped or moved here needs the same change in
// the oracle, or each later read meets the wrong value.
inline std::vector<Entry> Values() {
  std::vector<Entry> out;
  // The escapes are UTF-8, so the last key has three characters in five bytes. A hex escape
  // swallows any hex digits after it; the n that follows \xbc is not one, so it stays a letter.
  out.push_back(Make("report map", std::map<std::string, std::string>{
                                       {"a", "/x"}, {"dir-2", "/vol/b c"}, {"\xc3\xbcn\xc3\xaf", "/\xc3\xb6"}}));
  out.push_back(Make("empty map", std::map<std::string, std::string>{}));
  out.push_back(Make("RPCResp zero", RPCResp{}));
  // The origin error stays a default Any even in the full record. The bytes spell {"runId":5}, 11
  // in number.
  out.push_back(Make("RPCResp full", RPCResp{true, "ErrUplAgentIncorrectJobData", gob::Any(), "Incorrect job data", 400,
                                             gob::Bytes{'{', '"', 'r', 'u', 'n', 'I', 'd', '"', ':', '5', '}'}}));
  out.push_back(Make("Vorn2AgentJob zero", Vorn2AgentJob{}));
  // Uses the largest value of each unsigned width: 64 bits for RunID, 32 for TierId, 16 for the
  // policy's Version and 8 for PolicyType. A reader that narrows or treats them as signed fails
  // here.
  out.push_back(Make("Vorn2AgentJob full",
                     Vorn2AgentJob{UINT64_MAX, 7, 4294967295u, "vol1",
                                   Vorn2AgentPolicy{"___MASTER_POLICY___", 65535, "[{\"rule\":1}]"}, 255, "shadow",
                                   "epoch-9"}));
  out.push_back(Make("StopInfo zero", StopInfo{}));
  out.push_back(Make("StopInfo full", StopInfo{5}));
  out.push_back(Make("RunInfo zero", RunInfo{}));
  // Needs more than 32 bits. The ull suffix matters, as shifting a 32-bit int by 40 is undefined.
  out.push_back(Make("RunInfo full", RunInfo{1ull << 40, 3}));
  out.push_back(Make("CBVRemove zero", CBVRemove{}));
  out.push_back(Make("CBVRemove full", CBVRemove{"cbv_vol"}));
  out.push_back(Make("ListVolume zero", Quarn2AgentListVolumeRequestT{}));
  out.push_back(Make("ListVolume full", Quarn2AgentListVolumeRequestT{"srv1", true, true, "/media/vol/x"}));
  out.push_back(Make("AgtQuarnInfo zero", AgtQuarnInfo{}));
  AgtQuarnInfo cfg;
  cfg.Agi = {1, "cn=srv,o=org", "no"};
  // Values go to the fields by position, and many neighbours are strings, so swapping two of them
  // still compiles. After the two lists come AgentsIsEnabled "yes", then AgtPort, RcAgtPort and
  // ScanPort.
  cfg.Asi = {-2, "cn=srv,o=org", "agent-17", {"gw1:443", "gw2:443"}, {"ds1"}, "yes", "65300", "65001", "65000",
             "true", 60, 1000, "No", "debug"};
  out.push_back(Make("AgtQuarnInfo full", cfg));
  out.push_back(Make("TierOp zero", Quarn2AgentTierOperationReqT{}));
  out.push_back(Make("TierOp full", Quarn2AgentTierOperationReqT{"prim", "sec", "_cbv", "shadow", true}));
  out.push_back(Make("FileStatusRequestT zero", FileStatusRequestT{}));
  FileStatusRequestT fs;
  fs.FileId = "0f0e0d0c-0b0a-0908-0706-050403020100";
  // The empty second path must survive: the list has to come back with two elements, not one.
  fs.FilePath = {"/vol1/a/b.txt", ""};
  fs.VolumeName = "vol1";
  fs.Name = "b.txt";
  // Mixes value types behind one map, with a nested map and a list. The entry "off" holds false
  // and must still arrive as a present key. The entry "big" names its type int64 itself instead of
  // going through Any::Int.
  fs.Metadata = {
      {"name", gob::Any::Text("b.txt")},
      {"count", gob::Any::Int(42)},
      {"size", gob::Any::Float(1.5)},
      {"big", gob::Any("int64", gob::Value::OfInt(-9000000000000000000))},
      {"flag", gob::Any::Bool(true)},
      {"off", gob::Any::Bool(false)},
      {"nested", gob::Any::StringMap({{"inner", gob::Any::Text("x")}, {"n", gob::Any::Int(-3)}})},
      {"list", gob::Any::List({gob::Any::Text("a"), gob::Any::Int(1), gob::Any::Bool(false)})},
  };
  // Puts the zero field in a different place each time. Field numbers travel as deltas, so the
  // first element steps by 1 to ChunkID and by 2 to Hash, and the third starts with a step of 2 to
  // Offset.
  fs.ChunkInfos = {{"c1", 0, "h1"}, {"c2", -1, ""}, {"", 4096, "h3"}};
  out.push_back(Make("FileStatusRequestT full", fs));
  out.push_back(Make("MirlToQuarn zero", MirlToQuarnMigrationRequestT{}));
  out.push_back(Make("MirlToQuarn full", MirlToQuarnMigrationRequestT{"prim", "shadow", "e1", UINT64_MAX, 4294967295u,
                                                                       12, "daily"}));
  out.push_back(Make("VolumeStateReq full", VolumeStateReq{"vol1", true}));
  out.push_back(Make("PoolStateReq full", PoolStateReq{"res1", true}));
  out.push_back(Make("AddChunkInputT zero", AddChunkInputT{}));
  out.push_back(Make("AddChunkInputT full", AddChunkInputT{U(0xde, 0xff), 99, ErrorT{0x10000005, "Invalid ChunkID"}}));
  // From here on the values are not records but stand alone at the top level.
  out.push_back(Make("uuid", U(1, 0x80)));
  out.push_back(Make("uuid list", std::vector<Uuid>{U(0, 0), U(0xff, 0xfe)}));
  out.push_back(Make("bool", true));
  // The explicit types matter here and in the next entry, since gob keeps signed and unsigned
  // integers as distinct wire types.
  out.push_back(Make("int", int64_t{-12345}));
  out.push_back(Make("uint", uint64_t{7}));
  out.push_back(Make("float", 3.25));
  out.push_back(Make("text", std::string("top")));
  out.push_back(Make("bytes", gob::Bytes{1, 2, 3}));
  return out;
}

}  // namespace corpus
