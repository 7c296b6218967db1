// The preset error replies of the service.
#include <cstdio>
#include <cstdlib>

#include "agent/rpcsvc/service.h"

namespace agent {
namespace {

// Holds the fixed error answers and hands out copies of them. The table is built on first use and
// then only read, so concurrent callers need no lock. PresetReply finds a record by code, message
// and status together; PresetReplyAtUse goes through it with an empty message and fills in the
// text on its own copy, leaving the table as it was.
RPCResp Preset(std::string code, std::string message, int64_t status) {
  RPCResp r;
  r.Err = true;
  r.HttpErrorCode = std::move(code);
  r.HttpErrorMessage = std::move(message);
  r.HttpRespCode = status;
  return r;
}

}  // namespace

const std::map<ReplyKey, RPCResp>& rpcErrorReplies() {
  static const auto* table = [] {
    auto* m = new std::map<ReplyKey, RPCResp>;
    auto add = [m](const char* code, const char* message, int64_t status) {
      m->emplace(ReplyKey{code, message, status}, Preset(code, message, status));
    };
    add("ErrUplAgentServerNotSpecified", "Specify a server for volume listing", 400);
    add("ErrUplAgentFailedToGetHostName", "Failed to get host name due to internal error", 500);
    add("ErrUplAgentJsonMarshalError", "json marshalling error", 500);
    add("", "Internal Server Error", 400);
    add("ErrUplAgentIncorrectJobData", "Incorrect job data", 400);
    add("ErrUplAgentIncorrectPolicyData", "Incorrect policy data", 400);
    add("ErrUplAgentIncorrectJobData", "Job already running on agent.", 400);
    // Messages set at use.
    add("ErrUplAgentVolumeInMirl", "", 400);
    add("ErrAgentFailedRequest", "", 400);
    // Same code and message as the row above; the status alone keeps the two keys apart.
    add("ErrAgentFailedRequest", "", 500);
    add("ErrUplAgentIncorrectJobData", "", 400);
    add("ErrUplAgentJsonMarshalError", "", 500);
    add("ErrUplAgentTierDeletionFailed", "", 500);
    add("ErrUplAgentSecNameAndSuffixNotSpecified", "", 400);
    add("ErrUplAgentVolumeCreateFailed", "", 500);
    add("ErrUplAgentPoolNameFindFailed", "", 500);
    add("ErrInternalError", "", 500);
    // The map is never deleted, so references to it stay valid until the process ends.
    return m;
  }();
  return *table;
}

RPCResp PresetReply(std::string_view code, std::string_view message, int64_t status) {
  const auto& t = rpcErrorReplies();
  auto it = t.find(ReplyKey{std::string(code), std::string(message), status});
  if (it == t.end()) {
    // The views need not end in a zero byte, so their lengths are passed along.
    std::fprintf(stderr, "no preset reply (%.*s, %.*s, %lld)\n", int(code.size()), code.data(), int(message.size()),
                 message.data(), static_cast<long long>(status));
    std::abort();
  }
  return it->second;
}

RPCResp PresetReplyAtUse(std::string_view code, int64_t status, std::string message) {
  RPCResp r = PresetReply(code, "", status);
  r.HttpErrorMessage = std::move(message);
  return r;
}

}  // namespace agent
