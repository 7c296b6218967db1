#include "wire/https/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/qlog.h"
#include "platform/paths.h"
#include "wire/https/tls_files.h"

namespace https {
namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

// libcurl's global set-up is not thread-safe: done once, before any handle.
CURLcode GlobalInit() {
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init_code;
}

// Header values come from tokens and server answers: a CR, LF or NUL in one
// would let it add headers of its own.
bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

constexpr size_t kMaxVornArg = 64 << 10;
constexpr long kUploadBufferSize = 512 << 10;
constexpr long kReceiveBufferSize = 256 << 10;

}  // namespace

// ---- Request and BodySink ----

Request Request::JSON(std::string_view url, std::string_view json, std::string_view authorization) {
  Request r;
  r.url = url;
  r.body = json;
  r.content_type = "application/json";
  r.authorization = authorization;
  return r;
}

Request Request::Raw(std::string_view url, std::string_view bytes, std::string_view authorization,
                     std::string_view vorn_arg) {
  Request r;
  r.url = url;
  r.body = bytes;
  r.authorization = authorization;
  r.vorn_arg = vorn_arg;
  return r;
}

BodySink BodySink::Discard(size_t cap) { return BodySink(Kind::kDiscard, nullptr, nullptr, cap); }

BodySink BodySink::String(std::string* out, size_t cap) {
  out->clear();
  return BodySink(Kind::kString, out, nullptr, cap);
}

BodySink BodySink::Buffer(std::span<std::byte> buf) {
  return BodySink(Kind::kBuffer, nullptr, buf.data(), buf.size());
}

bool BodySink::Append(const char* data, size_t n) {
  if (n > cap_ - size_) return false;
  switch (kind_) {
    case Kind::kDiscard:
      break;
    case Kind::kString:
      str_->append(data, n);
      break;
    case Kind::kBuffer:
      std::memcpy(buf_ + size_, data, n);
      break;
  }
  size_ += n;
  return true;
}

void BodySink::Reset() {
  size_ = 0;
  if (kind_ == Kind::kString) str_->clear();
}

// ---- TransportError ----

std::string TransportError::Error() const { return method_ + " \"" + url_ + "\": " + reason_; }

bool TransportError::Timeout() const { return code_ == CURLE_OPERATION_TIMEDOUT; }


// ---- Client ----

ClientOptions DefaultOptions() {
  ClientOptions o;
  o.ca_dir = platform::Path(platform::kCaDir);
  o.cert_file = platform::Path(platform::kServerCert);
  o.key_file = platform::Path(platform::kServerKey);
  return o;
}

namespace {

// One pooled easy handle with its error buffer.
struct Handle {
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE];
};

// State of one exchange, seen by the write and header callbacks.
struct Exchange {
  BodySink* sink;
  Response* resp;
  bool overflow = false;
  int sends = 0;             // times the request was about to be sent
  bool refused_again = false;
};

