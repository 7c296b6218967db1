/*
 * Runs the recall daemon inside the test process and gives tests the means to drive and observe
 * it. Device requests pass from the reader through a channel to one listener thread, which hands
 * them to the request processor; the runtime gives the daemon's parts shared access to the device,
 * pools, timers and server settings. SetUp must have started the kernel module before StartDaemon
 * takes its device. Tests then cause requests by reading stubs or injecting them, and judge the
 * outcome from the module's records, the server's log and the daemon's own log.
 */
#include "daemon_harness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/core/state.h"
#include "engine/stub/stub.h"
#include "foundation/acfg/acfg.h"
#include "platform/wirrostat.h"

extern char** environ;

namespace recalldtest {

using namespace std::chrono_literals;

recalld::Timings FastTimings() {
  recalld::Timings t;
  t.coordinatorTick = 20ms;
  t.alreadyDownloadedPause = 10ms;
  t.alreadyDownloadedWait = 100ms;
  t.janitorTick = 50ms;
  t.backgroundLife = 2000ms;
  t.spaceWake = 100ms;
  t.lookupRetryPause = 5ms;
  return t;
}

// A skip or fatal failure in the base SetUp returns only from that function, so it is checked here
// before anything builds on it.
void DaemonTest::SetUp() {
  MigratedRecallTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  logPath_ = box_.Path("/var/opt/halvern/log/quarnagent/recallagent.log");
  logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(logFd_, 0) << logPath_;
  ASSERT_FALSE(qlog::QlogInit(qlog::Logger{logFd_, LogLevel(), "RECALL-AGENT"}));
  std::string err;
  ASSERT_TRUE(kmod_.Start(box_.Root(), &err)) << err;
}

// The daemon stops before the module whose device it uses, and the log descriptor closes after
// both. This also runs after a skipped SetUp, where StopDaemon finds no runtime and returns at
// once.
void DaemonTest::TearDown() {
  StopDaemon();
  kmod_.Stop();
  MigratedRecallTest::TearDown();
  if (logFd_ >= 0) ::close(logFd_);
  if (HasFailure() && !logPath_.empty()) {
    const std::string log = DaemonLog();
    std::printf("---- daemon log (last 20000 bytes) ----\n%s\n",
                log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
  }
}

// Builds the runtime first, then starts the pools and janitor, and only then opens the reader, so
// the first request finds everything in place. If the reader fails to open, the listener is never
// started, and StopDaemon allows for that.
void DaemonTest::StartDaemon(const DaemonOptions& o) {
  rt_ = recalld::NewRuntime();
  rt_->device = kmod_.device();
  rt_->client = engine::AgentHTTPClient();
  rt_->token = [] { return engine::AgentToken().Get(); };
  rt_->offline = o.offline ? o.offline : [] { return false; };
  rt_->throttleAllow = o.throttle;
  auto env = std::make_shared<objstore::Env>();
  env->address_table = acfg::ServerAddressTable;
  env->object_server = acfg::ObjectServerAddress;
  env->pause = [](std::chrono::milliseconds) {};  // retries without waiting
  env->list_wake = 200ms;
  env->list_max_wakes = 10;
  rt_->objEnv = env;
  rt_->timings = o.timings;
  // The status is recorded in exited_ and the call returns, so an exit asked for by the daemon
  // does not end the test process.
  rt_->exit = [this](int status) { exited_ = status; };
  recallPool_ = pool::NewWorkerPool(o.recall);
  priorityPool_ = pool::NewWorkerPool(o.priority);
  writePool_ = pool::NewWorkerPool(o.write);
  miscPool_ = pool::NewWorkerPool(o.misc);
  recallPool_->Do(recalld::kPoolRecall);
  priorityPool_->Do(recalld::kPoolPriority);
  writePool_->Do(recalld::kPoolChunkWrite);
  miscPool_->Do(recalld::kPoolMisc);
  // The runtime gets plain pointers; the fixture keeps ownership, and StopDaemon stops the pools
  // without destroying them.
  rt_->pools = {recallPool_.get(), priorityPool_.get(), writePool_.get(), miscPool_.get()};

  fm_ = std::make_shared<recalld::FileMap>();
  janitor_ = std::make_unique<recalld::Janitor>(fm_, rt_);
  janitor_->Start();
  proc_ = std::make_unique<recalld::RequestProcessor>(rt_, fm_);
  auto [reader, err] = recalld::RequestReader::Open(rt_);
  ASSERT_FALSE(err) << err.Error();
  reader_ = std::move(reader);
  auto requests = reader_->Start();
  // One thread passes on requests in the order received. The loop ends when Receive yields
  // nothing, for which StopDaemon signals the stop token.
  listener_ = std::jthread([this, requests](std::stop_token st) {
    while (auto r = requests->Receive(st)) proc_->RequestMux(static_cast<size_t>(r->Len), r->DataPtr.bytes());
  });
}

// Takes the daemon down from the intake inwards. The listener calls into proc_, so it is joined
// before proc_ is released, and the pools stop before that too. Clearing rt_ last makes a second
// call, such as TearDown's after a test's own, do nothing.
void DaemonTest::StopDaemon() {
  if (!rt_) return;
  if (listener_.joinable()) {
    listener_.request_stop();
    listener_.join();
  }
  reader_.reset();
  rt_->timers->Stop();
  for (auto* p : {recallPool_.get(), writePool_.get(), priorityPool_.get(), miscPool_.get()}) p->Stop();
  proc_.reset();
  janitor_.reset();
  rt_.reset();
}

Made DaemonTest::MakeStub(const std::string& name, size_t size, int64_t chunkKiB, bool keepData) {
  Made m;
  m.size = size;
  std::string data(size, '\0');
  // Each draw fills eight bytes and the last copy is cut to what remains: a size of 10 takes 8
  // bytes, then 2.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng_();
    std::memcpy(&data[i], &v, std::min<size_t>(8, size - i));
  }
  m.sha = objstore::Sha256Hex(data);
  m.stub = Migrate(name, data, chunkKiB);
  if (keepData) m.data = std::move(data);
  auto sig = recalltest::GetAttr(m.stub, engine::kCbvsigAttr);
  EXPECT_TRUE(sig) << "no signature on " << m.stub;
  if (!sig) return m;
  auto [decoded, derr] = engine::DecodeStubSignature(*sig);
  EXPECT_FALSE(derr) << derr.Error();
  m.fileId = decoded.FileID;
  m.sigIds = decoded.ChunkIDs;
  std::string out;
  EXPECT_TRUE(sim_.Admin("GET", "/uploads", "", &out));
  const json up = json::parse(out, nullptr, false);
  // The signature may name only some of the chunks, so the full list comes from the server's
  // commits. Clearing first means that a later commit of the same file replaces an earlier one's
  // list.
  for (const auto& c : up.value("commits", json::array())) {
    if (c.value("fileid", "") != m.fileId.String() || c["entries"].empty()) continue;
    m.chunks.clear();
    for (const auto& e : c["entries"]) m.chunks.push_back(e["chunkid"]);
  }
  return m;
}

// Rewrites the signature on the stub and brings m.sigIds in line, leaving m.chunks with the full
// list. The minimum keeps resize from adding blank identities: asking for 50 of 10 leaves 10.
void DaemonTest::TrimSignature(Made& m, size_t keep) {
  auto sig = recalltest::GetAttr(m.stub, engine::kCbvsigAttr);
  ASSERT_TRUE(sig);
  auto [decoded, derr] = engine::DecodeStubSignature(*sig);
  ASSERT_FALSE(derr);
  decoded.ChunkIDs.resize(std::min(keep, decoded.ChunkIDs.size()));
  auto [bytes, eerr] = engine::EncodeStubSignature(decoded);
  ASSERT_FALSE(eerr);
  ASSERT_EQ(::lsetxattr(m.stub.c_str(), engine::kCbvsigAttr, bytes.data(), bytes.size(), 0), 0);
  m.sigIds = decoded.ChunkIDs;
}

// Reads through a separate process and hashes the output as it arrives, so large files are not
// held in memory. If the pipe or the spawn fails, status stays -1.
CatResult DaemonTest::Cat(const std::string& path) {
  CatResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  // The name carries the process and thread, so calls running at once do not share an error file.
  const std::string errPath = box_.Path("/tmp-cat-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = "/bin/cat";
  std::string arg = path;
  char* argv[] = {bin.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // End of file comes only once every write end is closed, which is why the parent closed its own
  // above.
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    r.bytes += static_cast<uint64_t>(n);
  }
  ::close(out[0]);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  r.sha = Hex(std::string(reinterpret_cast<char*>(md), len));
  // Waiting comes after the pipe is drained; the other way round, cat could block on a full pipe
  // and never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream e(errPath);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  ::unlink(errPath.c_str());
  return r;
}

// A read may come back short, and one at or past the end gives no bytes with error 0. The errno is
// saved before close can change it.
std::pair<std::string, int> DaemonTest::ReadAt(const std::string& path, uint64_t offset, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", errno};
  std::string out(size, '\0');
  const ssize_t n = ::pread(fd, out.data(), size, static_cast<off_t>(offset));
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return {out, err};
}

bool DaemonTest::IsStub(const std::string& path) {
  return (wirrostat::GetExtendedAttributeValue(path.c_str()) & wirrostat::kMigrated) != 0;
}

std::vector<json> DaemonTest::Records(const std::string& dir, const UUID& file) {
  std::vector<json> out;
  for (const json& r : ModuleLog()) {
    if (r.value("dir", "") == dir && r.value("fileid", "") == file.String()) out.push_back(r);
  }
  return out;
}

std::vector<json> DaemonTest::RepliesTo(const std::string& reqid) {
  std::vector<json> out;
  for (const json& r : ModuleLog()) {
    if (r.value("dir", "") == "reply" && r.value("reqid", "") == reqid) out.push_back(r);
  }
  return out;
}

// Each poll counts over the whole module log, so replies from before the call count towards n as
// well.
bool DaemonTest::WaitReplies(const UUID& file, uint64_t funid, size_t n, std::chrono::milliseconds limit) {
  return agenttest::Eventually(
      [&] {
        size_t k = 0;
        for (const json& r : Records("reply", file)) k += r.value("funid", uint64_t{0}) == funid;
        return k >= n;
      },
      limit);
}

// A refused request is a non-fatal test failure.
std::string DaemonTest::Inject(const json& cmd) {
  json c = cmd;
  c["op"] = "inject";
  const json reply = kmod_.Control(c);
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  return reply.value("reqid", "");
}

// The fixed part is 124 bytes: chunk size lies at offset 88, file size at 96 and version at 120,
// with 16 bytes per identity after it. Two identities give 156 bytes. Note that chunk size
// precedes file size, unlike in the parameters.
std::string DaemonTest::Misc(uint64_t fileSize, uint64_t chunkSize, const std::vector<UUID>& ids, int32_t version,
                             uint64_t extents) {
  std::string m;
  recalltest::PutLE(m, extents, 8);
  recalltest::PutLE(m, 1700000000, 8);
  m += std::string(72, '\x07');
  recalltest::PutLE(m, chunkSize, 8);
  recalltest::PutLE(m, fileSize, 8);
  m += std::string(16, '\x01');
  recalltest::PutLE(m, static_cast<uint32_t>(version), 4);
  for (const UUID& id : ids) m.append(reinterpret_cast<const char*>(id.b.data()), 16);
  return m;
}

// Repeats are kept, so a chunk fetched twice shows up twice.
std::vector<std::string> DaemonTest::DownloadedChunks() {
  std::vector<std::string> out;
  for (const auto& e : LogOf("/api/v1/objects/download_chunk")) {
    const json arg = json::parse(e["headers"]["Vorn-Arg"][0].get<std::string>(), nullptr, false);
    if (arg.is_object()) out.push_back(arg.value("chunkid", ""));
  }
  return out;
}

// Opens the file afresh by its path, so it works while the daemon is still logging and after
// logFd_ is closed.
std::string DaemonTest::DaemonLog() {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace recalldtest
