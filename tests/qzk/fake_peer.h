// A TLS server on a loopback port for the client's tests of what happens
// before and around ZooKeeper's protocol: certificate checks, connection
// attempts, malformed answers. Each accepted connection is handled in turn:
// kCloseAtOnce hangs up without a word; kTls performs the handshake with the
// given certificate and then runs `serve` (or reads until the client hangs
// up), counting the application bytes it received.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qzktest {

class FakePeer {
 public:
  enum class Mode { kCloseAtOnce, kTls };
  struct Options {
    Mode mode = Mode::kTls;
    std::string cert_file;
    std::string key_file;
    // After a completed handshake; may use Read and Write.
    std::function<void(FakePeer&, SSL*)> serve;
  };

  explicit FakePeer(Options o) : opts_(std::move(o)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      throw std::runtime_error("fake peer cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (opts_.mode == Mode::kTls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, opts_.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("fake peer cannot load " + opts_.cert_file);
      }
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakePeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepts() const { return accepts_.load(); }
  int Handshakes() const { return handshakes_.load(); }
  int FailedHandshakes() const { return failed_handshakes_.load(); }
  size_t AppBytes() const { return app_bytes_.load(); }

  // Reads exactly n bytes (false when the client hangs up first).
  bool Read(SSL* ssl, size_t n, std::string* out = nullptr) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl, buf.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
      app_bytes_ += static_cast<size_t>(r);
    }
    if (out) *out = buf;
    return true;
  }
  bool Write(SSL* ssl, const std::string& data) {
    return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }

 private:
  void Loop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        OPENSSL_thread_stop();
        return;
      }
      ++accepts_;
      if (opts_.mode == Mode::kTls) Serve(fd);
      ::close(fd);
    }
  }
  void Serve(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++failed_handshakes_;
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    ++handshakes_;
    if (opts_.serve) {
      opts_.serve(*this, ssl);
    } else {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) app_bytes_ += static_cast<size_t>(n);
    }
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  Options opts_;
  int listen_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> accepts_{0}, handshakes_{0}, failed_handshakes_{0};
  std::atomic<size_t> app_bytes_{0};
  std::thread thread_;
};

}  // namespace qzktest
