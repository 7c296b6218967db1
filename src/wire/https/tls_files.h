// Reading the TLS material of the HTTPS client: the trusted CAs from the
// files of the CA folder, the client certificate and its key. Used by
// https::Client; exposed for its tests.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace https {

// The trusted authorities: every PEM certificate found in the files of
// `dir`, entries read in name order, concatenated as PEM. A file without a
// certificate adds nothing; blocks that do not parse are skipped. An entry
// that cannot be read as a file (a subfolder too) or a folder that cannot be
// read is an error, logged as the agent's start-up does. `count` receives
// the number of certificates.
errs::error LoadCAFolder(const std::string& dir, std::string* pem, int* count);

// The client certificate and key, checked as a pair.
struct ClientIdentity {
  std::string cert_pem;     // the certificate file as it is (chain included)
  std::string key_pem;      // the key file as it is
  std::string common_name;  // subject common name of the first certificate
};

// Reads the certificate file (its first PEM block must be an X.509
// certificate) and the key file, and checks that the key belongs to the
// certificate. `parse_failed` is set when the certificate file holds no PEM
// block or the block does not parse (the caller logs that case).
errs::error LoadClientIdentity(const std::string& cert_file, const std::string& key_file,
                               ClientIdentity* out, bool* parse_failed);

// Reads a whole file; errors read like Go's ("open <path>: no such file or
// directory", "read <path>: is a directory").
errs::error ReadWholeFile(const std::string& path, std::string* out);

}  // namespace https
