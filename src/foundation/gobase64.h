// Base64 as Go's encoding/base64 writes and reads it, in its two padded
// alphabets: StdEncoding ("+/") and URLEncoding ("-_", RFC 4648 section 5).
// Decoding skips line breaks, requires the padding and reports the first bad
// byte in Go's words ("illegal base64 data at input byte 4").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace gobase64 {

enum class Alphabet { kStd, kURL };

void Append(std::string& out, const uint8_t* data, size_t n, Alphabet a = Alphabet::kStd);
std::string Encode(std::string_view data, Alphabet a = Alphabet::kStd);
// `out` holds the bytes decoded before an error, as Go's Decode leaves them.
errs::error Decode(std::string_view src, std::string& out, Alphabet a = Alphabet::kStd);

}  // namespace gobase64
