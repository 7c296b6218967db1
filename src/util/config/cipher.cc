/*
 * Turns a short clear text into printable ciphertext and back, under a key read from a private
 * local file. The encrypt and decrypt entry points fetch the key afresh on each call through
 * WithKey, then pass it to EncryptWithKey or DecryptWithKey, which handle the layout and Base64
 * while Cfb does the AES work. LoadKey checks the file before its bytes become a key, and creates
 * it first only when the caller asks. No key is cached between calls, so a replaced key file takes
 * effect on the next one.
 */
#include "util/config/cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/gobase64.h"
#include "foundation/qzk/files.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace quarnutil {
namespace {

// This is one AES block, the size CFB needs for its starting vector, and also the offset at which
// the ciphertext begins in the decoded text.
constexpr size_t kIVSize = 16;

// Fills `buf` from the kernel's random source.
errs::error RandomBytes(unsigned char* buf, size_t n) {
  // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // counts what has arrived and asks for the rest.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errs::New(std::string("read random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CFB (128-bit feedback) over `in` into `out` (same length).
errs::error Cfb(const CipherKey& key, const unsigned char* iv, const unsigned char* in, size_t n, unsigned char* out,
                bool enc) {
  // CFB works as a stream mode: nothing is padded, so `out` needs exactly n bytes and the final
  // call adds none. The unique_ptr frees the context on each return path.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key.data(), iv, enc ? 1 : 0) != 1)
    return errs::New("crypto/aes: cannot set up the cipher");
  int outl = 0;
  // With n of 0 the update is skipped, so an empty text encrypts to no ciphertext bytes.
  if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(n)) != 1)
    return errs::New("crypto/aes: cipher failed");
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + outl, &fin) != 1) return errs::New("crypto/aes: cipher failed");
  return nullptr;
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// Writes a new key file; EEXIST is left to the caller.
errs::error CreateKeyFile(const std::string& path, int* err_no) {
  // 32 characters drawn evenly from the 94 printable ones without the blank.
  std::string key;
  unsigned char pool[64];
  while (key.size() < kKeySize) {
    if (errs::error err = RandomBytes(pool, sizeof pool)) return err;
    for (unsigned char b : pool) {
      // Bytes from 188 up are dropped because 256 is not a multiple of 94; keeping them would
      // favour the first 68 characters. 188 is 2 * 94, so each character has two byte values: 6
      // and 100 both give 0x27, and 187 gives 0x7e, the last one. About 47 of the 64 bytes pass,
      // so one round is usually enough.
      if (b < 188 && key.size() < kKeySize) key.push_back(static_cast<char>(0x21 + b % 94));
    }
  }
  OPENSSL_cleanse(pool, sizeof pool);
  // O_EXCL lets only one of several simultaneous creators succeed, and an existing key is never
  // overwritten. `err_no` is set for a failed open alone; later failures leave it untouched, so
  // the caller can't mistake them for EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err_no = errno;
    OPENSSL_cleanse(key.data(), key.size());
    return platform::PathError("create", path, errno);
  }
  errs::error err;
  // The creation mask can only take bits away from the mode given to open; this sets exactly 0600
  // whatever the mask is.
  if (::fchmod(fd, 0600) != 0) err = platform::PathError("chmod", path, errno);
  size_t off = 0;
  while (!err && off < key.size()) {
    const ssize_t w = ::write(fd, key.data() + off, key.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) err = platform::PathError("write", path, errno);
    else off += static_cast<size_t>(w);
  }
  if (!err && ::fsync(fd) != 0) err = platform::PathError("sync", path, errno);
  // Closing happens on failure too, but its error is kept only when nothing failed earlier, so the
  // first cause is reported.
  if (::close(fd) != 0 && !err) err = platform::PathError("close", path, errno);
  OPENSSL_cleanse(key.data(), key.size());
  if (err) ::unlink(path.c_str());  // never leave a half-written key behind
  return err;
}

}  // namespace

std::string KeyFile() {
  const char* env = std::getenv(kKeyFileEnv);
  // A variable that is set but empty counts as unset and gives the default path.
  if (env && *env) return env;
  return platform::Path(kDefaultKeyFile);
}

