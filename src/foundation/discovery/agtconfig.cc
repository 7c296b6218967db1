/*
 * Turns the agent configuration records into name-and-value lists for printing and into JSON text
 * and back. The Fields overloads name the members by hand, while the JSON side follows each
 * record's GoJsonFields(), so a new member has to be added in both places.
 */
#include "foundation/discovery/agtconfig.h"

namespace discovery {
namespace {

// A change from null to an empty list is therefore invisible in the printed form, although
// operator== on the records sees it.
gofmt::Value ListValue(const TextList& l) {
  // Go prints a nil list and an empty one alike: "[]".
  return gofmt::ToValue(l ? *l : std::vector<std::string>{});
}

}  // namespace

std::vector<FieldView> Fields(const AgtGlobalInfo& g) {
  return {{"Version", gofmt::ToValue(g.Version)},
          {"Fdn", gofmt::ToValue(g.Fdn)},
          {"AllowDataInSecure", gofmt::ToValue(g.AllowDataInSecure)}};
}

// The names are those of the struct members, not the JSON keys: AgentsIsEnabled here is
// "agentisenabled" in JSON.
std::vector<FieldView> Fields(const AgtSpecInfo& s) {
  return {{"Version", gofmt::ToValue(s.Version)},
          {"Fdn", gofmt::ToValue(s.Fdn)},
          {"Id", gofmt::ToValue(s.Id)},
          {"GatewayServers", ListValue(s.GatewayServers)},
          {"DataServers", ListValue(s.DataServers)},
          {"AgentsIsEnabled", gofmt::ToValue(s.AgentsIsEnabled)},
          {"AgtPort", gofmt::ToValue(s.AgtPort)},
          {"RcAgtPort", gofmt::ToValue(s.RcAgtPort)},
          {"ScanPort", gofmt::ToValue(s.ScanPort)},
          {"Throttleenabled", gofmt::ToValue(s.Throttleenabled)},
          {"Throttleduration", gofmt::ToValue(s.Throttleduration)},
          {"Throttlefilelimit", gofmt::ToValue(s.Throttlefilelimit)},
          {"IsOfflineModeActive", gofmt::ToValue(s.IsOfflineModeActive)},
          {"LogLvl", gofmt::ToValue(s.LogLvl)}};
}

std::string MarshalAgtQuarnInfo(const AgtQuarnInfo& cfg) {
  std::string out;
  (void)gojson::Marshal(cfg, out);  // texts and integers only: cannot fail
  return out;
}

errs::error UnmarshalAgtQuarnInfo(std::string_view json, AgtQuarnInfo& out) { return gojson::Unmarshal(json, out); }

}  // namespace discovery
