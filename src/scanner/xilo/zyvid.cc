/*
 * Turns the raw bytes of an owner identifier into a name, a printable text or a JSON string. The
 * root owner is answered from constants; for others the length is checked first, then the leading
 * kind selects the GUID or the SID function of the loaded library, which receives the record
 * starting at byte 4. Names go into a buffer that grows on demand, texts into a fixed one. The
 * JSON encoder goes through MarshalJSON, which prefers a form stored earlier by Pin, so pinning
 * must come before encoding if the library is not to be called then.
 */
#include "scanner/xilo/zyvid.h"

#include <cstdlib>
#include <cstring>

#include "platform/xilo.h"

namespace scanner::xilo {
namespace {

constexpr size_t kGuidEnd = 20;  // kind + 16-byte GUID record

// Needs at least 4 bytes. Each goes through uint8_t first, so that a value of 0x80 or more is not
// sign-extended into the higher bytes. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
int32_t Kind(const std::string& b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(b[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24);
}

// Enough bytes for the identifier's kind.
bool LongEnough(const std::string& b) {
  // This check has to come before Kind, which reads four bytes unconditionally. After it, 20 bytes
  // are enough for kind 0, while the same 20 bytes with kind 1 are refused.
  if (b.size() < 4) return false;
  return b.size() >= (Kind(b) == 0 ? kGuidEnd : kZYVIDSize);
}

errs::error LengthError() { return errs::New(std::string(kInsufficientLength)); }

// A malloc'd buffer released on every way out; the library may see it only
// through the address of the pointer cell.
class NativeBuffer {
 public:
  // The allocation may fail and leave a null pointer, so a user has to check get() before handing
  // out the cell.
  explicit NativeBuffer(size_t n) : p_(static_cast<char*>(std::malloc(n))), n_(n) {}
  ~NativeBuffer() { std::free(p_); }
  NativeBuffer(const NativeBuffer&) = delete;
  NativeBuffer& operator=(const NativeBuffer&) = delete;
  // Grows to `n` bytes, keeping the cell; false when memory runs out.
  bool Grow(size_t n) {
    // When realloc fails the old block stays valid and owned by p_, so the result is held apart
    // until it is known to be non-null.
    char* q = static_cast<char*>(std::realloc(p_, n));
    if (q == nullptr) return false;
    p_ = q;
    n_ = n;
    return true;
  }
  char** cell() { return &p_; }
  char* get() const { return p_; }
  size_t size() const { return n_; }

 private:
  char* p_;
  size_t n_;
};

// The text up to the first NUL of a buffer of `size` bytes.
std::string CText(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

}  // namespace

std::string XiloError::Error() const {
  switch (code_) {
    case 0: return "";
    case -9001: return "-9001: Active Directory search returned unexpected results.";
    case -9002: return "-9002: Specified SID attribute is not found in the Active Directory.";
    case -9003: return "-9003: The UID range has been exhausted.";
    case -9004: return "-9004: Unable to write the Xilo configuration file.";
    case -9005: return "-9005: Request comes from a non-root user, permission is denied to perform the operation.";
    case -9006: return "-9006: Xilo daemon is not running.";
    case -9007: return "-9007: Xilo did not receive an answer from the LDAP server before the timeout interval.";
    case -9008: return "-9008: Xilo runs in Telvix mode, cannot perform Active Directory search operations.";
    case -9009: return "-9009: The caller has not allocated enough memory.";
    case -9010: return "-9010: There is no enough memory to allocate.";
    case -9011: return "-9011: Cause is unknown.";
    case -9012: return "-9012: Active Directory universal access group TepraAccessGrp is not found.";
    case -9014: return "-9014: The parameters passed are NULL or invalid.";
    // Codes without a line above end up here, -9013 among them.
    default: return "Unknown Error Type";
  }
}

// The callers here pass only nonzero codes; a 0 would make an error with an empty text.
errs::error XiloCode(int32_t code) { return errs::error(std::make_shared<const XiloError>(code)); }

bool ZYVID::IsRoot() const {
  // The size must be exactly 72, so a shorter GUID identifier with the same leading bytes is not
  // taken for root. Index 4 is the first byte after the kind.
  if (b_.size() != kZYVIDSize) return false;
  for (size_t i = 0; i < kZYVIDSize; ++i) {
    const uint8_t want = i == 4 ? 3 : 0;
    if (static_cast<uint8_t>(b_[i]) != want) return false;
  }
  return true;
}

std::pair<std::string, errs::error> ZYVID::Name() const {
  if (IsRoot()) return {std::string(kRootName), nullptr};
  if (!LongEnough(b_)) return {"", LengthError()};
  std::string why;
  const platform::xilo::Library* lib = platform::xilo::Load(&why);
  if (lib == nullptr) return {"", errs::New(why)};
  const bool guid = Kind(b_) == 0;
  NativeBuffer buf(kFirstNameBuffer);
  if (buf.get() == nullptr) return {"", XiloCode(-9010)};
  for (;;) {
    const int32_t rc = guid ? lib->GUIDToTelvDN(b_.data() + 4, buf.cell()) : lib->ADSIDToName(b_.data() + 4, buf.cell());
    if (rc == 0) return {CText(buf.get(), buf.size()), nullptr};
    // Only -9009, the code for too little memory, leads to another try. The buffer doubles from
    // 1024 bytes and reaches the limit of 1048576 after 10 doublings, so there are at most 11
    // calls; a -9009 at that size is returned to the caller.
    if (rc != -9009 || buf.size() >= kMaxNameBuffer) return {"", XiloCode(rc)};
    if (!buf.Grow(buf.size() * 2)) return {"", XiloCode(-9010)};
  }
}

namespace {
// The text or the error that kept it from being made.
std::pair<std::string, errs::error> Text(const std::string& b) {
  if (!LongEnough(b)) return {"", LengthError()};
  std::string why;
  const platform::xilo::Library* lib = platform::xilo::Load(&why);
  if (lib == nullptr) return {"", errs::New(why)};
  char text[platform::xilo::kTextBufferSize] = {};
  const int32_t rc = Kind(b) == 0 ? lib->GUIDToString(b.data() + 4, text) : lib->SIDToString(b.data() + 4, text);
  if (rc != 0) return {"", XiloCode(rc)};
  return {CText(text, sizeof text), nullptr};
}

std::string JsonString(const std::string& s) {
  std::string out;
  (void)gojson::Marshal(s, out);  // a text always encodes
  return out;
}
}  // namespace

std::string ZYVID::String() const {
  if (IsRoot()) return std::string(kRootText);
  // The error is dropped, so a failed translation looks like an empty text. MarshalJSON is the one
  // to use where the reason matters.
  return Text(b_).first;
}

std::pair<std::string, errs::error> ZYVID::MarshalJSON() const {
  if (json_) return {*json_, nullptr};
  if (IsRoot()) return {JsonString(std::string(kRootText)), nullptr};
  // Handled before Text, which would report an empty identifier as a length error.
  if (b_.empty()) return {"\"\"", nullptr};
  auto [text, err] = Text(b_);
  if (err) return {"\"\"", err};
  return {JsonString(text), nullptr};
}

// Copies of the identifier made afterwards share the kept string. Pinning again simply gets the
// same form back from MarshalJSON without another library call.
errs::error ZYVID::Pin() {
  auto [json, err] = MarshalJSON();
  if (err) return err;
  json_ = std::make_shared<const std::string>(std::move(json));
  return nullptr;
}

}  // namespace scanner::xilo

namespace gojson {

void Codec<scanner::xilo::ZYVID>::Encode(Encoder& e, const scanner::xilo::ZYVID& v) {
  auto [json, err] = v.MarshalJSON();
  // On failure the empty JSON string that came with the error is discarded and nothing is
  // appended.
  if (err) {
    e.Fail(errs::New("json: error calling MarshalJSON for type xilo.ZYVID: " + err.Error()));
    return;
  }
  // The text is already encoded JSON, so it is appended as it is; encoding it again would escape
  // its quotes.
  e.out() += json;
}

}  // namespace gojson
