#include "stage.h"

#include "fixture/sandbox.h"
#include "platform/paths.h"
#include "storage/objstore/tasks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <sstream>

extern char** environ;

namespace stage {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRegister = "/api/v1/policy/agents/register";

}  // namespace

std::string Stage::Unavailable() {
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) return why;
  return trelmfs::Emulator::Unavailable();
}

// The order matters: the sandbox root comes from the world, and the emulator's model needs the
// mount points of volumes already started. A world that skips itself is reported as a failure with
// its reason. The first step that fails ends the setup.
testing::AssertionResult Stage::Init() {
  if (auto r = world.Init(/*directory=*/true); !r) return r;
  if (world.Skipped()) return testing::AssertionFailure() << world.SkipReason();
  std::string err;
  const std::string root = world.box.Root();
  if (!emu.Start(root, &err)) return testing::AssertionFailure() << "emulator: " << err;
  if (!prim.Start(root, "VOL1", &err)) return testing::AssertionFailure() << "VOL1: " << err;
  if (!sec.Start(root, "SEC1", &err)) return testing::AssertionFailure() << "SEC1: " << err;
  nlohmann::json model = {
      {"pools", {{{"name", "P1"}}}},
      {"volumes",
       {{{"name", "VOL1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", prim.mount_point()}},
        {{"name", "SEC1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", sec.mount_point()}}}}};
  if (!emu.Load(model)) return testing::AssertionFailure() << "emulator model not loaded";
  // The folder the file system gives every volume; the tier's files go there.
  for (const std::string& vol : {prim.mount_point(), sec.mount_point()}) {
    std::error_code ec;
    std::filesystem::create_directories(vol + "/._YOLVAR", ec);
    if (ec) return testing::AssertionFailure() << "._YOLVAR: " << ec.message();
  }
  if (!wirro.Start(platform::SocketName(platform::kWirroRequestSocket), &err) ||
      !cifs.Start(platform::SocketName(platform::kCifsRequestSocket), &err)) {
    return testing::AssertionFailure() << "Wirro and CIFS stand-ins: " << err;
  }
  std::string line;
  if (!scanner.Start({testfix::BuildDir() + "/go/scannerpeer", "-record", root + "/scanner-calls.jsonl"}) ||
      !scanner.ReadLine(&line) || line.rfind("port ", 0) != 0) {
    return testing::AssertionFailure() << "scanner stand-in did not start: " << line;
  }
  scannerPort = line.substr(5);
  return testing::AssertionSuccess();
}

