// Coded errors: the record's text, the code table and the HTTP statuses.
#include "foundation/vornerr.h"

#include <array>
#include <unordered_map>

namespace vornerr {

// The shared copy behind a code that came from outside. The count starts at 1 for the ErrorCodeT
// that FromText is building; each copy of that code adds one and each destructor takes one away.
// The text must not change once it is set, because the text_ of every sharing code is a view into
// it.
struct ErrorCodeT::Owned {
  std::atomic<long> refs{1};
  std::string text;
};

// Relaxed order is enough: the caller copies from a code that already holds a reference, so the
// count cannot fall to zero meanwhile.
void ErrorCodeT::Retain(Owned* o) noexcept { o->refs.fetch_add(1, std::memory_order_relaxed); }

void ErrorCodeT::Release(Owned* o) noexcept {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire and release order makes every other thread's use of the text finish before the delete.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

namespace {

// The code table: code and user-facing message, in the table's order.
constexpr std::array<CodeMessage, 105> kTable = {{
    {ErrAccessDenied, "Access denied"},
    {ErrAddingAgentFailed, "An error occurred while adding the agent"},
    {ErrAddingChunkFailed, "An error occurred while adding the chunk"},
    {ErrAgentFailedRequest, "Agent failed to process the request"},
    {ErrAgentModificationNotAllowed, "Modifying the agent is not allowed"},
    {ErrAgentResponseError, "The agent returned an error"},
    {ErrAgentResponseInvalidFormat, "The agent response format is invalid"},
    {ErrClAccountInUse, "The cloud account is in use"},
    {ErrClTierInUse, "The cloud tier is in use"},
    {ErrCollectionCreationFailed, "An error occurred while creating the collection"},
    {ErrCollectionTierCreationFailed, "An error occurred while creating the collection tier"},
    {ErrCollectionTierInUse, "The collection tier is in use"},
    {ErrConfigNotFound, "The configuration was not found"},
    {ErrConfigReadFailed, "An error occurred while reading the configuration"},
    {ErrConfigWriteFailed, "An error occurred while writing the configuration"},
    {ErrContactingAgentFailed, "An error occurred when contacting the agent"},
    {ErrContactingDashAgentFailed, "An error occurred when contacting the dashboard agent"},
    {ErrContactingAuthService, "An error occurred when contacting the authentication service"},
    {ErrContactingPolicyService, "An error occurred when contacting the policy service"},
    {ErrConatactingCollectorService, "An error occurred when contacting the collector service"},
    {ErrContactingDashboardService, "An error occurred when contacting the dashboard service"},
    {ErrConnectingQuarnService, "Unable to connect to Quarn server"},
    {ErrDBAccessFailed, "An unknown error occurred while accessing the database"},
    {ErrDBCorrupted, "The database is corrupted"},
    {ErrDBUpdateFailed, "An error occurred while updating the database"},
    {ErrDuplicateAgent, "Agent is already registered to Quarn"},
    {ErrDuplicateClAccount, "The cloud account already exists"},
    {ErrDuplicateClTier, "The cloud tier already exists"},
    {ErrDuplicateCollection, "The collection already exists"},
    {ErrDuplicatePolicy, "The policy already exists"},
    {ErrESAccessFailed, "An error occurred while accessing the search index"},
    {ErrESInitFailed, "An error occurred while initializing the search index"},
    {ErrESPerformQueryFailed, "An error occurred while querying the search index"},
    {ErrESUpdateFailed, "An error occurred while updating the search index"},
    {ErrIncorrectClAccount, "The cloud account is incorrect"},
    {ErrInitDBFailed, "An error occurred while initializing the database"},
    {ErrInputError, "An error occurred while reading the input request"},
    {ErrInternalError, "An internal error occurred"},
    {ErrInvalidAgeRule, "Age rule in policy is invalid"},
    {ErrInvalidBucketName, "The bucket name is invalid"},
    {ErrCloudServerNotReachable, "The cloud server is not reachable"},
    {ErrInvalidCred, "The credentials are invalid"},
    {ErrReloginRequired, "The session has expired; log in again"},
    {ErrInvalidDN, "Invalid DN"},
    {ErrInvalidFileNameRule, "File name rule in policy is invalid"},
    {ErrInvalidFileSizeRule, "File size rule in policy is invalid"},
    {ErrInvalidGroup, "Invalid group"},
    {ErrInvalidInput, "Input data is invalid"},
    {ErrInvalidInputFormat, "Input data format is invalid"},
    {ErrInvalidPathRule, "File path rule in policy is invalid"},
    {ErrInvalidPolicyFormat, "The policy encoded format is invalid."},
    {ErrInvalidRoleType, "Role type is invalid"},
    {ErrDuplicateRole, "The role already exists"},
    {ErrInvalidRuleOperation, "Requested policy rule is invalid"},
    {ErrInvalidRuleType, "Rule type provided in policy is invalid"},
    {ErrInvalidSchedule, "The schedule is invalid"},
    {ErrInvalidScheduleFrequency, "The schedule frequency is invalid"},
    {ErrInvalidUser, "Invalid user"},
    {ErrProxyUserNotConfigured, "The proxy user is not configured"},
    {ErrMarshallingFailed, "An error occured while marshalling the data"},
    {ErrNoRunningJobs, "Unable to find the running jobs for a tier"},
    {ErrNoSuchEntry, "No such entry"},
    {ErrPolicyInUse, "The policy is in use"},
    {ErrReadingAgentPort, "An error occurred while reading the agent port"},
    {ErrReadingLogLevel, "An error occurred while reading the log level"},
    {ErrReadingRestResponse, "An error occurred while reading the REST response"},
    {ErrReadingServiceResponse, "An error occurred while reading the service response"},
    {ErrTokenExpired, "The token has expired"},
    {ErrUnableToCreateNewRequest, "Unable to create a new request"},
    {ErrUndefined, "An unknown error occurred"},
    {ErrUnknown, "An unknown error occurred"},
    {ErrUnknownAgent, "Agent is not registered to Quarn"},
    {ErrUnknownClAccount, "Cloud account not found"},
    {ErrUnknownClTier, "Cloud tier not found"},
    {ErrUnknownCollection, "Collection not found"},
    {ErrUnknownPolicy, "Policy not found"},
    {ErrUnknownRunInfo, "Run information not found"},
    {ErrUnknownVolume, "Volume not found"},
    {ErrUnmarshallingFailed, "An error occurred while unmarshalling the data"},
    {ErrUnsupportedAgentCapability, "Failed"},
    {ErrUplAgentFailedToGetHostName, "Unable to obtain the Tepra server name"},
    {ErrUplAgentIncorrectJobData, "Unable to find the volume mount path because of incorrect data"},
    {ErrUplAgentIncorrectPolicyData, "Unable to unmarshal the policy data because of incorrect data"},
    {ErrUplAgentJsonMarshalError, "Unable to marshal the output json data"},
    {ErrUplAgentPoolNameFindFailed, "Unable to locate a primary volume pool"},
    {ErrUplAgentPrimaryVolNotSpecified, "Specify the primary volume name"},
    {ErrUplAgentSecNameAndSuffixNotSpecified, "Specify either a secondary volume name or suffix for the tier creation"},
    {ErrUplAgentSendToCIFSFailed, "Unable to send tier creation information to CIFS"},
    {ErrUplAgentServerNotSpecified, "Specify the server name"},
    {ErrUplAgentTierDeletionFailed, "Unable to delete the tier"},
    {ErrUplAgentTierDoesNotExist, "Unable to locate the tier"},
    {ErrUplAgentVolumeInMirl, "Volume is already part of a Mirl configuration"},
    {ErrUplAgentVolumeCreateFailed, "Unable to create a secondary volume during tier creation"},
    {ErrVolumeModificationNotAllowed, "Modifying the volume is not allowed"},
    {ErrVolumeNameTooBig, "The volume name is too long"},
    {ErrWritingAgentPort, "An error occurred while writing the agent port"},
    {ErrWritingLogLevel, "An error occurred while writing the log level"},
    {ErrEncryptPolicyNotFound, "The encryption policy was not found"},
    {ErrTelAgentIncorrectJobData, "The telemetry agent received incorrect job data"},
    {ErrContactingTelemetryAgent, "An error occurred when contacting the telemetry agent"},
    {ErrOpeningTelConf, "An error occurred while opening the telemetry configuration"},
    {ErrTelConfigWriteFailed, "An error occurred while writing the telemetry configuration"},
    {ErrTelAgentGuidNotFound, "The telemetry agent identity was not found"},
    {ErrDashAgentScriptNotFound, "The dashboard agent script was not found"},
    {ErrDashAgentFailedToFetchHealth, "The dashboard agent failed to fetch the health status"},
}};

// Builds the lookup from code text to message on the first call; C++ makes that initialisation
// safe when several threads arrive together, and afterwards the map is only read. Keys and values
// are views into the string literals behind kTable, which live as long as the program, so nothing
// is copied and no view can dangle.
const std::unordered_map<std::string_view, std::string_view>& TableIndex() {
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const CodeMessage& row : kTable) m.emplace(row.code.String(), row.message);
    return m;
  }();
  return index;
}

// Used for codes without a row, such as ErrTokenInvalidOrExpired. It differs from the message of
// ErrUnknown, which has a row of its own.
constexpr std::string_view kUnknownMessage = "Unknown internal error occurred";

}  // namespace

