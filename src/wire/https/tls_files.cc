/*
 * Loads PEM certificates and keys from disk and checks them with OpenSSL. ReadWholeFile does the
 * file reading for both loaders and caps the size. LoadCAFolder hands each file's text to
 * AppendCertificates, which collects the blocks that parse, while LoadClientIdentity parses one
 * certificate and one key and compares them. OpenSSL queues its errors per thread, so after a
 * failed parse the queue is emptied, or a later failure would report the wrong cause.
 */
#include "wire/https/tls_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/qlog.h"

namespace https {
namespace {

// Certificates and keys are small; anything larger is not one.
constexpr off_t kMaxFileSize = 16 << 20;

// Go's text for an errno: the C text with a lower-case first letter.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

errs::error PathError(std::string_view op, const std::string& path, int e) {
  return errs::New(std::string(op) + " " + path + ": " + ErrnoText(e));
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The BIO reads straight from the memory of s without copying it, so the text must outlive the
// BIO. The cast to int holds because the texts come from ReadWholeFile, which stops at 16 MiB.
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Never prompt for a pass phrase: an encrypted key simply fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The parsable "CERTIFICATE" blocks of a PEM text, appended to `pem`.
int AppendCertificates(std::string_view text, std::string* pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int n = 0;
  size_t pos = 0;
  // Blocks are cut out one at a time so that a bad one costs only itself, and text between blocks
  // stays out of `pem`. A BEGIN line with no END line after it ends the search.
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string_view block = text.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    BioPtr bio = MemBio(block);
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
    if (!cert) continue;  // as Go's pool does: a block that does not parse is skipped
    pem->append(block).push_back('\n');
    ++n;
  }
  // Blocks that failed to parse leave entries in the error queue. OpenSSLErrorText takes the
  // oldest entry, so a leftover would pass for the reason of a later failure.
  ERR_clear_error();
  return n;
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Each search starts after idx, so -1 begins at the first entry. If the subject has several
  // common names the last one wins: matches at 0 and 3 leave last at 3.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the converted text, hence the OPENSSL_free after the copy. A negative length
  // means the conversion failed, and the name is then reported as empty.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

std::string OpenSSLErrorText() {
  // Takes the oldest queued error, the first thing that went wrong, and drops the rest.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// After a failure `out` may hold the part read so far, so callers must look at the error first.
errs::error ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return PathError("read", path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return PathError("read", path, EISDIR);
  }
  // Turns a big file away before reading it. Exactly 16 MiB (16777216 bytes) still passes, here
  // and in the loop below.
  if (st.st_size > kMaxFileSize) {
    ::close(fd);
    return errs::New("read " + path + ": file larger than 16 MiB");
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // The size from fstat is not enough: a file can grow while it is read, and special files may
    // report a size of 0.
    if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
      ::close(fd);
      return errs::New("read " + path + ": file larger than 16 MiB");
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

errs::error LoadCAFolder(const std::string& dir, std::string* pem, int* count) {
  pem->clear();
  *count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    errs::error err = PathError("open", dir, errno);
    qlog::Errorf("Error while reading directory %s %v ", dir, err.Error());
    return err;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, and kept in read_errno before closedir can change it.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    // These two are folders, and ReadWholeFile would fail on them with EISDIR.
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    errs::error err = PathError("readdirent", dir, read_errno);
    qlog::Errorf("Error while reading directory %s %v ", dir, err.Error());
    return err;
  }
  std::sort(names.begin(), names.end());
  // The first unreadable entry ends the load. `pem` and `count` then still hold what earlier files
  // gave, so they mean the whole folder only on success.
  for (const std::string& name : names) {
    std::string path = JoinPath(dir, name);
    std::string text;
    if (errs::error err = ReadWholeFile(path, &text)) {
      qlog::Errorf("Error while reading file %s with error %v", path, err.Error());
      return err;
    }
    qlog::Debugf("Adding file %s to caCertPool in agent client ", path);
    *count += AppendCertificates(text, pem);
  }
  return nullptr;
}

// `parse_failed` stays false when a file cannot be read and when the key is at fault; it singles
// out bad certificate content.
errs::error LoadClientIdentity(const std::string& cert_file, const std::string& key_file,
                               ClientIdentity* out, bool* parse_failed) {
  *parse_failed = false;
  if (errs::error err = ReadWholeFile(cert_file, &out->cert_pem)) return err;

  // The first PEM block, whatever its type, must be the certificate.
  X509Ptr cert;
  {
    BioPtr bio = MemBio(out->cert_pem);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      *parse_failed = true;
      return errs::New("no PEM block in " + cert_file);
    }
    // d2i_X509 advances the pointer it is given. It gets a copy, so that data still points at the
    // start of the allocation for OPENSSL_free.
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) {
      *parse_failed = true;
      return errs::New("x509: " + OpenSSLErrorText());
    }
  }
  out->common_name = CommonName(cert.get());

  if (errs::error err = ReadWholeFile(key_file, &out->key_pem)) return err;
  // Checked first so that a file with no PEM in it gets its own message instead of a parser error.
  if (out->key_pem.find("-----BEGIN") == std::string::npos) {
    return errs::New("tls: failed to find any PEM data in key input");
  }
  BioPtr kbio = MemBio(out->key_pem);
  PkeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) return errs::New("tls: failed to parse private key: " + OpenSSLErrorText());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errs::New("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace https
