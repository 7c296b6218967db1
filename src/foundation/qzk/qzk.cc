/*
 * Keeps one ZooKeeper client for the whole process and feeds later log levels to whoever asked for
 * them. The first call that needs a connection builds the client and creates the missing
 * configuration nodes; later calls reuse it. GetLogLevelW() then reads the node with a watch and
 * hands that watch to a thread, which re-reads the node at each wake-up and sends the value on a
 * channel. The mutex in the process state covers set-up and reads, while the threads take it only
 * to record why they ended.
 */
#include "foundation/qzk/qzk.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/qzk/credential.h"
#include "foundation/vornerr.h"

namespace qzk {
namespace {

struct ProcessState {
  std::mutex mu;
  // GUARDED_BY(mu):
  Settings settings;
  std::shared_ptr<Client> client;
  std::vector<std::jthread> tasks;  // the watch tasks; they run until the process ends
  // Atomic, so the count can be read without taking mu.
  std::atomic<int> running{0};
  errs::error last_end;  // GUARDED_BY(mu): why the last watch task to end did so
};

ProcessState& TheState() {
  static ProcessState* state = new ProcessState();  // never destroyed: its tasks live as long as the process
  return *state;
}

// A refusal for want of rights most often means a wrong password: say where
// the credential comes from.
errs::error WithCredentialHint(const errs::error& err) {
  // Other errors pass through unchanged; the rebuilt one keeps the code kNoAuth, so callers can
  // still test for it.
  if (ErrorCode(err) != kNoAuth) return err;
  return errs::error(std::make_shared<const ZkError>(
      kNoAuth, err.Error() + " (check the user name and password in " + CredentialFile() + ")"));
}

// An existing node keeps its data and access list; `data` is only the starting value of a new one.
errs::error InitNode(Client& client, const std::string& path, const std::string& data) {
  auto [exists, err] = client.Exists(path);
  if (err) return err;
  if (exists) return nullptr;
  return client.Create(path, data, client.DigestAcl());
}

// The caller must hold s.mu.
errs::error InitLocked(ProcessState& s) {
  if (s.client) return nullptr;
  std::vector<std::string> servers = ServersFromEnv();
  if (servers.empty()) return vornerr::New(vornerr::ErrConfigReadFailed, "Invalid ZK details");
  auto [cred, cerr] = ReadCredential();
  if (cerr) return cerr;

  ClientOptions opts;
  opts.servers = std::move(servers);
  opts.credential = std::move(cred);
  opts.conn = s.settings.conn;
  opts.attempts = s.settings.attempts;
  opts.pause = s.settings.pause;
  opts.clock = s.settings.clock;
  auto client = std::make_shared<Client>(std::move(opts));
  if (errs::error err = client->Connect()) return err;
  // Parents come first in the table, since ZooKeeper does not create a node whose parent is
  // missing.
  for (const TreeNode& node : kConfigTree) {
    if (errs::error err = InitNode(*client, node.path, node.data)) {
      client->Close();
      return WithCredentialHint(err);
    }
  }
  // Stored only after the whole tree is in place, so a failed attempt leaves s.client empty and
  // the next call starts afresh.
  s.client = std::move(client);
  return nullptr;
}

// Runs on its own thread. Its shared pointers keep the client and channel alive after the caller
// has gone; the raw state pointer stays valid because the state is never destroyed.
void WatchTask(std::stop_token st, std::shared_ptr<Client> client, Watch watch,
               std::shared_ptr<conc::Channel<std::string>> ch, ProcessState* state) {
  errs::error end = errs::New("stopped");
  for (;;) {
    // A change of the node, the end of the connection, or the client's close:
    // in every case the node is read again.
    watch.Wait();
    // Tested right after the wait, so a task woken by ResetForTest() closing the client leaves
    // without another read.
    if (st.stop_requested()) break;
    Conn::Data d = client->GetW(kLogLevelNode, st);
    if (d.err) {  // the level stays at the last value delivered
      end = d.err;
      break;
    }
    // When the send gives up, the recorded reason stays "stopped".
    if (!ch->Send(d.data, st)) break;
    // A ZooKeeper watch fires once, so each read brings the watch for the next round. Several
    // quick changes may therefore arrive as one value, the latest.
    watch = std::move(d.watch);
  }
  {
    std::lock_guard lock(state->mu);
    state->last_end = end;
  }
  // Lowered after last_end is stored, so whoever sees the count drop can already read the reason.
  state->running.fetch_sub(1);
  OPENSSL_thread_stop();  // the state of the TLS calls made by new connections
}

}  // namespace

// " a:1, ,b:2," gives "a:1" and "b:2". An unset variable gives an empty list, which InitLocked()
// reports as invalid details.
std::vector<std::string> ServersFromEnv() {
  std::vector<std::string> servers;
  const char* uri = std::getenv(kUriEnv);
  if (!uri) return servers;
  std::string_view rest(uri);
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) servers.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return servers;
}

errs::error InitQzk() {
  ProcessState& s = TheState();
  std::lock_guard lock(s.mu);
  return InitLocked(s);
}

errs::error initzNode(const std::string& path, const std::string& data) {
  ProcessState& s = TheState();
  std::lock_guard lock(s.mu);
  // Unlike InitQzk(), this does not connect.
  if (!s.client) return errs::New("ZooKeeper: not connected");
  return InitNode(*s.client, path, data);
}

LevelWatch GetLogLevelW() {
  ProcessState& s = TheState();
  // Held through connecting and reading, so concurrent first callers wait and then share one
  // client.
  std::lock_guard lock(s.mu);
  LevelWatch out;
  if (errs::error err = InitLocked(s)) {
    out.err = err;
    return out;
  }
  Conn::Data d = s.client->GetW(kLogLevelNode);
  if (d.err) {
    d.err = WithCredentialHint(d.err);
    out.err = d.err;
    return out;
  }
  out.level = std::move(d.data);
  out.ch = std::make_shared<conc::Channel<std::string>>(0);
  // Counted before the thread starts; otherwise a task that ends at once could take the count
  // below zero.
  s.running.fetch_add(1);
  s.tasks.emplace_back(WatchTask, s.client, std::move(d.watch), out.ch, &s);
  return out;
}

void SetSettingsForTest(const Settings& settings) {
  ProcessState& s = TheState();
  std::lock_guard lock(s.mu);
  s.settings = settings;
}

void ResetForTest() {
  ProcessState& s = TheState();
  std::vector<std::jthread> tasks;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(s.mu);
    tasks.swap(s.tasks);
    client = std::move(s.client);
    s.settings = Settings{};
  }
  // The order matters: request the stop first, then close the client to wake waiting tasks, then
  // join. The join happens without the lock, because each ending task takes mu and would otherwise
  // deadlock.
  for (auto& t : tasks) t.request_stop();
  if (client) client->Close();
  tasks.clear();  // joins
}

int RunningWatchTasksForTest() { return TheState().running.load(); }

errs::error LastWatchEndForTest() {
  ProcessState& s = TheState();
  std::lock_guard lock(s.mu);
  return s.last_end;
}

std::shared_ptr<Client> ClientForTest() {
  ProcessState& s = TheState();
  std::lock_guard lock(s.mu);
  return s.client;
}

}  // namespace qzk