// Compares the text with every known code, exactly and with case. A match borrows the static name
// and leaves owned_ null, so copying it later touches no counter. Other text gets a counted heap
// copy. Both kinds compare by text, so a code read from the wire as "ErrUnknownVolume" equals the
// constant of that name.
ErrorCodeT ErrorCodeT::FromText(std::string_view text) {
  for (std::string_view known : detail::kKnownCodes) {
    if (known == text) {
      ErrorCodeT c;
      c.text_ = known;  // static text: nothing to keep
      return c;
    }
  }
  ErrorCodeT c;
  // Empty text gives the same value as a default-made code, without an allocation.
  if (text.empty()) return c;
  c.owned_ = new Owned{};
  c.owned_->text.assign(text);
  // The view has to point at the heap copy and be taken after the assign: the buffer behind `text`
  // belongs to the caller and may be gone once this returns.
  c.text_ = c.owned_->text;
  return c;
}

// Works on the text alone, so it needs no table row: ErrObjectCorrupted has none and still gives
// 503. Codes not named here, the empty code and codes from outside included, fall through to 500;
// ErrUnknownVolume is one of them.
int ErrorCodeT::GetHTTPError() const {
  const std::string_view t = text_;
  if (t == "ErrInvalidDN" || t == "ErrInvalidUser") return 403;
  if (t == "ErrAccessDenied" || t == "ErrTokenInvalidOrExpired") return 401;
  if (t == "ErrInputError" || t == "ErrInvalidInput" || t == "ErrInvalidRoleType" || t == "ErrMarshallingFailed" ||
      t == "ErrInvalidInputFormat" || t == "ErrUnmarshallingFailed") {
    return 400;
  }
  if (t == "ErrDBAccessFailed" || t == "ErrDBUpdateFailed" || t == "ErrS3ConnectionFailed") return 429;
  if (t == "ErrObjectCorrupted") return 503;
  return 500;
}

