/*
 * Builds the OpenSSL client context for ZooKeeper connections from three PEM files. initTLS()
 * picks and reads the CA, certificate and key files, preferring the working directory over the
 * configuration directory, and passes their contents to MakeTLSConfig(), which works from memory
 * and uses the names only in messages. Failures return a null context with an error that includes
 * what OpenSSL left in its per-thread error queue. That queue is cleared at the start and after
 * steps that leave harmless entries, so a message does not carry older errors.
 */
#include "foundation/qzk/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/qzk/files.h"
#include "platform/paths.h"

namespace qzk {
namespace {

// Also keeps the sizes of files read here well within the int that MemBio() casts to.
constexpr size_t kMaxPemFile = 1 << 20;

// Reads the file chosen for `relative` and reports which path it was.
FileRead ReadChosen(const std::string& relative, std::string& used) {
  // Holds why the working-directory file was not used. It appears only if the second file fails
  // too; when that one reads well the reason is dropped.
  errs::error passed_over;
  if (doesFileExists(relative)) {
    FileRead local = ReadLocalFile(relative, kMaxPemFile, FileRule::kNotShared);
    if (local.status == FileStatus::kOk) {
      used = relative;
      return local;
    }
    passed_over = local.err;
  }
  // Set before the read, so the caller has a path to name even when reading fails.
  used = platform::Path(std::string(kConfigDir) + relative);
  FileRead r = ReadLocalFile(used, kMaxPemFile, FileRule::kAny);
  if (r.err && passed_over) {
    r.err = errs::New(r.err.Error() + " (the file in the working directory was passed over: " +
                      passed_over.Error() + ")");
  }
  return r;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's own memory without copying it, so `pem` must outlive the BIO.
BioPtr MemBio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

errs::error Err(std::string what) {
  const std::string ssl = OpenSSLErrors();
  return errs::New(ssl.empty() ? what : what + ": " + ssl);
}

}  // namespace

std::string OpenSSLErrors() {
  std::string out;
  // ERR_get_error() removes each entry it returns, oldest first, so this empties the queue and a
  // second call gives an empty string.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool doesFileExists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing. A path that cannot be examined, for example for want of
  // permission, counts as existing, so ReadChosen() tries it and keeps the error.
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// Goes through the same read as initTLS() and discards the content, because the choice depends on
// whether the local file can be read under its rule, not just on its presence.
std::string ChooseFile(const std::string& relative) {
  std::string used;
  ReadChosen(relative, used);
  return used;
}

std::pair<TLSConfig, errs::error> MakeTLSConfig(const std::string& ca_pem, const std::string& ca_name,
                                                const std::string& cert_pem, const std::string& cert_name,
                                                const std::string& key_pem, const std::string& key_name) {
  ERR_clear_error();
  // SSL_CTX_free is the deleter, so each early return below releases the context and all it owns.
  TLSConfig ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, Err("cannot make a TLS context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A write may accept only part of the data, and a retry may pass the same bytes from a different
  // address, as happens when a send buffer is reallocated.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that hangs up without a TLS close notice reads as an ordinary end
  // of the stream; every ZooKeeper frame carries its own length, so a cut-off
  // frame is still noticed.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  // Only the CA file's certificates are trusted (no system store).
  X509_STORE* store = X509_STORE_new();
  // The context takes ownership of the store, so it is not freed here; the plain pointer stays
  // usable while the context lives.
  SSL_CTX_set_cert_store(ctx.get(), store);
  {
    BioPtr bio = MemBio(ca_pem);
    // Reads every PEM entry, which may include keys or revocation lists; the loop takes only
    // certificates. A null result skips the loop and ends in the "no CA certificate" error.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    // The store holds its own references to the added certificates, so the list can be freed.
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (added == 0) return {nullptr, Err("no CA certificate in " + ca_name)};
    ERR_clear_error();
  }

  // The client certificate (then any chain certificates) and its key.
  {
    BioPtr bio = MemBio(cert_pem);
    // The client's own certificate must come first in the file; those after it are sent as its
    // chain.
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!leaf) return {nullptr, Err("no certificate in " + cert_name)};
    const int ok = SSL_CTX_use_certificate(ctx.get(), leaf);
    // The context has taken its own reference, so this one is released whether or not the call
    // succeeded. The key below is handled the same way.
    X509_free(leaf);
    if (ok != 1) return {nullptr, Err("cannot use the certificate in " + cert_name)};
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // On success the context owns `extra` and it must not be freed here; on failure it still
      // belongs to this code.
      if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
        X509_free(extra);
        return {nullptr, Err("cannot use the chain certificates in " + cert_name)};
      }
    }
    ERR_clear_error();  // the end of the PEM stream
  }
  {
    BioPtr bio = MemBio(key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return {nullptr, Err("no private key in " + key_name)};
    const int ok = SSL_CTX_use_PrivateKey(ctx.get(), key);
    EVP_PKEY_free(key);
    if (ok != 1) return {nullptr, Err("cannot use the private key in " + key_name)};
  }
  // Needs both the certificate and the key installed, so it comes last. It catches a mismatched
  // pair here instead of during a handshake.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return {nullptr, Err("the key in " + key_name + " does not belong to the certificate in " + cert_name)};
  }
  return {std::move(ctx), nullptr};
}

std::pair<TLSConfig, errs::error> initTLS() {
  std::string ca_path, cert_path, key_path;
  FileRead ca = ReadChosen(kCaFile, ca_path);
  if (ca.err) return {nullptr, errs::New("reading the trusted CA file: " + ca.err.Error())};
  FileRead cert = ReadChosen(kCertFile, cert_path);
  if (cert.err) return {nullptr, errs::New("reading the client certificate: " + cert.err.Error())};
  // The key is read last, so a missing CA or certificate file ends the call before any key is in
  // memory.
  FileRead key = ReadChosen(kKeyFile, key_path);
  if (key.err) return {nullptr, errs::New("reading the client key: " + key.err.Error())};
  auto result = MakeTLSConfig(ca.content, ca_path, cert.content, cert_path, key.content, key_path);
  // Wipes this copy of the key text before its memory is released, also when building the context
  // failed. It must follow MakeTLSConfig(), which reads from the same string.
  OPENSSL_cleanse(key.content.data(), key.content.size());
  return result;
}

}  // namespace qzk
