/*
 * Makes one POST with the agent's client and token and sorts the outcome so that callers can
 * decide on a retry; the loop and the wait through RetryPause are theirs.
 */
#include "engine/metadata/rest.h"

#include <memory>
#include <thread>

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
    // A reset before any answer leaves status 0 and this false; one in the middle of a 200 body
    // leaves status 200 and this true.
    r.bodyUnreadable = (te && te->BodyTooLarge()) || resp.status != 0;
  }
  return r;
}

void RetryPause::Set(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lk(mu_);
  pause_ = std::move(pause);
}

void RetryPause::Pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> p;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and run outside it, so a long pause holds up neither Set nor other
    // pauses.
    p = pause_;
  }
  if (p) {
    p(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace engine
