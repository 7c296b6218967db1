// The configuration request.
#include "foundation/discovery/discovery.h"
#include "foundation/gofmt.h"
#include "foundation/vornerr.h"

namespace discovery {

// Posts the FDN to one server and decodes its answer. `out` is touched only by the last step, so a
// failed request or a refused status leaves it unchanged, while a decoding error can leave it
// partly filled.
errs::error GetAgtConfig(RestClient& client, const std::string& server, const std::string& fdn,
                         AgtQuarnInfo& out) {
  RestRequest req;
  req.Method = "POST";
  // `server` goes in unchanged, so it must be a bare host or host:port.
  req.Url = RequestScheme() + server + "/api/v1/config/srv/getagtconf";
  req.Headers = {{"Content-Type", "application/json"}};
  if (errs::error err = gojson::Marshal(AgentInfo{fdn}, req.Body))
    return vornerr::New(vornerr::ErrInternalError, "Error in marshal the request", err);
  RestResponse resp;
  if (errs::error err = client.Do(req, resp))
    return vornerr::New(vornerr::ErrInternalError, gofmt::Sprintf("Error in sending client request to %v", req.Url),
                        err);
  // Only 200 counts as success; another 2xx status such as 204 is an error too, and its body isn't
  // decoded.
  if (resp.Status != 200)
    return vornerr::New(vornerr::ErrInternalError,
                        gofmt::Sprintf("Error in retriving config information from %s response code %v", req.Url,
                                       resp.Status));
  if (errs::error err = UnmarshalAgtQuarnInfo(resp.Body, out))
    return vornerr::New(vornerr::ErrInternalError,
                        gofmt::Sprintf("Error in decoding agent configuration information from %s", req.Url), err);
  return nullptr;
}

}  // namespace discovery
