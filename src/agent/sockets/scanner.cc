// Notifications to quarnscanner's RPC service: one connection per call, no
// retry, every read and write limited in time.
#include <cstdlib>

#include "agent/sockets/sockets.h"
#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "wire/rpc/client.h"

namespace agent {
namespace {

// Tells the scanner about volume and pool state changes through RPC calls to a port on localhost.
// The two public notifiers supply a method name, a request and their log lines; Notify does the
// rest, from opening the client to closing it and wrapping the error. No connection or other state
// is kept between calls, so a failed one has no effect on the next. This variable can override the
// port.
constexpr const char* kScannerPortEnv = "QUARN_SCANNER_RPC_PORT";

// One call of `method`; `initFailed` and `callFailed` write the log line of
// each failure.
template <class Req, class InitFailed, class CallFailed>
errs::error Notify(const char* method, const Req& req, const char* notifying, InitFailed initFailed,
                   CallFailed callFailed) {
  // A failed dial ends here, before anything is sent, and there is no client to close.
  auto [client, err] = InitScannerRPCClient();
  if (err) {
    initFailed(err);
    return vornerr::New(vornerr::ErrInternalError, "Error initialising scanner rpc client in agent", err);
  }
  qlog::Infof(notifying, req);
  // The call needs a place for the answer, but its value is not looked at: success means only that
  // the call returned no error.
  bool reply = false;
  errs::error cerr = client->Call(method, req, &reply);
  // Closed before the error is checked, so both outcomes release the connection.
  client->Close();
  if (cerr) {
    callFailed(cerr);
    return vornerr::New(vornerr::ErrInternalError, "Error occured while communicating with scanner rpc server", cerr);
  }
  return nullptr;
}

}  // namespace

std::string ScannerRPCAddress() {
  std::string port = "65000";
  // An empty variable counts as unset, so the address is then localhost:65000. It is read again
  // for each connection.
  if (const char* p = std::getenv(kScannerPortEnv); p != nullptr && *p != '\0') port = p;
  return "localhost:" + port;
}

std::pair<std::unique_ptr<rpc::Client>, errs::error> InitScannerRPCClient() {
  std::unique_ptr<rpc::Client> client;
  // The limit is taken from the shared settings at dial time, so a later SetLimits affects the
  // next client.
  if (errs::error err = rpc::Client::DialHTTP(ScannerRPCAddress(), &client, Limits().scannerIo)) {
    qlog::Error("Error initialising scanner rpc client in agent ", err);
    return {nullptr, err};
  }
  return {std::move(client), nullptr};
}

errs::error NotifyScannerOnVolumeStateChange(const std::string& volume, bool online) {
  // The lambdas may capture by reference because Notify calls them before it returns.
  return Notify(
      "Handler.VolumeStateHandler", VolumeOfflineReq{volume, online}, "Notifying scanner for volume state change %v ",
      [&](const errs::error&) { qlog::Error("Error initialising scanner rpc client in agent for volume state ", volume); },
      [](const errs::error& e) { qlog::Error("Error occured while communicating with scanner rpc server ", e); });
}

errs::error NotifyScannerOnPoolStateChange(const std::string& resource, bool online) {
  return Notify(
      "Handler.PoolRegisitartionHandler", PoolStateReq{resource, online}, "Notifying scanner for pool state change %v ",
      [](const errs::error& e) {
        qlog::Errorf("Error initialising scanner rpc client in agent for pool state change: %v", e);
      },
      [](const errs::error& e) { qlog::Errorf("Error occured while communicating with scanner rpc server: %v", e); });
}

}  // namespace agent
