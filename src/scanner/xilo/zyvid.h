// Owner identifiers of a Trelm volume and their translation through the
// Xilo identity library.
//
// Every file records its owner in its "yolvar.metadata2" attribute as a
// 72-byte identifier (ZYVID): a 32-bit little-endian kind (0 a directory
// GUID, anything else an Active Directory SID), then the GUID record (16
// bytes) or the SID record (68 bytes) as the file system wrote it. The
// library turns the record into the owner's name (a directory distinguished
// name, an account name) and into a printable text.
//
// The root owner (kind 0, first GUID byte 3, all else 0) is known here and
// never sent to the library. Nothing here keeps state between calls; any
// number of threads may translate at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/gojson.h"

namespace scanner::xilo {

inline constexpr size_t kZYVIDSize = 72;
inline constexpr std::string_view kRootName = "root";
inline constexpr std::string_view kRootText = "03000000-0000-0000-00-00-000000000000";
inline constexpr std::string_view kInsufficientLength = "GUID byte array is of insufficient length";
// The first name buffer and the largest one: a name that needs more than
// kMaxNameBuffer bytes is the library's -9009 error.
inline constexpr size_t kFirstNameBuffer = 1024;
inline constexpr size_t kMaxNameBuffer = 1 << 20;

// The library's result code as an error (XILOCODE). Its text is the code's
// line of the library's table ("-9006: Xilo daemon is not running."), an
// empty text for 0, and "Unknown Error Type" for a code outside the table.
class XiloError : public errs::ErrorRecord {
 public:
  explicit XiloError(int32_t code) : code_(code) {}
  std::string Error() const override;
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};
errs::error XiloCode(int32_t code);

class ZYVID {
 public:
  ZYVID() = default;
  explicit ZYVID(std::string bytes) : b_(std::move(bytes)) {}

  const std::string& bytes() const { return b_; }
  bool empty() const { return b_.empty(); }
  // All 72 bytes are the root owner's.
  bool IsRoot() const;

  // The owner's name: "root" for the root owner, else the library's
  // distinguished name (GUID) or account name (SID). Errors: the length error
  // for fewer than 4 bytes or too few for the kind (20 for a GUID, 72 for a
  // SID), a library code, or a library that cannot be loaded.
  std::pair<std::string, errs::error> Name() const;
  // The printable text; empty when it cannot be made.
  std::string String() const;
  // The JSON form: the JSON string of the text (the empty JSON string for an
  // empty identifier), or the empty JSON string with the error that kept
  // the text from being made.
  std::pair<std::string, errs::error> MarshalJSON() const;

  // Makes the JSON form now and keeps it with the identifier, so that a
  // record written later (by another thread, in a batch) never calls the
  // library and cannot fail. Returns MarshalJSON's error (nothing is kept then).
  errs::error Pin();

 private:
  std::string b_;
  std::shared_ptr<const std::string> json_;  // the pinned JSON form
};

}  // namespace scanner::xilo

namespace gojson {
// Written through its JSON form, left out as empty when it holds no byte.
template <>
struct Codec<scanner::xilo::ZYVID> {
  static std::string GoType() { return "xilo.ZYVID"; }
  // A failure is Go's "json: error calling MarshalJSON for type xilo.ZYVID: ...".
  static void Encode(Encoder& e, const scanner::xilo::ZYVID& v);
  static bool IsEmpty(const scanner::xilo::ZYVID& v) { return v.empty(); }
};
}  // namespace gojson
