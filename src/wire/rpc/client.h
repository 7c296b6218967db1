// Client side of the RPC transport (the agent calls the scanner's methods),
// interoperable with Go's net/rpc servers.
//
//   std::unique_ptr<rpc::Client> cl;
//   if (auto err = rpc::Client::DialHTTP("127.0.0.1:65000", &cl)) ...;
//   bool reply = false;
//   errs::error err = cl->Call("Handler.VolumeStateHandler", VolumeOfflineReq{...}, &reply);
//
// Calls may come from several threads at once; each waits for its own reply,
// which a reader thread of the client matches by sequence number. An error
// the server's method returned comes back as the call's error text. When the
// connection fails, every waiting call fails with that error, and later
// calls with "connection is shut down".
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "wire/gob/decoder.h"
#include "wire/gob/encoder.h"
#include "wire/gob/types.h"
#include "wire/rpc/conn.h"

namespace rpc {

// Go's rpc.ErrShutdown text.
inline constexpr const char* kErrShutdown = "connection is shut down";

class Client {
 public:
  // Connects to `addr` ("host:port"), asks for the RPC path with CONNECT and
  // checks the answer's status line.
  static errs::error DialHTTP(const std::string& addr, std::unique_ptr<Client>* out);
  // The same, with every read and write of the connection limited to
  // `io_limit` (0: no limit): a peer that stops answering fails the waiting
  // calls instead of holding them for ever.
  static errs::error DialHTTP(const std::string& addr, std::unique_ptr<Client>* out,
                              std::chrono::milliseconds io_limit);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls "Service.Method" with `arg`; on success *reply holds the answer.
  template <class Arg, class Reply>
  errs::error Call(const std::string& service_method, const Arg& arg, Reply* reply) {
    return CallObject(service_method, gob::TypeOf<Arg>(), &arg, gob::TypeOf<Reply>(), reply);
  }
  errs::error CallObject(const std::string& service_method, const gob::TypeInfo& arg_type, const void* arg,
                         const gob::TypeInfo& reply_type, void* reply);

  // Ends the connection; waiting calls fail with "connection is shut down".
  errs::error Close();

 private:
  struct Pending {
    const gob::TypeInfo* type;
    void* reply;
    std::promise<errs::error> done;
  };

  explicit Client(int fd);
  void ReadLoop();
  void FailAll(const errs::error& err);  // every waiting call, and the client for good

  Conn conn_;
  std::mutex send_mu_;       // one request on the wire at a time
  gob::Encoder enc_;         // guarded by send_mu_
  std::mutex mu_;
  uint64_t seq_ = 0;                                    // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  errs::error failed_;                                  // set once; guarded by mu_
  bool closing_ = false;                                // guarded by mu_
  std::jthread reader_;
};

}  // namespace rpc
