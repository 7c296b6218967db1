#include "engine/metadata/rest.h"

#include <memory>

#include "engine/core/state.h"
#include "wire/https/client.h"

namespace engine {

AgentPostResult PostAgentJSON(const std::string& url, const std::string& json, size_t bodyCap,
                              bool withContentType) {
  AgentPostResult r;
  std::shared_ptr<https::Client> client = AgentHTTPClient();
  if (!client) {
    r.err = errs::New("the agent's HTTPS client is not set up");
    return r;
  }
  const std::string token = AgentToken().Get();
  https::Request req = https::Request::JSON(url, json, token);
  if (!withContentType) req.content_type = {};
  https::BodySink sink = https::BodySink::String(&r.body, bodyCap);
  https::Response resp;
  r.err = client->Do(req, sink, &resp);
  r.status = resp.status;
  if (r.err) {
    const auto* te = r.err.As<https::TransportError>();
    r.bodyUnreadable = (te && te->BodyTooLarge()) || resp.status != 0;
  }
  return r;
}

}  // namespace engine
