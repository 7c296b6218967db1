// The small part of HTTP/1.x the RPC listener speaks: request heads (as Go's
// server reads them, bare LF accepted) and plain responses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace rpc {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/debug/rpc?x=1"
  std::string path;    // without the query
  int major = 1;
  int minor = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // the peer, "ip:port"

  // The first value of a header, names compared without regard to case.
  std::string Header(std::string_view name) const;
  // Whether a body follows the head (a length above 0, or chunked).
  bool HasBody() const;
  // Whether the connection stays open after the answer.
  bool KeepAlive() const;
};

// Parses a request head (request line and header lines).
errs::error ParseRequestHead(std::string_view head, HttpRequest* req);

// A page served on the listener's handler table.
struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
using HttpHandler = std::function<void(const HttpRequest&, HttpReply*)>;

// A whole response for `req`: status line in the request's protocol version,
// Content-Type, Date, Content-Length (and Connection: close when `close`).
std::string FormatResponse(const HttpRequest& req, const HttpReply& reply, bool close);

// "Method Not Allowed" for 405 and so on.
std::string_view StatusText(int status);

// Text escaped for an HTML page, as Go's html/template escapes it.
std::string HtmlEscape(std::string_view s);

}  // namespace rpc
