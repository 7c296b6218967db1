// Cluster resource scripts: the line edits, the size limits, and the read /
// edit / write cycle through the management-file emulator.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "storage/manage/cluster_resource.h"

namespace {

using managetest::EmulatorTest;
using trelmfs::kClusterConfigCmd;

const std::string kLoadA = "exit_on_error wirrocon mount VOLA=1 --pool=P\n";
const std::string kLoadB = "exit_on_error wirrocon mount VOLB=2 --pool=P\n";
// What the create edit makes of kLoadB: a number sign in front and the shadow remark before the
// line feed. That is 1 + 22 = 23 added bytes, the growth SizeLimits counts on.
const std::string kLoadBShadow = "#exit_on_error wirrocon mount VOLB=2 --pool=P # Quarn Paired shadow\n";

// The edit needs a live line for each of the two volumes and comments out just the secondary's. A
// line counts only if the command starts in its first column and the whole volume name matches:
// VOL is not found in a line for VOL2, and a commented line no longer matches, so a second create
// fails. Line ends are normalised on the way: CRLF becomes a line feed and a last line without one
// gets it, while a carriage return elsewhere is kept.
TEST(ClusterScriptEdits, LoadScriptForCreateTier) {
  struct Case {
    const char* name;
    std::string in, primary, secondary;
    std::string want;      // new script when no error
    std::string want_err;  // error text
  };
  const Case cases[] = {
      {"secondary commented, everything else as it was", "# head\n" + kLoadA + kLoadB + "echo x\n", "VOLA", "VOLB",
       "# head\n" + kLoadA + kLoadBShadow + "echo x\n", ""},
      {"every matching line is edited", kLoadA + kLoadB + kLoadB, "VOLA", "VOLB", kLoadA + kLoadBShadow + kLoadBShadow,
       ""},
      {"second create finds no secondary", kLoadA + kLoadBShadow, "VOLA", "VOLB", "",
       "Secondary volume not found in cluster load script"},
      {"no primary", kLoadB, "VOLA", "VOLB", "", "Primary volume not found in cluster load script"},
      {"VOL does not match a line for VOL2", "exit_on_error wirrocon mount VOL2=1\n" + kLoadB, "VOL", "VOLB", "",
       "Primary volume not found in cluster load script"},
      {"leading blank does not match", " " + kLoadA + kLoadB, "VOLA", "VOLB", "",
       "Primary volume not found in cluster load script"},
      {"carriage returns go, a last line gets its line feed",
       "exit_on_error wirrocon mount VOLA=1\r\nexit_on_error wirrocon mount VOLB=2\r\necho end", "VOLA", "VOLB",
       "exit_on_error wirrocon mount VOLA=1\n#exit_on_error wirrocon mount VOLB=2 # Quarn Paired shadow\necho end\n",
       ""},
      {"a lone carriage return stays", "exit_on_error wirrocon mount VOLA=1\r\rx\n" + kLoadB, "VOLA", "VOLB",
       "exit_on_error wirrocon mount VOLA=1\r\rx\n" + kLoadBShadow, ""},
      {"empty script", "", "VOLA", "VOLB", "", "Primary volume not found in cluster load script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty text shows that a failing edit clears its output; old text left
    // there would otherwise pass unnoticed.
    std::string out = "stale";
    errs::error err = manage::ModifyLoadScriptForCreateTier(c.in, c.primary, c.secondary, &out);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.want_err);
      EXPECT_EQ(out, "");
    }
  }
}

// Here the whole line has to equal the command plus the volume name, once its CRLF or line feed is
// taken off, so VOLB2 and a trailing blank both fail. Only a number sign is put in front; the
// shadow remark of the load script is not added.
TEST(ClusterScriptEdits, MonitorScriptForCreateTier) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"exact line commented", "exit_on_error wirrocon volume VOLA\nexit_on_error wirrocon volume VOLB\n",
       "exit_on_error wirrocon volume VOLA\n#exit_on_error wirrocon volume VOLB\n", true},
      {"no final line feed", "exit_on_error wirrocon volume VOLB", "#exit_on_error wirrocon volume VOLB\n", true},
      {"CRLF", "exit_on_error wirrocon volume VOLB\r\n", "#exit_on_error wirrocon volume VOLB\n", true},
      {"trailing blank does not match", "exit_on_error wirrocon volume VOLB \n", "", false},
      {"longer name does not match", "exit_on_error wirrocon volume VOLB2\n", "", false},
      {"already commented", "#exit_on_error wirrocon volume VOLB\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    errs::error err = manage::ModifyMonitorScriptForCreateTier(c.in, "VOLB", &out);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), "Secondary volume not found in cluster monitor script");
    }
  }
}

