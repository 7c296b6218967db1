// The cipher of the database password in the configuration file: AES-256 in
// CFB mode with 128-bit feedback under one 32-byte key; the stored text is
// the URL-safe Base64 (with "=" padding) of a fresh 16-byte initialisation
// vector followed by the ciphertext, which is as long as the password.
//
// The key is a setting of the installation, never a value of the program:
// a file of 32 printable ASCII characters (one line break after them is
// allowed), owned by root (or the user the utility runs as) and readable by
// its owner only. Its path is the environment variable QUARNUTIL_KEY_FILE,
// else "/etc/opt/halvern/quarnagent/quarnutil.key" (below the sandbox root
// when one is set). "--encrypt-config" creates the file from the system's
// random source when it is missing; every other use requires it.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "foundation/error.h"

namespace quarnutil {

inline constexpr const char* kKeyFileEnv = "QUARNUTIL_KEY_FILE";
inline constexpr const char* kDefaultKeyFile = "/etc/opt/halvern/quarnagent/quarnutil.key";
inline constexpr size_t kKeySize = 32;

using CipherKey = std::array<unsigned char, kKeySize>;

// The key file's path: the environment variable, else the default path.
std::string KeyFile();

// Reads the key. A missing file, a file that is too open or owned by
// someone else, or one that does not hold exactly 32 printable characters
// is an error naming the file and what is wrong with it. With
// `create_if_missing` a missing file is created first (exclusively, mode
// 0600) from the system's random source.
std::pair<CipherKey, errs::error> LoadKey(bool create_if_missing);

// encrypt / decrypt with the installation's key (LoadKey without creating).
std::pair<std::string, errs::error> encrypt(const std::string& clear);
std::pair<std::string, errs::error> decrypt(const std::string& text);

// The same with a given key.
std::pair<std::string, errs::error> EncryptWithKey(const CipherKey& key, const std::string& clear);
// Errors: the Base64 decoding error as Go words it, or "ciphertext too short"
// for fewer than 16 decoded bytes.
std::pair<std::string, errs::error> DecryptWithKey(const CipherKey& key, const std::string& text);

}  // namespace quarnutil