// libcurl silently sends a request again on a new connection when a reused
// one closed without an answer. A POST may have been acted on, so the
// caller decides (as Go's client leaves it to the caller): the second send
// is stopped and the exchange fails.
int OnPreRequest(void* userp, char*, char*, int) {
  auto* ex = static_cast<Exchange*>(userp);
  if (++ex->sends > 1) {
    ex->refused_again = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  if (!ex->sink->Append(data, n)) {
    ex->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->resp->vorn_arg.clear();  // a new response (after an interim 1xx)
    return n;
  }
  static constexpr std::string_view kName = "vorn-arg:";
  if (line.size() < kName.size()) return n;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return n;
  }
  std::string_view v = line.substr(kName.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  if (v.size() > kMaxVornArg) return 0;
  ex->resp->vorn_arg.assign(v);
  return n;
}

// libcurl asks OpenSSL to free its record buffers whenever they run empty,
// which costs two allocations per 16 KiB record; a connection that moves
// 4 MiB chunks keeps its buffers instead.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

struct Client::Impl {
  ClientOptions opt;
  std::string ca_pem;
  int ca_count = 0;
  ClientIdentity id;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;  // one lock per kind of shared data

  std::mutex pool_mu;
  std::vector<Handle*> idle;  // GUARDED_BY(pool_mu)

  ~Impl() {
    for (Handle* h : idle) {
      curl_easy_cleanup(h->curl);
      delete h;
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->share_mu[data].unlock();
  }

  bool MakeShare() {
    share = curl_share_init();
    if (share == nullptr) return false;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // The connection cache is not shared: libcurl's shared connection cache
    // is not safe across threads. Each handle keeps its own connections.
    return curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
           curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }

  // A handle with every fixed setting applied.
  Handle* NewHandle() {
    auto* h = new Handle;
    h->curl = curl_easy_init();
    if (h->curl == nullptr) {
      delete h;
      return nullptr;
    }
    CURL* c = h->curl;
    auto blob = [](const std::string& s) {
      return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_NOCOPY};
    };
    curl_blob ca = blob(ca_pem), cert = blob(id.cert_pem), key = blob(id.key_pem);
    // With no certificate in the folder nothing may be trusted; an unusable
    // CA blob makes every TLS connection fail rather than fall back.
    static const std::string kNothingTrusted = "no certificate\n";
    if (ca_pem.empty()) ca = blob(kNothingTrusted);

    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(c, o, v) == CURLE_OK; };
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, h->errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));  // not the system's bundle
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));  // nor its folder
    set(CURLOPT_CAINFO_BLOB, &ca);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    // libcurl has one limit for the TCP connect and the TLS handshake.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((opt.connect_timeout + opt.tls_handshake_timeout).count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(opt.request_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keepalive.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idle_timeout.count()));
    set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_PREREQFUNCTION, &OnPreRequest);
    set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    if (!ok) {
      curl_easy_cleanup(c);
      delete h;
      return nullptr;
    }
    return h;
  }

  Handle* Acquire() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        Handle* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return NewHandle();
  }

  void Release(Handle* h) {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (idle.size() < opt.max_idle_handles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h->curl);
    delete h;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::CertCommonName() const { return impl_->id.common_name; }
int Client::TrustedCertCount() const { return impl_->ca_count; }

std::pair<std::shared_ptr<Client>, errs::error> Client::New(const ClientOptions& options) {
  if (CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return {nullptr, errs::New(std::string("libcurl set-up failed: ") + curl_easy_strerror(rc))};
  }
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  if (errs::error err = LoadCAFolder(options.ca_dir, &impl->ca_pem, &impl->ca_count)) {
    return {nullptr, err};
  }
  bool parse_failed = false;
  if (errs::error err = LoadClientIdentity(options.cert_file, options.key_file, &impl->id, &parse_failed)) {
    if (parse_failed) qlog::Errorf("Error while parsing client cert %s\n", err.Error());
    return {nullptr, err};
  }
  if (!impl->MakeShare()) return {nullptr, errs::New("libcurl share set-up failed")};
  // One handle now, so that a setting libcurl refuses shows here, not at
  // the first request.
  Handle* first = impl->NewHandle();
  if (first == nullptr) return {nullptr, errs::New("libcurl refused the client settings")};
  impl->Release(first);
  qlog::Debugf("tepra server dns name from cert is %s\n", impl->id.common_name);
  return {std::shared_ptr<Client>(new Client(std::move(impl))), nullptr};
}

errs::error Client::Do(const Request& req, BodySink& sink, Response* resp) {
  const char* method = req.method == Method::kPost ? "Post" : "Get";
  auto fail = [&](int code, std::string reason, bool too_large = false, int http_status = 0) {
    return errs::error(std::make_shared<const TransportError>(method, std::string(req.url), code,
                                                              std::move(reason), too_large, http_status));
  };
  resp->status = 0;
  resp->vorn_arg.clear();
  sink.Reset();
  if (!SafeHeaderValue(req.authorization) || !SafeHeaderValue(req.vorn_arg) ||
      !SafeHeaderValue(req.content_type)) {
    return fail(CURLE_BAD_FUNCTION_ARGUMENT, "header value holds a line break or NUL");
  }
  std::string url(req.url);

  // Request headers: no "Expect: 100-continue", no default "Accept" or form
  // content type; our own headers only when given.
  curl_slist* headers = nullptr;
  auto add = [&headers](std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + value.size() + 2);
    line.append(name).append(": ").append(value);
    headers = curl_slist_append(headers, line.c_str());
  };
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  if (req.content_type.empty()) {
    headers = curl_slist_append(headers, "Content-Type:");
  } else {
    add("Content-Type", req.content_type);
  }
  if (!req.authorization.empty()) add("Authorization", req.authorization);
  if (!req.vorn_arg.empty()) add("Vorn-Arg", req.vorn_arg);

  Handle* h = impl_->Acquire();
  if (h == nullptr) {
    curl_slist_free_all(headers);
    return fail(CURLE_FAILED_INIT, "no libcurl handle");
  }
  CURL* c = h->curl;
  h->errbuf[0] = '\0';
  Exchange ex{&sink, resp};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (req.method == Method::kPost) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string reason = h->errbuf[0] != '\0' ? h->errbuf : curl_easy_strerror(rc);

  // Nothing of this request may outlive it inside the handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
  curl_slist_free_all(headers);
  impl_->Release(h);

  if (rc != CURLE_OK) {
    resp->status = 0;
    if (ex.overflow) {
      return fail(CURLE_WRITE_ERROR, "response body larger than " + std::to_string(sink.cap()) + " bytes",
                  true, static_cast<int>(status));
    }
    if (ex.refused_again) {
      return fail(CURLE_GOT_NOTHING, "server closed the connection without an answer (EOF)");
    }
    return fail(rc, std::move(reason));
  }
  resp->status = static_cast<int>(status);
  return nullptr;
}

}  // namespace https
