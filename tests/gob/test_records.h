// Records shared by the encoding's tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/gob/gob.h"

namespace rec {

// The RPC heads and two argument records, as Go declares them.
struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
};
// The wire name is a string of its own beside the member pointer, so renaming a C++ member does
// not rename the field for the peer; the string has to stay equal to the name in Go's declaration.
GOB_RECORD(Request, "Request", gob::F("ServiceMethod", &Request::ServiceMethod), gob::F("Seq", &Request::Seq))

struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
};
GOB_RECORD(Response, "Response", gob::F("ServiceMethod", &Response::ServiceMethod), gob::F("Seq", &Response::Seq),
           gob::F("Error", &Response::Error))

struct Args {
  int64_t A = 0;
  int64_t B = 0;
};
GOB_RECORD(Args, "Args", gob::F("A", &Args::A), gob::F("B", &Args::B))

struct StopInfo {
  uint64_t RunID = 0;
};
GOB_RECORD(StopInfo, "StopInfo", gob::F("RunID", &StopInfo::RunID))

// Same field names as Args, other wire types.
struct ArgsUnsigned {
  uint64_t A = 0;
  int64_t B = 0;
};
// Registered as "Args" too, though the C++ type is ArgsUnsigned. Only A differs from the other
// record (uint64_t against int64_t); B has the same type in both.
GOB_RECORD(ArgsUnsigned, "Args", gob::F("A", &ArgsUnsigned::A), gob::F("B", &ArgsUnsigned::B))

struct Inner {
  std::string Name;
  // The braces zero the array, so a default Inner compares equal to another default one.
  std::array<uint8_t, 4> Id{};
};
GOB_RECORD(Inner, "Inner", gob::F("Name", &Inner::Name), gob::F("Id", &Inner::Id))

// Every kind of field.
struct Everything {
  bool Flag = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  gob::Bytes Blob;
  std::vector<std::string> Texts;
  std::vector<int64_t> Numbers;
  std::array<uint8_t, 16> Uuid{};
  std::map<std::string, int32_t> Counts;
  std::optional<std::string> Maybe;
  Inner Nested;
  std::vector<Inner> Nesteds;
  std::optional<Inner> MaybeNested;
  gob::Any Iface;
  std::map<std::string, gob::Any> Anys;
  std::string lower;  // not exported: never travels
};
// A field takes part only when it is named here, and the list has to be kept in step with the
// struct and with operator== below. The member lower is listed as well, although it does not
// travel.
GOB_RECORD(Everything, "Everything", gob::F("Flag", &Everything::Flag), gob::F("I8", &Everything::I8),
           gob::F("I32", &Everything::I32), gob::F("I64", &Everything::I64), gob::F("U16", &Everything::U16),
           gob::F("U64", &Everything::U64), gob::F("F32", &Everything::F32), gob::F("F64", &Everything::F64),
           gob::F("Text", &Everything::Text), gob::F("Blob", &Everything::Blob),
           gob::F("Texts", &Everything::Texts), gob::F("Numbers", &Everything::Numbers),
           gob::F("Uuid", &Everything::Uuid), gob::F("Counts", &Everything::Counts),
           gob::F("Maybe", &Everything::Maybe), gob::F("Nested", &Everything::Nested),
           gob::F("Nesteds", &Everything::Nesteds), gob::F("MaybeNested", &Everything::MaybeNested),
           gob::F("Iface", &Everything::Iface), gob::F("Anys", &Everything::Anys),
           gob::F("lower", &Everything::lower))

inline bool operator==(const Inner& a, const Inner& b) { return a.Name == b.Name && a.Id == b.Id; }
// Compares member by member, so a field added to the struct and forgotten here would go untested.
// Since lower is compared but does not travel, a record with a non-empty lower differs from its
// decoded copy; FullEverything leaves it empty.
inline bool operator==(const Everything& a, const Everything& b) {
  return a.Flag == b.Flag && a.I8 == b.I8 && a.I32 == b.I32 && a.I64 == b.I64 && a.U16 == b.U16 &&
         a.U64 == b.U64 && a.F32 == b.F32 && a.F64 == b.F64 && a.Text == b.Text && a.Blob == b.Blob &&
         a.Texts == b.Texts && a.Numbers == b.Numbers && a.Uuid == b.Uuid && a.Counts == b.Counts &&
         a.Maybe == b.Maybe && a.Nested == b.Nested && a.Nesteds == b.Nesteds && a.MaybeNested == b.MaybeNested &&
         a.Iface == b.Iface && a.Anys == b.Anys && a.lower == b.lower;
}

}  // namespace rec

namespace rec {

// An Everything with every field set (and an interface map of every kind).
inline Everything FullEverything() {
  Everything e;
  e.Flag = true;
  e.I8 = -128;
  e.I32 = -2000000000;
  // The integers sit at the ends of their ranges. INT64_MIN has no positive counterpart, so an
  // encoder that simply negates it would overflow.
  e.I64 = INT64_MIN;
  e.U16 = 65535;
  e.U64 = UINT64_MAX;
  e.F32 = 1.5f;
  // Unlike 1.5, -0.1 has no exact binary form, so a lost mantissa bit shows up in the comparison.
  e.F64 = -0.1;
  // The length 8 is needed: built from the bare literal, the string would end at the NUL after 6
  // bytes and lose "\0x". The é takes two of the bytes.
  e.Text = std::string("h\xc3\xa9llo\0x", 8);
  e.Blob = {0, 255, 10};
  e.Texts = {"a", "", "c"};
  e.Numbers = {0, -1, 1, INT64_MAX};
  e.Uuid = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  // The entry "zero" has to survive although its value is 0; a dropped entry makes the maps
  // unequal.
  e.Counts = {{"x", 1}, {"y", -1}, {"zero", 0}};
  e.Maybe = "set";
  e.Nested = {"in", {1, 2, 3, 4}};
  e.Nesteds = {{"a", {}}, {"", {0, 0, 0, 9}}};
  // Present but all zero. Comparing optionals tells this from an absent value, so decoding it as
  // nullopt fails the test.
  e.MaybeNested = Inner{};
  e.Iface = gob::Any::Float(2.5);
  e.Anys = {{"s", gob::Any::Text("t")},
            {"i", gob::Any::Int(-7)},
            {"b", gob::Any::Bool(true)},
            {"m", gob::Any::StringMap({{"deep", gob::Any::Uint(3)}, {"nil", gob::Any()}})},
            {"l", gob::Any::List({gob::Any::Int(1), gob::Any::Text("2")})}};
  return e;
}

}  // namespace rec