std::pair<CipherKey, errs::error> LoadKey(bool create_if_missing) {
  const std::string path = KeyFile();
  auto fail = [&](const std::string& why) {
    return std::pair<CipherKey, errs::error>{CipherKey{}, errs::New("encryption key file " + path + ": " + why)};
  };
  // The limit of 64 bytes leaves room for a valid file, which has 32 or 33.
  qzk::FileRead r = qzk::ReadLocalFile(path, 2 * kKeySize, qzk::FileRule::kPrivate);
  if (r.status == qzk::FileStatus::kMissing && create_if_missing) {
    int err_no = 0;
    // EEXIST means another process made the file after the first read, so its key is used. The
    // file is read again in either case, which puts a new key through the same checks as an old
    // one.
    if (errs::error err = CreateKeyFile(path, &err_no); err && err_no != EEXIST) return fail(err.Error());
    r = qzk::ReadLocalFile(path, 2 * kKeySize, qzk::FileRule::kPrivate);
  }
  // Declared after `r`, it is destroyed before it, so the file's text is wiped on every return
  // below while the string still exists.
  struct Wiper {
    std::string& s;
    ~Wiper() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{r.content};
  switch (r.status) {
    case qzk::FileStatus::kOk:
      break;
    case qzk::FileStatus::kMissing:
      return fail("missing; \"quarnutil --encrypt-config\" creates it, or set " + std::string(kKeyFileEnv));
    default:
      return fail(r.err.Error());
  }
  std::string_view text = r.content;
  // Only one newline is removed: 32 characters plus "\n" pass, while "\r\n" leaves 33 and fails
  // the length check.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != kKeySize)
    return fail("holds " + std::to_string(text.size()) + " characters; the key is " + std::to_string(kKeySize) +
                " printable characters");
  CipherKey key{};
  for (size_t i = 0; i < kKeySize; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!Printable(c)) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail("holds a character that is not printable; the key is " + std::to_string(kKeySize) +
                  " printable characters");
    }
    key[i] = c;
  }
  return {key, nullptr};
}

std::pair<std::string, errs::error> EncryptWithKey(const CipherKey& key, const std::string& clear) {
  // The vector and ciphertext share one buffer, so a single Base64 pass covers both. A
  // 10-character password gives 26 bytes, hence 36 characters of text.
  std::string buf(kIVSize + clear.size(), '\0');
  auto* b = reinterpret_cast<unsigned char*>(buf.data());
  // A new vector for each call makes the same password encrypt to a different text every time; CFB
  // must not reuse one under the same key.
  if (errs::error err = RandomBytes(b, kIVSize)) return {"", err};
  if (errs::error err = Cfb(key, b, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                            b + kIVSize, true))
    return {"", err};
  return {gobase64::Encode(buf, gobase64::Alphabet::kURL), nullptr};
}

std::pair<std::string, errs::error> DecryptWithKey(const CipherKey& key, const std::string& text) {
  std::string raw;
  if (errs::error err = gobase64::Decode(text, raw, gobase64::Alphabet::kURL)) return {"", err};
  // This must precede the subtraction below, which would wrap around for shorter input. Exactly 16
  // bytes are valid and decrypt to an empty string.
  if (raw.size() < kIVSize) return {"", errs::New("ciphertext too short")};
  std::string clear(raw.size() - kIVSize, '\0');
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  if (errs::error err = Cfb(key, r, r + kIVSize, clear.size(), reinterpret_cast<unsigned char*>(clear.data()), false))
    return {"", err};
  return {clear, nullptr};
}

namespace {
// Runs `f` with the installation's key, which is wiped after.
template <class F>
std::pair<std::string, errs::error> WithKey(F f) {
  // The key is never created here: a new one could not decrypt text stored under an earlier key.
  auto [key, err] = LoadKey(false);
  if (err) return {"", err};
  auto out = f(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}
}  // namespace

std::pair<std::string, errs::error> encrypt(const std::string& clear) {
  return WithKey([&](const CipherKey& key) { return EncryptWithKey(key, clear); });
}

std::pair<std::string, errs::error> decrypt(const std::string& text) {
  return WithKey([&](const CipherKey& key) { return DecryptWithKey(key, text); });
}

}  // namespace quarnutil