// Removing a tier does not bring the secondary's line back to life: the shadow line comes out as
// it went in. Only the line ends are normalised, as in the create edit.
TEST(ClusterScriptEdits, LoadScriptForRemoveTierKeepsLines) {
  std::string out;
  ASSERT_FALSE(manage::ModifyLoadScriptForRemoveTier(kLoadA + kLoadBShadow, "VOLA", "VOLB", &out));
  EXPECT_EQ(out, kLoadA + kLoadBShadow);
  // This script has no line for VOLB at all and the edit still succeeds, so only the primary is
  // required.
  ASSERT_FALSE(manage::ModifyLoadScriptForRemoveTier("exit_on_error wirrocon mount VOLA=1\r\nx", "VOLA", "VOLB", &out));
  EXPECT_EQ(out, "exit_on_error wirrocon mount VOLA=1\nx\n");
  errs::error err = manage::ModifyLoadScriptForRemoveTier(kLoadB, "VOLA", "VOLB", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Primary volume not found in cluster load script");
}

// Tests that go through the emulator. They check both its model, which holds the stored scripts,
// and the recorded requests, because a script written back unchanged can be seen only in the
// requests.
class ClusterScriptsTest : public EmulatorTest {
 protected:
  // Returns a copy of the first resource, RES1, so a value taken before an update still shows the
  // old scripts afterwards.
  static nlohmann::json Resource() { return emu().Model()["cluster"]["resources"][0]; }
  // Loads the default model with RES1's scripts replaced (null: absent).
  static void LoadScripts(const nlohmann::json& load, const nlohmann::json& unload, const nlohmann::json& monitor) {
    nlohmann::json model = managetest::DefaultModel();
    auto& r = model["cluster"]["resources"][0];
    r["loadScript"] = load;
    r["unloadScript"] = unload;
    r["monitorScript"] = monitor;
    ASSERT_TRUE(emu().Load(model));
  }
  // Counts the writes among the recorded requests; reads go to the same management file and are
  // told apart by the element name. The count adds up over a test, so a loop that expects exactly
  // one write per case has to clear the requests first.
  static int SetRequests() {
    int n = 0;
    for (const auto& r : RequestsOn(kClusterConfigCmd)) n += r.data.find("<setResourceInfo>") != std::string::npos;
    return n;
  }
};

TEST_F(ClusterScriptsTest, ReadsScriptsRawAndKnowsWhichAreMissing) {
  manage::ResourceScriptsT s;
  ASSERT_FALSE(manage::GetResourceScript("RES1", &s));
  const nlohmann::json r = Resource();
  EXPECT_EQ(s.Load, r["loadScript"].get<std::string>());
  // Reading must not decode the script, because the write puts the text between the script tags
  // without escaping it. Were the reference turned into bare ampersands here, the next write would
  // send broken XML.
  EXPECT_NE(s.Load.find("echo done &amp;&amp; true"), std::string::npos) << "entity references stay as written";
  EXPECT_EQ(s.Unload, r["unloadScript"].get<std::string>());
  EXPECT_EQ(s.Monitor, r["monitorScript"].get<std::string>());
  EXPECT_TRUE(s.HasLoad && s.HasUnload && s.HasMonitor);
  EXPECT_EQ(RequestsOn(kClusterConfigCmd).at(0).data,
            std::string(manage::kVirtualIOPrefix) +
                "<haldoRequest><clusterConfig><getResourceInfo><typeOfInfo><scriptInfo/><monitorInfo/><policyInfo/>"
                "<preferredNodeInfo/><protocolInfo/></typeOfInfo><name>RES1</name></getResourceInfo></clusterConfig>"
                "</haldoRequest>");

  // An empty load script is present, a null one is absent. Both give an empty text, so only the
  // Has flags tell them apart.
  LoadScripts("", nullptr, nullptr);
  ASSERT_FALSE(manage::GetResourceScript("RES1", &s));
  EXPECT_TRUE(s.HasLoad);
  EXPECT_FALSE(s.HasUnload);
  EXPECT_FALSE(s.HasMonitor);
  EXPECT_EQ(s.Monitor, "");
  ExpectNoOpenHandles();
}

// Each canned reply fails at a different point: an unknown entity inside a script, no element at
// all, and a document that ends before its tags are closed. The parser's own text comes back as
// the error.
TEST_F(ClusterScriptsTest, ReadFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_err;
  };
  const Case cases[] = {
      {"bad entity in strict reading", "<haldoReply><clusterConfig><getResourceInfo><scriptInfo><loadScript>"
                                       "<script>a &x; b</script></loadScript></scriptInfo></getResourceInfo>"
                                       "</clusterConfig></haldoReply>",
       "XML syntax error on line 1: invalid character entity &x;"},
      {"not XML", "garbage", "EOF"},
      {"cut short", "<haldoReply><clusterConfig>", "XML syntax error on line 1: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
    emu().CannedReply(kClusterConfigCmd, c.reply);
    manage::ResourceScriptsT s;
    errs::error err = manage::GetResourceScript("RES1", &s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want_err);
    EXPECT_NE(Logs().find("Error unmarshalling for resource load script, err: "), std::string::npos) << Logs();
  }
}

// The whole cycle: one read, both edits in memory, then one write carrying the two edited scripts.
// The scripts name three volumes, and VOLC's lines show that volumes outside the pair are left
// alone.
TEST_F(ClusterScriptsTest, CreateTierCommentsTheSecondaryAndWritesOnlyLoadAndMonitor) {
  const nlohmann::json before = Resource();
  ASSERT_FALSE(manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLB"));
  const nlohmann::json after = Resource();
  const std::string load =
      "exit_on_error wirrocon mount VOLA=1 --pool=POOL2\n"
      "#exit_on_error wirrocon mount VOLB=2 --pool=POOL2 # Quarn Paired shadow\n"
      "exit_on_error wirrocon mount VOLC=3 --pool=POOL2\necho done &amp;&amp; true\n";
  const std::string monitor =
      "exit_on_error wirrocon volume VOLA\n#exit_on_error wirrocon volume VOLB\nexit_on_error wirrocon volume VOLC\n";
  EXPECT_EQ(after["loadScript"], load);
  EXPECT_EQ(after["monitorScript"], monitor);
  EXPECT_EQ(after["unloadScript"], before["unloadScript"]);
  const auto reqs = RequestsOn(kClusterConfigCmd);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].data, std::string(manage::kVirtualIOPrefix) +
                              "<haldoRequest><clusterConfig><setResourceInfo><name>RES1</name><scriptInfo><loadScript>"
                              "<script>" + load + "</script></loadScript><monitorScript><script>" + monitor +
                              "</script></monitorScript></scriptInfo></setResourceInfo></clusterConfig></haldoRequest>");
  EXPECT_EQ(reqs[1].writes, 1);

  // Again: the secondary's line is commented now, so nothing more is written.
  errs::error err = manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLB");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Secondary volume not found in cluster load script");
  EXPECT_EQ(SetRequests(), 1);
  EXPECT_EQ(Resource(), after);

  // Removing the tier writes both scripts back as they are now.
  ASSERT_FALSE(manage::UpdateClusterScriptForRemoveTier("RES1", "VOLA", "VOLB"));
  EXPECT_EQ(Resource(), after);
  // The model is the same before and after, so only this count, up from 1 to 2, proves that the
  // scripts were sent.
  EXPECT_EQ(SetRequests(), 2);
  ExpectNoOpenHandles();
}

