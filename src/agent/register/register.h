// Registration of this server and of the cluster resources that run on it with
// the Quarn server, its background retry, and opening the agent port in the
// host's firewall.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/acfg/clock.h"
#include "foundation/discovery/discovery.h"
#include "foundation/discovery/restclient.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace agent {

// The registration body, sent as JSON with its keys in this order.
struct Agent {
  std::string Name;                       // "name": the resource's common name
  bool IsCluster = false;                 // "iscluster": false for the server itself
  std::string Host;                       // "host": certificate common name ":" agent port
  std::string Fdn;                        // "fdn": directory name
  std::vector<std::string> Capabilities;  // "capabilities", left out when empty

  static constexpr auto GoJsonFields() {
    return gojson::Record<Agent>("agent.Agent", gojson::Field("name", &Agent::Name),
                                 gojson::Field("iscluster", &Agent::IsCluster), gojson::Field("host", &Agent::Host),
                                 gojson::Field("fdn", &Agent::Fdn),
                                 gojson::Field("capabilities", &Agent::Capabilities, gojson::kOmitEmpty));
  }
};

// The `capabilities` flag split at every "," (an empty flag gives {""}).
std::vector<std::string> CapabilityList();

// The discovery record of start-up; registration sends its Fdn. Set once
// before the first registration.
void SetQuarnInfo(std::shared_ptr<const discovery::QuarnInfo> info);

// The agent's HTTPS client behind the RestClient interface, made on first
// use from engine::AgentHTTPClient() and kept for the process (the token
// refresher holds on to it).
discovery::RestClient& AgentRestClient();

// Time source of the registration pauses (1 s between 503/504 answers, the
// background retry's pauses). Default: the real clock. Not owned.
void SetRegistrationClock(acfg::Clock* clock);

// Obtains the token and registers the server and its cluster resources with
// the given agent port. A 300-599 answer (after the 503/504 retries) is
// reported as a failure, so that the caller starts the background retry.
errs::error RegisterWithVorn(const std::string& port);

// Starts the background retry as a task of its own unless one is already
// running. The task reads the current agent port (AgentPort()) at every
// attempt; pauses start at 240 s and double, capped so they never overflow.
// After 102 failed attempts it logs at fatal level and ends the process (1).
void StartRetryRegisterWithVorn();

// Whether the background retry task runs.
bool RetryRegisterRunning();

// Registers one cluster resource that has come online; uses the current token.
errs::error RegisterResourceWithVorn(const std::string& name);

// Opens the agent port in the firewall when it is not yet open: only a decimal
// port from 1 to 65535 is handed to the firewall tool. Messages go to stderr.
void OpenAgentPortIfNeeded(const std::string& port);
bool IsPortOpen(const std::string& port);
bool OpenPort(const std::string& port);
bool IsFirewallActive();
void RestartFirewall();

}  // namespace agent
