// The agent configuration record that the configuration servers serve and
// that quarnagents hands to the other daemons in the IPC file.
//
// JSON form (what the server and the Go peers read and write):
//   writing: exactly the keys below, compact, every field present, a list
//            without value as null, Go's string escaping;
//   reading: keys matched exactly first, then without regard to case;
//            unknown keys ignored; a field without key keeps its value;
//            a value of the wrong kind is an error, the rest still decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace discovery {

// A JSON list of texts that keeps Go's nil (null) apart from an empty list.
using TextList = std::optional<std::vector<std::string>>;

struct AgtGlobalInfo {
  int64_t Version = 0;            // "version"
  std::string Fdn;                // "fdn"
  std::string AllowDataInSecure;  // "useinsecure"
  bool operator==(const AgtGlobalInfo&) const = default;

  static constexpr auto GoJsonFields() {
    return gojson::Record<AgtGlobalInfo>("acfg.AgtGlobalInfo", gojson::Field("version", &AgtGlobalInfo::Version),
                                         gojson::Field("fdn", &AgtGlobalInfo::Fdn),
                                         gojson::Field("useinsecure", &AgtGlobalInfo::AllowDataInSecure));
  }
};

struct AgtSpecInfo {
  int64_t Version = 0;              // "version"
  std::string Fdn;                  // "fdn"
  std::string Id;                   // "id"
  TextList GatewayServers;          // "gatewayservers"
  TextList DataServers;             // "dataservers"
  std::string AgentsIsEnabled;      // "agentisenabled"
  std::string AgtPort;              // "agtport"
  std::string RcAgtPort;            // "rcagtport"
  std::string ScanPort;             // "scanport"
  std::string Throttleenabled;      // "throttleenabled"
  int64_t Throttleduration = 0;     // "throttleduration"
  int64_t Throttlefilelimit = 0;    // "Throttlefilelimit"
  std::string IsOfflineModeActive;  // "IsOfflineModeActive"
  std::string LogLvl;               // "loglvl"
  bool operator==(const AgtSpecInfo&) const = default;

  static constexpr auto GoJsonFields() {
    using S = AgtSpecInfo;
    return gojson::Record<S>(
        "acfg.AgtSpecInfo", gojson::Field("version", &S::Version), gojson::Field("fdn", &S::Fdn),
        gojson::Field("id", &S::Id), gojson::Field("gatewayservers", &S::GatewayServers),
        gojson::Field("dataservers", &S::DataServers), gojson::Field("agentisenabled", &S::AgentsIsEnabled),
        gojson::Field("agtport", &S::AgtPort), gojson::Field("rcagtport", &S::RcAgtPort),
        gojson::Field("scanport", &S::ScanPort), gojson::Field("throttleenabled", &S::Throttleenabled),
        gojson::Field("throttleduration", &S::Throttleduration),
        gojson::Field("Throttlefilelimit", &S::Throttlefilelimit),
        gojson::Field("IsOfflineModeActive", &S::IsOfflineModeActive), gojson::Field("loglvl", &S::LogLvl));
  }
};

struct AgtQuarnInfo {
  AgtGlobalInfo Agi;  // "Agi"
  AgtSpecInfo Asi;    // "Asi"
  bool operator==(const AgtQuarnInfo&) const = default;

  static constexpr auto GoJsonFields() {
    return gojson::Record<AgtQuarnInfo>("acfg.AgtQuarnInfo", gojson::Field("Agi", &AgtQuarnInfo::Agi),
                                        gojson::Field("Asi", &AgtQuarnInfo::Asi));
  }
};

// One field as the change log prints it: its name and Go's %v of its value.
struct FieldView {
  std::string_view Name;
  gofmt::Value Value;
};
std::vector<FieldView> Fields(const AgtGlobalInfo& g);
std::vector<FieldView> Fields(const AgtSpecInfo& s);

// Compact JSON with the exact keys.
std::string MarshalAgtQuarnInfo(const AgtQuarnInfo& cfg);
// Decodes `json` into `out` (fields without key keep their value). On a value
// of the wrong kind the other fields are still filled and the first such
// error is returned; on a syntax error `out` is left as it was.
errs::error UnmarshalAgtQuarnInfo(std::string_view json, AgtQuarnInfo& out);

}  // namespace discovery
