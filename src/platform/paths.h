// Every fixed absolute path of the system (log folder, configuration files,
// certificates, mount table, management files, device, share-mode database,
// tools) is resolved here, so that tests and the demo can run the unchanged
// programs inside a throw-away root.
//
// When the environment variable QUARN_SANDBOX_ROOT names a folder, every
// fixed path resolves below it ("/etc/mtab" -> "$QUARN_SANDBOX_ROOT/etc/mtab");
// otherwise paths are used as they are. Programs log SandboxNotice() at start
// when a sandbox root is in force.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kSandboxEnv = "QUARN_SANDBOX_ROOT";

// The sandbox root without a trailing "/", or "" when none is set. Read once.
const std::string& SandboxRoot();
bool InSandbox();

// Resolves a fixed absolute path of the system. A relative path is returned
// unchanged.
std::string Path(std::string_view absolute);

// The address of a local stream socket. A name that begins with "@" is an
// abstract socket name; inside a sandbox root the root is put after the "@"
// ("@/tmp/.x" -> "@<root>/tmp/.x"), so a test never meets a real server's
// socket. Any other name is a file-system path and resolves as Path() does.
std::string SocketName(std::string_view name);

// Whether `name` can stand as one component of a path: not empty, not "." or
// "..", and holding neither "/" nor a NUL byte.
bool IsPathComponent(std::string_view name);

// "Running in sandbox root <root>" when a sandbox root is in force, else "".
std::string SandboxNotice();

// With a sandbox root only: the text that QUARN_XATTR_PREFIX (say "user.")
// puts in front of the names of the scanner's attributes, so that benchmarks
// can walk a plain folder, whose file system refuses attribute names outside
// a Linux name space. "" otherwise: production never renames an attribute.
inline constexpr const char* kXattrPrefixEnv = "QUARN_XATTR_PREFIX";
std::string XattrPrefix();

// Re-reads the environment (tests only).
void ReloadSandboxRootForTest();

// The factor by which tests shorten long waits: QUARN_TEST_TIME_SCALE (a
// number of at least 1) when a sandbox root is in force, else 1.
double SandboxTimeScale();

// Fixed paths used by several areas.
inline constexpr const char* kLogDir = "/var/opt/halvern/log/quarnagent";
inline constexpr const char* kAgentConfDir = "/etc/opt/halvern/quarnagent";
inline constexpr const char* kIpcConfFile = "/etc/opt/halvern/quarnagent/.configipc.conf";
inline constexpr const char* kCaDir = "/etc/opt/halvern/certs";
inline constexpr const char* kServerCert = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kServerKey = "/etc/ssl/servercerts/serverkey.pem";
inline constexpr const char* kMountTable = "/etc/mtab";
inline constexpr const char* kTlvdConf = "/etc/opt/halvern/Telvix/conf/tlvd.conf";
inline constexpr const char* kLockboxFetch = "/opt/halvern/lockbox/bin/lockbox_fetch";
inline constexpr const char* kShareModeDb = "/var/lib/samba/locking.tdb";
inline constexpr const char* kDevice = "/dev/quarn";
inline constexpr const char* kManageCmd = "/_admin/Manage_TRELM/manage.cmd";
inline constexpr const char* kManageVolumeDir = "/_admin/Manage_TRELM/Volume";
inline constexpr const char* kClusterConfigCmd = "/admin/Halvern/Cluster/ClusterConfig.cmd";
inline constexpr const char* kClusterManageCmd = "/admin/Halvern/Cluster/ClusterManage.cmd";
inline constexpr const char* kHealthFile = "/etc/opt/halvern/quarnagent/quarnagent_health.json";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
inline constexpr const char* kPs = "/usr/bin/ps";
// Local sockets of the Wirro and CIFS servers (see SocketName).
inline constexpr const char* kWirroEventSocket = "@/tmp/.wirro2agent";    // events to the agent
inline constexpr const char* kWirroRequestSocket = "@/tmp/.wirroserv";    // the agent's requests
inline constexpr const char* kCifsRequestSocket = "@/tmp/.wirro2cifs";    // the agent's pairings
inline constexpr const char* kCifsClientPath = "/tmp/.wirro2cifscli";     // bound by the CIFS client

}  // namespace platform