testing::AssertionResult Stage::StartAgent(const std::vector<std::string>& flags) {
  // Registrations of earlier starts stay in the log, so a restart must be seen as growth: with one
  // entry before, the wait ends at the second.
  const size_t before = world.sim.Log(kRegister).size();
  agent = std::make_unique<agenttest::Proc>();
  std::vector<std::string> env = world.Env();
  env.push_back("QUARN_SCANNER_RPC_PORT=" + scannerPort);
  if (auto r = agent->Start(world.Argv(flags), env); !r) return r;
  ++starts_;
  const bool registered = agenttest::Eventually([&] { return world.sim.Log(kRegister).size() > before; }, 60s);
  if (!registered) {
    return testing::AssertionFailure() << "the agent did not register\nstderr: " << agent->Stderr()
                                       << "\nlog: " << world.Log();
  }
  // The RPC service starts as a task of its own: wait until it accepts.
  const bool listening = agenttest::Eventually(
      [&] {
        // Each try opens and closes a socket of its own; a successful connect is all that is
        // needed, and nothing is sent.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(world.rpcPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      30s);
  if (!listening) return testing::AssertionFailure() << "the RPC service does not accept\n" << world.Log();
  // Set only after MakeTier succeeds, so a failed pairing is tried again at the next start, while
  // later starts skip it.
  if (!tiered_) {
    if (auto r = MakeTier(); !r) return r;
    tiered_ = true;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Stage::MakeTier() {
  std::string err;
  const nlohmann::json reply = Ctl("TierHandler", {{"Primary", "VOL1"}, {"Secondary", "SEC1"}}, &err);
  // A reply without "Err" counts as an error. JsonBytes is compared as text, so key order and
  // spacing must match exactly.
  if (reply.is_null() || reply.value("Err", true) ||
      reply.value("JsonBytes", "") != R"({"volumeExists":true,"secVolName":"SEC1"})") {
    return testing::AssertionFailure() << "TierHandler: " << err << reply.dump() << "\n" << world.Log();
  }
  return testing::AssertionSuccess();
}

std::optional<std::string> Stage::SendEvent(uint32_t type, const std::string& name) {
  return wirrosim::SendEvent(platform::SocketName(platform::kWirroEventSocket), wirrosim::Event(type, name));
}

std::vector<nlohmann::json> Stage::ScannerCalls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(world.box.Root() + "/scanner-calls.jsonl");
  // A line that does not parse stays in the list as a discarded value, so there is one element per
  // line of the file.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

bool Stage::AgentRunning() { return agent && !agent->Wait(0ms).has_value(); }

std::optional<int> Stage::StopAgent(int sig, std::chrono::milliseconds limit) {
  if (!agent) return std::nullopt;
  // Until the agent has installed its handler, a signal such as SIGTERM would end it by default
  // action, without the orderly shutdown. SIGKILL cannot be caught, so it needs no wait. The
  // signal is sent even if the handler never appears within 30 seconds.
  if (sig != SIGKILL) agenttest::Eventually([&] { return agenttest::Catches(agent->Pid(), SIGTERM); }, 30s);
  agent->Signal(sig);
  return agent->Wait(limit);
}

// Each call runs a new quarnctl process, given 120 seconds. A nonzero status and unreadable output
// both give null and fill err when it is given; on success err is left as it was.
nlohmann::json Stage::Ctl(const std::string& method, const nlohmann::json& arg, std::string* err) {
  auto r = agenttest::RunToEnd({testfix::BuildDir() + "/go/quarnctl", "-addr", "127.0.0.1:" + std::to_string(world.rpcPort),
                                method, arg.dump()},
                               120s);
  if (r.status != 0) {
    if (err) *err = "quarnctl status " + std::to_string(r.status) + ": " + r.err;
    return nullptr;
  }
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() && err) *err = "quarnctl printed no JSON: " + r.out;
  return j.is_discarded() ? nlohmann::json() : j;
}

std::optional<nlohmann::json> Stage::WaitJobReport(uint64_t runId, std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  agenttest::Eventually(
      [&] {
        // Every round reads the whole log from the start, so a report that arrived before this
        // call is found too, and the first match is returned. The is_object test comes first
        // because value() throws on other JSON types.
        for (const auto& e : world.sim.Log(kJobStatus)) {
          auto body = nlohmann::json::parse(e["body"].get<std::string>(), nullptr, false);
          if (body.is_object() && body.value("id", uint64_t{0}) == runId) {
            found = body;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

nlohmann::json Job(uint64_t runId, uint8_t kind, const std::string& policyName, const std::string& rules) {
  return {{"RunID", runId},
          {"Instance", 1},
          {"TierId", 1},
          {"PrimaryVolume", "VOL1"},
          {"Policy", {{"Name", policyName}, {"Version", 1}, {"RuleGroup", rules}}},
          {"PolicyType", kind}};
}

testing::AssertionResult WriteTree(const std::string& root, const Tree& tree) {
  // Stops at the first failure and leaves the files already written. An existing file of the same
  // name is truncated.
  for (const auto& [rel, content] : tree) {
    const std::filesystem::path p = std::filesystem::path(root) / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return testing::AssertionFailure() << p << ": " << ec.message();
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return testing::AssertionFailure() << "cannot write " << p;
  }
  return testing::AssertionSuccess();
}

std::string Sha256(std::string_view data) { return objstore::Sha256Hex(data); }

// An empty file still gives the digest of zero bytes, so "" means only that the file could not be
// opened.
std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream data;  // whole buffers, not a character at a time
  data << in.rdbuf();
  return Sha256(data.str());
}

std::string Content(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  size_t i = 0;
  // Whole words first, then one draw for each leftover byte: size 10 takes two words for bytes 0
  // to 7 and two more draws for bytes 8 and 9. The standard fixes the output of mt19937, so a seed
  // repeats its content.
  for (; i + 4 <= size; i += 4) {
    const uint32_t v = gen();
    std::memcpy(&s[i], &v, 4);
  }
  for (; i < size; ++i) s[i] = static_cast<char>(gen());
  return s;
}

CatTimes TimedCat(const std::string& path, const std::function<void(const char*, size_t)>& sink) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  CatTimes r;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 makes on descriptor 1 does
  // not carry the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  char* argv[] = {const_cast<char*>("/bin/cat"), const_cast<char*>(path.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  std::vector<char> buf(1 << 20);
  // Read reports the end only when no writer is left, which is why the parent has closed its own
  // write end by now.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    // No bytes are counted before the first chunk, so this is set once. It includes the time to
    // start cat, as t0 is taken before the spawn.
    if (r.bytes == 0) r.firstByteSecs = secs(Clock::now() - t0);
    r.bytes += static_cast<uint64_t>(n);
    sink(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child is reaped after the pipe is drained; waiting first could hang, with cat blocked on a
  // full pipe. The total also includes the time spent in sink.
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.totalSecs = secs(Clock::now() - t0);
  // A child killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace stage
