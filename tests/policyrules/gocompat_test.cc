// The Go building blocks of the rules against Go itself: every row of the
// corpus is answered by the Go oracle and by the C++ code, and they must agree.

#include "storage/policyrules/gocompat.h"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "oracle_util.h"
#include "storage/policyrules/compiled.h"

namespace {

using policyrules_test::AskOracle;
using policyrules_test::Row;
using policyrules_test::Show;
namespace gc = policyrules::gocompat;

// max_len counts pieces of the alphabet, not bytes: seven pieces of "é" make 14 bytes. Pieces may
// be stray bytes, so the text need not be valid UTF-8. The distribution includes both its ends,
// hence size() - 1, and the alphabet must not be empty because that would wrap around.
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t max_len) {
  std::string s;
  const size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
  for (size_t i = 0; i < len; ++i) s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
  return s;
}

// Puts a match result into the oracle's text form. A bad pattern leaves the switch and becomes
// "err:" with the library's own message, so the wording of the error is compared too.
std::string MatchAnswer(gc::MatchResult r) {
  switch (r) {
    case gc::MatchResult::kMatch:
      return "true";
    case gc::MatchResult::kNoMatch:
      return "false";
    case gc::MatchResult::kBadPattern:
      break;
  }
  return "err:" + gc::ErrBadPattern().Error();
}

// The C++ answer to one oracle row.
std::string Answer(const Row& r) {
  if (r.op == "match") return MatchAnswer(gc::MatchPattern(r.args[0], r.args[1]));
  if (r.op == "clean") {
    // The scratch space is exactly as long as the input. For an empty path that is no room at all,
    // although Go's path.Clean answers ".", so the scratch form must cope with a result longer
    // than its buffer.
    std::string scratch(r.args[0].size(), '\0');
    const std::string via_scratch(gc::CleanPath(r.args[0], std::span<char>(scratch)));
    const std::string owned = gc::CleanPath(r.args[0]);
    // If the two forms differ, the answer is a text that names both, and the row is then reported
    // as a disagreement with Go.
    return via_scratch == owned ? owned : "scratch and owned forms differ: " + via_scratch + " / " + owned;
  }
  if (r.op == "fold") return gc::EqualFold(r.args[0], r.args[1]) ? "true" : "false";
  // The error text is built from the input and the status, so both the kind of failure and the
  // quoting of the input are compared with Go.
  if (r.op == "parseuint") {
    const auto p = gc::ParseUint(r.args[0]);
    if (p.status == gc::ParseStatus::kOk) return "ok:" + std::to_string(p.value);
    return "err:" + gc::ParseUintError(r.args[0], p.status).Error();
  }
  return "unknown op " + r.op;
}

// Sends all rows to the oracle in one call and compares by position: expected[i] belongs to
// rows[i]. An empty reply ends the check before any row is compared.
void ExpectAgree(const std::vector<Row>& rows) {
  const auto expected = AskOracle(rows);
  if (expected.empty()) return;
  int shown = 0, failed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string got = Answer(rows[i]);
    if (got == expected[i]) continue;
    ++failed;
    // Only the first 25 disagreements are printed, while failed goes on counting for the total
    // below.
    if (shown++ < 25) {
      std::ostringstream args;
      for (const auto& a : rows[i].args) args << " " << Show(a);
      ADD_FAILURE() << rows[i].op << args.str() << ": Go " << Show(expected[i]) << ", C++ " << Show(got);
    }
  }
  EXPECT_EQ(failed, 0) << "rows disagreeing with Go, of " << rows.size();
}

// Covers escapes, negated and unclosed classes, ranges without an end, and bytes that are not
// valid UTF-8. Malformed patterns matter as much as good ones, since the two sides must also agree
// on when a pattern is an error.
const std::vector<std::string> kPatterns = {
    "", "*", "**", "?", "a", "a*", "*a", "*.tmp", "*.bak", "a?c", "a*c", "a*b*c", "*/*", "a/*", "\\*", "\\?",
    "\\", "a\\", "\\a", "[a]", "[^a]", "[a-c]", "[]a]", "[-a]", "[a-]", "[", "]", "a[", "[!a]", "[\\]]",
    "[\\-]", "\\[a\\]", "a\\[1\\]", "\\^x", "*\\[*", "[a-", "[a-\\", "[x-]", "[\xff]", "[é]", "?x", "??",
    "*x*", "\xff", "*\xff", "é", "?é", "*é", "a*a*a*a*b", "*.TMP", ".*", "*.", "x*y", "x**y", "[^]]", "[\\",
};

// Every name meets every pattern. The run of a's with and without a final b makes "a*a*a*a*b"
// backtrack, names with a slash show what a star may cross, and "a.TMP" shows that case counts.
const std::vector<std::string> kNames = {
    "", "a", "b", "c", "abc", "aXc", "a.tmp", "a.TMP", "a.tmp.old", "a.bak", "/", "a/b", "a/c", "*", "?", "\\",
    "[", "]", "^x", "a[1]", "é", "xé", "\xff", "x\xff", "aaaaaab", "aaaaaa", "x/y", ".hidden", "xy", "xay", "-",
};

