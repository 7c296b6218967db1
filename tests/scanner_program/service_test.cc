// quarnscanner's RPC service driven by Go's own net/rpc client (the test
// peer), as the Quarn server and the agent call it: every method, the
// refusals with their codes and texts, the volume state cache, the resource
// registration, concurrent starts, and the peers it admits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../gob/subprocess.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "scanner/model/model.h"
#include "scanner/program/service.h"

namespace {

using nlohmann::json;
using RunState = scanner::collector::RunStatus;
using scanner::program::ScanControl;
using scanner::driver::ScanRunConfig;
using scanner::program::Service;

// Runs the peer with `args` after "ADDR"; its JSON output.
json Peer(const std::vector<std::string>& head, const std::vector<std::string>& tail) {
  std::vector<std::string> argv{testproc::GoBinary("scanner_program_peer")};
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  std::string out;
  const int rc = testproc::Run(argv, &out);
  EXPECT_EQ(rc, 0) << out;
  json j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

// The scan runs as the service sees them: a start takes the scanner until
// the test ends the run.
class Runs {
 public:
  // The callbacks hold a pointer to this object, so it must outlive every service built on them.
  // They are called from the service while the test reads the same records, hence the lock in
  // each.
  ScanControl Control() {
    ScanControl c;
    c.status = [this] {
      std::lock_guard l(mu_);
      return state_;
    };
    // The pause lies before the lock, so the state still reads idle for 20 ms after a start was
    // let through. A service that checked the state and started in two separate steps would let a
    // second start pass in that gap.
    c.startScanner = [this](const ScanRunConfig& cfg) {
      // The run takes the scanner a moment after it is asked to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard l(mu_);
      started_.push_back(cfg);
      state_ = {cfg.ScannerRunID, "running"};
    };
    // Records the request and leaves the state alone, so a run stays "running" until the test sets
    // something else.
    c.stopScanner = [this](uint32_t id) {
      std::lock_guard l(mu_);
      stopped_.push_back(id);
    };
    // The resource is recorded before the outcome is known, so a refused registration counts in
    // Registered() too. The body is returned along with the error, and its two fields are what the
    // service prints when registration fails.
    c.registerResource = [this](const vfs::ResourceData& r) {
      std::lock_guard l(mu_);
      registered_.push_back(r);
      const gofmt::Value body = gofmt::Value::Record(
          "Rest.ServerMetadataJSON", {{"Name", gofmt::ToValue(r.Cn)}, {"FDN", gofmt::ToValue(r.Fdn)}});
      return std::pair<gofmt::Value, errs::error>{body, registerErr_};
    };
    // Each name but UNKNOWN can be looked up, and the result is built from it: RES1 gives
    // "RES1-cn" and "cn=RES1,o=org", so a test can tell which lookup a registration came from.
    c.uniqueName = [this](const std::string& name) {
      std::lock_guard l(mu_);
      if (name == "UNKNOWN") return std::pair<vfs::UniqueName, errs::error>{{}, vornerr::New("ErrInternalError", "no such resource")};
      return std::pair<vfs::UniqueName, errs::error>{{name + "-cn", "cn=" + name + ",o=org"}, nullptr};
    };
    return c;
  }
  // Puts the scanner into a state directly, without a start, so that states such as "completed"
  // can be held for as long as a test needs.
  void Set(RunState s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }
  // The error stays for all later registrations until another one is set.
  void FailRegistration(errs::error e) {
    std::lock_guard l(mu_);
    registerErr_ = std::move(e);
  }
  // Returns a copy made under the lock; a reference would let the test read the list while a call
  // from the service appends to it.
  std::vector<ScanRunConfig> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<uint32_t> Stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }
  std::vector<vfs::ResourceData> Registered() {
    std::lock_guard l(mu_);
    return registered_;
  }

 private:
  std::mutex mu_;
  // Starts as the idle record, which the service logs as run 0, "Yet to Start".
  RunState state_;                          // guarded by mu_
  std::vector<ScanRunConfig> started_;      // guarded by mu_
  std::vector<uint32_t> stopped_;           // guarded by mu_
  std::vector<vfs::ResourceData> registered_;  // guarded by mu_
  errs::error registerErr_;                 // guarded by mu_
};

class ScannerService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    // The volume states belong to the process and not to a service, so what an earlier test
    // reported would otherwise still hold here.
    scanner::VolumeStates().ResetForTest();
    logPath_ = box_.Root() + "/test.log";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    qlog::ResetForTest();
    // The log is in place before the service is made, so that lines from its setup land in the
    // file as well.
    qlog::QlogInit(qlog::Logger{logFd_, "Debug", "VRSCANNER"});
    svc_ = std::make_unique<Service>(runs_.Control());
    // setUpRPCServer returns an error, so false means it listens. Port 0 lets the kernel choose a
    // free port, and the address for the peer can therefore be built only afterwards, from Port().
    ASSERT_FALSE(svc_->setUpRPCServer("127.0.0.1:0"));
    addr_ = "127.0.0.1:" + std::to_string(svc_->Port());
  }
  // The service stops first, while its log is still open; the descriptor is closed last, after the
  // logger has let go of it. The checks cover a SetUp that ended early, with no service or with
  // logFd_ still -1.
  void TearDown() override {
    if (svc_) svc_->RPC().Stop();
    qlog::ResetForTest();
    if (logFd_ >= 0) ::close(logFd_);
  }
  // All calls of one array go to a single run of the peer, in their order. A non-empty bind sets
  // the local address the peer connects from, which is what the service judges.
  json Calls(const json& calls, const std::string& bind = "") {
    std::vector<std::string> head{"call"};
    if (!bind.empty()) head.insert(head.end(), {"-bind", bind});
    return Peer(head, {addr_, calls.dump()});
  }
  // Wraps one call in an array and takes its answer out again. A refused connection gives an
  // object instead of an array; that is reported and an empty object returned, so the caller's
  // comparison fails instead of indexing a wrong type.
  json Call(const std::string& method, const json& arg) {
    json out = Calls(json::array({{{"method", method}, {"arg", arg}}}));
    if (!out.is_array() || out.size() != 1) {
      ADD_FAILURE() << out.dump();
      return json::object();
    }
    return out[0];
  }
  std::string Log() const { return box_.ReadFile("/test.log").value_or(""); }
  // Searches everything logged since SetUp, so a line written by an earlier step of the same test
  // also matches.
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  testfix::Sandbox box_;
  Runs runs_;
  // Declared after runs_ and so destroyed before it, which keeps the callbacks' pointer valid to
  // the end.
  std::unique_ptr<Service> svc_;
  std::string addr_;
  std::string logPath_;
  int logFd_ = -1;
};

