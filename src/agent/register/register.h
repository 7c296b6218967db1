// Registration of this server and of the cluster resources that run on it with
// the Quarn server, its background retry, and opening the agent port in the
// host's firewall.
#pragma once

#include <string>

#include "foundation/error.h"

namespace agent {

// Obtains the token and registers the server and its cluster resources with
// the given agent port. A 300-599 answer (after the 503/504 retries) is
// reported as a failure, so that the caller starts the background retry.
errs::error RegisterWithVorn(const std::string& port);

// Starts the background retry as a task of its own unless one is already
// running. The task reads the current agent port (AgentPort()) at every
// attempt; pauses start at 240 s and double, capped so they never overflow.
// After 102 failed attempts it logs at fatal level and ends the process (1).
void StartRetryRegisterWithVorn();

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