TEST(GoCompat, MatchAgreesWithGo) {
  std::vector<Row> rows;
  for (const auto& p : kPatterns) {
    for (const auto& n : kNames) rows.push_back({"match", {p, n}});
  }
  // A fixed seed repeats the same rows on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261217);
  const std::vector<std::string> pat_alpha = {"a", "b", "*", "?", "[", "]", "^", "-", "\\", "/", "é", "\xff", "!"};
  // A lone \xc3 is the first byte of the two-byte "é", so names can contain a rune that is cut
  // short.
  const std::vector<std::string> name_alpha = {"a", "b", "/", "-", "]", "[", "é", "\xff", "\xc3", "*"};
  for (int i = 0; i < 20000; ++i) {
    rows.push_back({"match", {RandomText(rng, pat_alpha, 7), RandomText(rng, name_alpha, 6)}});
  }
  ExpectAgree(rows);
}

// The fixed paths look at the edges of "..": at the root it is dropped, so "/../.." gives "/",
// while a relative path keeps what it cannot resolve, so "a/b/../../.." gives "..".
TEST(GoCompat, CleanAgreesWithGo) {
  std::vector<Row> rows;
  for (const char* p : {"", "/", "//", "/..", "/../..", "..", "../..", "a/..", "a/../..", "/a/../..", ".", "./",
                        "/.", "/./", "a/./b", "a//b", "/Data/", "/data//x/", "/a/b/../c", "a/b/../../..", "abc",
                        "/abc/.../x", "/a/.b/..c", "/a/b/..", "//a//b//", "./a", "../a/b", "/../a", "a/b/c/../../d"}) {
    rows.push_back({"clean", {p}});
  }
  std::mt19937 rng(7);
  // Parent steps are pieces of their own. Built from single dots they would turn up far less
  // often.
  const std::vector<std::string> alpha = {"/", ".", "a", "b", "..", "/.."};
  for (int i = 0; i < 20000; ++i) rows.push_back({"clean", {RandomText(rng, alpha, 9)}});
  ExpectAgree(rows);
}

