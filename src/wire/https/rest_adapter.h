// The system's HTTPS client behind the foundation's RestClient interface,
// the form in which the configuration fetch and the token client take it.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/discovery/restclient.h"
#include "wire/https/client.h"

namespace https {

class RestAdapter : public discovery::RestClient {
 public:
  // `body_cap`: the largest reply body accepted; a longer one is an error.
  explicit RestAdapter(std::shared_ptr<Client> client, size_t body_cap = BodySink::kDefaultCap)
      : client_(std::move(client)), body_cap_(body_cap) {}

  // Sends "POST" or "GET" with the headers "Content-Type", "Authorization"
  // and "Vorn-Arg"; any other method or header is refused unsent.
  errs::error Do(const discovery::RestRequest& req, discovery::RestResponse& resp) override;

 private:
  std::shared_ptr<Client> client_;
  size_t body_cap_;
};

}  // namespace https
