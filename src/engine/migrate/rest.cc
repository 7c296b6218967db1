#include "engine/migrate/rest.h"

#include "engine/core/state.h"
#include "wire/https/client.h"

namespace engine::migrate_detail {

Reply Post(const std::string& host, std::string_view path, std::string_view body, std::string_view contentType,
           std::string_view vornArg, size_t cap) {
  Reply r;
  std::shared_ptr<https::Client> client = AgentHTTPClient();
  if (!client) {
    r.err = errs::New("no HTTPS client");
    return r;
  }
  const std::string url = std::string(httpsScheme) + host + std::string(path);
  const std::string token = AgentToken().Get();
  https::Request req;
  req.method = https::Method::kPost;
  req.url = url;
  req.body = body;
  req.content_type = contentType;
  req.authorization = token;
  req.vorn_arg = vornArg;
  https::BodySink sink = https::BodySink::String(&r.body, cap);
  https::Response resp;
  r.err = client->Do(req, sink, &resp);
  if (r.err) {
    if (const auto* t = r.err.As<https::TransportError>(); t && t->BodyTooLarge()) {
      const int status = t->http_status();
      if (status != 0 && (status < 200 || status > 299)) {
        // A failure status whose body is longer than the reply's cap: the
        // status decides (a busy server is waited for, a refusal refuses);
        // the body is only logged, so its first part is enough.
        r.err = nullptr;
        r.status = status;
        return r;
      }
      r.bodyFailed = true;
    }
    r.status = 0;
    return r;
  }
  r.status = resp.status;
  return r;
}

std::string Clip(std::string_view body, size_t n) {
  if (body.size() <= n) return std::string(body);
  return std::string(body.substr(0, n)) + "...";
}

}  // namespace engine::migrate_detail