// A taken call has an empty error text. The handlers with a boolean reply answer false even on
// success, so the error and not the reply tells whether a call was taken.
json Ok(const json& reply) { return {{"error", ""}, {"reply", reply}}; }

TEST_F(ScannerService, RunStatusNamesOnlyTheRunInProgress) {
  // An idle scanner has run id 0, so the second row would match if ids alone were compared; the
  // service must see that nothing runs and still answer "failed". The last row holds a finished
  // run that has not been reset, which is still reported under its id.
  const struct {
    const char* name;
    RunState state;
    uint32_t asked;
    const char* reply;
    const char* line;
  } cases[] = {
      {"idle", {}, 5, "failed", "No runs in scanner"},
      {"idle, asked for 0", {}, 0, "failed", "No runs in scanner"},
      {"another run", {5, "running"}, 6, "failed",
       "RunID does not match with the run id in scanner. Recieved runid 6 , Scanner has runid 5 "},
      {"the run", {5, "running"}, 5, "running", "Status for scannerRunID 5 is running "},
      {"the run, between its final post and its reset", {5, "completed"}, 5, "completed",
       "Status for scannerRunID 5 is completed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.Set(c.state);
    EXPECT_EQ(Call("GetRunStatusForID", {{"Runid", c.asked}}), Ok(c.reply));
    EXPECT_TRUE(Logged(c.line)) << Log();
  }
}

TEST_F(ScannerService, StartIsTakenOnlyWhileIdle) {
  const json config = {{"ScannerRunID", 7},
                       {"IsIncremental", true},
                       {"LastScannedVolumes",
                        {{"vid-1", {{"VolumeId", "vid-1"}, {"AgentName", "srv"}, {"LastScanStatus", "stopped"},
                                    {"VolumeName", "VOL1"}}},
                         {"vid-2", {{"VolumeId", "vid-2"}, {"LastScanStatus", "completed"}, {"VolumeName", "VOL2"}}}}},
                       {"ToCheckMedia", true},
                       {"MediaVolPath", "/media/vol1/dir"}};
  // The whole configuration must survive the trip through gob, nested map included, because the
  // run works from this copy.
  EXPECT_EQ(Call("StartScannerHandler", {{"ScannerRunConfig", config}}), Ok(false));
  ASSERT_EQ(runs_.Started().size(), 1u);
  const ScanRunConfig got = runs_.Started()[0];
  EXPECT_EQ(got.ScannerRunID, 7u);
  EXPECT_TRUE(got.IsIncremental);
  EXPECT_TRUE(got.ToCheckMedia);
  EXPECT_EQ(got.MediaVolPath, "/media/vol1/dir");
  ASSERT_EQ(got.LastScannedVolumes.size(), 2u);
  EXPECT_EQ(got.LastScannedVolumes.at("vid-1"),
            (scanner::driver::VolumeScanInfo{"vid-1", "srv", "stopped", "VOL1"}));
  EXPECT_EQ(got.LastScannedVolumes.at("vid-2").LastScanStatus, "completed");
  // The text is Go's %+v-free form of the struct: map keys in sorted order and no field names.
  // vid-2 has no AgentName, hence the two blanks before "completed".
  EXPECT_TRUE(Logged("Recieved start scanner request from agent via RPC {{7 true map[vid-1:{vid-1 srv stopped VOL1} "
                     "vid-2:{vid-2  completed VOL2}] true /media/vol1/dir}}"))
      << Log();
  EXPECT_TRUE(Logged("The scanner status is {ScanRunID:0 Status:Yet to Start}")) << Log();

  // Refused while the run is in progress, and while its final state is
  // posted; taken again once the run has reset the record.
  const struct {
    RunState state;
    // A start is refused by the record and not by the word in it alone: {7, "completed"} still
    // blocks, {0, "Yet to Start"} does not.
    bool taken;
  } states[] = {{{7, "running"}, false}, {{7, "completed"}, false}, {{0, "Yet to Start"}, true}};
  for (const auto& s : states) {
    SCOPED_TRACE(s.state.Status);
    runs_.Set(s.state);
    // The list keeps the starts of the earlier steps, so each row compares against the count just
    // before it.
    const size_t before = runs_.Started().size();
    // Run 8 is asked for while 7 holds the scanner, so the 7 in the error shows that it names the
    // holder and not the request.
    const json got = Call("StartScannerHandler", {{"ScannerRunConfig", {{"ScannerRunID", 8}}}});
    if (s.taken) {
      EXPECT_EQ(got, Ok(false));
      EXPECT_EQ(runs_.Started().size(), before + 1);
    } else {
      EXPECT_EQ(got, (json{{"error", "ErrUplAgentIncorrectJobData: Job already running 7"}, {"reply", false}}));
      EXPECT_EQ(runs_.Started().size(), before);
      EXPECT_TRUE(Logged("level=error msg=\"Job already running 7\"")) << Log();
    }
  }
}

// Starts that arrive together: one run starts, every other start is refused.
TEST_F(ScannerService, ConcurrentStartsStartOneRun) {
  // Sixteen starts with the same run id, sent by the peer's race mode. Together with the pause in
  // startScanner they reach the service while the state still reads idle.
  const json out = Peer({"race"}, {addr_, "16", json{{"method", "StartScannerHandler"},
                                                    {"arg", {{"ScannerRunConfig", {{"ScannerRunID", 9}}}}}}
                                                   .dump()});
  ASSERT_TRUE(out.is_array()) << out.dump();
  ASSERT_EQ(out.size(), 16u);
  int taken = 0;
  for (const auto& r : out) {
    if (r["error"] == "") {
      ++taken;
    } else {
      // The 9 can come only from the winner's record, since run 0 is idle. A refused start has
      // thus waited until the winning one had taken the scanner, so the check and the start act as
      // one step.
      EXPECT_EQ(r["error"], "ErrUplAgentIncorrectJobData: Job already running 9");
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(runs_.Started().size(), 1u);
}

TEST_F(ScannerService, StopOnlyTheRunInProgress) {
  const struct {
    const char* name;
    RunState state;
    uint32_t asked;
    const char* error;  // "" taken
  } cases[] = {
      {"the run", {5, "running"}, 5, ""},
      {"another run", {5, "running"}, 6, "ErrNoRunningJobs: Current job running does not match 5 6"},
      {"idle, asked for a run", {}, 4, "ErrNoRunningJobs: Current job running does not match 0 4"},
      // Nothing runs: no stop can be handed to a volume.
      {"idle, asked for run 0", {}, 0, "ErrNoRunningJobs: No runs in scanner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.Set(c.state);
    const size_t before = runs_.Stopped().size();
    EXPECT_EQ(Call("StopScannerHandler", {{"ScannerRunID", c.asked}}), (json{{"error", c.error}, {"reply", false}}));
    // An empty error text means that the stop was taken, so the count grows by one; a refused stop
    // must not reach the callback.
    EXPECT_EQ(runs_.Stopped().size(), before + (*c.error ? 0 : 1));
    EXPECT_TRUE(Logged("Recieved stop scanner request from agent via RPC " + std::to_string(c.asked))) << Log();
  }
  // Over all rows a single stop went through, and it carried the id asked for.
  EXPECT_EQ(runs_.Stopped(), std::vector<uint32_t>{5});
}

TEST_F(ScannerService, VolumeStatesFollowTheAgent) {
  auto& cache = scanner::VolumeStates();
  EXPECT_FALSE(cache.IsVolumeOffline("VOL1")) << "a volume never reported is online";
  // VOL2 goes offline and then online in one sequence, so the order of handling shows: its last
  // report has to win, while VOL1 stays offline.
  const json calls = json::array({
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL1"}, {"Online", false}}}},
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL2"}, {"Online", false}}}},
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL2"}, {"Online", true}}}},
  });
  EXPECT_EQ(Calls(calls), json::array({Ok(false), Ok(false), Ok(false)}));
  EXPECT_TRUE(cache.IsVolumeOffline("VOL1"));
  EXPECT_FALSE(cache.IsVolumeOffline("VOL2"));
  EXPECT_FALSE(cache.IsVolumeOffline("VOL3"));
  EXPECT_TRUE(Logged("Recieved volume state change request from agent via RPC {VOL1 false}")) << Log();
}

TEST_F(ScannerService, ResourcesComingOnlineAreRegistered) {
  EXPECT_EQ(Call("PoolRegisitartionHandler", {{"Resname", "RES1"}, {"Online", true}}), Ok(false));
  ASSERT_EQ(runs_.Registered().size(), 1u);
  EXPECT_EQ(runs_.Registered()[0].Cn, "RES1-cn");
  EXPECT_EQ(runs_.Registered()[0].Fdn, "cn=RES1,o=org");
  // The name stays as the agent sent it, next to the two names that came from the lookup.
  EXPECT_EQ(runs_.Registered()[0].Name, "RES1");
  EXPECT_TRUE(Logged("Successfully registered resource RES1")) << Log();

  // Offline: nothing is registered, nothing deregistered.
  EXPECT_EQ(Call("PoolRegisitartionHandler", {{"Resname", "RES2"}, {"Online", false}}), Ok(false));
  // Still the one resource from the first call. The log line checked next is written for an
  // offline resource too, so this count is what shows that no registration was made.
  EXPECT_EQ(runs_.Registered().size(), 1u);
  EXPECT_TRUE(Logged("Successfully registered resource RES2")) << Log();

  // A resource that cannot be looked up, and a registration the server
  // refuses: the error goes back to the caller.
  EXPECT_EQ(Call("PoolRegisitartionHandler", {{"Resname", "UNKNOWN"}, {"Online", true}}),
            (json{{"error", "ErrInternalError: no such resource"}, {"reply", false}}));
  EXPECT_TRUE(Logged("Failed to get resource data: ErrInternalError: no such resource")) << Log();
  // From here each registration is refused, after a lookup that succeeds. The failure thus lies
  // one step later than for UNKNOWN, and the log line carries the body returned with the error.
  runs_.FailRegistration(errs::error(vornerr::New("ErrAgentFailedRequest", "refused")));
  EXPECT_EQ(Call("PoolRegisitartionHandler", {{"Resname", "RES3"}, {"Online", true}}),
            (json{{"error", "ErrAgentFailedRequest: refused"}, {"reply", false}}));
  EXPECT_TRUE(Logged("Error while registering scanner resource {Name:RES3-cn FDN:cn=RES3,o=org} to Quarn server: "
                     "ErrAgentFailedRequest: refused"))
      << Log();
}

// The service admits the peers the agent's admits: loopback, here; a
// connection from another local address is closed before any call.
TEST_F(ScannerService, OnlyAdmittedPeersGetIn) {
  svc_->RPC().Stop();
  svc_ = std::make_unique<Service>(runs_.Control());
  // Listening on all local addresses leaves the decision to the check of the peer, not to the
  // address listened on. The new service has a new port, so addr_ has to be set again before any
  // call.
  ASSERT_FALSE(svc_->setUpRPCServer("0.0.0.0:0"));
  addr_ = "127.0.0.1:" + std::to_string(svc_->Port());
  const json call = json::array({{{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOLX"}, {"Online", false}}}}});
  const json refused = Calls(call, "127.0.0.2");
  EXPECT_TRUE(refused.contains("dial_error")) << refused.dump();
  EXPECT_FALSE(scanner::VolumeStates().IsVolumeOffline("VOLX"));
  EXPECT_EQ(Calls(call, "127.0.0.1"), json::array({Ok(false)}));
  EXPECT_TRUE(scanner::VolumeStates().IsVolumeOffline("VOLX"));
}

TEST_F(ScannerService, AnotherServiceOnThePortLeavesTheProcessWithout) {
  Service second(runs_.Control());
  // The fixture's service already holds addr_, so this setup returns an error. It is logged at
  // level info, and the process goes on without the second service.
  EXPECT_TRUE(second.setUpRPCServer(addr_));
  EXPECT_TRUE(Logged("level=info msg=\"[Listening errors  listen tcp " + addr_ + ": address already in use]")) << Log();
}

}  // namespace
