// The service's records as the agent declares them, driven by Go's own
// encoder and net/rpc client (the peer's "full" calls): every method's
// argument arrives with every field set and is read field by field, and a
// reply with every field set reaches Go whole.
#include <mutex>

#include "harness.h"

namespace {

using rpcsvctest::json;

// Every method of the service, as the Quarn server calls them.
const std::vector<std::string> kMethods = {
    "RunPolicyHandler", "StopRunHandler",      "RunStatusHandler",       "Collector",
    "CBVAttributeRemoveHandler", "ListVolumeHandler", "UpdateAgentConfig", "TierHandler",
    "FileStatusHandler", "FileStatusHandlerSplit", "MirlToQuarnMigrationHandler",
};

// Runs the peer's full calls of `methods` against `port`; its JSON output.
json FullCalls(uint16_t port, const std::vector<std::string>& methods) {
  // The peer takes its mode, then the address, then one argument for each method to call.
  std::vector<std::string> argv{testproc::GoBinary("rpcsvc_peer"), "full", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), methods.begin(), methods.end());
  std::string out;
  const int rc = testproc::Run(argv, &out);
  // Neither this check nor the one on the array ends the function, so a failed peer is reported
  // together with its output.
  EXPECT_EQ(rc, 0) << out;
  json j = json::parse(out, nullptr, false);
  EXPECT_TRUE(j.is_array()) << out;
  // Callers get an array in either case. An empty one fails their size check, so a broken run
  // cannot pass by looping over nothing.
  return j.is_array() ? j : json::array();
}

// The arguments a capturing service received, by method.
struct Received {
  // Handlers write the slots under this lock, and the test takes it before reading them.
  std::mutex mu;
  agent::Vorn2AgentJob job;
  agent::StopInfo stop;
  agent::RunInfo run;
  std::string collector;
  agent::CBVRemove cbv;
  agent::Quarn2AgentListVolumeRequestT list;
  discovery::AgtQuarnInfo config;
  agent::Quarn2AgentTierOperationReqT tier;
  // The two status methods share an argument type; separate slots show that each of them received
  // its own call.
  agent::FileStatusRequestT status, statusSplit;
  agent::MirlToQuarnMigrationRequestT mirl;
};

// The reply every RPCResp method of the capturing service gives.
agent::RPCResp FullReply(const std::string& method) {
  agent::RPCResp r;
  // Gob leaves out fields that hold their zero value, so each field set here is given a non-zero
  // one. Otherwise a field lost on the way would look the same as one that arrived.
  r.Err = true;
  // The method's name goes into the code, the message and the body, so a reply that reached the
  // wrong call would not match.
  r.HttpErrorCode = "Code" + method;
  r.HttpErrorMessage = "message of " + method + " \xc3\xbc";
  r.HttpRespCode = -418;
  const std::string body = R"({"method":")" + method + R"("})";
  r.JsonBytes.assign(body.begin(), body.end());
  return r;
}

// Arg is deduced from the member pointer, so the type registered for a method is the type of its
// slot in Received. Reply follows from the value passed: a plain true registers a bool reply,
// FullReply an RPCResp.
template <class Arg, class Reply>
void Capture(rpc::Server& srv, Received& got, const std::string& method, Arg Received::*slot, Reply reply) {
  const errs::error err = srv.Register<Arg, Reply>("Handler", method,
                                                   [&got, slot, reply](const Arg& a, Reply* r) -> errs::error {
                                                     // slot and reply are captured by value because the
                                                     // handler runs after Capture has returned. got is
                                                     // captured by reference and has to outlive the
                                                     // server.
                                                     std::lock_guard lk(got.mu);
                                                     got.*slot = a;
                                                     *r = reply;
                                                     return nullptr;
                                                   });
  ASSERT_FALSE(err) << method;
}

