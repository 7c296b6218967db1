// The conversion's acceptance (console check, shadow volume, one conversion
// per primary), its task and its status report, in this process against the
// console stand-in, quarnsim and the Wirro and CIFS stand-ins.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/tier/tier.h"
#include "engine/core/state.h"
#include "fixture.h"
#include "platform/paths.h"
#include "storage/vfs/vfs.h"
#include "wirrosim.h"

namespace convtest {
namespace {

using namespace std::chrono_literals;
constexpr const char* kStatus = "/api/v1/policy/jobs/agent_update_mirl_migration_status";

// Runs the engine's conversion in this process with both volume servers listening and the console
// faked through files. The hook only records the pauses that the engine asks for, so a test can
// count them.
class TaskTest : public ConvTest {
 protected:
  void SetUp() override {
    ConvTest::SetUp();
    // An ASSERT or a skip inside the base SetUp ends only that function, so the result is checked
    // here before the servers are started.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string err;
    ASSERT_TRUE(wirro_.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
    ASSERT_TRUE(cifs_.Start(platform::SocketName(platform::kCifsRequestSocket), &err)) << err;
    // Short for the hanging console's row, yet long enough for the stand-in's
    // answer on a machine loaded with other tests under a sanitizer.
    vfs::SetConsoleTimeout(4s);
    engine::SetMirlConversionHooks({[this](std::chrono::milliseconds d) { pauses_.push_back(d); }});
  }
  void TearDown() override {
    engine::WaitMirlConversions();
    vfs::SetConsoleTimeout(30s);
    wirro_.Stop();
    cifs_.Stop();
    ConvTest::TearDown();
  }

  // The console's answer for PRIM.
  void Console(const std::string& out, int rc = 0, bool hang = false) {
    // The files stay between the rows of a table, so every call sets the output, the exit code and
    // the hang marker anew. Without the unlink below, one hanging row would make the later ones
    // hang too.
    ASSERT_TRUE(box_.WriteFile("/.wirrocon/PRIM.out", out));
    ASSERT_TRUE(box_.WriteFile("/.wirrocon/PRIM.rc", std::to_string(rc)));
    if (hang) {
      ASSERT_TRUE(box_.WriteFile("/.wirrocon/PRIM.hang", ""));
    } else {
      ::unlink(box_.Path("/.wirrocon/PRIM.hang").c_str());
    }
  }
  // The 5 and the 6 come back in the status report as tierid and policyid, and "daily" as its
  // schedule.
  engine::MirlConversionRequest Request(const std::string& shadow) {
    return {"PRIM", shadow, "", 3, 5, 6, "daily"};
  }
  // The Mirl markers of before a conversion, and nothing of a plain tier.
  void MirlMarkers() {
    // A completed conversion leaves these files behind, and a row that failed early may not have
    // them, so the results of unlink are ignored.
    for (const std::string& f : {P("/._YOLVAR/.vol.quarn"), C("/._YOLVAR/.sec.quarn"), P("/._YOLVAR/.vol.quarn.state")})
      ::unlink(f.c_str());
    ::unlink(P("/._YOLVAR/.vol.mirl").c_str());
    ::unlink(C("/._YOLVAR/.sec.mirl").c_str());
    // Both volumes get the same text, and a completed conversion must carry it over unchanged into
    // .vol.quarn and .sec.quarn.
    ASSERT_TRUE(WriteFileAt(P("/._YOLVAR/.vol.mirl"), "PRIM SEC"));
    ASSERT_TRUE(WriteFileAt(C("/._YOLVAR/.sec.mirl"), "PRIM SEC"));
  }
  // The list grows with each report until a DELETE on /mirlstatus empties it, so the tables clear
  // it before each row.
  json Reports() { return Admin("/mirlstatus"); }
  size_t Requests(const char* path) {
    size_t n = 0;
    for (const auto& e : sim_.Log(path)) n += e["path"] == path;
    return n;
  }

  wirrosim::Server wirro_{wirrosim::Protocol::kWirro};
  wirrosim::Server cifs_{wirrosim::Protocol::kCifs};
  // Read only after a direct, synchronous NotifyServer call, so no conversion is adding to it at
  // that time.
  std::vector<std::chrono::milliseconds> pauses_;
};

// A refusal is the immediate answer of StartMirlConversion and leaves neither a report nor a
// changed marker, while an accepted request goes on in the background and ends in exactly one
// report.
TEST_F(TaskTest, ConsoleAndShadowVolumeChecks) {
  const std::string shadow = S("");
  const std::string refusedShadow = "Mirl Shadow should be removed for volume PRIM using Admora";
  // The message quotes the path as it was requested, so the rows can build it from the same
  // string.
  auto unusable = [](const std::string& path, const std::string& why) {
    return "Refusing to convert volume PRIM: shadow volume \"" + path + "\" is not usable: " + why;
  };
  // The rows pin down how the console's text is compared. The shadow path counts as paired
  // wherever it occurs, even as the start of a longer path such as the one ending in OLD, but the
  // letter case must match. A trailing slash on the request is dropped before the comparison, and
  // a failing exit code refuses the request even when the output alone would pass.
  const struct {
    const char* name;
    std::string out;
    int rc;
    bool hang;
    std::string shadow;
    std::string refusal;  // "" accepted
  } cases[] = {
      {"paired no more", "Volume PRIM\n\tShadow Mount point: (null)\n", 0, false, shadow, ""},
      {"shadow still paired", "Volume PRIM\n\tShadow Mount point: " + shadow + "\n", 0, false, shadow, refusedShadow},
      {"shadow path as the start of a longer one", "Shadow Mount point: " + shadow + "OLD\n", 0, false, shadow,
       refusedShadow},
      {"path in another letter case", "Shadow Mount point: " + box_.Root() + "/MEDIA/TRELM/SHD\n", 0, false, shadow,
       ""},
      {"console fails, whatever it printed", "Shadow Mount point: (null)\n", 1, false, shadow,
       "Cannot find status of volume exit status 1"},
      {"console hangs", "", 0, true, shadow, "Cannot find status of volume signal: killed"},
      {"trailing slash", "", 0, false, shadow + "/", ""},
      {"trailing slash, shadow still paired", "Volume PRIM\n\tShadow Mount point: " + shadow + "\n", 0, false,
       shadow + "/", refusedShadow},
      {"the primary", "", 0, false, P(""), unusable(P(""), "it is the primary volume itself")},
      {"the cloud-backed volume", "", 0, false, C(""), unusable(C(""), "it is the primary's cloud-backed volume")},
      {"not mounted", "", 0, false, box_.Root() + "/media/trelm/NONE",
       unusable(box_.Root() + "/media/trelm/NONE", "it is not the mount path of a mounted volume")},
      {"inside a volume", "", 0, false, S("/sub"), unusable(S("/sub"), "it is not the mount path of a mounted volume")},
      {"empty", "", 0, false, "", unusable("", "it is not an absolute path")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirlMarkers();
    Console(c.out, c.rc, c.hang);
    // Emptied so that the count of one below can only come from this row.
    ASSERT_TRUE(sim_.Admin("DELETE", "/mirlstatus", ""));
    const auto t0 = std::chrono::steady_clock::now();
    const engine::MirlConversionAcceptance a = engine::StartMirlConversion(Request(c.shadow));
    // The hanging console is killed after the 4 s set in SetUp, and the rest up to 10 s is slack
    // for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(a.accepted, c.refusal.empty());
    EXPECT_EQ(a.message, c.refusal);
    // Acceptance says only that the task was started. Its report and its marker changes are
    // certain to be there once this returns.
    engine::WaitMirlConversions();
    const json reports = Reports();
    if (c.refusal.empty()) {
      ASSERT_EQ(reports.size(), 1u) << reports.dump();
      EXPECT_EQ(reports[0]["completed"], true) << reports.dump();
    } else {
      // A refused request must not touch the volumes: the Mirl marker is still there for a later
      // attempt.
      EXPECT_TRUE(reports.empty()) << reports.dump();
      EXPECT_TRUE(Exists(P("/._YOLVAR/.vol.mirl")));
    }
  }
  // The console got "volume PRIM" and "dummy reader" each time it ran.
  const std::string calls = box_.ReadFile("/.wirrocon/PRIM.log").value_or("");
  EXPECT_NE(calls.find("args=volume PRIM\nstdin=dummy reader\n"), std::string::npos) << calls;
}

TEST_F(TaskTest, OneConversionPerPrimaryAndNoneBesideATierOperation) {
  Console("");
  WriteShadow("/fresh.txt", "never migrated");
  // Optional so that the lock can be released in the middle of the test. It is taken as "prim"
  // while the request says PRIM, so the test also needs the two spellings to mean the same lock.
  std::optional<agent::TierLock> tierOperation;
  tierOperation.emplace("prim");  // a tier operation on the primary is running
  // Must return although this very thread holds the lock: the task waits for the lock, the
  // acceptance does not.
  const engine::MirlConversionAcceptance first = engine::StartMirlConversion(Request(S("")));
  ASSERT_TRUE(first.accepted) << first.message;
  // The first conversion counts as running from its acceptance, even while it still waits for the
  // lock.
  const engine::MirlConversionAcceptance second = engine::StartMirlConversion(Request(S("")));
  EXPECT_FALSE(second.accepted);
  EXPECT_EQ(second.message, "A conversion of volume PRIM to a Quarn tier is running already");
  EXPECT_EQ(engine::RunningMirlConversions(), 1u);
  // Gives a conversion that ignored the lock time to move the file. A correct one is still
  // waiting, however long this takes.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Exists(S("/fresh.txt"))) << "the conversion ran beside the tier operation";
  // Has to come before the wait, which would otherwise never end.
  tierOperation.reset();
  engine::WaitMirlConversions();
  EXPECT_EQ(ReadAll(P("/fresh.txt")), "never migrated");
  EXPECT_EQ(Reports().size(), 1u);
  // Once it ended, the primary can be converted again.
  MirlMarkers();
  // Left running on purpose; TearDown waits for it.
  EXPECT_TRUE(engine::StartMirlConversion(Request(S(""))).accepted);
}

// Calls the task directly, without the acceptance checks and on this thread, so the report is
// complete when StartEFLSync returns. The rows share the volumes and depend on their order.
TEST_F(TaskTest, TaskRewritesTheMarkersAndReportsEachFailingStep) {
  Console("");
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool completed;
    // The whole text for a completed conversion, only its beginning for a failed one, whose end
    // may hold a system error.
    std::string error;
  } cases[] = {
      {"success", [] {}, true, ""},
      {"no Mirl marker", [this] { ::unlink(P("/._YOLVAR/.vol.mirl").c_str()); }, false,
       "No secondary quarn volume for primary"},
      {"primary offline", [] { engine::SetVolumeEvent("PRIM", engine::kVolumeOffline); }, false,
       "Volume offline: PRIM"},
      {"metadata service down",
       [this] {
         // The sync must ask where the renamed file lay, and the 500 stops it there. The rename
         // therefore stays pending, and the next row relies on it: /m/b.txt is the one entry whose
         // new place is then refused.
         MigrateShadow("/m/a.txt", "a");
         ASSERT_EQ(::rename(S("/m/a.txt").c_str(), S("/m/b.txt").c_str()), 0);
         ASSERT_TRUE(sim_.Script("/api/v1/metadata/getfilepath", R"([{"status":500}])"));
       },
       false, "Failed to sync without EFL for tierid 5 and err Metadata Service Unavailable"},
      {"rename not taken by the metadata service",
       [this] { ASSERT_TRUE(sim_.Script("/api/v1/metadata/updatemetadatamirl", R"([{"status":500}])")); }, true,
       "The metadata service did not take the new place of 1 renamed entries: [" + S("/m/b.txt") + "]"},
      {"Wirro server away", [this] { wirro_.Stop(); }, false,
       "Error migrating mirl to quarn ErrUplAgentSendToCIFSFailed: Could not send tier creation information to Wirro "
       "with error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirlMarkers();
    ASSERT_TRUE(sim_.Admin("DELETE", "/mirlstatus", ""));
    // Runs after the markers are written, since one row takes a marker away again.
    c.arrange();
    engine::StartEFLSync(S(""), "", "PRIM", 3, 5, 6, "daily");
    // Undoes the offline row; for the others the volume is online already.
    engine::SetVolumeEvent("PRIM", engine::kVolumeOnline);
    ASSERT_TRUE(sim_.ClearFaults());
    const json reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << reports.dump();
    EXPECT_EQ(reports[0]["completed"], c.completed);
    const std::string text = reports[0]["errorstring"];
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
    // An empty prefix matches any text, so the success row needs this full comparison.
    if (c.error.empty() || c.completed) EXPECT_EQ(text, c.error);
    EXPECT_EQ(reports[0]["tierid"], 5);
    EXPECT_EQ(reports[0]["policyid"], 6);
    EXPECT_EQ(reports[0]["schedule"], "daily");
    // Also covers the row with the refused rename: it reports an error text, yet the conversion
    // completed and the markers were rewritten.
    if (c.completed) {
      EXPECT_EQ(ReadAll(P("/._YOLVAR/.vol.quarn")), "PRIM SEC");
      EXPECT_EQ(ReadAll(C("/._YOLVAR/.sec.quarn")), "PRIM SEC");
      EXPECT_FALSE(Exists(P("/._YOLVAR/.vol.mirl")));
      EXPECT_FALSE(Exists(C("/._YOLVAR/.sec.mirl")));
      const std::string state = ReadAll(P("/._YOLVAR/.vol.quarn.state")).value_or("");
      EXPECT_NE(state.find("SECONDARY SEC quarn\n"), std::string::npos) << state;
      // "VOL_TIERED\n" is 11 characters long, and it must be the last line of the state file.
      EXPECT_EQ(state.substr(state.size() - 11), "VOL_TIERED\n") << state;
      // The shadow's folders lose their identities.
      EXPECT_FALSE(recalltest::GetAttr(S(""), ".cbvsig").has_value());
      // Identities again for the cases that follow.
      ASSERT_FALSE(engine::UploadDirMetadata(kRun, 1, S(""), S(""), false).first);
    }
    // ClearFaults does not bring a stopped server back, so it is started again on the same socket.
    if (std::string(c.name) == "Wirro server away") {
      std::string err;
      ASSERT_TRUE(wirro_.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
    }
  }
}

// One counter runs over all attempts. A dropped connection is retried at once while fewer than
// five attempts were made, a 503 or 504 after a pause while fewer than eight were. Four drops and
// then 503s give attempts 5 to 8 with pauses after 5, 6 and 7: 8 requests, 3 pauses. Four 503s and
// then a drop end at attempt 5, after 4 pauses.
TEST_F(TaskTest, StatusReportRetries) {
  const struct {
    const char* name;
    std::string steps;
    size_t requests;
    // One less than the requests when every answer is 503 or 504, as nothing is waited for after
    // the last attempt.
    size_t pauses;
  } cases[] = {
      {"accepted", "", 1, 0},
      {"no answer ever: five immediate attempts", R"([{"drop":true,"count":-1}])", 5, 0},
      {"503 ever: eight attempts a second apart", R"([{"status":503,"count":-1}])", 8, 7},
      {"504 ever", R"([{"status":504,"count":-1}])", 8, 7},
      {"504 twice, then accepted", R"([{"status":504,"count":2}])", 3, 2},
      {"one counter for both kinds", R"([{"drop":true,"count":4},{"status":503,"count":-1}])", 8, 3},
      {"drops after 503s count on", R"([{"status":503,"count":4},{"drop":true,"count":-1}])", 5, 4},
      {"500 ends it", R"([{"status":500,"count":-1}])", 1, 0},
      {"404 ends it", R"([{"status":404,"count":-1}])", 1, 0},
      {"600 is success", R"([{"status":600,"count":-1}])", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/mirlstatus", ""));
    if (!c.steps.empty()) ASSERT_TRUE(sim_.Script(kStatus, c.steps));
    pauses_.clear();
    engine::NotifyServer(true, "", 5, 6, "daily");
    // A step with count -1 does not run out by itself and would also meet the next row's report.
    ASSERT_TRUE(sim_.ClearFaults());
    EXPECT_EQ(Requests(kStatus), c.requests);
    EXPECT_EQ(pauses_.size(), c.pauses);
    for (auto p : pauses_) EXPECT_EQ(p, 1s);
  }
  // The body as the server takes it: keys in order, no Content-Type.
  ASSERT_TRUE(sim_.ClearLog());
  engine::NotifyServer(false, "Volume offline: PRIM", 5, 6, "daily");
  const json log = sim_.Log(kStatus);
  ASSERT_EQ(log.size(), 1u);
  // Compared as raw text, not as parsed JSON, so the order of the keys and the missing spaces
  // count too.
  EXPECT_EQ(log[0]["body"], R"({"completed":false,"errorstring":"Volume offline: PRIM","tierid":5,"policyid":6,"schedule":"daily"})");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_FALSE(log[0]["headers"].contains("Content-Type")) << log[0]["headers"].dump();
}

}  // namespace
}  // namespace convtest