// Both edits must succeed before anything is sent. In the second case the load edit works and the
// monitor edit fails; writing the load script first would leave the two stored scripts disagreeing
// about VOLB.
TEST_F(ClusterScriptsTest, FailedEditWritesNothing) {
  struct Case {
    const char* name;
    nlohmann::json load, monitor;
    std::string want_err;
  };
  const Case cases[] = {
      {"no primary line", kLoadB, "exit_on_error wirrocon volume VOLB\n",
       "Primary volume not found in cluster load script"},
      {"monitor line with a trailing blank", kLoadA + kLoadB, "exit_on_error wirrocon volume VOLB \n",
       "Secondary volume not found in cluster monitor script"},
      {"monitor script missing from the reply", kLoadA + kLoadB, nullptr,
       "Secondary volume not found in cluster monitor script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadScripts(c.load, "u\n", c.monitor);
    const nlohmann::json before = Resource();
    errs::error err = manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLB");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want_err);
    EXPECT_EQ(SetRequests(), 0);
    EXPECT_EQ(Resource(), before);
  }
}

// A reply that lacks the monitor script is not an empty monitor script:
// removing a tier must not write one back and wipe the real script.
TEST_F(ClusterScriptsTest, RemoveTierNeverWipesAScriptItCouldNotRead) {
  const nlohmann::json before = Resource();
  // The emulator's model still has RES1's monitor script; only this one reply leaves it out. The
  // load script is there with its primary line, so the missing monitor script alone has to stop
  // the update.
  emu().CannedReply(kClusterConfigCmd,
                    "<haldoReply><clusterConfig><getResourceInfo><scriptInfo><loadScript><script>" + kLoadA +
                        "</script></loadScript></scriptInfo></getResourceInfo></clusterConfig></haldoReply>");
  errs::error err = manage::UpdateClusterScriptForRemoveTier("RES1", "VOLA", "VOLB");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Error reading cluster resource script");
  EXPECT_EQ(SetRequests(), 0);
  EXPECT_EQ(Resource(), before);
  EXPECT_NE(Logs().find("RES1: the reply holds no monitor script"), std::string::npos) << Logs();

  // An empty monitor script that is there is written back as it is.
  LoadScripts(kLoadA, nullptr, "");
  // The unload script is absent this time, which does not stop the update: it is not part of the
  // write, so it cannot be wiped.
  ASSERT_FALSE(manage::UpdateClusterScriptForRemoveTier("RES1", "VOLA", "VOLB"));
  EXPECT_EQ(Resource()["monitorScript"], "");
}

// The limit of 3200 applies to the text about to be sent, not to the text that was read. A script
// of 3190 bytes reads and edits without trouble, grows to 3213 and is refused before any write
// goes out.
TEST_F(ClusterScriptsTest, SizeLimits) {
  // 3190 bytes ending in a line feed, with the secondary's line; commenting
  // it adds 23 bytes.
  std::string load = kLoadA + kLoadB;
  // The two mount lines are 45 bytes each, so 3190 - 90 - 1 = 3099 filler bytes and the line feed
  // make up the rest.
  load += std::string(3190 - load.size() - 1, 'x') + "\n";
  ASSERT_EQ(load.size(), 3190u);
  std::string edited;
  ASSERT_FALSE(manage::ModifyLoadScriptForCreateTier(load, "VOLA", "VOLB", &edited));
  EXPECT_EQ(edited.size(), 3213u);
  LoadScripts(load, "u\n", "exit_on_error wirrocon volume VOLB\n");
  errs::error err = manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLB");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Error updating cluster script");
  EXPECT_NE(Logs().find("Could not update load script as it's size is bigger than allowed, resource: RES1, length: 3213"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(SetRequests(), 0);

  const std::string s3200(3200, 'm'), s3201(3201, 'm');
  struct Case {
    const char* name;
    std::string load, unload, monitor;
    const char* want_log;  // nullptr: accepted
  };
  // These cases go straight to SetResourceScript, since the edits would refuse texts without a
  // mount line. 3200 bytes pass and 3201 do not, and each script is measured on its own: three of
  // 3200 together are accepted.
  const Case cases[] = {
      {"all at the limit", s3200, s3200, s3200, nullptr},
      {"load over", s3201, "", "", "Could not update load script as it's size is bigger than allowed, resource: RES1, length: 3201"},
      {"unload over (never sent, still checked)", "", s3201, "",
       "Could not update unload script as it's size is bigger than allowed, resource: RES1, length: 3201"},
      {"monitor over", "", "", s3201,
       "Could not update monitor script as it's size is bigger than allowed, resource: RES1, length: 3201"},
      {"load is checked first", s3201, s3201, s3201,
       "Could not update load script as it's size is bigger than allowed, resource: RES1, length: 3201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
    emu().ClearRequests();
    err = manage::SetResourceScript("RES1", c.load, c.unload, c.monitor);
    if (c.want_log == nullptr) {
      EXPECT_FALSE(err) << err.Error();
      EXPECT_EQ(SetRequests(), 1);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), "Error updating cluster script");
      // The returned error is the same for all three scripts, so only the log tells which one was
      // too long.
      EXPECT_NE(Logs().find(c.want_log), std::string::npos) << Logs();
      EXPECT_EQ(SetRequests(), 0);
    }
  }
}

TEST_F(ClusterScriptsTest, WriteReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_err;
    std::string want_log;
  };
  // A reply without a result counts as a refusal, and the log then shows an empty code and an
  // empty text around the colon. A result of 5 is logged with its description, while the caller
  // gets only the fixed message. A wrong first element is a reading failure and gives the parser's
  // text instead.
  const Case cases[] = {
      {"first element not haldoReply",
       "<trelmReply><clusterConfig><setResourceInfo><result value=\"0\"/></setResourceInfo></clusterConfig>"
       "</trelmReply>",
       "expected element type <haldoReply> but have <trelmReply>",
       "Error unmarshalling for resource load script, err: expected element type"},
      {"refused", "<haldoReply><clusterConfig><setResourceInfo><result value=\"5\"><description>busy</description>"
                  "</result></setResourceInfo></clusterConfig></haldoReply>",
       "Error updating cluster resource script",
       "Error occurred updating cluster resource(RES1) script, haldo-error: 5: busy"},
      {"no result refuses", "<haldoReply><clusterConfig><setResourceInfo/></clusterConfig></haldoReply>",
       "Error updating cluster resource script", "haldo-error: : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
    emu().CannedReply(kClusterConfigCmd, c.reply);
    errs::error err = manage::SetResourceScript("RES1", "l", "u", "m");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want_err);
    EXPECT_NE(Logs().find(c.want_log), std::string::npos) << Logs();
  }
  // A transport failure is passed up unchanged.
  emu().Fault({{"path", kClusterConfigCmd}, {"kind", "openError"}, {"errno", ENOENT}});
  errs::error err = manage::SetResourceScript("RES1", "l", "u", "m");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "open " + root() + kClusterConfigCmd + ": no such file or directory");
  ExpectNoOpenHandles();
}

