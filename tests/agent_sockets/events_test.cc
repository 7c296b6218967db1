// The agent's event socket as the Wirro server uses it: events from a root
// peer change the volume event cache and reach the scanner (Go's net/rpc
// server standing in for quarnscanner), everything else is refused without a
// reply, and no peer can hold the socket up.
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "../gob/subprocess.h"
#include "engine/core/status.h"
#include "fixture.h"
#include "platform/paths.h"
#include "wirrosim.h"

namespace {

using namespace socktest;
using nlohmann::json;

// Runs the agent's EventServer on its socket and plays the peer: a test sends one packed event and
// looks at the reply, the volume cache, the log and the calls a scanner process recorded. Scanner
// port, limits and credential reader are put in place before Serve() starts the server. An
// accepted event is answered with these eight bytes, the magic FEDCBA98 in little-endian order and
// four zero bytes, while a refused one gets an empty reply. Teardown stops the server before the
// fixture's members go away.
const std::string kReply = std::string("\x98\xba\xdc\xfe\0\0\0\0", 8);

// quarnscanner's stand-in: Go's net/rpc server recording each call.
class ScannerPeer {
 public:
  // Waits for the child's first line, such as "port 4321", and puts what follows the five
  // characters "port " into QUARN_SCANNER_RPC_PORT, where the agent looks for the scanner. False
  // means that the child did not start or printed something else.
  bool Start(const std::string& record, bool hang = false) {
    record_ = record;
    std::vector<std::string> argv = {testproc::GoBinary("scannerpeer"), "-record", record};
    if (hang) argv.push_back("-hang");
    std::string line;
    if (!child_.Start(argv) || !child_.ReadLine(&line) || line.rfind("port ", 0) != 0) return false;
    setenv("QUARN_SCANNER_RPC_PORT", line.substr(5).c_str(), 1);
    return true;
  }
  std::vector<json> Calls() {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The calls are written by another process, so the file is polled. More than n calls also
  // satisfy the wait; an exact count needs a comparison of Calls() afterwards.
  bool WaitCalls(size_t n) { return Eventually([&] { return Calls().size() >= n; }); }

 private:
  std::string record_;
  testproc::Child child_;
};

class Events : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    if (HasFatalFailure()) return;
    agent::EventActions actions;
    // The server calls this while the test thread may be reading registered_, so both this
    // function and Registered() take the lock.
    actions.registerResource = [this](const std::string& name) {
      std::lock_guard lock(mu_);
      registered_.push_back(name);
      return errs::error();
    };
    agent::SetEventActions(actions);
    socket_ = platform::SocketName(platform::kWirroEventSocket);
  }
  void TearDown() override {
    // The callback captures `this`, so the server has to stop while the fixture is still whole.
    // server_ is null when setup failed early or Serve() was not called.
    if (server_) server_->Stop();
    unsetenv("QUARN_SCANNER_RPC_PORT");
    SocketTest::TearDown();
  }
  // Without an argument the server reads the credentials of the connected peer itself; a test
  // passes its own reader to make that step fail.
  void Serve(agent::EventServer::CredentialReader creds = {}) {
    server_ = std::make_unique<agent::EventServer>(std::move(creds));
    // Listening comes before Start(), so the socket exists when this returns and a test can
    // connect at once.
    ASSERT_FALSE(server_->Listen(socket_));
    server_->Start();
  }
  // An empty string means that the server closed without answering. It is kept apart from no
  // value, so a send that failed outright cannot pass for a refusal.
  std::optional<std::string> Send(uint32_t type, std::string_view name) {
    return wirrosim::SendEvent(socket_, wirrosim::Event(type, name));
  }
  std::optional<int> Cache(const std::string& v) { return engine::GetVolumeEvent(v); }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }

  std::string socket_;
  std::unique_ptr<agent::EventServer> server_;
  std::mutex mu_;
  std::vector<std::string> registered_;  // guarded by mu_
};

