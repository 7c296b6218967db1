// The building blocks of the rule tests, with exactly the behaviour of the Go
// standard library calls the Quarn server's rules were written against:
// case folding (unicode.SimpleFold,
// strings.EqualFold), lexical path cleaning (path.Clean), name patterns
// (filepath.Match with "/" as separator) and unsigned decimal reading
// (strconv.ParseUint(s, 10, 64)). None of them allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace policyrules::gocompat {

// The next rune of `r`'s case-folding orbit (upward, wrapping round), or `r`
// itself when it has no other case.
char32_t SimpleFold(char32_t r);

// Whether the texts are equal under simple Unicode case folding.
bool EqualFold(std::string_view s, std::string_view t);

// path.Clean of `p`. The result is `p` itself when it is already clean, a
// constant ("." or "/"), or written into `scratch`, which must hold at least
// p.size() bytes.
std::string_view CleanPath(std::string_view p, std::span<char> scratch);
// path.Clean of `p` as an owned text.
std::string CleanPath(std::string_view p);

// filepath.Match of the whole `name` against `pattern`.
enum class MatchResult { kNoMatch, kMatch, kBadPattern };
MatchResult MatchPattern(std::string_view pattern, std::string_view name);
// filepath.ErrBadPattern: "syntax error in pattern".
const errs::error& ErrBadPattern();

// strconv.ParseUint(s, 10, 64): one or more ASCII digits, nothing else, at
// most 2^64-1.
enum class ParseStatus { kOk, kSyntax, kRange };
struct ParsedUint {
  uint64_t value;
  ParseStatus status;
};
ParsedUint ParseUint(std::string_view s);
// The error Go gives for a failed ParseUint of `s`, such as
// 'strconv.ParseUint: parsing "x": invalid syntax'.
errs::error ParseUintError(std::string_view s, ParseStatus status);

}  // namespace policyrules::gocompat
