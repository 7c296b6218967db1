// The HTTPS client that every REST call of every program uses.
//
// One Client per process, shared by all threads. It speaks HTTP/1.1 over TLS
// 1.2 to 1.3 with the system's client certificate, trusts only the
// certificates found in the files of the CA folder (never the system's
// store), follows no redirect (a 3xx comes back as the status), never sends
// "Expect: 100-continue", uses no proxy, and keeps connections open for
// reuse. Plain "http://" URLs work too (the QUARN_NOHTTPS mode of the
// configuration and token calls).
//
// Each request borrows an easy handle from the client's pool (so each busy
// thread has its own, and its connections stay with it); the handles share
// DNS answers and TLS sessions, so a new connection resumes a session.
//
// Do() returns an error only when the exchange failed (connection, TLS,
// time-out, a body over its cap); any status the server answered comes back
// in Response::status, and each caller applies its own success rule.
//
//   auto [client, err] = https::Client::New(https::DefaultOptions());
//   std::string body;
//   https::BodySink sink = https::BodySink::String(&body, 1 << 20);
//   https::Response resp;
//   err = client->Do(https::Request::JSON(url, json, token), sink, &resp);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"

namespace https {

struct ClientOptions {
  std::string ca_dir;     // trusted CAs: every certificate of every file in it
  std::string cert_file;  // client certificate (PEM; the first block is the certificate)
  std::string key_file;   // its private key (PEM)
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds request_timeout{300000};  // whole request, connect to last byte
  std::chrono::seconds keepalive{30};                 // TCP keep-alive interval
  std::chrono::seconds idle_timeout{60};              // idle connections closed after this
  size_t max_idle_handles = 100;                      // idle handles (and their connections) kept
};

// The system's settings: CA folder "/etc/opt/halvern/certs/", certificate
// "/etc/ssl/servercerts/servercert.pem" and key ".../serverkey.pem", all
// through the sandbox root.
ClientOptions DefaultOptions();

enum class Method { kPost, kGet };

// One request. The views must stay valid during Do().
struct Request {
  Method method = Method::kPost;
  std::string_view url;            // "https://host:port/path" or "http://..."
  std::string_view body;           // bytes sent (binary allowed); POST only
  std::string_view content_type;   // "Content-Type" when not empty
  std::string_view authorization;  // "Authorization" as it stands, when not empty
  std::string_view vorn_arg;       // "Vorn-Arg" when not empty

  // A POST with a JSON body ("Content-Type: application/json").
  static Request JSON(std::string_view url, std::string_view json,
                      std::string_view authorization = {});
  // A POST with a raw body and, optionally, JSON arguments in "Vorn-Arg".
  static Request Raw(std::string_view url, std::string_view bytes,
                     std::string_view authorization = {}, std::string_view vorn_arg = {});
};

// Where a response body goes. Each form has a size cap: a longer body fails
// the request (and closes its connection).
class BodySink {
 public:
  // Drops the body (up to `cap` bytes).
  static BodySink Discard(size_t cap = kDefaultCap);
  // Appends to *out, which is emptied first; its capacity is kept.
  static BodySink String(std::string* out, size_t cap = kDefaultCap);
  // Writes into the caller's buffer (e.g. a pooled chunk buffer) without
  // allocating; the cap is the buffer's size.
  static BodySink Buffer(std::span<std::byte> buf);
  static BodySink Buffer(void* data, size_t size) {
    return Buffer(std::span<std::byte>(static_cast<std::byte*>(data), size));
  }

  static constexpr size_t kDefaultCap = 16u << 20;

  size_t size() const { return size_; }  // bytes received
  size_t cap() const { return cap_; }
  // Stores data; false when it would pass the cap.
  bool Append(const char* data, size_t n);
  void Reset();

 private:
  enum class Kind { kDiscard, kString, kBuffer };
  BodySink(Kind k, std::string* s, std::byte* b, size_t cap) : kind_(k), str_(s), buf_(b), cap_(cap) {}
  Kind kind_;
  std::string* str_;
  std::byte* buf_;
  size_t cap_;
  size_t size_ = 0;
};

struct Response {
  int status = 0;        // HTTP status; 0 when none was received
  std::string vorn_arg;  // the "Vorn-Arg" response header ("" when absent); capacity kept
};

// The error record of a failed exchange. Its text reads as Go's:
// `Post "https://h/p": <reason>`.
class TransportError : public errs::ErrorRecord {
 public:
  TransportError(std::string method, std::string url, int curl_code, std::string reason,
                 bool body_too_large = false, int http_status = 0)
      : method_(std::move(method)), url_(std::move(url)), code_(curl_code), reason_(std::move(reason)),
        body_too_large_(body_too_large), http_status_(http_status) {}
  std::string Error() const override;
  int curl_code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool Timeout() const;       // the request's time limit passed
  bool BodyTooLarge() const { return body_too_large_; }  // the body passed the sink's cap
  // The status of a reply whose body passed the cap (its status line had
  // arrived); 0 otherwise.
  int http_status() const { return http_status_; }

 private:
  std::string method_, url_;
  int code_;
  std::string reason_;
  bool body_too_large_;
  int http_status_;
};

class Client {
 public:
  // Reads the CA folder, the certificate and the key and builds the client,
  // logging as the agent's start-up does ("Adding file %s to caCertPool in
  // agent client ", "tepra server dns name from cert is %s\n", and the error
  // lines of a CA folder or certificate that cannot be read).
  static std::pair<std::shared_ptr<Client>, errs::error> New(const ClientOptions& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The subject common name of the client certificate.
  const std::string& CertCommonName() const;
  // Number of certificates trusted from the CA folder.
  int TrustedCertCount() const;

  // Sends one request and reads the answer into `sink` and `resp`.
  // Thread-safe; blocks until the exchange ends.
  errs::error Do(const Request& req, BodySink& sink, Response* resp);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace https
