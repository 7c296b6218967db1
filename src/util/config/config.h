// The utility's configuration file: one JSON object naming the primary
// volume, the agent and the server's metadata database with its
// credentials, and the run options of the walk. The administrator names it
// with "-c"; there is no default path.
//
// Keys are matched without regard to case and unknown keys are ignored on
// reading; writing puts every key, in the order of the record, on one line
// exactly as Go's encoding/json encoder writes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/gojson.h"

namespace quarnutil {

// The metadata database ("Database").
struct DatabaseConfig {
  std::string Type;            // "mysql" selects MySQL, any other value SQL Server
  std::string Host;            // host, or host:port
  std::string User;
  std::string Password;        // encrypted (see cipher.h); clear only in memory after decrypt
  int64_t DBTimeout = 0;       // seconds per query; 0 means 1
  std::string Secure;          // "yes" turns TLS on
  std::string ClientCaPath;    // CA certificate file for TLS
  std::string ClientCertPath;  // client certificate file for TLS
  std::string ClientKeyPath;   // client key file for TLS
};

// The run options of the walk ("Options").
struct OptionsConfig {
  std::string RestoreLostFiles;  // exactly "yes": missing stubs count as broken
  double LoadAvg = 0;            // load-average threshold; 0 means 30
  int64_t Sleep = 0;             // pause in ms before each file task
  int64_t Workers = 0;           // key "Worker": workers of the pool; 0 means 20
};

struct Config {
  std::string VolumeName;
  std::string FDN;
  DatabaseConfig Database;
  OptionsConfig Options;
};

constexpr auto GoJsonFields(const DatabaseConfig*) {
  return gojson::Record<DatabaseConfig>(
      "util.Database", gojson::Field("Type", &DatabaseConfig::Type), gojson::Field("Host", &DatabaseConfig::Host),
      gojson::Field("User", &DatabaseConfig::User), gojson::Field("Password", &DatabaseConfig::Password),
      gojson::Field("DBTimeout", &DatabaseConfig::DBTimeout), gojson::Field("Secure", &DatabaseConfig::Secure),
      gojson::Field("ClientCaPath", &DatabaseConfig::ClientCaPath),
      gojson::Field("ClientCertPath", &DatabaseConfig::ClientCertPath),
      gojson::Field("ClientKeyPath", &DatabaseConfig::ClientKeyPath));
}
constexpr auto GoJsonFields(const OptionsConfig*) {
  return gojson::Record<OptionsConfig>("util.Options",
                                       gojson::Field("RestoreLostFiles", &OptionsConfig::RestoreLostFiles),
                                       gojson::Field("LoadAvg", &OptionsConfig::LoadAvg),
                                       gojson::Field("Sleep", &OptionsConfig::Sleep),
                                       gojson::Field("Worker", &OptionsConfig::Workers));
}
constexpr auto GoJsonFields(const Config*) {
  return gojson::Record<Config>("util.Config", gojson::Field("VolumeName", &Config::VolumeName),
                                gojson::Field("FDN", &Config::FDN), gojson::Field("Database", &Config::Database),
                                gojson::Field("Options", &Config::Options));
}

// Reads and decodes the file. Failures are logged to the utility's log
// ("Can't open config file: ", "Can't decode config JSON: ") and returned.
std::pair<Config, errs::error> ParseQuarnUtilsConfigFile(const std::string& path);

// Writes `config` to `path` as one line of JSON and a newline. The bytes go
// to a new file beside it that is synced and then renamed over the old one,
// so a crash leaves either the old file or the whole new one; the new file
// takes the old one's mode (0666 less the file-creation mask when there was
// none). An error examining the path other than its absence is returned.
errs::error SaveQuarnUtilsConfigFile(const Config& config, const std::string& path);

// Mode 0640, then owner and group: the real user and group of the process.
errs::error SetPermission(const std::string& path);

// Whether `path` exists: {true, nil} when it can be examined, {false, nil}
// when it does not exist, {true, error} for any other failure.
std::pair<bool, errs::error> exists(const std::string& path);

// The action "--encrypt-config": reads the file, encrypts the database
// password, saves the file and sets its permissions. Each failure is
// printed on standard error as its message, a blank and the error. 0 on
// success, 1 on failure.
int EncryptConfigurationFile(const std::string& path);

}  // namespace quarnutil
