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
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"

namespace discovery {

// A JSON list of texts that keeps Go's nil (null) apart from an empty list.
using TextList = std::optional<std::vector<std::string>>;

struct AgtGlobalInfo {
  int64_t Version = 0;            // "version"
  std::string Fdn;                // "fdn"
  std::string AllowDataInSecure;  // "useinsecure"
  bool operator==(const AgtGlobalInfo&) const = default;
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
};

struct AgtQuarnInfo {
  AgtGlobalInfo Agi;  // "Agi"
  AgtSpecInfo Asi;    // "Asi"
  bool operator==(const AgtQuarnInfo&) const = default;
};

// One field as the change log prints it: name and Go's %v form of the value.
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

// Decodes a JSON object whose members are all texts into the given fields,
// with the reading rules above. `type` names the record in error texts.
struct TextField {
  const char* key;
  std::string* value;
};
errs::error DecodeTextRecord(std::string_view json, std::string_view type, std::initializer_list<TextField> fields);

// Go's encoding/json form of a text: quotes, \u003c \u003e \u0026 for < > &,
// \u2028 \u2029, control characters escaped, invalid UTF-8 as U+FFFD.
std::string GoJsonQuote(std::string_view s);

}  // namespace discovery
