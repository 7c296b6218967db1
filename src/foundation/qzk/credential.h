// The ZooKeeper digest credential: a user name and a password, settings of
// the program kept in a file of the form "user:password" (one line) that
// only root may read. The environment variable QUARN_ZK_CREDENTIAL_FILE names
// the file; without it the file is "/etc/opt/halvern/quarn/zkcredential"
// (resolved through the sandbox root). No credential is compiled in: a
// missing, unreadable, shared or malformed file is an error, and the client
// never falls back to an anonymous session.
#pragma once

#include <string>
#include <utility>

#include "foundation/error.h"

namespace qzk {

inline constexpr const char* kCredentialEnv = "QUARN_ZK_CREDENTIAL_FILE";
inline constexpr const char* kDefaultCredentialFile = "/etc/opt/halvern/quarn/zkcredential";

struct Credential {
  std::string user;
  std::string password;

  Credential() = default;
  Credential(const Credential&) = default;
  Credential& operator=(const Credential&) = default;
  ~Credential();
  // "user:password", the text of the digest auth packet.
  std::string AuthText() const { return user + ":" + password; }
  // The digest identity of an access list entry: user, ":", Base64 of the
  // SHA-1 of "user:password".
  std::string DigestId() const;
};

// The path of the credential file in force.
std::string CredentialFile();

// Reads and checks the credential file.
std::pair<Credential, errs::error> ReadCredential();

// Parses "user:password" (one trailing line end allowed).
std::pair<Credential, errs::error> ParseCredential(std::string text, const std::string& path);

}  // namespace qzk