TEST(GoCompat, EqualFoldAgreesWithGo) {
  std::vector<Row> rows;
  // Folding goes rune by rune, so "ß" never equals "ss". Some runes form a cycle of three, such as
  // the sigmas or k, K and the Kelvin sign, and one lower-case step would miss a member. Go
  // decodes each stray byte as U+FFFD, which makes \xff and \xfe equal.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {"a", ""}, {"/Data", "/data"}, {"/DATA", "/data"}, {"/database", "/data"}, {"Go", "GO"},
      {"k", "\u212a"},          // KELVIN SIGN
      {"K", "\u212a"}, {"s", "\u017f"}, {"S", "\u017f"},  // LATIN SMALL LETTER LONG S
      {"\u03c3", "\u03a3"}, {"\u03c2", "\u03a3"}, {"\u03c2", "\u03c3"},  // sigma forms
      {"\u0130", "i"}, {"\u0131", "I"}, {"\u0130", "\u0131"},             // dotted / dotless i
      {"\u01c4", "\u01c5"}, {"\u01c5", "\u01c6"}, {"\u01c4", "\u01c6"},   // DŽ Dž dž
      {"\u00df", "\u1e9e"}, {"\u00df", "ss"}, {"\u00e9", "\u00c9"}, {"\u00e9", "E"},
      {"\xff", "\xfe"}, {"\xff", "\xef\xbf\xbd"}, {"\xc3", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\x89"},
      {"a\xff", "A\xfe"}, {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, {"\xf4\x90\x80\x80", "x"},
      {"\u1e9b", "\u1e61"}, {"\u1e9b", "\u1e60"}, {"\u0345", "\u03b9"}, {"\u0345", "\u1fbe"},
      {"\U00010400", "\U00010428"}, {"\U0001e900", "\U0001e922"}, {"\u2c65", "\u023a"}, {"A", "a\xff"},
  };
  // Both orders are asked, because a fold that steps from one side only could answer differently
  // when the arguments are swapped.
  for (const auto& [a, b] : pairs) {
    rows.push_back({"fold", {a, b}});
    rows.push_back({"fold", {b, a}});
  }
  std::mt19937 rng(11);
  const std::vector<std::string> alpha = {"k", "K", "\u212a", "s", "S", "\u017f", "\u03c3", "\u03a3", "\u03c2",
                                          "i", "I", "\u0130", "\u0131", "\u00e9", "\u00c9", "\xff", "\xc3", "/",
                                          "\u01c4", "\u01c5", "\u01c6", "\u00df", "\u1e9e"};
  for (int i = 0; i < 20000; ++i) {
    const std::string a = RandomText(rng, alpha, 4);
    const std::string b = RandomText(rng, alpha, 4);
    rows.push_back({"fold", {a, b}});
    // The path test folds a byte prefix of the folder, which may cut a rune.
    const std::string cut = b.substr(0, std::uniform_int_distribution<size_t>(0, b.size())(rng));
    // Both sides are cut at the same byte count, which may fall inside a rune on either side. The
    // second text is shorter only if a had fewer bytes to begin with.
    rows.push_back({"fold", {cut, a.substr(0, cut.size())}});
  }
  ExpectAgree(rows);
}

TEST(GoCompat, ParseUintAgreesWithGo) {
  std::vector<Row> rows;
  // 18446744073709551615 is the largest 64-bit value and the next number overflows. Rows that join
  // a long number to an "x" depend on which is noticed first, the overflow or the bad character.
  for (const char* s : {"", "0", "007", "1", "+5", "-5", " 5", "5 ", "1_000", "0x10", "1e3", "18446744073709551615",
                        "18446744073709551616", "99999999999999999999", "99999999999999999999x", "1844674407370955161x",
                        "184467440737095516150", "00000000000000000000000000018446744073709551615", "abc", "\xff",
                        "\"q\"", "\n", "١٢", "12\x00"}) {
    rows.push_back({"parseuint", {s}});
  }
  // The texts above are C strings and end at their first NUL. Giving the length keeps the NUL, so
  // this row really has three bytes.
  rows.push_back({"parseuint", {std::string("12\0", 3)}});
  std::mt19937 rng(3);
  const std::vector<std::string> alpha = {"0", "1", "9", "5", "8", "x", "+", "-"};
  // Up to 22 pieces, because the largest value has 20 digits and longer texts are needed to reach
  // the overflow.
  for (int i = 0; i < 5000; ++i) rows.push_back({"parseuint", {RandomText(rng, alpha, 22)}});
  ExpectAgree(rows);
}

// The folding table built into the library is Go's, rune for rune.
TEST(GoCompat, FoldTableIsGos) {
  std::istringstream lines(policyrules_test::RunOracle("foldtable", ""));
  // One flag for each code point up to 0x10ffff, so that the second loop can tell which ones the
  // oracle did not list.
  std::vector<bool> listed(0x110000, false);
  int mismatches = 0, rows = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned r = 0, next = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%x %x", &r, &next), 2) << line;
    ++rows;
    listed[r] = true;
    // The counter moves only when the folds differ, because && stops early. Ten mismatches are
    // printed and all are counted.
    if (gc::SimpleFold(r) != next && mismatches++ < 10) {
      ADD_FAILURE() << std::hex << "SimpleFold(" << r << ") = " << static_cast<unsigned>(gc::SimpleFold(r)) << ", Go " << next;
    }
  }
  // Without any listed rows, the comparison with Go's table above would have passed without
  // checking anything.
  ASSERT_GT(rows, 0);
  // The oracle's list is taken as complete: a code point missing from it must fold to itself,
  // which catches extra entries in the built-in table.
  for (char32_t r = 0; r < 0x110000; ++r) {
    if (!listed[r] && gc::SimpleFold(r) != r && mismatches++ < 10) {
      ADD_FAILURE() << std::hex << "SimpleFold(" << static_cast<unsigned>(r) << ") should be itself";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The plain-text forms the compiled policy gives simple name patterns answer
// exactly as the full matcher does on the escaped pattern.
TEST(GoCompat, CompiledPatternsAgreeWithMatcher) {
  std::vector<std::string> patterns = kPatterns;
  std::vector<std::string> names = kNames;
  std::mt19937 rng(5);
  const std::vector<std::string> alpha = {"a", "b", "*", "?", "[", "]", "^", ".", "/", "\xff", "é"};
  for (int i = 0; i < 3000; ++i) patterns.push_back(RandomText(rng, alpha, 6));
  for (int i = 0; i < 300; ++i) names.push_back(RandomText(rng, alpha, 6));
  int failed = 0;
  for (const auto& p : patterns) {
    // The compiled form starts from the raw pattern and the full matcher from the escaped one.
    // Both are made once per pattern, since the loops go through more than 900,000 pairs.
    const auto compiled = policyrules::detail::CompilePattern(p);
    const std::string escaped = policyrules::detail::EscapePattern(p);
    for (const auto& n : names) {
      const auto full = gc::MatchPattern(escaped, n);
      const auto fast = policyrules::detail::MatchCompiled(compiled, n);
      // The fast form reports a bad pattern as an empty optional. So a bad pattern must give no
      // value, and a good one must give a value with the same answer; a plain false for a bad
      // pattern counts as a failure.
      const bool same = full == gc::MatchResult::kBadPattern ? !fast.has_value()
                                                             : fast.has_value() && *fast == (full == gc::MatchResult::kMatch);
      if (!same && failed++ < 20) ADD_FAILURE() << "pattern " << Show(p) << " name " << Show(n);
    }
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