TEST(Records, EveryMethodsArgumentArrivesWholeAndTheReplyReachesGo) {
  // Declared before the server, so it is destroyed after it and the handlers' reference stays
  // valid.
  Received got;
  rpc::Server srv;
  Capture(srv, got, "RunPolicyHandler", &Received::job, FullReply("RunPolicyHandler"));
  Capture(srv, got, "StopRunHandler", &Received::stop, true);
  Capture(srv, got, "RunStatusHandler", &Received::run, FullReply("RunStatusHandler"));
  Capture(srv, got, "Collector", &Received::collector, FullReply("Collector"));
  Capture(srv, got, "CBVAttributeRemoveHandler", &Received::cbv, true);
  Capture(srv, got, "ListVolumeHandler", &Received::list, FullReply("ListVolumeHandler"));
  Capture(srv, got, "UpdateAgentConfig", &Received::config, FullReply("UpdateAgentConfig"));
  Capture(srv, got, "TierHandler", &Received::tier, FullReply("TierHandler"));
  Capture(srv, got, "FileStatusHandler", &Received::status, FullReply("FileStatusHandler"));
  Capture(srv, got, "FileStatusHandlerSplit", &Received::statusSplit, FullReply("FileStatusHandlerSplit"));
  Capture(srv, got, "MirlToQuarnMigrationHandler", &Received::mirl, FullReply("MirlToQuarnMigrationHandler"));
  uint16_t port = 0;
  // Port 0 lets the system pick a free port, which Listen writes to port for the peer to call.
  ASSERT_FALSE(srv.Listen("127.0.0.1:0", &port));
  srv.Serve();

  const json results = FullCalls(port, kMethods);
  srv.Stop();
  // With a result missing, the loop below would check fewer methods without saying so.
  ASSERT_EQ(results.size(), kMethods.size()) << results.dump();

  // What Go decoded from the replies.
  for (const json& r : results) {
    const std::string m = r["method"];
    SCOPED_TRACE(m);
    EXPECT_EQ(r["error"], "");
    // These two methods answer with a bare bool, so there are no record fields to compare.
    if (m == "StopRunHandler" || m == "CBVAttributeRemoveHandler") {
      EXPECT_EQ(r["reply"], true);
      continue;
    }
    const agent::RPCResp want = FullReply(m);
    // FullReply leaves the original error unset, which Go has to see as nil. The other fields must
    // match exactly, including the negative response code and the two-byte UTF-8 character in the
    // message.
    EXPECT_EQ(r["reply"], (json{{"Err", true},
                                {"HttpErrorCode", want.HttpErrorCode},
                                {"HttpOrigErrNil", true},
                                {"HttpErrorMessage", want.HttpErrorMessage},
                                {"HttpRespCode", -418},
                                {"JsonBytes", std::string(want.JsonBytes.begin(), want.JsonBytes.end())}}));
  }

  // What the agent's records decoded from Go's arguments (the values of the
  // peer's fullArg), field by field.
  std::lock_guard lk(got.mu);
  // The largest value of each width shows that nothing is narrowed or read as signed on the way.
  // UINT64_MAX taken as a signed 64-bit number would be -1.
  EXPECT_EQ(got.job.RunID, UINT64_MAX);
  EXPECT_EQ(got.job.Instance, UINT32_MAX);
  EXPECT_EQ(got.job.TierId, 4000000000u);
  EXPECT_EQ(got.job.PrimaryVolume, "VOL \xc3\xbc 1");
  EXPECT_EQ(got.job.Policy.Name, "___MASTER_POLICY___");
  EXPECT_EQ(got.job.Policy.Version, UINT16_MAX);
  EXPECT_EQ(got.job.Policy.RuleGroup, R"({"components":[]})");
  EXPECT_EQ(got.job.PolicyType, 255);
  EXPECT_EQ(got.job.ShadowVolume, "SHADOW");
  EXPECT_EQ(got.job.Epoch, "epoch-7");

  // 2^63 + 5 is above the signed 64-bit range, and a double could not hold it exactly: the 5 would
  // be lost.
  EXPECT_EQ(got.stop.RunID, (uint64_t{1} << 63) + 5);
  // 2^40 + 3 needs more than 32 bits; cut to 32 it would arrive as 3.
  EXPECT_EQ(got.run.RunID, (uint64_t{1} << 40) + 3);
  EXPECT_EQ(got.run.Instance, UINT32_MAX);
  EXPECT_EQ(got.collector, "/media/trelm/VOL1/a b/\xc3\xbc.txt");
  EXPECT_EQ(got.cbv.Volume, "cbv_vol");

  EXPECT_EQ(got.list.AgentName, "srv1");
  EXPECT_TRUE(got.list.MirlPair);
  EXPECT_TRUE(got.list.ToCheckMedia);
  EXPECT_EQ(got.list.MediaVolPath, "/media/vol/x");

  EXPECT_EQ(got.config.Agi.Version, -1);
  EXPECT_EQ(got.config.Agi.Fdn, "cn=srv,o=org");
  EXPECT_EQ(got.config.Agi.AllowDataInSecure, "no");
  const auto& asi = got.config.Asi;
  // INT64_MIN has no positive counterpart in 64 bits, so it would expose a decoder that reads the
  // magnitude first and then negates it.
  EXPECT_EQ(asi.Version, INT64_MIN);
  EXPECT_EQ(asi.Fdn, "cn=srv,o=org");
  EXPECT_EQ(asi.Id, "agent-17");
  // The two entries check that order is kept and that a bracketed IPv6 address with its port stays
  // one string.
  EXPECT_EQ(asi.GatewayServers, (std::vector<std::string>{"127.0.0.7:443", "[::1]:8443"}));
  EXPECT_EQ(asi.DataServers, std::vector<std::string>{"127.0.0.8"});
  EXPECT_EQ(asi.AgentsIsEnabled, "yes");
  EXPECT_EQ(asi.AgtPort, "65300");
  EXPECT_EQ(asi.RcAgtPort, "65001");
  EXPECT_EQ(asi.ScanPort, "65000");
  EXPECT_EQ(asi.Throttleenabled, "true");
  EXPECT_EQ(asi.Throttleduration, 60);
  EXPECT_EQ(asi.Throttlefilelimit, -1000);
  EXPECT_EQ(asi.IsOfflineModeActive, "No");
  EXPECT_EQ(asi.LogLvl, "debug");

  EXPECT_EQ(got.tier.Primary, "PRIM");
  EXPECT_EQ(got.tier.Secondary, "SEC");
  EXPECT_EQ(got.tier.Suffix, "_cbv");
  EXPECT_EQ(got.tier.ShadowVolume, "SHADOW");
  EXPECT_TRUE(got.tier.IsDelete);

  // Metadata values carry their own type on the wire, so the map holds one of each kind, including
  // a nested map and a mixed list. "big" is typed int64 explicitly, apart from the plain Int of
  // "count", so the type name has to survive as well as the number.
  const std::map<std::string, gob::Any> metadata = {
      {"name", gob::Any::Text("b.txt")},
      {"count", gob::Any::Int(42)},
      {"size", gob::Any::Float(1.5)},
      {"flag", gob::Any::Bool(true)},
      {"big", gob::Any("int64", gob::Value::OfInt(-9000000000000000000))},
      {"nested", gob::Any::StringMap({{"inner", gob::Any::Text("x")}, {"n", gob::Any::Int(-3)}})},
      {"list", gob::Any::List({gob::Any::Text("a"), gob::Any::Int(1), gob::Any::Bool(false)})},
  };
  for (const auto* fs : {&got.status, &got.statusSplit}) {
    SCOPED_TRACE(fs == &got.status ? "FileStatusHandler" : "FileStatusHandlerSplit");
    EXPECT_EQ(fs->FileId, "0f0e0d0c-0b0a-0908-0706-050403020100");
    EXPECT_EQ(fs->FilePath, (std::vector<std::string>{"/vol1/a/b.txt", "/vol1/c"}));
    EXPECT_EQ(fs->VolumeName, "vol1");
    EXPECT_EQ(fs->Name, "b.txt");
    // Equal sizes, together with every expected key being found below, mean that there are no
    // extra entries either.
    ASSERT_EQ(fs->Metadata.size(), metadata.size());
    for (const auto& [key, value] : metadata) {
      auto it = fs->Metadata.find(key);
      // Fatal, because the iterator is dereferenced next.
      ASSERT_NE(it, fs->Metadata.end()) << key;
      EXPECT_TRUE(it->second == value) << key << ": " << it->second.DebugString() << " != " << value.DebugString();
    }
    // Fatal, because the loop below indexes three elements.
    ASSERT_EQ(fs->ChunkInfos.size(), 3u);
    // The zero offset of c1 and the empty hash of c2 are values gob does not send, so they have to
    // come out as defaults and not as leftovers from a neighbouring element.
    const engine::ChunkInfoArr chunks[] = {{"c1", 0, "h1"}, {"c2", -1, ""}, {"c3", 4096, "h3"}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fs->ChunkInfos[i].ChunkID, chunks[i].ChunkID) << i;
      EXPECT_EQ(fs->ChunkInfos[i].Offset, chunks[i].Offset) << i;
      EXPECT_EQ(fs->ChunkInfos[i].Hash, chunks[i].Hash) << i;
    }
  }

  EXPECT_EQ(got.mirl.PrimaryVolume, "PRIM");
  EXPECT_EQ(got.mirl.ShadowVolume, "SHADOW");
  EXPECT_EQ(got.mirl.Epoch, "e1");
  EXPECT_EQ(got.mirl.RunID, UINT64_MAX);
  EXPECT_EQ(got.mirl.TierID, UINT32_MAX);
  EXPECT_EQ(got.mirl.PolicyID, 12u);
  EXPECT_EQ(got.mirl.Schedule, "daily");
}

class RegisteredService : public rpcsvctest::ServiceTest {
 protected:
  void TearDown() override {
    // The full configuration names servers the peer admission then admits.
    agent::AgentPeerPolicy().SetServerAddrs({});
    // Both settings outlive the test, so they are emptied before the base class takes the service
    // down.
    agent::SetPeerConfigServers({});
    ServiceTest::TearDown();
  }
};

// The agent's own service takes the same full arguments of every method: the
// argument types it registered decode them (a method may still refuse the
// call, but no call fails at the transport).
TEST_F(RegisteredService, DecodesFullArgumentsOfEveryMethod) {
  const json results = FullCalls(port_, kMethods);
  // Without this check an empty result, which FullCalls returns when the peer fails, would leave
  // the loop nothing to test.
  ASSERT_EQ(results.size(), kMethods.size()) << results.dump();
  for (const json& r : results) EXPECT_EQ(r["error"], "") << r["method"];
}

}  // namespace
