// Coded errors: one kind of error for every program of the system.
//
// An ErrorT carries a symbolic code (its own name as text, such as
// "ErrUnknownVolume"), the creator's message and the errors that caused it.
// It travels as an ordinary errs::error; a caller that holds one reads its
// code with CodeOf(err) or reaches the record with err.As<vornerr::ErrorT>().
// Its text, the one every log line shows, is "<code>: <message>" followed by
// ", <the causes' texts run together>" when there are causes.
//
//   errs::error err = vornerr::New(vornerr::ErrUnknownVolume, "Volume not found: " + name);
//   if (vornerr::CodeOf(err) == vornerr::ErrUnknownVolume) ...
//
// The code table maps a code to its user-facing message, GetHTTPError a code
// to an HTTP status; together they fill the REST error body RestErrorT.
// Nothing here throws, logs or exits; records and the table never change
// after they are made, so any thread may read them without a lock.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

// Every code this program may name: the 105 codes of the code table, in its
// order, then the codes that are valid without a table entry.
#define VORNERR_CODE_LIST(X)                                                                                      \
  X(ErrAccessDenied) X(ErrAddingAgentFailed) X(ErrAddingChunkFailed) X(ErrAgentFailedRequest)                   \
  X(ErrAgentModificationNotAllowed) X(ErrAgentResponseError) X(ErrAgentResponseInvalidFormat)                   \
  X(ErrClAccountInUse) X(ErrClTierInUse) X(ErrCollectionCreationFailed) X(ErrCollectionTierCreationFailed)      \
  X(ErrCollectionTierInUse) X(ErrConfigNotFound) X(ErrConfigReadFailed) X(ErrConfigWriteFailed)                 \
  X(ErrContactingAgentFailed) X(ErrContactingDashAgentFailed) X(ErrContactingAuthService)                       \
  X(ErrContactingPolicyService) X(ErrConatactingCollectorService) X(ErrContactingDashboardService)              \
  X(ErrConnectingQuarnService) X(ErrDBAccessFailed) X(ErrDBCorrupted) X(ErrDBUpdateFailed) X(ErrDuplicateAgent) \
  X(ErrDuplicateClAccount) X(ErrDuplicateClTier) X(ErrDuplicateCollection) X(ErrDuplicatePolicy)                \
  X(ErrESAccessFailed) X(ErrESInitFailed) X(ErrESPerformQueryFailed) X(ErrESUpdateFailed)                       \
  X(ErrIncorrectClAccount) X(ErrInitDBFailed) X(ErrInputError) X(ErrInternalError) X(ErrInvalidAgeRule)         \
  X(ErrInvalidBucketName) X(ErrCloudServerNotReachable) X(ErrInvalidCred) X(ErrReloginRequired) X(ErrInvalidDN) \
  X(ErrInvalidFileNameRule) X(ErrInvalidFileSizeRule) X(ErrInvalidGroup) X(ErrInvalidInput)                     \
  X(ErrInvalidInputFormat) X(ErrInvalidPathRule) X(ErrInvalidPolicyFormat) X(ErrInvalidRoleType)                \
  X(ErrDuplicateRole) X(ErrInvalidRuleOperation) X(ErrInvalidRuleType) X(ErrInvalidSchedule)                    \
  X(ErrInvalidScheduleFrequency) X(ErrInvalidUser) X(ErrProxyUserNotConfigured) X(ErrMarshallingFailed)         \
  X(ErrNoRunningJobs) X(ErrNoSuchEntry) X(ErrPolicyInUse) X(ErrReadingAgentPort) X(ErrReadingLogLevel)          \
  X(ErrReadingRestResponse) X(ErrReadingServiceResponse) X(ErrTokenExpired) X(ErrUnableToCreateNewRequest)      \
  X(ErrUndefined) X(ErrUnknown) X(ErrUnknownAgent) X(ErrUnknownClAccount) X(ErrUnknownClTier)                   \
  X(ErrUnknownCollection) X(ErrUnknownPolicy) X(ErrUnknownRunInfo) X(ErrUnknownVolume) X(ErrUnmarshallingFailed) \
  X(ErrUnsupportedAgentCapability) X(ErrUplAgentFailedToGetHostName) X(ErrUplAgentIncorrectJobData)             \
  X(ErrUplAgentIncorrectPolicyData) X(ErrUplAgentJsonMarshalError) X(ErrUplAgentPoolNameFindFailed)             \
  X(ErrUplAgentPrimaryVolNotSpecified) X(ErrUplAgentSecNameAndSuffixNotSpecified) X(ErrUplAgentSendToCIFSFailed) \
  X(ErrUplAgentServerNotSpecified) X(ErrUplAgentTierDeletionFailed) X(ErrUplAgentTierDoesNotExist)              \
  X(ErrUplAgentVolumeInMirl) X(ErrUplAgentVolumeCreateFailed) X(ErrVolumeModificationNotAllowed)                \
  X(ErrVolumeNameTooBig) X(ErrWritingAgentPort) X(ErrWritingLogLevel) X(ErrEncryptPolicyNotFound)               \
  X(ErrTelAgentIncorrectJobData) X(ErrContactingTelemetryAgent) X(ErrOpeningTelConf) X(ErrTelConfigWriteFailed) \
  X(ErrTelAgentGuidNotFound) X(ErrDashAgentScriptNotFound) X(ErrDashAgentFailedToFetchHealth)                   \
  X(ErrTokenInvalidOrExpired) X(ErrS3ConnectionFailed) X(ErrObjectCorrupted)