TEST_F(Events, VolumeAndResourceEventsReachCacheAndScanner) {
  ScannerPeer scanner;
  ASSERT_TRUE(scanner.Start(box_.Root() + "/scanner.jsonl"));
  Serve();
  EXPECT_EQ(Send(agent::kEvVolumeOnline, "VOLA"), kReply);
  // The cache is read right after the reply with no waiting, so the server has to update it before
  // it answers.
  EXPECT_EQ(Cache("VOLA"), engine::kVolumeOnline);
  EXPECT_EQ(Send(agent::kEvVolumeOffline, "VOLA"), kReply);
  EXPECT_EQ(Cache("VOLA"), engine::kVolumeOffline);
  EXPECT_TRUE(engine::IsVolumeOffline("VOLA"));
  EXPECT_EQ(Send(agent::kEvVolumeOnline, "VOLA"), kReply);
  EXPECT_EQ(Cache("VOLA"), engine::kVolumeOnline);
  EXPECT_EQ(Send(agent::kEvResourceOnline, "RES1"), kReply);
  EXPECT_EQ(Send(agent::kEvResourceOffline, "RES1"), kReply);  // acknowledged, nothing else
  EXPECT_EQ(Send(99, "VOLB"), kReply);                           // unknown type: the same
  EXPECT_FALSE(Cache("RES1"));
  EXPECT_FALSE(Cache("VOLB"));

  // Six events were sent but only four reach the scanner: RES1 going offline and type 99 cause no
  // call. The full comparison below also fixes the order and would reveal a fifth call.
  ASSERT_TRUE(scanner.WaitCalls(4));
  const std::vector<json> want = {
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOLA"}, {"Online", true}}}},
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOLA"}, {"Online", false}}}},
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOLA"}, {"Online", true}}}},
      {{"method", "PoolRegisitartionHandler"}, {"arg", {{"Resname", "RES1"}, {"Online", true}}}},
  };
  EXPECT_EQ(scanner.Calls(), want);
  // The online event registers RES1 once; the offline event neither repeats nor removes that.
  EXPECT_EQ(Registered(), std::vector<std::string>{"RES1"});
}

TEST_F(Events, ScannerNotRunningStillUpdatesAndAnswers) {
  setenv("QUARN_SCANNER_RPC_PORT", "1", 1);  // nothing listens there
  Serve();
  EXPECT_EQ(Send(agent::kEvVolumeOffline, "VOLA"), kReply);
  EXPECT_EQ(Cache("VOLA"), engine::kVolumeOffline);
  EXPECT_TRUE(Logged("Error initialising scanner rpc client in agent for volume state "));
}

TEST_F(Events, ScannerThatNeverAnswersIsGivenUpOn) {
  ScannerPeer scanner;
  ASSERT_TRUE(scanner.Start(box_.Root() + "/scanner.jsonl", /*hang=*/true));
  agent::SocketLimits limits = agent::Limits();
  // This bounds the wait for the silent scanner. The peer's reply waits for that exchange, so the
  // bound also limits how long the peer is held; the 5 s checked below is a loose ceiling.
  limits.scannerIo = 300ms;
  agent::SetLimits(limits);
  Serve();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(agent::kEvVolumeOffline, "VOLA"), kReply);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(Cache("VOLA"), engine::kVolumeOffline);
  EXPECT_TRUE(Logged("Error occured while communicating with scanner rpc server "));
}

