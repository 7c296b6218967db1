// The client's TLS settings: the trusted CA, the client certificate and its
// key, read anew for every connection.
//
// Each file is taken from the working directory when it is there and can be
// trusted (owned by root, not writable by group or others), and otherwise from
// the configuration folder "/etc/opt/halvern/quarn/" (resolved through the
// sandbox root). A working directory is no trusted place: a CA file there
// that anyone else could have written is passed over.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include "foundation/error.h"

namespace qzk {

inline constexpr const char* kConfigDir = "/etc/opt/halvern/quarn/";
inline constexpr const char* kCaFile = "certs/rootCAs/SSCert.pem";
inline constexpr const char* kCertFile = "certs/servercert.pem";
inline constexpr const char* kKeyFile = "certs/serverkey.pem";

// False only when looking the path up says it does not exist (a permission
// error counts as existing).
bool doesFileExists(const std::string& path);

// The path to use for one of the files above (`relative` is one of kCaFile,
// kCertFile, kKeyFile): `relative` itself when it exists in the working
// directory and passes the ownership and mode check, else the file of that
// name under the configuration folder.
std::string ChooseFile(const std::string& relative);

using TLSConfig = std::shared_ptr<SSL_CTX>;

// Client TLS settings from the three files: only the CA file's certificates
// are trusted, the certificate and key are the client's pair, TLS 1.2 to 1.3.
// The server's name is checked per connection (see Conn). Errors name the
// file.
std::pair<TLSConfig, errs::error> initTLS();

// The same from explicit file contents (PEM text).
std::pair<TLSConfig, errs::error> MakeTLSConfig(const std::string& ca_pem, const std::string& ca_name,
                                                const std::string& cert_pem, const std::string& cert_name,
                                                const std::string& key_pem, const std::string& key_name);

// The text of OpenSSL's queued errors (and clears the queue); "" when none.
std::string OpenSSLErrors();

}  // namespace qzk
