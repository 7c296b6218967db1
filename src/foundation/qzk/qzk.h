// qzk: the client of the ZooKeeper ensemble that keeps the installation's
// shared settings. Its one use here: the log level of a program that logs
// without a level of its own (the logging layer asks GetLogLevelW and then
// follows the node's later values).
//
// Settings of the program:
//   ZK_URI                    the servers, "host:port" separated by ","
//                             (each tried in turn; port 2181 when left out)
//   QUARN_ZK_CREDENTIAL_FILE  the digest credential file "user:password",
//                             readable by root only; default
//                             "/etc/opt/halvern/quarn/zkcredential"
//   TLS files                 "certs/rootCAs/SSCert.pem" (trusted CA),
//                             "certs/servercert.pem" and "certs/serverkey.pem"
//                             (client pair): from the working directory when
//                             owned by root and not writable by group or
//                             others, else under "/etc/opt/halvern/quarn/"
//
// On first use the client connects over TLS (the server's certificate must
// chain to the CA and name the host), authenticates with the digest scheme,
// and creates the configuration tree where it is missing, every node with an
// access list of one entry: the credential's digest identity with all
// permissions. Existing nodes are left as they are.
//
// Nothing here logs: the logging layer calls it under its set-up lock and
// prints the errors itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "foundation/acfg/clock.h"
#include "foundation/conc/channel.h"
#include "foundation/error.h"
#include "foundation/qzk/client.h"
#include "foundation/qzk/conn.h"
#include "foundation/qzk/tls.h"

namespace qzk {

inline constexpr const char* kUriEnv = "ZK_URI";
inline constexpr const char* kLogLevelNode = "/dornwell/quarn/config/loglevel";

struct TreeNode {
  const char* path;
  const char* data;
};
// The configuration tree, parents first.
inline constexpr TreeNode kConfigTree[] = {
    {"/dornwell", ""},
    {"/dornwell/quarn", ""},
    {"/dornwell/quarn/config", ""},
    {"/dornwell/quarn/config/loglevel", "error"},
    {"/dornwell/quarn/config/recovery", ""},
    {"/dornwell/quarn/config/mediavolume", ""},
    {"/dornwell/quarn/config/mediavolume/mediavolpath", ""},
    {"/dornwell/quarn/config/mediavolume/servername", ""},
};

struct LevelWatch {
  std::string level;  // the node's data as text
  // Each later value of the node, in order; a send waits for the receiver.
  // Never closed.
  std::shared_ptr<conc::Channel<std::string>> ch;
  errs::error err;
};

// The current log level and the channel of its later values; connects and
// creates the tree first when there is no connection. The task that feeds
// the channel re-reads the node after each notification (also after a lost
// connection, opening a new session) and stops when a re-read fails, e.g.
// because the node was deleted.
LevelWatch GetLogLevelW();

// Connects, authenticates and creates the tree, unless connected already.
// "ZK_URI" empty: ErrConfigReadFailed "Invalid ZK details", with no
// connection attempt. On any failure the connection is closed and forgotten.
errs::error InitQzk();

// Creates `path` with `data` and the digest access list when it does not
// exist, on the process's connection.
errs::error initzNode(const std::string& path, const std::string& data);

// The servers of "ZK_URI" (blanks around each trimmed, empty entries skipped).
std::vector<std::string> ServersFromEnv();

// Knobs for tests: pauses on a fake clock, fewer attempts, session options.
struct Settings {
  int attempts = 3;
  std::chrono::milliseconds pause{3000};
  acfg::Clock* clock = nullptr;
  ConnOptions conn;
};
void SetSettingsForTest(const Settings& settings);
// Stops the watch tasks, closes the connection and restores the settings.
void ResetForTest();
// Watch tasks still following the node.
int RunningWatchTasksForTest();
// Why the last watch task to end did so (nullptr while none has).
errs::error LastWatchEndForTest();
// The process's connection, or nullptr.
std::shared_ptr<Client> ClientForTest();

}  // namespace qzk