TEST_F(Events, RefusedEventsGetNoReplyAndChangeNothing) {
  setenv("QUARN_SCANNER_RPC_PORT", "1", 1);
  Serve();
  // Apart from its one defect, each event is a well-formed offline event. The length 257 is one
  // above the limit, and the last entry announces 10 name bytes but sends 3. The raw strings keep
  // their backslashes because the log writes the quotes escaped.
  struct Case {
    const char* name;
    std::string event;
    const char* log;
  } cases[] = {
      {"length 257", wirrosim::Event(agent::kEvVolumeOffline, std::string(257, 'V')),
       "Length field too long in input IPC data. Rejecting event."},
      {"bad magic", wirrosim::Event(agent::kEvVolumeOffline, "VOLA", std::nullopt, 0x12345678),
       "Unexpected format of data received on /tmp/.wirro2agent. Expecting : FEDCBA98, WIRRO_2_AGENT_MAGIC, Received : "
       "12345678"},
      {"empty name", wirrosim::Event(agent::kEvVolumeOffline, ""), R"(Invalid resource/volume name \"\")"},
      {"dot dot", wirrosim::Event(agent::kEvVolumeOffline, ".."), R"(Invalid resource/volume name \"..\")"},
      {"slash", wirrosim::Event(agent::kEvVolumeOffline, "../VOLA"), R"(Invalid resource/volume name \"../VOLA\")"},
      {"NUL", wirrosim::Event(agent::kEvVolumeOffline, std::string("VOLA\0", 5)), R"(Invalid resource/volume name \"VOLA\\x00\")"},
      {"short name", wirrosim::Event(agent::kEvVolumeOffline, "VOL", 10), "Failure in reading incoming data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wirrosim::SendEvent(socket_, c.event), "");
    EXPECT_TRUE(Logged(c.log)) << Log();
  }
  EXPECT_FALSE(Cache("VOLA"));
  EXPECT_FALSE(Cache("VOL"));
  // The longest name there may be is taken.
  const std::string longest(256, 'V');
  EXPECT_EQ(Send(agent::kEvVolumeOffline, longest), kReply);
  EXPECT_EQ(Cache(longest), engine::kVolumeOffline);
}

TEST_F(Events, NonRootPeerIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  setenv("QUARN_SCANNER_RPC_PORT", "1", 1);
  Serve();
  auto reply = wirrosim::SendEventAs(65534, 65534, socket_, wirrosim::Event(agent::kEvVolumeOffline, "VOLA"));
  // Without a connection there would be no reply either, so that case is ruled out before the
  // empty reply is taken as a refusal.
  ASSERT_TRUE(reply) << "the peer could not connect";
  EXPECT_EQ(*reply, "");
  EXPECT_FALSE(Cache("VOLA"));
  EXPECT_TRUE(Logged("Peer is not ROOT, closing incoming connection. Peer uid = 65534, gid = 65534"));
}

TEST_F(Events, PeerWhoseCredentialsCannotBeReadIsNotServed) {
  setenv("QUARN_SCANNER_RPC_PORT", "1", 1);
  // This reader reports failure for each peer, so the same event that is otherwise accepted from
  // this process has to be turned away.
  Serve([](int, uint32_t*, uint32_t*) { return false; });
  EXPECT_EQ(Send(agent::kEvVolumeOffline, "VOLA"), "");
  EXPECT_FALSE(Cache("VOLA"));
  EXPECT_TRUE(Logged("Could not read peer credentials, closing incoming connection."));
}

TEST_F(Events, StalledPeerDoesNotHoldUpTheNext) {
  setenv("QUARN_SCANNER_RPC_PORT", "1", 1);
  agent::SocketLimits limits = agent::Limits();
  // The staller's time has to be well above the 1 s checked below. A server that handled one peer
  // at a time would answer VOLB only after about 1450 ms, since 50 ms go by in the sleep, and the
  // check would fail.
  limits.eventIo = 1500ms;
  agent::SetLimits(limits);
  Serve();
  wirrosim::EventPeer staller;
  std::string err;
  ASSERT_TRUE(staller.Connect(socket_, &err)) << err;
  // Five bytes are less than a whole event, so the server is left waiting for the rest.
  ASSERT_TRUE(staller.Write(wirrosim::Event(agent::kEvVolumeOffline, "VOLA").substr(0, 5)));
  std::this_thread::sleep_for(50ms);  // the staller's connection is taken first
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(agent::kEvVolumeOffline, "VOLB"), kReply);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // before the staller's time runs out
  EXPECT_EQ(Cache("VOLB"), engine::kVolumeOffline);
  // The staller is dropped when its time is up, without an answer.
  EXPECT_TRUE(staller.ClosedByPeer(5s));
  EXPECT_FALSE(Cache("VOLA"));
}

TEST_F(Events, ListeningTwiceFails) {
  Serve();
  agent::EventServer second;
  // The first server still holds the name, so the second has to fail here, before any Start().
  errs::error err = second.Listen(socket_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("address already in use"), std::string::npos) << err.Error();
}

}  // namespace
