// The Xilo identity library ("libxilo.so.0"), loaded at first use: the four
// entry points that turn a volume's owner identifiers (directory GUIDs and
// Active Directory SIDs) into names and texts. Every entry point returns the
// library's result code (0 success, -9001 ... -9014 failures).
#pragma once

#include <cstdint>
#include <string>

namespace platform::xilo {

// Entry points, as the library exports them. The name functions take the
// address of the caller's buffer pointer (the buffer allocated with malloc,
// released by the caller) and answer -9009 when the name does not fit; the
// text functions write into a buffer of kTextBufferSize bytes.
using GuidToNameFn = int32_t (*)(const void* guid, char** name);
using SidToNameFn = int32_t (*)(const void* sid, char** name);
using GuidToStringFn = int32_t (*)(const void* guid, char* text);
using SidToStringFn = int32_t (*)(const void* sid, char* text);

inline constexpr const char* kLibraryName = "libxilo.so.0";
inline constexpr size_t kTextBufferSize = 190;

struct Library {
  GuidToNameFn GUIDToTelvDN = nullptr;
  SidToNameFn ADSIDToName = nullptr;
  GuidToStringFn GUIDToString = nullptr;
  SidToStringFn SIDToString = nullptr;
};

// The loaded library; nullptr when it or one of its entry points cannot be
// loaded, with the loader's message in *why. Loaded once per process (a
// failed load is not retried); safe from any thread.
const Library* Load(std::string* why = nullptr);

}  // namespace platform::xilo
