// The HTTPS client as the configuration fetch and the token calls see it.
//
// The daemons hand these packages their one HTTPS client (client certificate,
// CA folder, time-outs) behind this small interface, so the foundation does
// not depend on the transport library. A transport failure (no connection,
// TLS refused, time-out, reply larger than the client's cap) is an error;
// any HTTP status, 200 or not, is a reply.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace discovery {

struct RestRequest {
  std::string Method;  // "POST"
  std::string Url;     // scheme + host + path
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct RestResponse {
  int Status = 0;
  std::string Body;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  // Sends one request and fills `resp`; returns the transport error, if any.
  virtual errs::error Do(const RestRequest& req, RestResponse& resp) = 0;
};

}  // namespace discovery
