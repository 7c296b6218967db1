// The line layout, the time stamp and the source item, checked against the
// reference printer (tests/qlog/oracle) byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/qlog.h"
#include "qlog_test_util.h"

namespace {

using namespace std::string_literals;
using qlogtest::Hex;
using qlogtest::RunOracle;

// Messages that exercise every quoting rule.
const std::vector<std::string>& Messages() {
  // Built once and kept until the program ends, so tests may hold pointers to its elements. The
  // entry with an embedded NUL needs the s suffix, because a plain literal would end at the NUL.
  static const std::vector<std::string> m = {
      "x 1",
      "",
      "plain",
      "a-b.c_d/e@f^g+h",  // bare with a file
      "0123456789",
      "with \"quotes\"",
      "back\\slash",
      "tab\there",
      "new\nline",
      "cr\r bell\a bs\b ff\f vt\v",
      "\x01\x1f\x7f control",
      "\0 nul"s,
      "\xff\xfe invalid",
      "\xe2\x82 truncated",
      "\xed\xa0\x80 surrogate",
      "caf\xc3\xa9",          // a non-ASCII letter alone still needs quotes
      "\xe6\x97\xa5\xe6\x9c\xac",  // CJK
      "\xf0\x9f\x98\x80 emoji",
      "nbsp\xc2\xa0here",     // not printable: \u00a0
      "\xef\xbf\xbd replacement",
      "sep\xe2\x80\xa8line",  // U+2028
      "zwj\xe2\x80\x8d",      // U+200D
      "\xf3\xa0\x80\x81 tag",  // U+E0001
      "=",
      "key=value",
      "[Started 3]",
      "'single'",
      "%!d(MISSING)",
      std::string(1000, 'a') + " long",
  };
  return m;
}

// Indexed by the number of the level, so the order must match qlog::Level, from panic at 0 to
// trace at 6.
const char* const kLevels[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

TEST(QlogFormat, LinesMatchReferenceInBothOutputs) {
  const std::vector<std::string> sources = {"", "main.cc:main:3", "a b.cc:ns::C::f:10", "???:???:0"};
  // The same instant as time_text below; the two must be changed together.
  const int64_t when = 1797472629;  // the reference prints it in UTC
  const std::string time_text = "2026-12-17T01:57:09Z";

  struct Case {
    bool file;
    int level;
    // Pointers into Messages() and sources, both of which outlive the cases.
    const std::string* msg;
    const std::string* source;
  };
  std::vector<Case> cases;
  std::string requests;
  for (bool file : {true, false}) {
    for (int level = 0; level < 7; ++level) {
      for (const auto& msg : Messages()) {
        for (const auto& source : sources) {
          cases.push_back({file, level, &msg, &source});
          // Text travels in hex because blanks and newlines in it would break up the line-based
          // request.
          requests += "line " + std::string(file ? "file" : "stdout") + " " + kLevels[level] + " " + Hex(msg) +
                      " " + Hex(source) + " " + std::to_string(when) + "\n";
        }
      }
    }
  }
  // All combinations, 2 outputs * 7 levels * 29 messages * 4 sources = 1624, go through one run of
  // the reference printer. Answers match cases by position, so the sizes must agree before the
  // loop indexes them.
  std::vector<std::string> want = RunOracle(requests);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string got;
    qlog::detail::AppendLine(got, c.file, time_text, static_cast<qlog::Level>(c.level), *c.msg, *c.source);
    // RunOracle returns lines without their newline, which AppendLine does write.
    EXPECT_EQ(got, want[i] + "\n") << (c.file ? "file" : "stdout") << " level " << kLevels[c.level]
                                   << " message " << Hex(*c.msg) << " source '" << *c.source << "'";
  }
}

TEST(QlogFormat, AppendLineKeepsWhatIsAlreadyInTheBuffer) {
  std::string out = "before\n";
  qlog::detail::AppendLine(out, true, "2026-12-17T01:57:09Z", qlog::InfoLevel, "x 1", "");
  // The other output style: no time item, and the level in quotes. An empty message drops the msg
  // item altogether in either style.
  qlog::detail::AppendLine(out, false, "", qlog::WarnLevel, "", "");
  EXPECT_EQ(out, "before\ntime=\"2026-12-17T01:57:09Z\" level=info msg=\"x 1\"\nlevel=\"warning\"\n");
}

// The time stamp is RFC 3339 in the local zone: "Z" for a zero offset, else
// the offset in hours and minutes (seconds of old local mean times dropped).
TEST(QlogFormat, TimeStampMatchesReferenceInManyZones) {
  // Includes offsets of half and quarter hours, such as Kolkata at +05:30 and Kathmandu at +05:45,
  // where a printer of whole hours would go wrong.
  const char* zones[] = {"UTC",           "Europe/London",      "Asia/Kolkata",    "America/New_York",
                         "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe", "Africa/Monrovia",
                         "Europe/Amsterdam", "Pacific/Kiritimati"};
  // Covers the epoch, times before it, and both halves of the year, so that summer time comes into
  // play.
  const int64_t instants[] = {0, -1, -1300000000, 63000000, 1700000000, 1720000000, 1797472629, 4102444800};
  const char* old_tz = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  for (const char* zone : zones) {
    std::string requests;
    for (int64_t t : instants) requests += "time " + std::to_string(t) + "\n";
    std::vector<std::string> want = RunOracle(requests, zone);
    ASSERT_EQ(want.size(), std::size(instants));
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (size_t i = 0; i < std::size(instants); ++i) {
      // Reads the zone from the process, which is why TZ is set and tzset called before this loop.
      EXPECT_EQ(qlog::detail::FormatTime(instants[i]), want[i]) << zone << " at " << instants[i];
    }
  }
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The name loses return type, parameters and trailing qualifiers. Blanks inside template arguments
// or after "operator" must not be taken for the end of the return type, and a lambda's text is
// kept whole.
TEST(QlogFormat, QualifiedFunctionName) {
  struct {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"int main()", "main"},
      {"main()", "main"},
      {"void ns::C::f(int) const", "ns::C::f"},
      {"ns::C::C()", "ns::C::C"},
      {"ns::C::~C()", "ns::C::~C"},
      {"std::vector<std::map<int, T> > ns::C::g(T) [with T = std::__cxx11::basic_string<char>]", "ns::C::g"},
      {"bool ns::C::operator<(const ns::C&) const", "ns::C::operator<"},
      {"void ns::C::operator()()", "ns::C::operator()"},
      {"void ns::C::operator delete(void*)", "ns::C::operator delete"},
      {"void ns::{anonymous}::anon()", "ns::{anonymous}::anon"},
      {"main()::<lambda(int)>", "main()::<lambda(int)>"},
      {"ns::C::f(int) const::<lambda()>", "ns::C::f(int) const::<lambda()>"},
      {"const char* ns::name()", "ns::name"},
      {"unsigned int ns::count(std::pair<int, int>) &&", "ns::count"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qlog::detail::QualifiedFunctionName(c.pretty), c.want) << c.pretty;
}

namespace where {
std::string Here(int& line) {
  // __LINE__ and current() must stay on one source line, or the number handed back would not be
  // the one recorded.
  line = __LINE__; return qlog::detail::SourceText(std::source_location::current());
}
struct Widget {
  std::string Member(int& line) const {
    // Records the location inside a lambda, so that the function name is the lambda's and not
    // Member's.
    auto lambda = [&] {
      line = __LINE__; return qlog::detail::SourceText(std::source_location::current());
    };
    return lambda();
  }
};
}  // namespace where

TEST(QlogFormat, SourceTextNamesFileFunctionAndLine) {
  int line = 0;
  std::string got = where::Here(line);
  EXPECT_EQ(got, "format_test.cc:{anonymous}::where::Here:" + std::to_string(line));
  got = where::Widget{}.Member(line);
  // Unlike the plain function above, a lambda keeps the signature of its enclosing function in the
  // source text.
  EXPECT_EQ(got, "format_test.cc:{anonymous}::where::Widget::Member(int&) const::<lambda()>:" +
                     std::to_string(line));
  // A location nobody filled in.
  EXPECT_EQ(qlog::detail::SourceText(std::source_location()), "???:???:0");
}

}  // namespace
