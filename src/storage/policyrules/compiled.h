// Internals of the policy rules: the compiled form of a policy and the tests
// shared by the step-by-step functions and the compiled evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/vornerr.h"
#include "storage/policyrules/policy.h"

namespace policyrules::detail {

// A vornerr error with an optional cause.
errs::error Err(const vornerr::ErrorCodeT& code, std::string message, errs::error cause = nullptr);

// criteria × 1024, saturating at 2^64-1.
uint64_t SizeThreshold(uint64_t kib);

inline bool SizeTest(bool greater_or_equal, uint64_t threshold, uint64_t size) {
  return greater_or_equal ? size >= threshold : size <= threshold;
}

// The age in whole days, in unsigned arithmetic: a time stamp in the future
// wraps round to a huge age.
inline bool AgeTest(bool greater_or_equal, uint64_t days, uint64_t timestamp, uint64_t now) {
  const uint64_t age = (now - timestamp) / 86400;
  return greater_or_equal ? age >= days : age <= days;
}

// Whether the cleaned `folder` lies at or below the cleaned `criteria`,
// compared without regard to case.
bool FolderInside(std::string_view criteria, std::string_view folder);
// FolderInside after cleaning `folder`.
bool InsideCleaned(std::string_view criteria_clean, std::string_view folder);

// Puts a backslash before each "[", "^" and "]".
std::string EscapePattern(std::string_view pattern);

// One name pattern, reduced where it can be to a plain text test.
struct NamePattern {
  enum Kind { kExact, kStarThenText, kTextThenStar, kGeneric } kind;
  std::string text;  // the literal text, or the escaped pattern for kGeneric
};
NamePattern CompilePattern(std::string_view pattern);
// Whether `name` matches; none when the pattern is malformed.
std::optional<bool> MatchCompiled(const NamePattern& p, std::string_view name);

enum class Op : uint8_t {
  kPath,
  kName,
  kSize,
  kAccessAge,
  kModAge,
  kAnd,
  kOr,
  kGenericOperand,   // an operand that failed validation: run step by step
  kGenericOperator,  // an operator word other than "and"/"or"
};

struct Step {
  Op op = Op::kGenericOperand;
  bool negate = false;    // "excludes", "doesNotMatch"
  bool ge = false;        // "greaterThanOrEqualTo"
  bool any_name = false;  // empty file-name criteria: every name matches
  uint32_t index = 0;     // into Compiled::paths, or the first of Compiled::patterns
  uint32_t count = 0;     // number of patterns
  uint32_t component = 0; // into Compiled::components
  uint64_t number = 0;    // size threshold in bytes, or age in days
};

struct Compiled {
  std::vector<RuleComponent> components;
  std::vector<Step> steps;  // one per component
  std::vector<std::string> paths;
  std::vector<NamePattern> patterns;
};

// Appends the component and its step.
void Compile(Compiled& c, const RuleComponent& component);

}  // namespace policyrules::detail
