/*
 * Turns the credential file into a user and a password, and these into a digest identity.
 * ReadCredential gets the path from CredentialFile, has ReadLocalFile apply the kPrivate rule and
 * the 4096-byte limit, and passes the text to ParseCredential. ParseCredential and DigestId wipe
 * their working text once they are done with it.
 */
#include "foundation/qzk/credential.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "foundation/qzk/files.h"
#include "platform/paths.h"

namespace qzk {
namespace {

constexpr size_t kMaxCredentialFile = 4096;

void Wipe(std::string& s) {
  // OPENSSL_cleanse is not optimised away, as a memset just before clear() could be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Credential::~Credential() { Wipe(password); }

std::string Credential::DigestId() const {
  std::string text = AuthText();
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sha);
  Wipe(text);
  // Base64 makes 4 characters of 3 bytes: 20 bytes give 4 * (22 / 3) = 28, plus one for the ending
  // NUL, which n does not count.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return user + ":" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

std::string CredentialFile() {
  const char* env = std::getenv(kCredentialEnv);
  // An empty variable counts as unset.
  if (env && *env) return env;
  return platform::Path(kDefaultCredentialFile);
}

std::pair<Credential, errs::error> ParseCredential(std::string text, const std::string& path) {
  auto fail = [&](const std::string& why) {
    Wipe(text);
    return std::pair<Credential, errs::error>{Credential{}, errs::New("ZooKeeper credential file " + path + ": " + why)};
  };
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos) return fail("more than one line; expected \"user:password\"");
  // The first colon divides, so "app:a:b" is user app with password a:b.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return fail("no \":\"; expected \"user:password\"");
  Credential c;
  c.user = text.substr(0, colon);
  c.password = text.substr(colon + 1);
  Wipe(text);
  if (c.user.empty()) return fail("the user name is empty");
  if (c.password.empty()) return fail("the password is empty");
  return {std::move(c), nullptr};
}

std::pair<Credential, errs::error> ReadCredential() {
  const std::string path = CredentialFile();
  FileRead r = ReadLocalFile(path, kMaxCredentialFile, FileRule::kPrivate);
  if (r.err) return {Credential{}, errs::New("ZooKeeper credential: " + r.err.Error())};
  return ParseCredential(std::move(r.content), path);
}

}  // namespace qzk
