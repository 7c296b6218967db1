/*
 * Decides whether a file's metadata satisfies a policy: a list of operands (single tests) and
 * operators that join two results, given in postfix order. The components are compiled into steps
 * once, and each evaluation runs those steps over a stack of booleans, every completed step
 * pushing one value. A valid operand becomes a prepared test with its path cleaned, its name
 * patterns classified and its number read. An operand that fails validation keeps going through
 * the text-driven Evaluate functions, which give the errors and log lines. Both routes must agree
 * on valid input, so a change to one test usually belongs in the other too.
 */
#include "storage/policyrules/policy.h"

#include <ctime>

#include "storage/policyrules/compiled.h"
#include "storage/policyrules/gocompat.h"
#include "storage/policyrules/plainlog.h"

namespace policyrules {

using namespace std::literals;
using gocompat::ParseStatus;
using gocompat::ParseUint;

namespace {

// Whole seconds since the Unix epoch, read where the caller has not fixed the moment.
uint64_t CurrentTime() { return static_cast<uint64_t>(time(nullptr)); }

bool OneOf(std::string_view v, std::string_view a, std::string_view b) { return v == a || v == b; }

// Shared by the two places in Run that find the stack too short, so both report the same code and
// text.
errs::error NotEnoughResults() {
  return detail::Err(vornerr::ErrInvalidPolicyFormat, "Not enough data result to process operator");
}

}  // namespace

namespace detail {

// Turns a size criteria in KiB into bytes, so 3 gives 3072. The largest count that still fits is
// 2^54-1; 2^54 itself would multiply out to 2^64 and wrap to 0.
uint64_t SizeThreshold(uint64_t kib) {
  // Saturates: a criteria beyond 2^64 bytes stands for "larger than any
  // file" instead of wrapping round to a small number.
  constexpr uint64_t kMaxKiB = UINT64_MAX / 1024;
  return kib > kMaxKiB ? UINT64_MAX : kib * 1024;
}

// Expects both paths cleaned. The length test comes first because the later lines read a prefix of
// criteria's length and then the byte after it.
bool FolderInside(std::string_view criteria, std::string_view folder) {
  if (folder.size() < criteria.size()) return false;
  // The root is the one clean path that ends in "/", so the separator test below would fail for
  // it: with folder "/data" it would look at "d" instead of a slash.
  if (criteria == "/") return !folder.empty() && folder[0] == '/';
  if (!gocompat::EqualFold(folder.substr(0, criteria.size()), criteria)) return false;
  // The prefix must end at an element boundary. For criteria "/data", the folders "/data" and
  // "/data/x" are inside, but "/database" is not, since its next byte is "b".
  return folder.size() == criteria.size() || folder[criteria.size()] == '/';
}

// Cleans only the folder; the caller cleans the criteria, which lets a compiled policy do that
// once instead of for each file.
bool InsideCleaned(std::string_view criteria_clean, std::string_view folder) {
  char scratch[4096];  // a folder path longer than this is cleaned on the heap
  // The cleaned view may point into scratch, so it is used up here and must not be returned.
  // Cleaning never needs more room than the input, which is why comparing the input size is
  // enough.
  if (folder.size() <= sizeof scratch) return FolderInside(criteria_clean, gocompat::CleanPath(folder, scratch));
  return FolderInside(criteria_clean, gocompat::CleanPath(folder));
}

}  // namespace detail

// ---- validation -------------------------------------------------------------

errs::error ValidateRule(std::string_view rule) {
  if (rule == kRulePath || rule == kRuleFileName || rule == kRuleFileSize || rule == kRuleAccessAge ||
      rule == kRuleModificationAge) {
    return nullptr;
  }
  return detail::Err(vornerr::ErrInvalidRuleType, gofmt::Sprintf("Invalid rule: %s", rule));
}

// The allowed conditions depend on the rule, and each family has its own error code. Texts are
// compared exactly, with no case folding.
errs::error ValidateCondition(std::string_view rule, std::string_view condition) {
  constexpr std::string_view kFormat = "Invalid condition for rule: %s, condition: %s\n";
  if (rule == kRulePath) {
    if (OneOf(condition, kExcludes, kIncludes)) return nullptr;
    return detail::Err(vornerr::ErrInvalidPathRule, gofmt::Sprintf(kFormat, rule, condition));
  }
  if (rule == kRuleFileName) {
    if (OneOf(condition, kMatch, kDoesNotMatch)) return nullptr;
    return detail::Err(vornerr::ErrInvalidFileNameRule, gofmt::Sprintf(kFormat, rule, condition));
  }
  if (rule == kRuleFileSize) {
    if (OneOf(condition, kLessThanOrEqualTo, kGreaterThanOrEqualTo)) return nullptr;
    return detail::Err(vornerr::ErrInvalidFileSizeRule, gofmt::Sprintf(kFormat, rule, condition));
  }
  if (rule == kRuleAccessAge || rule == kRuleModificationAge) {
    if (OneOf(condition, kLessThanOrEqualTo, kGreaterThanOrEqualTo)) return nullptr;
    return detail::Err(vornerr::ErrInvalidAgeRule, gofmt::Sprintf(kFormat, rule, condition));
  }
  return detail::Err(vornerr::ErrInvalidRuleType, gofmt::Sprintf("Invalid rule: %s\n", rule));
}

errs::error ValidateCriteria(std::string_view rule, std::string_view criteria) {
  if (rule == kRulePath) {
    // Tested before the leading slash, so a criteria with both defects gets the message about the
    // backslash.
    if (criteria.find('\\') != std::string_view::npos) {
      return detail::Err(vornerr::ErrInvalidPathRule, gofmt::Sprintf("Invalid file-path criteria: %s", criteria));
    }
    if (criteria.empty() || criteria[0] != '/') {
      return detail::Err(vornerr::ErrInvalidPathRule,
                         gofmt::Sprintf("Invalid file-path (missing leading /) criteria: %s", criteria));
    }
    return nullptr;
  }
  if (rule == kRuleFileName) {
    // A single name holds no separator. Barring the backslash also keeps the later pattern well
    // formed: brackets are escaped by EscapePattern, so a stray "\" is what could still make
    // MatchPattern reject it. An empty criteria passes and means any name.
    if (criteria.find_first_of("/\\") != std::string_view::npos) {
      return detail::Err(vornerr::ErrInvalidFileNameRule, gofmt::Sprintf("Invalid file-name criteria: %s", criteria));
    }
    return nullptr;
  }
  if (rule == kRuleFileSize) {
    // ParseUint takes digits only, so "", "-1" and "5 " fail here, as does a number above 2^64-1.
    // Compile relies on this when it reads the value without looking at the status.
    if (ParseUint(criteria).status == ParseStatus::kOk) return nullptr;
    return detail::Err(vornerr::ErrInvalidFileSizeRule, gofmt::Sprintf("Invalid size criteria: %s", criteria));
  }
  if (rule == kRuleAccessAge || rule == kRuleModificationAge) {
    if (ParseUint(criteria).status == ParseStatus::kOk) return nullptr;
    return detail::Err(vornerr::ErrInvalidAgeRule, gofmt::Sprintf("Invalid age criteria: %s", criteria));
  }
  plainlog::Printf("%s: %s\n", "ValidateCriteria"sv, rule);
  return detail::Err(vornerr::ErrInvalidRuleType, gofmt::Sprintf("Invalid rule: %s", rule));
}

errs::error ValidateOperatorType(std::string_view op) {
  if (OneOf(op, kAnd, kOr)) return nullptr;
  return detail::Err(vornerr::ErrInvalidRuleOperation, gofmt::Sprintf("Invalid operator type: %s", op));
}

// Stops at the first error. The rule goes first because the other two checks choose their tests by
// it.
errs::error RuleOperand::Validate() const {
  if (auto err = ValidateRule(Rule)) return err;
  if (auto err = ValidateCondition(Rule, Condition)) return err;
  return ValidateCriteria(Rule, Criteria);
}

errs::error RuleOperator::Validate() const { return ValidateOperatorType(Operator); }

// Works for whichever alternative the variant holds; a new kind of component needs its own Type
// and Validate for these two functions to build.
std::string_view Type(const RuleComponent& c) {
  return std::visit([](const auto& x) { return x.Type(); }, c);
}

errs::error Validate(const RuleComponent& c) {
  return std::visit([](const auto& x) { return x.Validate(); }, c);
}

// ---- the tests of the operands ---------------------------------------------

namespace {

// The criteria and condition of a size or age test: an unsigned number and
// "lessThanOrEqualTo" or "greaterThanOrEqualTo".
struct Comparison {
  // Meaningful only while err is null; the failing paths fill in 0 and false.
  uint64_t number = 0;
  bool greater_or_equal = false;
  errs::error err;
};

// What differs between the size and age tests, so that ReadComparison can serve both. It holds a
// reference and views, so whatever they refer to must outlive it; the callers here use literals
// for the texts.
struct ComparisonTexts {
  const vornerr::ErrorCodeT& code;
  std::string_view criteria_message;  // with the reading error as cause
  std::string_view condition_format;  // "%s": the condition
  std::string_view log_name;
};

// Checks the criteria before the condition, so when both are bad the number is what gets reported.
// A bad number is only returned, while a bad condition is also logged.
Comparison ReadComparison(std::string_view condition, std::string_view criteria, const ComparisonTexts& t) {
  const auto n = ParseUint(criteria);
  if (n.status != ParseStatus::kOk) {
    return {0, false, detail::Err(t.code, std::string(t.criteria_message), gocompat::ParseUintError(criteria, n.status))};
  }
  if (!OneOf(condition, kLessThanOrEqualTo, kGreaterThanOrEqualTo)) {
    std::string msg = gofmt::Sprintf(t.condition_format, condition);
    // Logging has to come before the return, which moves msg into the error.
    plainlog::Printf("%s: %s", t.log_name, msg);
    return {0, false, detail::Err(t.code, std::move(msg))};
  }
  return {n.value, condition == kGreaterThanOrEqualTo, nullptr};
}

}  // namespace

// Takes the current time as an argument, so several tests can be judged against one moment.
std::pair<bool, errs::error> EvaluateAgeAt(std::string_view condition, std::string_view criteria,
                                           uint64_t timestamp, uint64_t now) {
  static const ComparisonTexts kTexts{vornerr::ErrInvalidAgeRule, "Policy age creatirea is incorrect",
                                      "Policy age condition is invalid: %s", "EvaluateAge"};
  const Comparison c = ReadComparison(condition, criteria, kTexts);
  if (c.err) return {false, c.err};
  return {detail::AgeTest(c.greater_or_equal, c.number, timestamp, now), nullptr};
}

std::pair<bool, errs::error> EvaluateAge(std::string_view condition, std::string_view criteria,
                                         uint64_t timestamp) {
  return EvaluateAgeAt(condition, criteria, timestamp, CurrentTime());
}

std::pair<bool, errs::error> EvaluateSize(std::string_view condition, std::string_view criteria, uint64_t size) {
  static const ComparisonTexts kTexts{vornerr::ErrInvalidFileSizeRule, "Policy filesize creatirea is incorrect",
                                      "Policy filesize condition is incorrect: %s", "EvaluateSize"};
  const Comparison c = ReadComparison(condition, criteria, kTexts);
  if (c.err) return {false, c.err};
  // The criteria counts KiB and the file size is in bytes, so "2" is compared as 2048.
  return {detail::SizeTest(c.greater_or_equal, detail::SizeThreshold(c.number), size), nullptr};
}

std::pair<bool, errs::error> EvaluatePath(std::string_view condition, std::string_view criteria,
                                          std::string_view folder_path) {
  // Cleaning turns "/data/" into "/data". Without it FolderInside would look for a second slash
  // after the criteria and miss "/data/x".
  const std::string clean_criteria = gocompat::CleanPath(criteria);
  const bool inside = detail::InsideCleaned(clean_criteria, folder_path);
  if (condition == kIncludes) return {inside, nullptr};
  // The condition is looked at after the path test, and excludes is simply the opposite of
  // includes. Any other text is an error, not a false result.
  if (condition == kExcludes) return {!inside, nullptr};
  std::string msg = gofmt::Sprintf("Invalid condition for path: %s", condition);
  plainlog::Printf("%s: %s\n", "EvaluatePath"sv, msg);
  return {false, detail::Err(vornerr::ErrInvalidPathRule, std::move(msg))};
}

// Makes brackets and "^" stand for themselves, so "a[1]" becomes "a\[1\]" and no bracket class can
// start. The star and the question mark keep their special meaning.
std::string detail::EscapePattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (const char c : pattern) {
    if (c == '[' || c == '^' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Criteria is a list of patterns split at commas, such as "*.tmp,*.bak", and one match is enough.
// The split knows no escape, so a pattern cannot contain a comma. An empty criteria matches any
// name without entering the loop.
std::pair<bool, errs::error> EvaluateName(std::string_view condition, std::string_view criteria,
                                          std::string_view file_name) {
  bool matched = criteria.empty();
  for (std::string_view rest = criteria; !matched;) {
    const size_t comma = rest.find(',');
    const std::string pattern = detail::EscapePattern(rest.substr(0, comma));
    switch (gocompat::MatchPattern(pattern, file_name)) {
      case gocompat::MatchResult::kMatch:
        matched = true;
        // Leaves only the switch; the loop itself ends through its !matched condition. Patterns
        // after the first match are therefore not tried, and a malformed one among them goes
        // unreported.
        break;
      case gocompat::MatchResult::kNoMatch:
        break;
      case gocompat::MatchResult::kBadPattern: {
        std::string msg = gofmt::Sprintf("Invalid pattern: %s", pattern);
        plainlog::Printf("%s: %s, err: %s\n", "EvaluateName"sv, msg, gocompat::ErrBadPattern());
        return {false, detail::Err(vornerr::ErrInvalidFileNameRule, std::move(msg), gocompat::ErrBadPattern())};
      }
    }
    // The last pattern has been tried. A criteria ending in a comma still gets one more round with
    // an empty pattern, which matches only an empty name.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (condition == kMatch) return {matched, nullptr};
  if (condition == kDoesNotMatch) return {!matched, nullptr};
  std::string msg = gofmt::Sprintf("Invalid condition for file name: %s", condition);
  plainlog::Printf("%s: %s\n", "EvaluateName"sv, msg);
  return {false, detail::Err(vornerr::ErrInvalidFileNameRule, std::move(msg))};
}

namespace {

// Chooses the test by the rule's text, for operands evaluated on their own and for steps that need
// the full error handling.
std::pair<bool, errs::error> EvaluateOperandAt(const RuleOperand& o, const FileMetaData& meta,
                                               std::optional<uint64_t> now) {
  if (o.Rule == kRulePath) return EvaluatePath(o.Condition, o.Criteria, meta.FolderPath);
  if (o.Rule == kRuleFileName) return EvaluateName(o.Condition, o.Criteria, meta.FileName);
  if (o.Rule == kRuleFileSize) return EvaluateSize(o.Condition, o.Criteria, meta.FileSize);
  if (o.Rule == kRuleAccessAge || o.Rule == kRuleModificationAge) {
    const uint64_t ts = o.Rule == kRuleAccessAge ? meta.AccessTime : meta.ModifiedTime;
    // The clock is read only when an age test needs it and no moment was handed in.
    return EvaluateAgeAt(o.Condition, o.Criteria, ts, now ? *now : CurrentTime());
  }
  std::string msg = gofmt::Sprintf("Invalid rule: %s", o.Rule);
  plainlog::Printf("%s: %s\n", "RuleOperand::Evaluate"sv, msg);
  return {false, detail::Err(vornerr::ErrInvalidRuleType, std::move(msg))};
}

}  // namespace

std::pair<bool, errs::error> RuleOperand::Evaluate(const FileMetaData& meta) const {
  return EvaluateOperandAt(*this, meta, std::nullopt);
}

std::pair<bool, errs::error> RuleOperator::Evaluate(bool first, bool second) const {
  if (Operator == kOr) return {first || second, nullptr};
  if (Operator == kAnd) return {first && second, nullptr};
  std::string msg = gofmt::Sprintf("Invalid rule: %s", Operator);
  plainlog::Printf("%s: %s\n", "RuleOperator::Evaluate"sv, msg);
  return {false, detail::Err(vornerr::ErrInvalidRuleOperation, std::move(msg))};
}

// ---- Stack ------------------------------------------------------------------

void Stack::Push(bool value) {
  // The first kInline values live in the fixed array and later ones in spill_, while size_ counts
  // both. Push and Pop must agree on this split, so that spill_ holds exactly the values from
  // index kInline up.
  if (size_ < kInline) {
    inline_[size_] = value;
  } else {
    spill_.push_back(value);
  }
  ++size_;
}

std::optional<bool> Stack::Pop() {
  if (IsEmpty()) return std::nullopt;
  // Once lowered, size_ is the index of the top value, the same index Push stored it under.
  --size_;
  if (size_ < kInline) return inline_[size_];
  const bool v = spill_.back();
  spill_.pop_back();
  return v;
}

// ---- compiling and evaluating a policy -------------------------------------

namespace detail {

// Appends one step for each component, in the same order. Paths and patterns go into side tables
// that the step refers to by index, so those tables may only grow at the end.
void Compile(Compiled& c, const RuleComponent& component) {
  Step step;
  // Taken before the push, so it is the index of this component. Run uses it to get back to the
  // original texts when a step needs them.
  step.component = static_cast<uint32_t>(c.components.size());
  c.components.push_back(component);
  if (const auto* op = std::get_if<RuleOperator>(&component)) {
    // An unknown operator is not refused here; it becomes kGenericOperator and gives its error
    // when the policy is evaluated.
    step.op = op->Operator == kAnd ? Op::kAnd : op->Operator == kOr ? Op::kOr : Op::kGenericOperator;
    c.steps.push_back(step);
    return;
  }
  const auto& o = std::get<RuleOperand>(component);
  step.op = Op::kGenericOperand;  // anything not valid keeps the step-by-step tests and their errors
  // Validate returns an error, so the negation means the operand is valid.
  if (!o.Validate()) {
    if (o.Rule == kRulePath) {
      step.op = Op::kPath;
      step.negate = o.Condition == kExcludes;
      step.index = static_cast<uint32_t>(c.paths.size());
      c.paths.push_back(gocompat::CleanPath(o.Criteria));
    } else if (o.Rule == kRuleFileName) {
      step.op = Op::kName;
      step.negate = o.Condition == kDoesNotMatch;
      // The operand's patterns lie next to each other from this index on, with step.count telling
      // how many. "*.tmp,*.bak" adds two entries, and an empty criteria adds none and sets
      // any_name instead.
      step.index = static_cast<uint32_t>(c.patterns.size());
      step.any_name = o.Criteria.empty();
      if (!step.any_name) {
        for (std::string_view rest = o.Criteria;;) {
          const size_t comma = rest.find(',');
          c.patterns.push_back(CompilePattern(rest.substr(0, comma)));
          ++step.count;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    } else {
      // After validation only the size rule and the two age rules can get here. Sizes are stored
      // in bytes, ages exactly as written.
      step.op = o.Rule == kRuleFileSize ? Op::kSize : o.Rule == kRuleAccessAge ? Op::kAccessAge : Op::kModAge;
      step.ge = o.Condition == kGreaterThanOrEqualTo;
      const uint64_t n = ParseUint(o.Criteria).value;
      step.number = step.op == Op::kSize ? SizeThreshold(n) : n;
    }
  }
  c.steps.push_back(step);
}

// Examples: "a.txt" is kExact, "*.tmp" is kStarThenText with ".tmp", "tmp*" is kTextThenStar with
// "tmp", and "a*b" or "*a*" stays kGeneric. The simple kinds keep their text unescaped because it
// is compared byte for byte; only kGeneric goes to MatchPattern and needs escaping.
NamePattern CompilePattern(std::string_view p) {
  // Patterns without a backslash, "?" or an inner "*" reduce to plain text
  // tests; "[", "^" and "]" only ever match themselves.
  const auto plain = [](std::string_view s) { return s.find_first_of("*?\\") == std::string_view::npos; };
  if (plain(p)) return {NamePattern::kExact, std::string(p)};
  if (p.find_first_of("?\\") == std::string_view::npos) {
    const size_t first = p.find_first_not_of('*');
    // A pattern made only of stars has no first other character, so its text is empty and it
    // matches any name without a slash. A run of leading stars counts as one.
    if (first != 0 && plain(p.substr(first == std::string_view::npos ? p.size() : first))) {
      return {NamePattern::kStarThenText, std::string(p.substr(first == std::string_view::npos ? p.size() : first))};
    }
    const size_t last = p.find_last_not_of('*');
    if (last != std::string_view::npos && plain(p.substr(0, last + 1))) {
      return {NamePattern::kTextThenStar, std::string(p.substr(0, last + 1))};
    }
  }
  return {NamePattern::kGeneric, EscapePattern(p)};
}

// Whether `name` matches the pattern; none when the pattern is malformed.
namespace {

// A plain loop: names are short, and a call of memchr costs more than it
// saves on them.
bool HasSlash(std::string_view s) {
  for (const char c : s) {
    if (c == '/') return true;
  }
  return false;
}

}  // namespace

// Must give the same answer as MatchPattern on the escaped pattern. Only kGeneric can come out
// malformed.
std::optional<bool> MatchCompiled(const NamePattern& p, std::string_view name) {
  switch (p.kind) {
    case NamePattern::kExact:
      return name == p.text;
    case NamePattern::kStarThenText:
      // The ending is tested first, which keeps the subtraction from going below zero. What the
      // star covers may not hold a slash: "*.tmp" matches "a.tmp" but not "d/a.tmp".
      return name.ends_with(p.text) && !HasSlash(name.substr(0, name.size() - p.text.size()));
    case NamePattern::kTextThenStar:
      return name.starts_with(p.text) && !HasSlash(name.substr(p.text.size()));
    case NamePattern::kGeneric:
      break;
  }
  const auto r = gocompat::MatchPattern(p.text, name);
  if (r == gocompat::MatchResult::kBadPattern) return std::nullopt;
  return r == gocompat::MatchResult::kMatch;
}

}  // namespace detail

// Begins with an empty compiled form, so the other methods can follow c_ without testing for null.
Policy::Policy() : c_(std::make_shared<detail::Compiled>()) {}

Policy::Policy(std::vector<RuleComponent> components) : Policy() {
  auto& c = Mutable();
  for (const auto& component : components) detail::Compile(c, component);
}

const std::vector<RuleComponent>& Policy::Components() const { return c_->components; }

detail::Compiled& Policy::Mutable() {
  // Copies share the compiled form; the first change after a copy takes its
  // own. (A policy is built once, before it is shared between threads.)
  if (c_.use_count() > 1) c_ = std::make_shared<detail::Compiled>(*c_);
  // The object was made by make_shared as non-const, so writing through the cast is allowed. Do
  // not keep the reference across a copy of the policy, or later writes would show in both.
  return const_cast<detail::Compiled&>(*c_);
}

std::pair<bool, errs::error> Policy::Evaluate(const FileMetaData& meta) const { return Run(meta, std::nullopt); }

std::pair<bool, errs::error> Policy::EvaluateAt(const FileMetaData& meta, uint64_t now) const {
  return Run(meta, now);
}

// For the components A, B, and: A and B each push a result, then the operator pops both and pushes
// the joined one, which is the answer. Here last carries the outcome of the latest step and is
// returned with the final value.
std::pair<bool, errs::error> Policy::Run(const FileMetaData& meta, std::optional<uint64_t> now) const {
  using detail::Op;
  const detail::Compiled& c = *c_;
  // A policy without components accepts every file.
  if (c.steps.empty()) return {true, nullptr};
  Stack stack;
  errs::error last;
  for (const detail::Step& s : c.steps) {
    bool value = false;
    switch (s.op) {
      case Op::kPath:
        // Comparing with negate flips the result for excludes: inside and negate both true give
        // false.
        value = detail::InsideCleaned(c.paths[s.index], meta.FolderPath) != s.negate;
        last = nullptr;
        break;
      case Op::kName: {
        bool matched = s.any_name;
        bool bad = false;
        // Tries the patterns in the order of the criteria and stops at the first match, just as
        // EvaluateName does.
        for (uint32_t i = 0; i < s.count && !matched; ++i) {
          const auto m = detail::MatchCompiled(c.patterns[s.index + i], meta.FileName);
          if (!m) {
            bad = true;
            break;
          }
          matched = *m;
        }
        if (bad) {
          // Repeats the test step by step for its error and log line.
          std::tie(value, last) = EvaluateOperandAt(std::get<RuleOperand>(c.components[s.component]), meta, now);
        } else {
          value = matched != s.negate;
          last = nullptr;
        }
        break;
      }
      case Op::kSize:
        value = detail::SizeTest(s.ge, s.number, meta.FileSize);
        last = nullptr;
        break;
      case Op::kAccessAge:
      case Op::kModAge:
        // Filled at most once per run, so later age steps use the same moment even if the clock
        // ticks on meanwhile. A moment given by the caller is kept.
        if (!now) now = CurrentTime();
        value = detail::AgeTest(s.ge, s.number, s.op == Op::kAccessAge ? meta.AccessTime : meta.ModifiedTime, *now);
        last = nullptr;
        break;
      case Op::kGenericOperand:
        std::tie(value, last) = EvaluateOperandAt(std::get<RuleOperand>(c.components[s.component]), meta, now);
        break;
      case Op::kAnd:
      case Op::kOr:
      case Op::kGenericOperator: {
        const auto top = stack.Pop();
        const auto next = stack.Pop();
        // Tests whether the values are present, not whether they are true. An operator with fewer
        // than two results before it, as in A, and, ends the run here.
        if (!top || !next) return {false, NotEnoughResults()};
        if (s.op == Op::kAnd) {
          value = *top && *next;
          last = nullptr;
        } else if (s.op == Op::kOr) {
          value = *top || *next;
          last = nullptr;
        } else {
          std::tie(value, last) = std::get<RuleOperator>(c.components[s.component]).Evaluate(*top, *next);
        }
        break;
      }
    }
    // A failed operand pushes false as well, so the stack keeps the depth that the following
    // operators count on.
    stack.Push(value);
  }
  const auto result = stack.Pop();
  if (!result) return {false, NotEnoughResults()};
  // Exactly one value may remain. A and B with no operator after them leave two, which is a format
  // error and not an implied "and".
  if (!stack.IsEmpty()) {
    return {false, detail::Err(vornerr::ErrInvalidPolicyFormat,
                               "Too many parameters for policy enough data result to process operator")};
  }
  return {*result, last};
}

}  // namespace policyrules

namespace policyrules::detail {

// A null cause counts as no cause, so callers without an underlying error get one built from code
// and message alone.
errs::error Err(const vornerr::ErrorCodeT& code, std::string message, errs::error cause) {
  if (cause) return vornerr::New(code, std::move(message), std::move(cause));
  return vornerr::New(code, std::move(message));
}

}  // namespace policyrules::detail
