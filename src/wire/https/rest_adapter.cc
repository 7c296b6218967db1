/*
 * Translates a generic request into the client's view-based form, refusing what it cannot map, and
 * lets the reply body land directly in the caller's response.
 */
#include "wire/https/rest_adapter.h"

#include <strings.h>

namespace https {

errs::error RestAdapter::Do(const discovery::RestRequest& req, discovery::RestResponse& resp) {
  resp.Status = 0;
  resp.Body.clear();
  Request r;
  if (req.Method == "POST") {
    r.method = Method::kPost;
  } else if (req.Method == "GET") {
    r.method = Method::kGet;
  } else {
    return errs::New("https: method " + req.Method + " not supported");
  }
  // These are views into `req`, not copies, which works because the client's Do() blocks until the
  // exchange ends.
  r.url = req.Url;
  r.body = req.Body;
  for (const auto& [name, value] : req.Headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      r.content_type = value;
    } else if (strcasecmp(name.c_str(), "Authorization") == 0) {
      r.authorization = value;
    } else if (strcasecmp(name.c_str(), "Vorn-Arg") == 0) {
      r.vorn_arg = value;
    } else {
      return errs::New("https: header " + name + " not supported");
    }
  }
  BodySink sink = BodySink::String(&resp.Body, body_cap_);
  Response out;
  errs::error err = client_->Do(r, sink, &out);
  // Stays 0 when the exchange failed, though resp.Body may already hold part of a reply.
  resp.Status = out.status;
  return err;
}

}  // namespace https