// Joins the texts in the order the causes were given, with nothing between them: causes reading
// "a" and "b" give "ab". A cause that is itself an ErrorT contributes its full Error() text, so
// nested causes appear as well.
std::string ErrorT::CausesText() const {
  std::string joined;
  for (const errs::error& cause : orig_errs_) {
    // A nil cause has no text (rather than "<nil>").
    if (cause) joined += cause.Error();
  }
  return joined;
}

// Code ErrUnknownVolume, message "no vol1" and one cause reading "timeout" give "ErrUnknownVolume:
// no vol1, timeout".
std::string ErrorT::Error() const {
  const std::string causes = CausesText();
  std::string text;
  // The extra 4 bytes are the two separators, ": " and ", ".
  text.reserve(code_.String().size() + message_.size() + causes.size() + 4);
  text.append(code_.String());
  text += ": ";
  text += message_;
  // Tests the joined text and not the number of causes, so a record whose causes are all nil gets
  // no trailing comma.
  if (!causes.empty()) {
    text += ", ";
    text += causes;
  }
  return text;
}

// Builds a new record and leaves this one as it was, so other holders of it see no change. The
// newest text comes first: "retry" put before "disk full" reads "retry <-> disk full", and a
// further "job 7" gives "job 7 <-> retry <-> disk full". Code and causes carry over, so CodeOf
// gives the same answer for the new error.
errs::error ErrorT::WithPrefix(const std::string& text) const {
  return errs::error(std::make_shared<const ErrorT>(code_, text + " <-> " + message_, orig_errs_));
}

// Overwrites all three fields of `rest`. The creator's own message goes into Detail, while Message
// holds the table's general wording for the code. A code without a row is still sent unchanged in
// Code.
void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = std::string(code_.String());
  const std::string_view message = TableMessage(code_);
  rest.Message = std::string(message.empty() ? kUnknownMessage : message);
  const std::string causes = CausesText();
  rest.Detail = causes.empty() ? message_ : message_ + ", " + causes;
}

// The result is a copy that holds its own reference to any text from outside, so it stays valid
// after `err` is gone.
ErrorCodeT CodeOf(const errs::error& err) {
  const ErrorT* e = err.As<ErrorT>();
  return e ? e->Code() : ErrorCodeT();
}

// The span refers to the static table and stays valid for the life of the program.
std::span<const CodeMessage> CodeTable() { return kTable; }

// Looks up by text, so a code made by FromText finds the same row as the constant. An empty result
// can only mean that there is no row, since each row has a message. The returned view is static
// text and may be kept.
std::string_view TableMessage(const ErrorCodeT& code) {
  const auto& index = TableIndex();
  const auto it = index.find(code.String());
  return it == index.end() ? std::string_view() : it->second;
}

}  // namespace vornerr
