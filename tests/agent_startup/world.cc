/*
 * Builds the surroundings an agent process needs: configuration files in a sandbox, a simulated
 * server that hands out the agent configuration, and optionally a private LDAP directory.
 * World::Init sets these up in dependency order and picks the ports; Argv and Env then turn that
 * state into a command line and environment for the child. The directory entries, tlvd.conf and
 * the credential files have to agree on names and password.
 */
#include "world.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace agenttest {
namespace {

// Used both for the directory's proxy entry and for the lockbox password file; the two must match
// for a login as proxy to work.
constexpr const char* kPassword = "proxy-Secret-42";

// LDIF entries are separated by blank lines, and each parent precedes its children. configServer
// goes unescaped into a JSON string inside an attribute, so it must contain no quotes or line
// breaks.
std::string Tree(const std::string& configServer) {
  return "dn: o=corp\nobjectClass: organization\no: corp\n\n"
         "dn: ou=eng,o=corp\nobjectClass: organizationalUnit\nobjectClass: quarnHostHolder\nou: eng\n"
         "quarnhost-info: {\"configServers\":[\"" +
         configServer +
         "\"]}\n\n"
         "dn: cn=localhost,ou=eng,o=corp\nobjectClass: WirroServer\ncn: localhost\n\n"
         "dn: cn=proxy,o=corp\nobjectClass: person\ncn: proxy\nsn: proxy\nuserPassword: " +
         std::string(kPassword) + "\n";
}

}  // namespace

testing::AssertionResult WriteTlvdConf(const testfix::Sandbox& box) {
  return box.WriteFile(platform::kTlvdConf, std::string("tlvd.server-name=") + kHostName +
                                                "\ntlvd.server-context=OU=eng.O=corp\nbase.tree-name=QUARNTREE\n");
}

// A directory that cannot start counts as success with *skip filled in, so callers must check the
// skip reason as well as the result. skip must not be null.
testing::AssertionResult StartDirectory(const testfix::Sandbox& box, const std::string& configServer,
                                        std::unique_ptr<slapdtest::Slapd>& slapd, std::string* skip) {
  std::string why;
  slapdtest::Options opts;
  opts.Ldif = Tree(configServer);
  opts.CertName = box.ServerName();  // the directory must present this server's name
  slapd = slapdtest::Slapd::Start(opts, &why);
  if (!slapd) {
    *skip = "no private directory server: " + why;
    return testing::AssertionSuccess();
  }
  // The CA certificate comes from the started instance, so this file can be written only after
  // Start has succeeded.
  if (auto r = box.WriteFile(std::string(platform::kCaDir) + "/directory-ca.pem", slapd->CaPem()); !r) return r;
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  if (!src) return testing::AssertionFailure() << "QUARN_SOURCE_DIR is not set";
  if (auto r = box.CopyIn(std::string(src) + "/testbed/lockbox/lockbox_fetch", platform::kLockboxFetch, 0755); !r)
    return r;
  if (auto r = box.WriteFile("/opt/halvern/lockbox/etc/username", "cn=proxy,o=corp\n"); !r) return r;
  return box.WriteFile("/opt/halvern/lockbox/etc/password", std::string(kPassword) + "\n", 0600);
}

// The simulator starts before ServeConfig because the configuration contains its address. Both
// ports are chosen before the early return, so Env has them with or without a directory.
testing::AssertionResult World::Init(bool directory) {
  if (auto r = box.Init(); !r) return r;
  if (auto r = WriteTlvdConf(box); !r) return r;
  if (auto r = sim.Start(); !r) return r;
  if (auto r = ServeConfig(); !r) return r;
  rpcPort = slapdtest::FreePort();
  diagPort = slapdtest::FreePort();
  if (!directory) return testing::AssertionSuccess();
  return StartDirectory(box, sim.Address(), slapd, &skip_reason_);
}

// Strings are inserted without JSON escaping. The throttle duration and limit are written as bare
// numbers, while port and the enabled flags are quoted strings.
std::string ConfigJson(const std::string& addr, const std::string& enabled, const std::string& port,
                       const Throttle& throttle) {
  return R"({"Agi":{"version":1,"fdn":"","useinsecure":"no"},"Asi":{"version":1,"fdn":"","id":"agent-1",)"
         R"("gatewayservers":[")" +
         addr + R"("],"dataservers":[")" + addr + R"("],"agentisenabled":")" + enabled + R"(","agtport":")" + port +
         R"(","rcagtport":"65001","scanport":"65000","throttleenabled":")" + throttle.enabled +
         R"(","throttleduration":)" + std::to_string(throttle.duration) + R"(,"Throttlefilelimit":)" +
         std::to_string(throttle.limit) + R"(,"IsOfflineModeActive":"no","loglvl":"debug"}})";
}

testing::AssertionResult World::ServeConfig(const std::string& enabled, const std::string& port) {
  return sim.SetConfig(ConfigJson(sim.Address(), enabled, port));
}

std::vector<std::string> World::Argv(std::vector<std::string> flags) const {
  const char* build = std::getenv("QUARN_BUILD_DIR");
  // Without QUARN_BUILD_DIR the program is looked up relative to the working directory.
  // Proc::Start uses this element as a path and does not search PATH.
  std::vector<std::string> argv{std::string(build ? build : ".") + "/bin/quarnagents"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

std::vector<std::string> World::Env(const std::string& timeScale) const {
  std::vector<std::string> env{
      "QUARN_SANDBOX_ROOT=" + box.Root(),
      "QUARN_TEST_TIME_SCALE=" + timeScale,
      "QUARN_AGENT_RPC_PORT=" + std::to_string(rpcPort),
      "QUARN_AGENT_DIAG_PORT=" + std::to_string(diagPort),
  };
  // The agent ends with _exit while the finished workers of its stopped
  // pools are not joined: ThreadSanitizer would report those as leaks.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Proc::Start replaces an inherited variable of the same name, so the caller's options are
  // carried over here: "a=1" becomes "a=1:report_thread_leaks=0".
  env.push_back(std::string("TSAN_OPTIONS=") + (tsan && *tsan ? std::string(tsan) + ":" : "") +
                "report_thread_leaks=0");
  // Without a directory, each call to Env picks new ports, so two calls may return different
  // values.
  if (slapd) {
    env.push_back("QUARN_LDAP_PORT=" + std::to_string(slapd->Port()));
    env.push_back("QUARN_LDAPS_PORT=" + std::to_string(slapd->TlsPort()));
  } else {
    // Nobody listens there: discovery fails at once.
    env.push_back("QUARN_LDAP_PORT=" + std::to_string(slapdtest::FreePort()));
    env.push_back("QUARN_LDAPS_PORT=" + std::to_string(slapdtest::FreePort()));
  }
  return env;
}

std::string World::Log() const {
  return box.ReadFile(std::string(platform::kLogDir) + "/agent.log").value_or("");
}

// Returns false as well when the process is gone, since the status file then cannot be read. An
// ignored signal does not count as caught.
bool Catches(int pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // The 7 skips "SigCgt:", and strtoull skips the tab after it. Signal n is bit n-1 of the
    // hexadecimal mask: SIGTERM (15) is bit 14, so a mask of 4000 yields true.
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace agenttest