namespace vornerr {

namespace detail {
#define VORNERR_NAME(code) std::string_view(#code),
inline constexpr std::string_view kKnownCodes[] = {VORNERR_CODE_LIST(VORNERR_NAME)};
#undef VORNERR_NAME

consteval bool IsKnownCode(std::string_view name) {
  for (std::string_view known : kKnownCodes) {
    if (known == name) return true;
  }
  return false;
}
// Thrown only while compiling: a code literal that names no code.
struct UnknownErrorCode {};
}  // namespace detail

// A code: a text whose value is its own name. Codes named in the program are
// checked when compiling; codes read from outside (the wire, a file) may be
// any text and are made with FromText.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() noexcept = default;  // the empty code
  template <size_t N>
  consteval ErrorCodeT(const char (&name)[N]) : text_(name, N - 1) {
    if (!detail::IsKnownCode(text_)) throw detail::UnknownErrorCode{};  // misspelt code
  }
  // A code from outside; the text is kept (a copy, unless it is a known code).
  static ErrorCodeT FromText(std::string_view text);

  constexpr ErrorCodeT(const ErrorCodeT& o) noexcept : text_(o.text_), owned_(o.owned_) {
    if (owned_) Retain(owned_);
  }
  constexpr ErrorCodeT(ErrorCodeT&& o) noexcept : text_(o.text_), owned_(o.owned_) {
    o.text_ = {};
    o.owned_ = nullptr;
  }
  constexpr ErrorCodeT& operator=(ErrorCodeT o) noexcept {
    std::swap(text_, o.text_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  constexpr ~ErrorCodeT() {
    if (owned_) Release(owned_);
  }

  // The text, unchanged.
  constexpr std::string_view String() const noexcept { return text_; }
  constexpr bool empty() const noexcept { return text_.empty(); }
  // The HTTP status of the code (exact, case-sensitive match; 500 otherwise).
  int GetHTTPError() const;

  friend constexpr bool operator==(const ErrorCodeT& a, const ErrorCodeT& b) noexcept { return a.text_ == b.text_; }
  friend constexpr std::strong_ordering operator<=>(const ErrorCodeT& a, const ErrorCodeT& b) noexcept {
    return a.text_ <=> b.text_;
  }

  // Printed as Go prints the string type ErrorCodeT.
  gofmt::Value GoValue() const { return gofmt::Value::String(std::string(text_), "vornerr.ErrorCodeT"); }

 private:
  struct Owned;  // a reference-counted copy of a code from outside
  static void Retain(Owned* o) noexcept;
  static void Release(Owned* o) noexcept;

  std::string_view text_;
  Owned* owned_ = nullptr;
};

#define VORNERR_CONSTANT(code) inline constexpr ErrorCodeT code{#code};
VORNERR_CODE_LIST(VORNERR_CONSTANT)
#undef VORNERR_CONSTANT

// The REST error body.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
};
constexpr auto GoJsonFields(const RestErrorT*) {
  return gojson::Record<RestErrorT>("vornerr.RestErrorT", gojson::Field("code", &RestErrorT::Code),
                                    gojson::Field("message", &RestErrorT::Message),
                                    gojson::Field("detail", &RestErrorT::Detail));
}

// The error record. Immutable; its causes are shared, not copied.
class ErrorT final : public errs::ErrorRecord {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<errs::error> causes)
      : code_(std::move(code)), message_(std::move(message)), orig_errs_(std::move(causes)) {}

  const ErrorCodeT& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<errs::error>& OrigErrs() const { return orig_errs_; }
  // "<code>: <message>", then ", <causes>" when the causes' texts are not empty.
  std::string Error() const override;
  std::string String() const { return Error(); }

  // A new error with the same code and causes whose message is the formatted
  // text, " <-> " and this message. Without arguments the format is used
  // alone; with arguments the format gets ONE operand, the whole argument
  // list: ("retry %d", 3) gives "retry [3]".
  template <class... A>
  errs::error AppendMessage(std::string_view format, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return WithPrefix(gofmt::SprintfV(format, {}));
    } else {
      const gofmt::Value list = gofmt::Value::List({gofmt::ToValue(args)...});
      return WithPrefix(gofmt::SprintfV(format, std::span<const gofmt::Value>(&list, 1)));
    }
  }

  // Fills the REST error body: the code, the table's message for it ("Unknown
  // internal error occurred" for a code outside the table) and as detail the
  // message, followed by ", <causes>" when their texts are not empty.
  void PopulateRestError(RestErrorT& rest) const;

 private:
  errs::error WithPrefix(const std::string& text) const;
  // The causes' texts run together; a nil cause counts as empty text.
  std::string CausesText() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<errs::error> orig_errs_;
};

// A new coded error with exactly these values; the causes in the order given.
template <class... C>
errs::error New(ErrorCodeT code, std::string message, const C&... causes) {
  static_assert((std::is_convertible_v<const C&, errs::error> && ...), "causes are errors");
  std::vector<errs::error> orig;
  orig.reserve(sizeof...(C));
  (orig.push_back(causes), ...);
  return errs::error(std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(orig)));
}

// The code of a coded error; the empty code for any other error or none.
ErrorCodeT CodeOf(const errs::error& err);

// One row of the code table.
struct CodeMessage {
  ErrorCodeT code;
  std::string_view message;
};
// The code table, in its order.
std::span<const CodeMessage> CodeTable();
// The table's message for a code; empty when the table has no entry.
std::string_view TableMessage(const ErrorCodeT& code);

}  // namespace vornerr

template <>
struct std::hash<vornerr::ErrorCodeT> {
  size_t operator()(const vornerr::ErrorCodeT& c) const noexcept { return std::hash<std::string_view>()(c.String()); }
};