// A resource name goes into the request as XML text, so its special characters have to be escaped
// in the read as well as in the write. Unescaped, the name used here would be taken for markup and
// the request would no longer parse.
TEST_F(ClusterScriptsTest, ResourceNameIsEscaped) {
  nlohmann::json model = managetest::DefaultModel();
  model["cluster"]["resources"].push_back({{"name", "R<1>&"}, {"loadScript", "odd\n"}});
  ASSERT_TRUE(emu().Load(model));
  manage::ResourceScriptsT s;
  ASSERT_FALSE(manage::GetResourceScript("R<1>&", &s));
  EXPECT_EQ(s.Load, "odd\n");
  EXPECT_NE(RequestsOn(kClusterConfigCmd).at(0).data.find("<name>R&lt;1&gt;&amp;</name>"), std::string::npos);
  ASSERT_FALSE(manage::SetResourceScript("R<1>&", "new\n", "", ""));
  EXPECT_NE(RequestsOn(kClusterConfigCmd).at(1).data.find("<name>R&lt;1&gt;&amp;</name>"), std::string::npos);
  EXPECT_EQ(emu().Model()["cluster"]["resources"][1]["loadScript"], "new\n");
  EXPECT_EQ(Resource()["loadScript"], managetest::DefaultModel()["cluster"]["resources"][0]["loadScript"]);
}

