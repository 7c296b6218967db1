// Tiering policy rules.
//
// A policy is a list of rule components in postfix order: operands, each a
// test of one fact of a file (its folder, name, size, access age or
// modification age), and the operators "and" and "or", each over the two
// values before it. The Quarn server sends a job's policy as JSON text; the
// job handler reads it into a `Policy` once (UnmarshalJSON validates every
// component and the postfix order) and the volume walk evaluates it for every
// candidate file.
//
// Reading a policy also compiles it: criteria are parsed, paths cleaned and
// name patterns split once, so that `Policy::Evaluate` allocates nothing per
// file. A `Policy` is read-only once built; copies share the compiled form,
// and any number of threads may evaluate one policy at once.
//
// Every error is a vornerr error with one of the codes ErrInvalidPolicyFormat,
// ErrInvalidRuleType, ErrInvalidRuleOperation, ErrInvalidPathRule,
// ErrInvalidFileNameRule, ErrInvalidFileSizeRule, ErrInvalidAgeRule. The
// package's diagnostics go to standard error through the plain logger.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace policyrules {

// The words of the rule language; all comparisons are exact and
// case-sensitive.
using ComponentType = std::string;
using RuleType = std::string;
using ConditionType = std::string;
using OperatorType = std::string;

inline constexpr std::string_view kOperand = "operand";
inline constexpr std::string_view kOperator = "operator";

inline constexpr std::string_view kRulePath = "path";
inline constexpr std::string_view kRuleFileName = "fileName";
inline constexpr std::string_view kRuleFileSize = "fileSize";
inline constexpr std::string_view kRuleAccessAge = "accessAge";
inline constexpr std::string_view kRuleModificationAge = "modificationAge";

inline constexpr std::string_view kIncludes = "includes";
inline constexpr std::string_view kExcludes = "excludes";
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kDoesNotMatch = "doesNotMatch";
inline constexpr std::string_view kLessThanOrEqualTo = "lessThanOrEqualTo";
inline constexpr std::string_view kGreaterThanOrEqualTo = "greaterThanOrEqualTo";

inline constexpr std::string_view kAnd = "and";
inline constexpr std::string_view kOr = "or";

// The facts of one file. The texts are views: they must outlive the
// evaluation call only, so the walk can point them at its own buffers.
struct FileMetaData {
  std::string_view FolderPath;  // "/"-separated, from the volume root ("/" for the root)
  std::string_view FileName;    // the name without its folder
  uint64_t FileSize = 0;        // logical size in bytes
  uint64_t AccessTime = 0;      // seconds since 1970-01-01 00:00 UTC
  uint64_t ModifiedTime = 0;    // seconds since 1970-01-01 00:00 UTC
  std::string_view OwnerName;   // read by no rule
};

// A test of one fact: JSON "args" keys "rule", "condition", "criteria".
struct RuleOperand {
  RuleType Rule;
  ConditionType Condition;
  std::string Criteria;

  std::string_view Type() const { return kOperand; }
  // ValidateRule, ValidateCondition and ValidateCriteria in turn; the first
  // error.
  errs::error Validate() const;
  // Runs the test of the operand's rule on the matching fact.
  std::pair<bool, errs::error> Evaluate(const FileMetaData& meta) const;
};

// "and" or "or" over two values: JSON "args" key "operator".
struct RuleOperator {
  OperatorType Operator;

  std::string_view Type() const { return kOperator; }
  errs::error Validate() const;
  std::pair<bool, errs::error> Evaluate(bool first, bool second) const;
};

// The Validate of an operator word (OperatorType): "and" or "or".
errs::error ValidateOperatorType(std::string_view op);

// One component of a policy.
using RuleComponent = std::variant<RuleOperand, RuleOperator>;
std::string_view Type(const RuleComponent& c);
errs::error Validate(const RuleComponent& c);

// The tests of the operands; each reads its criteria text on every call.
// EvaluateAge reads the clock; EvaluateAgeAt takes the time instead.
std::pair<bool, errs::error> EvaluateAge(std::string_view condition, std::string_view criteria,
                                         uint64_t timestamp);
std::pair<bool, errs::error> EvaluateAgeAt(std::string_view condition, std::string_view criteria,
                                           uint64_t timestamp, uint64_t now);
std::pair<bool, errs::error> EvaluateSize(std::string_view condition, std::string_view criteria,
                                          uint64_t size);
std::pair<bool, errs::error> EvaluatePath(std::string_view condition, std::string_view criteria,
                                          std::string_view folder_path);
std::pair<bool, errs::error> EvaluateName(std::string_view condition, std::string_view criteria,
                                          std::string_view file_name);

errs::error ValidateRule(std::string_view rule);
errs::error ValidateCondition(std::string_view rule, std::string_view condition);
errs::error ValidateCriteria(std::string_view rule, std::string_view criteria);

// A last-in-first-out stack of evaluation values. The first kInline values
// live inside the object, so evaluating a policy of usual size never
// allocates.
class Stack {
 public:
  void Push(bool value);
  // The top value, or none when the stack is empty.
  std::optional<bool> Pop();
  bool IsEmpty() const { return size_ < 1; }
  size_t Size() const { return size_; }

 private:
  static constexpr size_t kInline = 64;
  std::array<bool, kInline> inline_{};
  std::vector<bool> spill_;  // values above kInline
  size_t size_ = 0;
};

namespace detail {
struct Compiled;
}

class Policy {
 public:
  Policy();
  // A policy over `components` exactly as given, without any check (as a
  // record literal would be): Evaluate reports what is wrong with them.
  explicit Policy(std::vector<RuleComponent> components);
  // Copies share the compiled form. A move copies too, so that a policy
  // moved from stays a usable policy.
  Policy(const Policy&) = default;
  Policy& operator=(const Policy&) = default;

  // Reads the JSON form, validating every component and the postfix order.
  // Keys are matched without regard to case. On failure the policy keeps
  // the components read before the failing one; discard it.
  errs::error UnmarshalJSON(std::string_view data);
  // The JSON form: {"components":[{"type":...,"args":{...}},...]}.
  std::pair<std::string, errs::error> MarshalJSON() const;

  // Append one validated component (for building a policy in code); the
  // postfix order is not checked.
  errs::error AddOperand(const RuleOperand& operand);
  errs::error AddOperator(const RuleOperator& op);

  // Whether the file is selected. A policy without components selects every
  // file. The error is that of the last component evaluated (a failing
  // component counts as false), or of a policy whose order is broken.
  std::pair<bool, errs::error> Evaluate(const FileMetaData& meta) const;
  // Evaluate with `now` (seconds since 1970) as the current time.
  std::pair<bool, errs::error> EvaluateAt(const FileMetaData& meta, uint64_t now) const;

  const std::vector<RuleComponent>& Components() const;

 private:
  detail::Compiled& Mutable();
  std::pair<bool, errs::error> Run(const FileMetaData& meta, std::optional<uint64_t> now) const;

  std::shared_ptr<const detail::Compiled> c_;
};

}  // namespace policyrules
