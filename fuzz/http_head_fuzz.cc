// Any bytes as the head of an HTTP request to the RPC listener.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/rpc/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpc::HttpRequest req;
  if (!rpc::ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), &req)) {
    (void)req.KeepAlive();
    (void)req.HasBody();
    (void)rpc::FormatResponse(req, rpc::HttpReply{}, true);
  }
  return 0;
}
