// A scripted stand-in for the HTTPS client: records every request and
// answers from a handler the test sets.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "foundation/discovery/restclient.h"

namespace acfgtest {

class FakeRest : public discovery::RestClient {
 public:
  using Handler = std::function<errs::error(const discovery::RestRequest&, discovery::RestResponse&)>;

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  errs::error Do(const discovery::RestRequest& req, discovery::RestResponse& resp) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    return h ? h(req, resp) : errs::New("no handler");
  }
  std::vector<discovery::RestRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  std::mutex mu_;
  Handler handler_;                              // GUARDED_BY(mu_)
  std::vector<discovery::RestRequest> requests_;  // GUARDED_BY(mu_)
};

}  // namespace acfgtest
