#include "storage/policyrules/gocompat.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/gofmt.h"

namespace policyrules::gocompat {

using gofmt::DecodeRune;

namespace {

constexpr char32_t kRuneError = 0xFFFD;

struct FoldPair {
  char32_t r;
  char32_t next;
};

constexpr FoldPair kFoldTable[] = {
#include "storage/policyrules/simplefold_table.inc"
};

}  // namespace

char32_t SimpleFold(char32_t r) {
  const auto* end = std::end(kFoldTable);
  const auto* it = std::lower_bound(std::begin(kFoldTable), end, r,
                                    [](const FoldPair& p, char32_t v) { return p.r < v; });
  return (it != end && it->r == r) ? it->next : r;
}

namespace {

// Takes the first rune off `s` (not empty), with an ASCII fast path.
char32_t NextRune(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  }
  const gofmt::DecodedRune d = DecodeRune(s);
  s.remove_prefix(d.size);
  return d.rune;
}

}  // namespace

bool EqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    char32_t sr = NextRune(s);
    char32_t tr = NextRune(t);
    if (tr == sr) continue;
    if (tr < sr) std::swap(tr, sr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    // Walk sr's orbit upward until it reaches or passes tr.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return s.size() == t.size();
}

namespace {

// Writes the cleaned path lazily: as long as the output equals the input
// prefix nothing is copied, so a clean path comes back as itself.
class LazyBuf {
 public:
  LazyBuf(std::string_view s, char* buf) : s_(s), buf_(buf) {}
  char Index(size_t i) const { return copied_ ? buf_[i] : s_[i]; }
  void Append(char c) {
    if (!copied_) {
      if (w_ < s_.size() && s_[w_] == c) {
        ++w_;
        return;
      }
      std::memcpy(buf_, s_.data(), w_);
      copied_ = true;
    }
    buf_[w_++] = c;
  }
  size_t w_ = 0;
  std::string_view String() const { return copied_ ? std::string_view(buf_, w_) : s_.substr(0, w_); }

 private:
  std::string_view s_;
  char* buf_;
  bool copied_ = false;
};

}  // namespace

namespace {

// A quick test that covers the usual folder path: true when the path has no
// empty, "." or ".." element and no trailing "/", so cleaning keeps it.
bool PlainlyClean(std::string_view p) {
  if (p.size() <= 1) return p == "/";
  if (p.back() == '/') return false;
  const size_t n = p.size();
  size_t i = p[0] == '/' ? 1 : 0;
  for (;;) {  // i is the start of an element, and i < n
    if (p[i] == '/') return false;
    if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/' || (p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')))) {
      return false;
    }
    while (i < n && p[i] != '/') ++i;
    if (i == n) return true;
    ++i;
  }
}

}  // namespace

std::string_view CleanPath(std::string_view path, std::span<char> scratch) {
  if (PlainlyClean(path)) return path;
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  LazyBuf out(path, scratch.data());
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element: remove back to the last "/"
      if (out.w_ > dotdot) {
        --out.w_;
        while (out.w_ > dotdot && out.Index(out.w_) != '/') --out.w_;
      } else if (!rooted) {
        if (out.w_ > 0) out.Append('/');
        out.Append('.');
        out.Append('.');
        dotdot = out.w_;
      }
    } else {
      if ((rooted && out.w_ != 1) || (!rooted && out.w_ != 0)) out.Append('/');
      for (; r < n && path[r] != '/'; ++r) out.Append(path[r]);
    }
  }
  if (out.w_ == 0) return ".";
  return out.String();
}

std::string CleanPath(std::string_view p) {
  std::string scratch(p.size(), '\0');
  return std::string(CleanPath(p, std::span<char>(scratch)));
}

namespace {

// Splits off the next chunk of a pattern: leading stars, then the text up to
// the next star outside a bracket class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a lone trailing backslash is reported by MatchChunk
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One possibly escaped character of a bracket class.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const gofmt::DecodedRune d = DecodeRune(chunk);
  r = d.rune;
  chunk.remove_prefix(d.size);
  if (d.rune == kRuneError && d.size == 1) return false;
  return !chunk.empty();
}

enum class ChunkResult { kNoMatch, kMatch, kBadPattern };

// Whether `chunk` (no stars) matches the beginning of `s`; on a match `s`
// becomes the rest. After a mismatch the chunk is still read to the end, so a
// malformed chunk is reported whatever the name.
ChunkResult MatchChunk(std::string_view chunk, std::string_view& s_io) {
  std::string_view s = s_io;
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const gofmt::DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBadPattern;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  s_io = s;
  return ChunkResult::kMatch;
}

}  // namespace

MatchResult MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a "/".
      return name.find('/') == std::string_view::npos ? MatchResult::kMatch : MatchResult::kNoMatch;
    }
    std::string_view t = name;
    const ChunkResult first = MatchChunk(c.chunk, t);
    // The last chunk must use up the name; an earlier one may leave a rest
    // for the chunks after it.
    if (first == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (first == ChunkResult::kBadPattern) return MatchResult::kBadPattern;
    bool advanced = false;
    if (c.star) {
      // Let the star take 1, 2, ... bytes, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        const ChunkResult res = MatchChunk(c.chunk, t);
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (res == ChunkResult::kBadPattern) return MatchResult::kBadPattern;
      }
    }
    if (!advanced) return MatchResult::kNoMatch;
  }
  return name.empty() ? MatchResult::kMatch : MatchResult::kNoMatch;
}

const errs::error& ErrBadPattern() {
  static const errs::error err = errs::New("syntax error in pattern");
  return err;
}

ParsedUint ParseUint(std::string_view s) {
  if (s.empty()) return {0, ParseStatus::kSyntax};
  constexpr uint64_t kCutoff = UINT64_MAX / 10 + 1;  // smallest n with n*10 > max
  uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return {0, ParseStatus::kSyntax};
    // Go reports the overflow at the first digit that causes it, before it
    // looks at the bytes after it.
    if (n >= kCutoff) return {UINT64_MAX, ParseStatus::kRange};
    const uint64_t n1 = n * 10 + static_cast<uint64_t>(c - '0');
    if (n1 < n * 10) return {UINT64_MAX, ParseStatus::kRange};
    n = n1;
  }
  return {n, ParseStatus::kOk};
}

errs::error ParseUintError(std::string_view s, ParseStatus status) {
  switch (status) {
    case ParseStatus::kOk:
      return nullptr;
    case ParseStatus::kSyntax:
      return errs::New(gofmt::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", s));
    case ParseStatus::kRange:
      break;
  }
  return errs::New(gofmt::Sprintf("strconv.ParseUint: parsing %q: value out of range", s));
}

}  // namespace policyrules::gocompat
