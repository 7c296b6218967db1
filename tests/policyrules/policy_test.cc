// Reading, validating, writing and evaluating policies.

#include "storage/policyrules/policy.h"

#include <random>
#include <cctype>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "oracle_util.h"

namespace policyrules {
namespace {

using policyrules_test::Show;

// Being fixed, it makes the expected ages exact: tests of age rules pass it to EvaluateAgeAt or
// EvaluateAt as the moment to measure from, and File uses it as the default time stamp.
constexpr uint64_t kNow = 1'800'000'000;  // a fixed "current time"
// In seconds, the unit of the time stamps, so kNow - 30 * kDay is exactly 30 days old.
constexpr uint64_t kDay = 86400;

// The error's full text ("Code: message[, causes]"), or "" for none.
std::string Text(const errs::error& err) { return err ? err.Error() : ""; }

// Drops the message and causes and keeps the code's name, for a check that cares only about the
// kind of error.
std::string Code(const errs::error& err) {
  return std::string(vornerr::CodeOf(err).String());
}

// The %q verb puts each value in double quotes and escapes backslashes and quotes, so the criteria
// \[x is written as "\\[x" and reads back as \[x. Without it the backslash cases would be broken
// JSON instead of bad criteria.
std::string Operand(std::string_view rule, std::string_view cond, std::string_view crit) {
  return gofmt::Sprintf(R"({"type":"operand","args":{"rule":%q,"condition":%q,"criteria":%q}})", rule, cond, crit);
}
std::string Operator(std::string_view op) {
  return gofmt::Sprintf(R"({"type":"operator","args":{"operator":%q}})", op);
}
// Joins the component texts as they are, without checking them or their order, so the tests can
// build lists that must be rejected. An empty vector gives {"components":[]}.
std::string PolicyJSON(const std::vector<std::string>& components) {
  std::string s = R"({"components":[)";
  for (size_t i = 0; i < components.size(); ++i) s += (i ? "," : "") + components[i];
  return s + "]}";
}

// The defaults describe an empty file accessed and modified at kNow, so a case spells out only
// what its rule looks at. Sizes are in bytes and times in seconds. The access time comes before
// the modification time, so a case about modification age has to give both.
FileMetaData File(std::string_view folder, std::string_view name, uint64_t size = 0, uint64_t atime = kNow,
                  uint64_t mtime = kNow) {
  FileMetaData m;
  m.FolderPath = folder;
  m.FileName = name;
  m.FileSize = size;
  m.AccessTime = atime;
  m.ModifiedTime = mtime;
  return m;
}

// Captures what the package writes to standard error (the plain logger).
class StderrCapture {
 public:
  // gtest allows one capture of standard error at a time and aborts on a second. Each capture
  // therefore has to be ended with Take before another StderrCapture is made, including the one
  // that Read makes for itself.
  StderrCapture() { testing::internal::CaptureStderr(); }
  // Ends the capture and returns what was written since the constructor ran, so it is called once
  // for each object.
  std::string Take() { return testing::internal::GetCapturedStderr(); }
};

// Each plain-log line is "YYYY/MM/DD HH:MM:SS <message>"; the messages.
std::vector<std::string> LogMessages(const std::string& text) {
  // In kShape a d stands for a digit and any other character for itself. The shape is 20
  // characters long: 10 for the date, a blank, 8 for the time and a closing blank.
  const auto has_head = [](const std::string& line) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      // The cast matters because isdigit is undefined for negative values, which a plain char
      // holding a non-ASCII byte can have.
      if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  size_t pos = 0;
  // A newline at the end of the text adds no empty message, and a last line without a newline
  // still counts. A message that itself spans two lines fails the test, as its second line has no
  // date and time.
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (has_head(line)) {
      // 20 is the length of kShape, so just the message is left.
      out.push_back(line.substr(20));
    } else {
      ADD_FAILURE() << "line without date and time: " << Show(line);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Reads a policy that must be accepted; its plain-log lines are dropped.
Policy Read(const std::string& json) {
  // A failed read is reported with EXPECT, so the caller carries on with whatever the policy holds
  // by then. The function opens its own capture, so a caller must have ended its own first.
  Policy p;
  StderrCapture log;
  const errs::error err = p.UnmarshalJSON(json);
  log.Take();
  EXPECT_FALSE(err) << err.Error();
  return p;
}

// ---- reading ----------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string json;
  std::string want_err;  // full error text; "" for success
  // Checked after errors too. Components accepted before a bad one stay in the policy, so an error
  // at index 1 leaves one component, while a mismatch found at the end of the list leaves them
  // all.
  size_t want_components;
};

// The cases follow a read through its stages: the text is decoded as a whole, the components are
// taken in order up to the first bad one, and at the end the operators must number one less than
// the operands. An operator is rejected on the spot unless the operands before it outnumber the
// operators, itself included: after one operand the counts are 1 and 1, which fails, and after two
// they are 2 and 1, which passes.
TEST(PolicyRead, Cases) {
  // A valid operand used as filler, so that a case fails only because of the component it is
  // about.
  const std::string size1 = Operand("fileSize", "lessThanOrEqualTo", "1");
  // The error texts are compared whole, including the trailing newline that some carry and others
  // lack. Null args count as empty, so the error is about an empty rule or operator name, whereas
  // absent args fail to decode. In a path the backslash is checked before the leading slash, so
  // a\b gets the general message and not the one about the slash. 18446744073709551616 is 2^64,
  // one more than 64 bits can hold.
  const std::vector<ReadCase> cases = {
      {"empty list", R"({"components":[]})", "", 0},
      {"no components key", R"({})", "", 0},
      {"null text", "null", "", 0},
      {"null list", R"({"components":null})", "", 0},
      {"keys in any case, unknown keys ignored",
       R"({"COMPONENTS":[{"Type":"operand","ARGS":{"Rule":"fileSize","CONDITION":"lessThanOrEqualTo","criteriA":"1","x":1}}],"extra":[1]})",
       "", 1},
      {"three operands, two operators", PolicyJSON({size1, size1, Operator("and"), size1, Operator("or")}), "", 5},
      {"operand, operator", PolicyJSON({size1, Operator("and")}),
       "ErrInvalidPolicyFormat: Invalid placement for operator, operands: 1, operators: 1\n", 1},
      {"operator first", PolicyJSON({Operator("or")}),
       "ErrInvalidPolicyFormat: Invalid placement for operator, operands: 0, operators: 1\n", 0},
      {"operand, operand, and, operand", PolicyJSON({size1, size1, Operator("and"), size1}),
       "ErrInvalidPolicyFormat: Operand and operator mismatch, not enough operators, operands: 3, operators: 1\n", 4},
      {"two operands", PolicyJSON({size1, size1}),
       "ErrInvalidPolicyFormat: Operand and operator mismatch, not enough operators, operands: 2, operators: 0\n", 2},
      {"null args of an operand", R"({"components":[{"type":"operand","args":null}]})",
       "ErrInvalidRuleType: Invalid rule: ", 0},
      {"null args of an operator", PolicyJSON({size1, size1, R"({"type":"operator","args":null})"}),
       "ErrInvalidRuleOperation: Invalid operator type: ", 2},
      {"no args", R"({"components":[{"type":"operand"}]})",
       "ErrInvalidPolicyFormat: Error decoding policy component from JSON format", 0},
      {"args not an object", R"({"components":[{"type":"operand","args":"path"}]})",
       "ErrInvalidPolicyFormat: Error decoding policy component from JSON format", 0},
      {"args with a number", R"({"components":[{"type":"operand","args":{"rule":"fileSize","condition":"lessThanOrEqualTo","criteria":5}}]})",
       "ErrInvalidPolicyFormat: Error decoding policy component from JSON format", 0},
      {"type Operand", PolicyJSON({R"({"type":"Operand","args":{"rule":"fileSize"}})"}),
       "ErrInvalidRuleType: Invalid component(Operand) type at index: 0\n", 0},
      {"unknown type at index 1", PolicyJSON({size1, R"({"type":"","args":{}})"}),
       "ErrInvalidRuleType: Invalid component() type at index: 1\n", 1},
      {"not JSON", "{", "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      {"empty text", "", "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      {"a list", "[]", "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      {"components not a list", R"({"components":5})", "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      {"type not a text", R"({"components":[{"type":5,"args":{}}]})",
       "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      {"trailing garbage", R"({"components":[]} x)", "ErrInvalidPolicyFormat: Error decoding policy from JSON format", 0},
      // Validation of each component, first error wins.
      {"rule in the wrong case", PolicyJSON({Operand("FileSize", "lessThanOrEqualTo", "1")}),
       "ErrInvalidRuleType: Invalid rule: FileSize", 0},
      {"path condition", PolicyJSON({Operand("path", "match", "/x")}),
       "ErrInvalidPathRule: Invalid condition for rule: path, condition: match\n", 0},
      {"name condition", PolicyJSON({Operand("fileName", "includes", "x")}),
       "ErrInvalidFileNameRule: Invalid condition for rule: fileName, condition: includes\n", 0},
      {"size condition", PolicyJSON({Operand("fileSize", "lessThan", "1")}),
       "ErrInvalidFileSizeRule: Invalid condition for rule: fileSize, condition: lessThan\n", 0},
      {"age condition", PolicyJSON({Operand("modificationAge", "LessThanOrEqualTo", "1")}),
       "ErrInvalidAgeRule: Invalid condition for rule: modificationAge, condition: LessThanOrEqualTo\n", 0},
      {"condition checked before criteria", PolicyJSON({Operand("accessAge", "x", "y")}),
       "ErrInvalidAgeRule: Invalid condition for rule: accessAge, condition: x\n", 0},
      {"empty path", PolicyJSON({Operand("path", "includes", "")}),
       "ErrInvalidPathRule: Invalid file-path (missing leading /) criteria: ", 0},
      {"relative path", PolicyJSON({Operand("path", "includes", "data")}),
       "ErrInvalidPathRule: Invalid file-path (missing leading /) criteria: data", 0},
      {"path with a backslash", PolicyJSON({Operand("path", "excludes", "/da\\ta")}),
       "ErrInvalidPathRule: Invalid file-path criteria: /da\\ta", 0},
      {"relative path with a backslash", PolicyJSON({Operand("path", "excludes", "a\\b")}),
       "ErrInvalidPathRule: Invalid file-path criteria: a\\b", 0},
      {"name with a slash", PolicyJSON({Operand("fileName", "match", "a/b")}),
       "ErrInvalidFileNameRule: Invalid file-name criteria: a/b", 0},
      {"name with a backslash", PolicyJSON({Operand("fileName", "match", "\\[x")}),
       "ErrInvalidFileNameRule: Invalid file-name criteria: \\[x", 0},
      {"size with a sign", PolicyJSON({Operand("fileSize", "greaterThanOrEqualTo", "+5")}),
       "ErrInvalidFileSizeRule: Invalid size criteria: +5", 0},
      {"size empty", PolicyJSON({Operand("fileSize", "greaterThanOrEqualTo", "")}),
       "ErrInvalidFileSizeRule: Invalid size criteria: ", 0},
      {"size beyond 64 bits", PolicyJSON({Operand("fileSize", "greaterThanOrEqualTo", "18446744073709551616")}),
       "ErrInvalidFileSizeRule: Invalid size criteria: 18446744073709551616", 0},
      {"age with a blank", PolicyJSON({Operand("accessAge", "greaterThanOrEqualTo", " 5")}),
       "ErrInvalidAgeRule: Invalid age criteria:  5", 0},
      {"operator in capitals", PolicyJSON({size1, size1, Operator("AND")}),
       "ErrInvalidRuleOperation: Invalid operator type: AND", 2},
      {"validation stops at the first bad component", PolicyJSON({size1, Operand("path", "includes", "x"), size1}),
       "ErrInvalidPathRule: Invalid file-path (missing leading /) criteria: x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    StderrCapture log;
    const errs::error err = p.UnmarshalJSON(c.json);
    // The lines are not checked here, but the capture has to end before the next case opens
    // another.
    log.Take();
    EXPECT_EQ(Text(err), c.want_err);
    EXPECT_EQ(p.Components().size(), c.want_components);
  }
}

// The criteria must be stored as written: "/Data/" keeps its capital and its trailing slash,
// although both are ignored when a folder is compared with it.
TEST(PolicyRead, AcceptedValuesAreKept) {
  Policy p;
  StderrCapture log;
  ASSERT_FALSE(p.UnmarshalJSON(PolicyJSON({Operand("path", "includes", "/Data/"), Operand("fileName", "match", "*.tmp"),
                                           Operator("or")})));
  // The count of components goes to the plain log.
  EXPECT_THAT(LogMessages(log.Take()), testing::Contains("Number of Components: 3"));
  // Stops the test when the count is wrong, because the indexing below would otherwise run past
  // the end of the list.
  ASSERT_EQ(p.Components().size(), 3u);
  const auto& first = std::get<RuleOperand>(p.Components()[0]);
  EXPECT_EQ(first.Rule, "path");
  EXPECT_EQ(first.Condition, "includes");
  EXPECT_EQ(first.Criteria, "/Data/");
  EXPECT_EQ(std::get<RuleOperator>(p.Components()[2]).Operator, "or");
  EXPECT_EQ(Type(p.Components()[1]), "operand");
  EXPECT_EQ(Type(p.Components()[2]), "operator");
}

// Sends the structured log into a pipe and reads it back, since this warning is looked for there
// and not in the plain log. Three policies are read and each evaluates two files; three lines are
// expected, so the warning comes once for each policy and not once for each of the six
// evaluations.
TEST(PolicyRead, EmptyPolicySelectsEveryFileAndWarns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  qlog::ResetForTest();
  // Nothing reads the pipe until the loop is over. That works because a few short lines fit into
  // the pipe's buffer, but a test logging much more would block here.
  qlog::QlogInit({.File = fds[1], .LogLevel = "info", .Cname = "UPL-AGENT"});
  for (const char* text : {"null", "{}", R"({"components":[]})"}) {
    SCOPED_TRACE(text);
    Policy p;
    StderrCapture log;
    ASSERT_FALSE(p.UnmarshalJSON(text));
    log.Take();
    // The second file has an empty name, a size of 1 GiB, an access time of zero and a
    // modification time 99 days ahead, to show that no field plays a part when there are no
    // components.
    for (const auto& f : {File("/", "a"), File("/x/y", "", 1 << 30, 0, kNow + 99 * kDay)}) {
      const auto [selected, err] = p.Evaluate(f);
      EXPECT_TRUE(selected);
      EXPECT_FALSE(err);
    }
  }
  // The write end must be closed before the reading starts. While it is open, read waits for more
  // data instead of returning 0, and the loop would never end.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  // The logger was set up with a descriptor that is closed by now and whose number a later open
  // may receive, so it is reset before another test logs.
  qlog::ResetForTest();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_THAT(out, testing::HasSubstr("level=warning msg=\"Policy has no components: every file is selected\""));
}

// ---- the operand tests ------------------------------------------------------

struct OperandCase {
  std::string rule, condition, criteria;
  FileMetaData file;
  // The result of the whole operand, with the negation of doesNotMatch and excludes already
  // applied.
  bool want;
};

// Each case runs through the step-by-step test of the operand and through a
// policy of that one operand (the compiled form); both must give `want`, and
// nothing but the adding of the operand is logged.
void CheckOperands(const std::vector<OperandCase>& cases) {
  // One capture covers all the cases, so nothing inside the loop may open another, which rules out
  // Read.
  StderrCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " " + c.condition + " " + Show(c.criteria) + " folder " +
                 Show(std::string(c.file.FolderPath)) + " name " + Show(std::string(c.file.FileName)) + " size " +
                 std::to_string(c.file.FileSize));
    const RuleOperand o{c.rule, c.condition, c.criteria};
    // The tables may hold only valid operands; what the steps do with invalid ones is tested in
    // ErrorsOfTheSteps.
    ASSERT_FALSE(o.Validate());
    std::pair<bool, errs::error> direct;
    // Evaluate on an operand takes no time argument, so the age rules go straight to EvaluateAgeAt
    // with kNow. Otherwise the expected result would depend on the day the test runs.
    if (c.rule == "accessAge") {
      direct = EvaluateAgeAt(c.condition, c.criteria, c.file.AccessTime, kNow);
    } else if (c.rule == "modificationAge") {
      direct = EvaluateAgeAt(c.condition, c.criteria, c.file.ModifiedTime, kNow);
    } else {
      direct = o.Evaluate(c.file);
    }
    EXPECT_EQ(direct.first, c.want) << "step by step";
    EXPECT_FALSE(direct.second);
    // A single operand is a complete policy: it leaves one value and needs no operator.
    Policy p;
    ASSERT_FALSE(p.AddOperand(o));
    const auto [compiled, err] = p.EvaluateAt(c.file, kNow);
    EXPECT_EQ(compiled, c.want) << "compiled";
    EXPECT_FALSE(err);
  }
  // Each AddOperand logs this one line, so any other text shows that validating or evaluating
  // wrote to the log.
  for (const auto& line : LogMessages(log.Take())) EXPECT_EQ(line, "Type: operand");
}

// A comma separates alternatives and an empty criteria matches any name. The criteria "," is
// therefore two empty patterns and matches only the empty name, and "a," matches that name too.
// Brackets stand for themselves, so a[1] does not match a1, and case counts. In r*t*.d?t the name
// report.dat fits with "epor" for the first star, nothing for the second and "a" for the question
// mark; report.data has one letter too many.
TEST(PolicyEvaluate, FileName) {
  CheckOperands({
      {"fileName", "match", "", File("/", "anything"), true},
      {"fileName", "match", "", File("/", ""), true},
      {"fileName", "doesNotMatch", "", File("/", "anything"), false},
      {"fileName", "match", "*.tmp,*.bak", File("/", "a.bak"), true},
      {"fileName", "match", "*.tmp,*.bak", File("/", "a.tmp"), true},
      {"fileName", "match", "*.tmp,*.bak", File("/", "a.TMP"), false},
      {"fileName", "match", "*.tmp,*.bak", File("/", "a.tmp.old"), false},
      {"fileName", "doesNotMatch", "*.tmp,*.bak", File("/", "a.tmp.old"), true},
      {"fileName", "doesNotMatch", "*.tmp,*.bak", File("/", "x.bak"), false},
      {"fileName", "match", "a[1]", File("/", "a[1]"), true},
      {"fileName", "match", "a[1]", File("/", "a1"), false},
      {"fileName", "match", "[^a]", File("/", "[^a]"), true},
      {"fileName", "match", "[^a]", File("/", "b"), false},
      {"fileName", "match", ",", File("/", ""), true},
      {"fileName", "match", ",", File("/", "a"), false},
      {"fileName", "match", "a,", File("/", ""), true},
      {"fileName", "match", "?", File("/", "\xc3\xa9"), true},  // one rune, two bytes
      {"fileName", "match", "??", File("/", "\xc3\xa9"), false},
      {"fileName", "match", "r*t*.d?t", File("/", "report.dat"), true},
      {"fileName", "match", "r*t*.d?t", File("/", "report.data"), false},
      {"fileName", "match", "~*", File("/", "~lock"), true},
      {"fileName", "match", "*", File("/", "a/b"), false},  // "*" never spans a "/"
      {"fileName", "match", "Core", File("/", "core"), false},
  });
}

// Folder and criteria are both cleaned before they are compared: "/a/../b//" becomes "/b", "/.."
// becomes "/" and "/data/../x" becomes "/x". Case is ignored, and a match has to end where a path
// element ends, so "/Data" covers "/DATA/x" but not "/database", where a letter follows the shared
// part. In the KELVIN SIGN cases "/kelvin" has 7 bytes, and the first 7 bytes of the folder reach
// only as far as its "v", so the two differ.
TEST(PolicyEvaluate, Path) {
  CheckOperands({
      {"path", "includes", "/", File("/", "f"), true},
      {"path", "includes", "/", File("/a/b", "f"), true},
      {"path", "includes", "/", File("", "f"), false},  // cleans to "."
      {"path", "includes", "/Data/", File("/data", "f"), true},
      {"path", "includes", "/Data", File("/DATA/x", "f"), true},
      {"path", "includes", "/Data", File("/database", "f"), false},
      {"path", "includes", "/Data", File("/", "f"), false},
      {"path", "includes", "/Data", File("/Dat", "f"), false},
      {"path", "excludes", "/data", File("/database/x", "f"), true},
      {"path", "excludes", "/data", File("/DATA/x", "f"), false},
      {"path", "includes", "/data", File("/data//x/", "f"), true},
      {"path", "includes", "/data", File("/x/../data/./y", "f"), true},
      {"path", "includes", "/data", File("/data/../x", "f"), false},
      {"path", "includes", "/a/../b//", File("/b/c", "f"), true},
      {"path", "includes", "/..", File("/x", "f"), true},
      {"path", "includes", "/\u00c9t\u00e9", File("/\u00e9T\u00c9/x", "f"), true},  // non-ASCII folding
      // The folder's first bytes, as many as the criteria has, are compared:
      // a case partner of another length in bytes (KELVIN SIGN, 3 bytes)
      // does not line up.
      {"path", "includes", "/kelvin", File("/\u212aelvin", "f"), false},
      {"path", "includes", "/\u212aelvin", File("/kelvin/\u212a\u212a", "f"), false},
      {"path", "includes", "/\u212aelvin", File("/kelvin\u212a", "f"), false},
      {"path", "includes", "/a\u212a", File("/A\u212a", "f"), true},
      {"path", "includes", "/\u00e9", File("/\u00e8", "f"), false},
  });
}

// Size criteria count KiB and both conditions include the threshold, so "1" means 1024 bytes and a
// file of exactly that size passes either way. 18014398509481983 is 2^54 - 1, which gives 2^64 -
// 1024 bytes, or kMax - 1023: the largest threshold that still fits. For ages, kNow - kDay + 1 is
// 86399 seconds old, which is 0 whole days. A stamp one second ahead gives an age of 2^64 - 1
// seconds, which is 213503982334601 whole days.
TEST(PolicyEvaluate, SizeAndAge) {
  // The largest size a file can have here, and the value at which an overflowing threshold
  // saturates: kMax reaches such a threshold and kMax - 1 does not.
  constexpr uint64_t kMax = UINT64_MAX;
  CheckOperands({
      {"fileSize", "lessThanOrEqualTo", "0", File("/", "f", 0), true},
      {"fileSize", "lessThanOrEqualTo", "0", File("/", "f", 1), false},
      {"fileSize", "greaterThanOrEqualTo", "1", File("/", "f", 1024), true},
      {"fileSize", "greaterThanOrEqualTo", "1", File("/", "f", 1023), false},
      {"fileSize", "lessThanOrEqualTo", "1", File("/", "f", 1024), true},
      {"fileSize", "lessThanOrEqualTo", "1", File("/", "f", 1025), false},
      {"fileSize", "greaterThanOrEqualTo", "007", File("/", "f", 7 * 1024), true},
      // A threshold beyond 2^64 bytes saturates rather than wrapping to a
      // small number: 2^54 KiB would wrap to 0 and select every file.
      {"fileSize", "greaterThanOrEqualTo", "18014398509481984", File("/", "f", 1), false},
      {"fileSize", "greaterThanOrEqualTo", "18014398509481984", File("/", "f", kMax - 1), false},
      {"fileSize", "greaterThanOrEqualTo", "18446744073709551615", File("/", "f", kMax), true},
      {"fileSize", "lessThanOrEqualTo", "18014398509481985", File("/", "f", kMax), true},
      {"fileSize", "greaterThanOrEqualTo", "18014398509481983", File("/", "f", kMax - 1023), true},
      {"fileSize", "greaterThanOrEqualTo", "18014398509481983", File("/", "f", kMax - 1024), false},
      // Whole days, rounded down.
      {"accessAge", "lessThanOrEqualTo", "0", File("/", "f", 0, kNow - 23 * 3600), true},
      {"accessAge", "lessThanOrEqualTo", "0", File("/", "f", 0, kNow - kDay), false},
      {"accessAge", "greaterThanOrEqualTo", "1", File("/", "f", 0, kNow - kDay), true},
      {"accessAge", "greaterThanOrEqualTo", "1", File("/", "f", 0, kNow - kDay + 1), false},
      {"modificationAge", "greaterThanOrEqualTo", "30", File("/", "f", 0, kNow, kNow - 30 * kDay), true},
      {"modificationAge", "greaterThanOrEqualTo", "30", File("/", "f", 0, kNow - 99 * kDay, kNow - 29 * kDay), false},
      {"modificationAge", "lessThanOrEqualTo", "30", File("/", "f", 0, kNow - 99 * kDay, kNow - 29 * kDay), true},
      // A time stamp in the future wraps round to a huge age.
      {"accessAge", "greaterThanOrEqualTo", "30", File("/", "f", 0, kNow + 1), true},
      {"accessAge", "lessThanOrEqualTo", "30", File("/", "f", 0, kNow + 1), false},
      {"accessAge", "greaterThanOrEqualTo", "213503982334601", File("/", "f", 0, kNow + 1), true},
      {"accessAge", "greaterThanOrEqualTo", "0", File("/", "f", 0, 0), true},
  });
}

// The step-by-step tests are public too, and report what a validated policy
// never meets.
TEST(PolicyEvaluate, ErrorsOfTheSteps) {
  struct Case {
    std::string name;
    // Wrapped in a function so that the call happens inside the loop, while the capture is open,
    // and not while the table is being built.
    std::function<std::pair<bool, errs::error>()> run;
    bool want;
    std::string want_err;
    std::string want_log;  // the plain-log message, "" for none
  };
  // The number is parsed before the condition is looked at, so "bad" with "x1" reports the number.
  // Parse errors are only returned, while unknown conditions, rules, operators and malformed
  // patterns are logged as well. Patterns are tried from left to right until one matches: "b,a\"
  // accepts b without reaching the malformed part, but "x,a\" does reach it. Escaping puts a
  // backslash before each "[", so \[ turns into \\[, an escaped backslash followed by a class that
  // is never closed.
  const std::vector<Case> cases = {
      {"age criteria", [] { return EvaluateAgeAt("bad", "x1", 0, kNow); }, false,
       "ErrInvalidAgeRule: Policy age creatirea is incorrect, strconv.ParseUint: parsing \"x1\": invalid syntax", ""},
      {"age criteria too big", [] { return EvaluateAge("lessThanOrEqualTo", "18446744073709551616", 0); }, false,
       "ErrInvalidAgeRule: Policy age creatirea is incorrect, strconv.ParseUint: parsing \"18446744073709551616\": "
       "value out of range",
       ""},
      {"age condition", [] { return EvaluateAgeAt("older", "1", 0, kNow); }, false,
       "ErrInvalidAgeRule: Policy age condition is invalid: older", "EvaluateAge: Policy age condition is invalid: older"},
      {"size criteria", [] { return EvaluateSize("lessThanOrEqualTo", "-1", 0); }, false,
       "ErrInvalidFileSizeRule: Policy filesize creatirea is incorrect, strconv.ParseUint: parsing \"-1\": invalid syntax",
       ""},
      {"size condition", [] { return EvaluateSize("equal", "1", 0); }, false,
       "ErrInvalidFileSizeRule: Policy filesize condition is incorrect: equal",
       "EvaluateSize: Policy filesize condition is incorrect: equal"},
      {"path condition", [] { return EvaluatePath("under", "/a", "/a"); }, false,
       "ErrInvalidPathRule: Invalid condition for path: under", "EvaluatePath: Invalid condition for path: under"},
      {"name condition", [] { return EvaluateName("like", "*", "a"); }, false,
       "ErrInvalidFileNameRule: Invalid condition for file name: like",
       "EvaluateName: Invalid condition for file name: like"},
      {"malformed pattern", [] { return EvaluateName("doesNotMatch", "x,a\\", "b"); }, false,
       "ErrInvalidFileNameRule: Invalid pattern: a\\, syntax error in pattern",
       "EvaluateName: Invalid pattern: a\\, err: syntax error in pattern"},
      {"escaping re-opens a class after a backslash", [] { return EvaluateName("match", "\\[", "["); }, false,
       "ErrInvalidFileNameRule: Invalid pattern: \\\\[, syntax error in pattern",
       "EvaluateName: Invalid pattern: \\\\[, err: syntax error in pattern"},
      {"a match before a malformed pattern ends the test", [] { return EvaluateName("match", "b,a\\", "b"); }, true,
       "", ""},
      {"empty path criteria cleans to .", [] { return EvaluatePath("includes", "", ""); }, true, "", ""},
      {"operand rule", [] { return RuleOperand{"owner", "match", "x"}.Evaluate(File("/", "a")); }, false,
       "ErrInvalidRuleType: Invalid rule: owner", "RuleOperand::Evaluate: Invalid rule: owner"},
      {"operator word", [] { return RuleOperator{"xor"}.Evaluate(true, false); }, false,
       "ErrInvalidRuleOperation: Invalid rule: xor", "RuleOperator::Evaluate: Invalid rule: xor"},
      {"or", [] { return RuleOperator{"or"}.Evaluate(false, true); }, true, "", ""},
      {"and", [] { return RuleOperator{"and"}.Evaluate(true, false); }, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    const auto [value, err] = c.run();
    const auto lines = LogMessages(log.Take());
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(Text(err), c.want_err);
    if (c.want_log.empty()) {
      EXPECT_THAT(lines, testing::IsEmpty());
    } else {
      // ElementsAre wants exactly this one line, so a message logged twice fails as well.
      EXPECT_THAT(lines, testing::ElementsAre(c.want_log));
    }
  }
}

// Calls the validators directly, without a policy around them. Each returns its error and must log
// nothing, which the loop checks for the valid and the invalid inputs alike.
TEST(PolicyValidate, Table) {
  struct Case {
    std::function<errs::error()> run;
    std::string want_err;
  };
  // Names are compared with case, so "Path" and "Or" are unknown. An unknown rule ends in a
  // newline when ValidateCondition reports it and has none when ValidateRule does. Brackets,
  // carets and commas are allowed in a file name criteria, and 18446744073709551615, the largest
  // 64-bit number, is still a valid size.
  const std::vector<Case> cases = {
      {[] { return ValidateRule("path"); }, ""},
      {[] { return ValidateRule("Path"); }, "ErrInvalidRuleType: Invalid rule: Path"},
      {[] { return ValidateCondition("size", "lessThanOrEqualTo"); }, "ErrInvalidRuleType: Invalid rule: size\n"},
      {[] { return ValidateCondition("accessAge", "greaterThanOrEqualTo"); }, ""},
      {[] { return ValidateCriteria("fileName", ""); }, ""},
      {[] { return ValidateCriteria("fileName", "a[b]^,c"); }, ""},
      {[] { return ValidateCriteria("path", "/"); }, ""},
      {[] { return ValidateCriteria("modificationAge", "0"); }, ""},
      {[] { return ValidateCriteria("fileSize", "18446744073709551615"); }, ""},
      {[] { return ValidateOperatorType("or"); }, ""},
      {[] { return ValidateOperatorType("Or"); }, "ErrInvalidRuleOperation: Invalid operator type: Or"},
      {[] { return RuleOperand{"path", "includes", "rel"}.Validate(); },
       "ErrInvalidPathRule: Invalid file-path (missing leading /) criteria: rel"},
      {[] { return Validate(RuleComponent(RuleOperator{""})); }, "ErrInvalidRuleOperation: Invalid operator type: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names, so the index identifies the one that failed.
    SCOPED_TRACE(i);
    StderrCapture log;
    EXPECT_EQ(Text(cases[i].run()), cases[i].want_err);
    EXPECT_EQ(log.Take(), "");
  }
  // Only ValidateCriteria logs its unknown rule.
  StderrCapture log;
  // The error has the same text as the one from ValidateRule; only the log line tells the two
  // apart.
  EXPECT_EQ(Text(ValidateCriteria("owner", "x")), "ErrInvalidRuleType: Invalid rule: owner");
  EXPECT_THAT(LogMessages(log.Take()), testing::ElementsAre("ValidateCriteria: owner"));
  EXPECT_EQ(Code(ValidateRule("x")), "ErrInvalidRuleType");
}

// ---- evaluating a whole policy ---------------------------------------------

TEST(PolicyEvaluate, PostfixOrder) {
  // (path /projects or name *.log) and size >= 4 KiB
  const Policy p = Read(PolicyJSON({Operand("path", "includes", "/projects"), Operand("fileName", "match", "*.log"),
                                     Operator("or"), Operand("fileSize", "greaterThanOrEqualTo", "4"), Operator("and")}));
  // 4 KiB is 4096 bytes, so 4095 just misses. For /home with x.log and 5000 bytes the path gives
  // false and the name true, "or" makes that true, the size gives true, and "and" selects the
  // file. With 10 bytes the same file passes the "or" but fails the last step.
  struct Case {
    FileMetaData f;
    bool want;
  } cases[] = {
      {File("/projects/a", "x.dat", 4096), true},  {File("/projects/a", "x.dat", 4095), false},
      {File("/home", "x.log", 5000), true},        {File("/home", "x.dat", 5000), false},
      {File("/Projects", "x.log", 4096), true},    {File("/home", "x.log", 10), false},
  };
  for (const auto& c : cases) {
    const auto [selected, err] = p.Evaluate(c.f);
    EXPECT_EQ(selected, c.want) << c.f.FolderPath << "/" << c.f.FileName << " " << c.f.FileSize;
    EXPECT_FALSE(err);
  }
}

// The constructor takes the components without validating them, unlike UnmarshalJSON and
// AddOperand, so evaluation has to cope with bad operands, unknown operators and a wrong number of
// values, and report them.
TEST(PolicyEvaluate, BrokenPoliciesBuiltInCode) {
  const RuleOperand size0{"fileSize", "lessThanOrEqualTo", "0"};  // true for an empty file
  // The condition is valid and only the number is not, so the error comes from parsing the
  // criteria.
  const RuleOperand bad_age{"accessAge", "lessThanOrEqualTo", "soon"};
  const std::string bad_age_err =
      "ErrInvalidAgeRule: Policy age creatirea is incorrect, strconv.ParseUint: parsing \"soon\": invalid syntax";
  const std::string not_enough = "ErrInvalidPolicyFormat: Not enough data result to process operator";
  struct Case {
    std::string name;
    std::vector<RuleComponent> components;
    bool want;
    std::string want_err;
  };
  // A failing operand puts false on the stack and evaluation goes on. In the case of the failing
  // last operand, true and true give true, the bad age adds false, and "or" gives true without an
  // error. The operand's own error comes back only when it is the whole policy. With two values
  // left over, the error about the number of values is returned instead.
  const std::vector<Case> cases = {
      {"single failing operand returns its error", {bad_age}, false, bad_age_err},
      {"an earlier operand's error is not returned", {bad_age, size0, RuleOperator{"or"}}, true, ""},
      {"two values left after a failing operand", {size0, bad_age}, false,
       "ErrInvalidPolicyFormat: Too many parameters for policy enough data result to process operator"},
      {"failing operand counts as false", {size0, bad_age, RuleOperator{"and"}}, false, ""},
      {"failing last operand", {size0, size0, RuleOperator{"and"}, bad_age, RuleOperator{"or"}}, true, ""},
      {"operator without values", {RuleOperator{"and"}}, false, not_enough},
      {"operator with one value", {size0, RuleOperator{"or"}}, false, not_enough},
      {"two values left", {size0, size0}, false,
       "ErrInvalidPolicyFormat: Too many parameters for policy enough data result to process operator"},
      {"unknown operator", {size0, size0, RuleOperator{"xor"}}, false, "ErrInvalidRuleOperation: Invalid rule: xor"},
      {"unknown rule", {RuleOperand{"owner", "match", ""}}, false, "ErrInvalidRuleType: Invalid rule: owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    // The file is empty, which makes size0 true, so each false among the results comes from the
    // bad component or the broken order.
    const auto [selected, err] = Policy(c.components).EvaluateAt(File("/", "f", 0), kNow);
    log.Take();
    EXPECT_EQ(selected, c.want);
    EXPECT_EQ(Text(err), c.want_err);
  }
}

// Adding components one by one: each is validated and logged; the postfix
// order is not checked.
TEST(PolicyBuild, AddOperandAndOperator) {
  // Of the four additions two are rejected, and these leave the policy unchanged, so two
  // components remain. The single log line comes from the accepted operand; the accepted operator
  // writes none.
  Policy p;
  StderrCapture log;
  EXPECT_FALSE(p.AddOperand({"fileName", "match", "*.iso"}));
  EXPECT_EQ(Text(p.AddOperand({"fileName", "match", "a/b"})), "ErrInvalidFileNameRule: Invalid file-name criteria: a/b");
  EXPECT_EQ(Text(p.AddOperator({"nand"})), "ErrInvalidRuleOperation: Invalid operator type: nand");
  EXPECT_FALSE(p.AddOperator({"or"}));
  // Takes the log before Evaluate runs, so that only lines written while building are compared.
  EXPECT_THAT(LogMessages(log.Take()), testing::ElementsAre("Type: operand"));
  ASSERT_EQ(p.Components().size(), 2u);
  // Operand then operator: order is not checked here, evaluation reports it.
  const auto [selected, err] = p.Evaluate(File("/", "x.iso"));
  EXPECT_FALSE(selected);
  EXPECT_EQ(Text(err), "ErrInvalidPolicyFormat: Not enough data result to process operator");
}

// A policy keeps a compiled form besides its component list, so both have to be separate in a
// copy. The component counts check the list, and the evaluations check the compiled form.
TEST(PolicyBuild, CopiesAreIndependent) {
  Policy a;
  ASSERT_FALSE(a.AddOperand({"fileSize", "lessThanOrEqualTo", "0"}));
  Policy b = a;
  // Any size satisfies this operand, so together with "and" b selects the same files as a: a file
  // of 1 byte gives false and true, hence false, and an empty file gives true twice.
  ASSERT_FALSE(b.AddOperand({"fileSize", "greaterThanOrEqualTo", "0"}));
  ASSERT_FALSE(b.AddOperator({"and"}));
  EXPECT_EQ(a.Components().size(), 1u);
  EXPECT_EQ(b.Components().size(), 3u);
  EXPECT_FALSE(a.Evaluate(File("/", "f", 1)).first);
  EXPECT_FALSE(b.Evaluate(File("/", "f", 1)).first);
  EXPECT_TRUE(b.Evaluate(File("/", "f", 0)).first);
  // A policy moved from is still whole.
  Policy c = std::move(a);
  // A move has to leave the source as a copy would, with its component and its compiled form in
  // place, so a moved-from policy never turns into an empty one, which would select every file.
  EXPECT_EQ(a.Components().size(), 1u);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.Evaluate(File("/", "f", 1)).first);
  EXPECT_EQ(c.Components().size(), 1u);
}

// ---- writing -----------------------------------------------------------------

TEST(PolicyWrite, MarshalJSON) {
  // A policy without components is written with null and not with an empty list. Both forms are
  // accepted when reading.
  Policy empty;
  StderrCapture log;
  EXPECT_EQ(empty.MarshalJSON().first, R"({"components":null})");
  EXPECT_THAT(LogMessages(log.Take()), testing::ElementsAre("Policy::MarshalJSON: start"));

  // The first component has its keys in another order than the writer uses, which shows that the
  // output order is fixed and not taken over from the input. Read opens its own capture, so the
  // one above has already been ended.
  const Policy p = Read(
      R"({"components":[{"args":{"criteria":"<a&b>","condition":"match","rule":"fileName"},"type":"operand"},)"
      R"({"type":"operand","args":{"rule":"modificationAge","condition":"greaterThanOrEqualTo","criteria":"30"}},)"
      R"({"type":"operator","args":{"operator":"and"}}]})");
  StderrCapture log2;
  const auto [json, err] = p.MarshalJSON();
  log2.Take();
  EXPECT_FALSE(err);
  EXPECT_EQ(json,
            R"({"components":[{"type":"operand","args":{"rule":"fileName","condition":"match","criteria":"\u003ca\u0026b\u003e"}},)"
            R"({"type":"operand","args":{"rule":"modificationAge","condition":"greaterThanOrEqualTo","criteria":"30"}},)"
            R"({"type":"operator","args":{"operator":"and"}}]})");
  // What is written reads back to the same policy.
  const Policy again = Read(json);
  StderrCapture log3;
  // Comparing the second output with the first also shows that the escapes are undone when
  // reading; otherwise they would be escaped again and the texts would differ.
  EXPECT_EQ(again.MarshalJSON().first, json);
  log3.Take();
}

TEST(PolicyWrite, AddOperandStoresWhatJSONCarries) {
  // The operand goes through its JSON form: invalid UTF-8 becomes U+FFFD.
  Policy p;
  StderrCapture log;
  ASSERT_FALSE(p.AddOperand({"path", "includes", "/a\xff"}));
  log.Take();
  // 0xff cannot occur in UTF-8. The single byte is replaced by the three bytes ef bf bd, so the
  // criteria grows from 3 bytes to 5, and evaluation works with the replaced text.
  EXPECT_EQ(std::get<RuleOperand>(p.Components()[0]).Criteria, "/a\xef\xbf\xbd");
}

// ---- compiled evaluation against the step-by-step rules ---------------------

// Random valid policies over random files: the compiled evaluation gives what
// the step-by-step operand tests and a plain stack give.
TEST(PolicyEvaluate, CompiledAgreesWithStepByStep) {
  // The fixed seed repeats the same sequence on each run, so a reported round can be looked at
  // again.
  std::mt19937 rng(42);
  // Both bounds of the distribution are included, hence size() - 1, and the list must not be
  // empty.
  auto pick = [&](const std::vector<std::string>& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  // Several folders differ only until they are cleaned or their case is folded: "/x/../data"
  // becomes "/data" and "/a//b/" becomes "/a/b". With plain, distinct folders the two evaluations
  // could agree without ever using those steps.
  const std::vector<std::string> folders = {"/", "/data", "/Data/x", "/database", "/a/b/c", "/a//b/", "/x/../data", "",
                                            "/\u00e9t\u00e9", "/\u00c9T\u00c9/y"};
  const std::vector<std::string> names = {"", "a.tmp", "a.TMP", "b.bak", "a[1]", "core", "x.tmp.old", "\u00e9.log", "~w"};
  // "/x/.." cleans to "/" and "//a" to "/a", so the criteria need cleaning as well as the folders.
  const std::vector<std::string> path_crit = {"/", "/data", "/Data/", "/a/b", "/\u00e9t\u00e9", "/x/..", "//a"};
  const std::vector<std::string> name_crit = {"", "*.tmp,*.bak", "a[1]", "core", "*", "?.log,~*", ",", "*.t?p", "a*"};
  // 18014398509481984 KiB is 2^64 bytes, which brings the saturating size threshold into the
  // comparison, and "007" has to be read as 7.
  const std::vector<std::string> num_crit = {"0", "1", "4", "30", "18014398509481984", "007"};
  const std::vector<std::string> ages = {"accessAge", "modificationAge"};
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<RuleComponent> comps;
    // The number of values an evaluation would have on its stack after the components made so far.
    // An operand adds one, and an operator takes two and puts one back.
    int depth = 0;
    const int operands = std::uniform_int_distribution<int>(1, 5)(rng);
    // Runs until all operands are made and one value is left, so n operands end up with n - 1
    // operators and the policy is valid postfix.
    for (int made = 0; made < operands || depth > 1;) {
      // An operator is possible only with two values waiting. Once the operands are used up it is
      // forced, which brings depth down to 1 and ends the loop; before that a coin decides. Three
      // operands may thus give "x y and z or" as well as "x y z and or".
      if (depth >= 2 && (made == operands || rng() % 2)) {
        comps.push_back(RuleOperator{rng() % 2 ? "and" : "or"});
        --depth;
        continue;
      }
      switch (rng() % 4) {
        case 0: comps.push_back(RuleOperand{"path", rng() % 2 ? "includes" : "excludes", pick(path_crit)}); break;
        case 1: comps.push_back(RuleOperand{"fileName", rng() % 2 ? "match" : "doesNotMatch", pick(name_crit)}); break;
        case 2: comps.push_back(RuleOperand{"fileSize", rng() % 2 ? "lessThanOrEqualTo" : "greaterThanOrEqualTo", pick(num_crit)}); break;
        default: comps.push_back(RuleOperand{pick(ages), rng() % 2 ? "lessThanOrEqualTo" : "greaterThanOrEqualTo", pick(num_crit)});
      }
      ++made;
      ++depth;
    }
    Policy p(comps);
    for (int k = 0; k < 20; ++k) {
      const std::string folder = pick(folders), name = pick(names);
      // Sizes stay below 10000 bytes, on both sides of the thresholds of 1, 4 and 7 KiB. Access
      // times run from almost 55 days before kNow to 5 days after it, so some lie in the future
      // and their age wraps round; modification times are never later than kNow.
      const FileMetaData f = File(folder, name, rng() % 10000, kNow - rng() % (60 * kDay) + 5 * kDay,
                                  kNow - rng() % (60 * kDay));
      // The reference evaluation: it walks through the components with the public step functions
      // and keeps the values on this stack, without the compiled form.
      Stack stack;
      for (const auto& c : comps) {
        if (const auto* o = std::get_if<RuleOperand>(&c)) {
          // Both sides must measure ages from kNow. Going through Evaluate, which is given no
          // time, could make them differ for a reason that has nothing to do with compiling.
          if (o->Rule == "accessAge" || o->Rule == "modificationAge") {
            stack.Push(EvaluateAgeAt(o->Condition, o->Criteria, o->Rule == "accessAge" ? f.AccessTime : f.ModifiedTime, kNow).first);
          } else {
            stack.Push(o->Evaluate(f).first);
          }
        } else {
          // The generator puts an operator only where two values are waiting, so both Pops return
          // one. The value pushed last comes out first, which does not matter as "and" and "or"
          // are symmetric.
          const bool a = *stack.Pop(), b = *stack.Pop();
          stack.Push(std::get<RuleOperator>(c).Evaluate(a, b).first);
        }
      }
      // The generator stops at a depth of 1, so exactly the final result is left.
      const bool want = *stack.Pop();
      const auto [got, err] = p.EvaluateAt(f, kNow);
      EXPECT_FALSE(err);
      if (got != want) {
        ADD_FAILURE() << "round " << round << " folder " << Show(folder) << " name " << Show(name);
        // Stops at the first difference; a systematic one would otherwise be reported up to 8000
        // times.
        return;
      }
      ++checked;
    }
  }
  // Guards against a change to the loops that leaves nothing compared and lets the test pass. A
  // full run checks 400 * 20 = 8000 files.
  EXPECT_GT(checked, 0);
}

TEST(PolicyStack, LastInFirstOut) {
  Stack s;
  EXPECT_TRUE(s.IsEmpty());
  // Pop on an empty stack returns no value, so a caller can tell that apart from a stored false.
  EXPECT_FALSE(s.Pop().has_value());
  std::vector<bool> pushed;
  for (int i = 0; i < 200; ++i) {  // beyond the values kept inside the object
    // The pattern true, false, false is uneven, so values returned in the wrong order show up,
    // which they would not if all were equal.
    pushed.push_back(i % 3 == 0);
    s.Push(pushed.back());
  }
  EXPECT_EQ(s.Size(), 200u);
  // The comparison is with an optional, so a stack that runs out early fails here too instead of
  // being read as false.
  for (int i = 199; i >= 0; --i) ASSERT_EQ(s.Pop(), std::optional<bool>(pushed[i])) << i;
  EXPECT_TRUE(s.IsEmpty());
}

// Many threads evaluate one policy (and copies of it) at once.
TEST(PolicyConcurrency, SharedPolicy) {
  const Policy p = Read(PolicyJSON({Operand("path", "excludes", "/tmp"), Operand("fileName", "doesNotMatch", "*.swp"),
                                     Operator("and"), Operand("accessAge", "greaterThanOrEqualTo", "1"), Operator("and")}));
  // A jthread joins when it is destroyed, so clearing this vector waits for all the threads.
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The copies are made inside the threads, so copying p runs at the same time as other
      // threads copy or evaluate.
      const Policy mine = t % 2 ? p : Policy(p);
      for (int i = 0; i < 20000; ++i) {
        const bool old = i % 2;
        // Only a file that is both old and not a .swp is selected. For i = 1 it is a.doc from two
        // days ago, which is selected; i = 2 is a fresh a.doc and i = 3 an old a.swp, and neither
        // is. The pattern repeats every six steps, so true and false results mix in each thread.
        const auto [selected, err] = mine.EvaluateAt(File("/home/u", i % 3 ? "a.doc" : "a.swp", 1, old ? kNow - 2 * kDay : kNow), kNow);
        // Failures are counted in an atomic and checked once at the end, as several threads may
        // find one at the same moment.
        if (err || selected != (old && i % 3 != 0)) ++wrong;
      }
    });
  }
  // Has to come before the counter is read, so that the threads are finished. It also has to come
  // before the end of the test, because wrong is declared after the vector and would be destroyed
  // first, while the threads still use it.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace policyrules