// Two tier operations on volumes of the same clustered pool at once: with
// each read slowed down, unserialised updates would lose one another's edit.
TEST_F(ClusterScriptsTest, ConcurrentUpdatesOfOneResourceAreSerialised) {
  // The delay widens the gap between reading and writing. Without a lock both threads could read
  // the same two uncommented lines, and whichever wrote last would put the other's line back
  // uncommented.
  emu().Fault({{"path", kClusterConfigCmd}, {"kind", "delay"}, {"ms", 50}, {"times", -1}});
  // Both updates name the same primary, whose line is not commented by either, so the order in
  // which the threads get their turn does not matter and neither may fail.
  std::thread a([] { EXPECT_FALSE(manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLB")); });
  std::thread b([] { EXPECT_FALSE(manage::UpdateClusterScriptForCreateTier("RES1", "VOLA", "VOLC")); });
  a.join();
  b.join();
  const nlohmann::json r = Resource();
  const std::string load = r["loadScript"];
  const std::string monitor = r["monitorScript"];
  EXPECT_NE(load.find("#exit_on_error wirrocon mount VOLB=2 --pool=POOL2 # Quarn Paired shadow\n"), std::string::npos)
      << load;
  EXPECT_NE(load.find("#exit_on_error wirrocon mount VOLC=3 --pool=POOL2 # Quarn Paired shadow\n"), std::string::npos)
      << load;
  EXPECT_NE(monitor.find("#exit_on_error wirrocon volume VOLB\n"), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("#exit_on_error wirrocon volume VOLC\n"), std::string::npos) << monitor;
}

}  // namespace
