// The records that frame every call: the request head before the argument,
// the reply head before the reply, and the empty placeholder sent as the
// reply of a call that failed.
#pragma once

#include <cstdint>
#include <string>

#include "wire/gob/types.h"

namespace rpc {

// The fixed HTTP path of the service and of its diagnostics page.
inline constexpr const char* kRpcPath = "/_goRPC_";
inline constexpr const char* kDebugPath = "/debug/rpc";
// The status line the listener answers a CONNECT with (the peer compares it).
inline constexpr const char* kConnected = "200 Connected to Go RPC";

struct Request {
  std::string ServiceMethod;  // "Service.Method"
  uint64_t Seq = 0;
};
GOB_RECORD(Request, "Request", gob::F("ServiceMethod", &Request::ServiceMethod), gob::F("Seq", &Request::Seq))

struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;  // empty when the method returned no error
};
GOB_RECORD(Response, "Response", gob::F("ServiceMethod", &Response::ServiceMethod), gob::F("Seq", &Response::Seq),
           gob::F("Error", &Response::Error))

// struct{}{}: an unnamed record without fields.
struct InvalidRequest {};
GOB_RECORD(InvalidRequest, "")

}  // namespace rpc
