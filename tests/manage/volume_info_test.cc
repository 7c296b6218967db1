// Transport, envelopes and volume information through the management-file
// emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "foundation/vornerr.h"
#include "storage/manage/manage.h"
#include "storage/manage/volume_info.h"

namespace {

using managetest::EmulatorTest;
using trelmfs::kManageCmd;

// Checks volume requests from the XML written to the management file, through the reply, to the
// filled-in struct or error. The emulator either answers from a JSON model or is primed with a
// canned reply or a fault, which has to be set before the call it should affect. Afterwards the
// tests compare the bytes the emulator recorded, the log text and the returned values. Emulator
// and log file are shared by the whole suite; the base class reloads the default model and empties
// the log before each test, and tests that loop over cases reset the log or the recorded requests
// themselves.
class VolumeInfoTest : public EmulatorTest {};

TEST_F(VolumeInfoTest, GetVolumeInfoWritesTheRequestInOneWriteAndReadsEnabledAttributes) {
  manage::VolumeInfoT info;
  // An errs::error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(manage::GetVolumeInfo(qlog::kOpListVol, "VOL1", &info));

  const auto reqs = RequestsOn(kManageCmd);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].data,
            "<virtualIO><datastream name=\"command\"/></virtualIO><trelmRequest><volume><getVolumeInfo "
            "type=\"all\"><volumeName>VOL1</volumeName></getVolumeInfo></volume></trelmRequest>");
  // The prefix and the request body have to arrive together in a single write; equal bytes alone
  // would not show that.
  EXPECT_EQ(reqs[0].writes, 1);
  // GetVolumeInfo leaves Name empty even on success, so a caller that needs the name has to keep
  // the one it passed in.
  EXPECT_EQ(info.Name, "");
  EXPECT_EQ(info.PoolName, "POOL1");
  EXPECT_EQ(info.VolumeState, "mounted");
  // Supported but not enabled counts as off.
  EXPECT_FALSE(info.Attributes.Compression);
  // In the default model VOL1 supports compression, snapshot and migration but enables only
  // snapshot, so this is the one flag of the three that comes back true.
  EXPECT_TRUE(info.Attributes.Snapshot);
  EXPECT_FALSE(info.Attributes.Migration);
  ExpectNoOpenHandles();
  // The logged text starts at trelmRequest: the virtualIO prefix that precedes it in the written
  // bytes does not appear between "Sending request" and the body.
  EXPECT_NE(Logs().find("Sending request <trelmRequest><volume><getVolumeInfo"), std::string::npos);
}

// Replies of the file system and what GetVolumeInfo makes of them.
TEST_F(VolumeInfoTest, ReplyTable) {
  const std::string ok = "<result value=\"0\"/>";
  // Wraps a fragment in the two outer envelopes, so a row only spells out the part it varies. Rows
  // that test the envelopes themselves write the whole reply.
  auto vol = [](const std::string& getinfo) { return "<trelmReply><volume>" + getinfo + "</volume></trelmReply>"; };
  // Pool, state and the three flags are compared only for rows that expect success; rows that
  // expect an error leave them at their defaults. A null want_log skips the log check.
  struct Case {
    const char* name;
    std::string reply;
    std::string want_err;  // empty: success
    const char* want_log;  // a log text that must appear
    std::string pool, state;
    bool compression = false, snapshot = false, migration = false;
  };
  // The result value is compared as text, not as a number: "0" succeeds, while "00" and " 0" are
  // refused, and so is a reply with no result element. For " 0" the expected log has two blanks
  // after "result:", one from the message and one from the value. An enabled attribute counts by
  // the presence of its element, so even migration with enabled="no" reads as on.
  const Case cases[] = {
      {"success", vol("<getVolumeInfo><basicInfo><poolName>P9</poolName><volumeState>mounted</volumeState>"
                      "</basicInfo>" + ok + "</getVolumeInfo>"),
       "", nullptr, "P9", "mounted"},
      {"two zeros refuse", vol("<getVolumeInfo><basicInfo><poolName>P9</poolName></basicInfo>"
                               "<result value=\"00\"><description>odd</description></result></getVolumeInfo>"),
       "Error occurred fetching volume information", "result: 00 - odd"},
      {"blank before zero refuses", vol("<getVolumeInfo><result value=\" 0\"/></getVolumeInfo>"),
       "Error occurred fetching volume information", "result:  0 - "},
      {"no result refuses", vol("<getVolumeInfo><basicInfo><poolName>P9</poolName></basicInfo></getVolumeInfo>"),
       "Error occurred fetching volume information", nullptr},
      {"supported only is off",
       vol("<getVolumeInfo><attributeInfo><supportedAttributes><compression/></supportedAttributes>"
           "<enabledAttributes/></attributeInfo>" + ok + "</getVolumeInfo>"),
       "", nullptr, "", "", false},
      {"empty enabled element is on",
       vol("<getVolumeInfo><attributeInfo><enabledAttributes><snapshot></snapshot><migration enabled=\"no\">x"
           "</migration></enabledAttributes></attributeInfo>" + ok + "</getVolumeInfo>"),
       "", nullptr, "", "", false, true, true},
      {"lenient: unclosed element closed by its parent",
       vol("<getVolumeInfo><basicInfo><poolName>P9</basicInfo>" + ok + "</getVolumeInfo>"), "", nullptr, "P9", ""},
      {"first element not trelmReply although one follows",
       "<other/>" + vol("<getVolumeInfo>" + ok + "</getVolumeInfo>"),
       "expected element type <trelmReply> but have <other>", "Error decoding trelm reply, err: "},
      {"no volume element", "<trelmReply><server/></trelmReply>", "expected element type <volume> but have <server>",
       "Error decoding trelm volume reply, err: "},
      {"wrong element inside volume", vol("<modifyVolumeInfo>" + ok + "</modifyVolumeInfo>"),
       "expected element type <getVolumeInfo> but have <modifyVolumeInfo>",
       "Error decoding get volume information reply, err: "},
      {"empty reply", "", "EOF", "Error decoding trelm reply"},
      {"cut short", "<trelmReply><volume><getVolumeInfo>", "XML syntax error on line 1: unexpected EOF", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log between rows, so a text logged for an earlier row cannot satisfy this row's
    // want_log.
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
    emu().CannedReply(kManageCmd, c.reply);
    manage::VolumeInfoT info;
    // Plants a value that must not survive: the call has to reset the caller's struct on success
    // and on failure alike. The row without a basicInfo element expects an empty pool, which would
    // fail if "stale" were kept.
    info.PoolName = "stale";
    errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, "VOL1", &info);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(info.PoolName, c.pool);
      EXPECT_EQ(info.VolumeState, c.state);
      EXPECT_EQ(info.Attributes.Compression, c.compression);
      EXPECT_EQ(info.Attributes.Snapshot, c.snapshot);
      EXPECT_EQ(info.Attributes.Migration, c.migration);
      // No row supplies a shredding count, so every successful row must yield zero.
      EXPECT_EQ(info.Attributes.Shredding, 0u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.want_err);
      // As returns null when the error does not carry an ErrorT record. Refusals and decoding
      // errors are told apart from internal errors, such as a short write, in this way.
      EXPECT_EQ(err.As<vornerr::ErrorT>(), nullptr) << "a refusal is a plain error";
      EXPECT_EQ(info.PoolName, "");
      EXPECT_EQ(info.VolumeState, "");
    }
    if (c.want_log != nullptr) EXPECT_NE(Logs().find(c.want_log), std::string::npos) << Logs();
  }
  ExpectNoOpenHandles();
}

// Every failure of the transport is returned, logged once, and leaves no
// handle open.
TEST_F(VolumeInfoTest, TransportFailuresReleaseTheHandle) {
  // Error and log texts name the full path inside the sandbox, so the expected strings have to be
  // built from the root chosen at run time.
  const std::string path = root() + "/_admin/Manage_TRELM/manage.cmd";
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::string want_err;
    std::string want_log;
  };
  // The requested length of 168 is the 51-byte virtualIO prefix plus 117 bytes of trelmRequest for
  // VOL1, so it changes with the volume name or the prefix. The short write has to stay the last
  // row, because the checks after the loop look at the requests that row left behind.
  const Case cases[] = {
      {"open fails", {{"kind", "openError"}, {"errno", EACCES}}, "open " + path + ": permission denied",
       "Open file " + path + " failed, error = open " + path + ": permission denied"},
      {"write fails", {{"kind", "writeError"}, {"errno", EIO}}, "write " + path + ": input/output error",
       "write file " + path + " failed, error = write " + path + ": input/output error"},
      {"read fails", {{"kind", "readError"}, {"errno", EIO}}, "read " + path + ": input/output error",
       "read file " + path + " failed, error = read " + path + ": input/output error"},
      {"short write", {{"kind", "shortWrite"}, {"bytes", 10}}, "ErrInternalError: Error writing request to file",
       "Error writing request to file: " + path + ", written: 10, requested: 168"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
    // Drops the requests of the previous row, so that after the loop only those of the last row
    // remain.
    emu().ClearRequests();
    nlohmann::json fault = c.fault;
    // Each row gives only the kind of fault and its details; the file it applies to is the same
    // for all and is added here.
    fault["path"] = kManageCmd;
    emu().Fault(fault);
    manage::VolumeInfoT info;
    errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, "VOL1", &info);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want_err);
    EXPECT_NE(Logs().find(c.want_log), std::string::npos) << Logs();
    // Runs inside the loop so that a leaked handle is reported under the fault that caused it.
    ExpectNoOpenHandles();
  }
  // The short write: exactly one write reached the file, and it is not repeated.
  const auto reqs = RequestsOn(kManageCmd);
  // A retry, or a second write to send the remaining 158 bytes, would show up here as another
  // request, a higher write count or more than 10 bytes of data.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].writes, 1);
  EXPECT_EQ(reqs[0].data.size(), 10u);
}

TEST_F(VolumeInfoTest, ShortWriteIsAnInternalErrorRecord) {
  emu().Fault({{"path", kManageCmd}, {"kind", "shortWrite"}});
  std::string content;
  errs::error err = manage::DoTrelmRequest(qlog::kOpListVol, "<server><listPools/></server>", &content);
  ASSERT_TRUE(err);
  // Unlike a refusal, a short write carries an ErrorT record, so callers can read code and message
  // separately. Its full text, as the fault table above expects it, is the code name, a colon and
  // the message.
  const auto* rec = err.As<vornerr::ErrorT>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code(), vornerr::ErrInternalError);
  EXPECT_EQ(rec->Message(), "Error writing request to file");
}

TEST_F(VolumeInfoTest, OversizedReplyIsRefused) {
  // One byte over the limit, in a reply that would otherwise decode.
  const std::string head = "<trelmReply><volume><getVolumeInfo><result value=\"0\"/></getVolumeInfo></volume>";
  const std::string tail = "</trelmReply>";
  // Head and tail take 79 and 13 bytes, so the blanks number the limit plus one minus 92. With the
  // limit of 16777216 that is 16777125 blanks and a reply of 16777217 bytes.
  const long fill = static_cast<long>(manage::kMaxReplyBytes + 1 - head.size() - tail.size());
  // Each chunk is a text with an optional repeat count, which spares the test from building a 16
  // MiB string itself. The blanks lie between two elements, where they do not affect decoding, so
  // size is the only reason to refuse.
  emu().CannedReply(kManageCmd, {{head}, {" ", fill}, {tail}});
  manage::VolumeInfoT info;
  errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, "VOL1", &info);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("exceeds 16777216 bytes"), std::string::npos) << err.Error();
  ExpectNoOpenHandles();

  // At the limit it passes the transport (and fails only at the envelope).
  emu().CannedReply(kManageCmd, {{"<x/>"}, {" ", static_cast<long>(manage::kMaxReplyBytes) - 4}});
  err = manage::GetVolumeInfo(qlog::kOpListVol, "VOL1", &info);
  ASSERT_TRUE(err);
  // The four bytes of the x element plus limit minus four blanks make exactly the limit. An error
  // about the element type, not the size, shows that the limit itself is still allowed.
  EXPECT_EQ(err.Error(), "expected element type <trelmReply> but have <x>");
}

TEST_F(VolumeInfoTest, VolumeNameReachesTheFileSystemEscaped) {
  nlohmann::json model = managetest::DefaultModel();
  model["volumes"].push_back({{"name", "A<B&C"}, {"pool", "POOLX"}});
  // Unescaped, this name would close the volumeName element early and open another one, changing
  // the structure of the request.
  model["volumes"].push_back({{"name", "V</volumeName><x>"}, {"pool", "POOLY"}});
  ASSERT_TRUE(emu().Load(model));

  manage::VolumeInfoT info;
  ASSERT_FALSE(manage::GetVolumeInfo(qlog::kOpListVol, "A<B&C", &info));
  // The emulator finds the volume by its decoded name, so getting the right pool back shows that
  // the escaping round-trips; the byte checks below pin the exact form.
  EXPECT_EQ(info.PoolName, "POOLX");
  ASSERT_FALSE(manage::GetVolumeInfo(qlog::kOpListVol, "V</volumeName><x>", &info));
  EXPECT_EQ(info.PoolName, "POOLY");

  const auto reqs = RequestsOn(kManageCmd);
  // Exactly the two lookups above are expected; a request left over from an earlier test would
  // break this count and the indexes below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].data, VolumeRequestBytes("<getVolumeInfo type=\"all\"><volumeName>A&lt;B&amp;C</volumeName>"
                                             "</getVolumeInfo>"));
  EXPECT_EQ(reqs[1].data, VolumeRequestBytes("<getVolumeInfo type=\"all\"><volumeName>V&lt;/volumeName&gt;&lt;x&gt;"
                                             "</volumeName></getVolumeInfo>"));

  manage::VolumeAttributesT attrs;
  manage::SetVolumeAttributesFlagsT flags;
  // The flags choose which attributes are sent and attrs supplies their values, so both have to be
  // set for compression to appear as "yes".
  flags.SetCompression = true;
  attrs.Compression = true;
  ASSERT_FALSE(manage::SetVolumeInfo(qlog::kOpTierCreate, "A<B&C", attrs, flags));
  // The third request on the file is the modify call, hence back(). It shows that the set path
  // escapes the name just as the get path does.
  EXPECT_EQ(RequestsOn(kManageCmd).back().data,
            VolumeRequestBytes("<modifyVolumeInfo><volumeName>A&lt;B&amp;C</volumeName><enabledAttributes>"
                               "<compression enabled=\"yes\"/></enabledAttributes></modifyVolumeInfo>"));
}

TEST_F(VolumeInfoTest, UnknownVolumeIsARefusal) {
  manage::VolumeInfoT info;
  errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, "NOPE", &info);
  ASSERT_TRUE(err);
  // The returned text is fixed and names neither the volume nor the result code; those details
  // reach only the log, which the next check covers.
  EXPECT_EQ(err.Error(), "Error occurred fetching volume information");
  EXPECT_NE(Logs().find("Error occurred fetching volume information, volume: NOPE, result: 2 - volume not found"),
            std::string::npos)
      << Logs();
}

// Which attribute elements SetVolumeInfo sends for which flags.
TEST_F(VolumeInfoTest, SetVolumeInfoFlagTable) {
  manage::VolumeAttributesT all_on;
  all_on.VolumeEncrypted = all_on.Readonly = all_on.Salvage = all_on.Compression = all_on.DirectoryQuota =
      all_on.UserQuota = all_on.FlushFiles = all_on.Mfl = all_on.Snapshot = all_on.Backup = all_on.UserTransaction =
          all_on.Migration = all_on.VolumeAdEnabled = true;
  // Shredding is a count rather than a switch. The value 7 differs from both 0 and 1, so a count
  // sent as a plain flag would be noticed.
  all_on.Shredding = 7;
  manage::SetVolumeAttributesFlagsT every;
  every.SetVolumeEncrypted = every.SetReadonly = every.SetSalvage = every.SetCompression = every.SetDirectoryQuota =
      every.SetUserQuota = every.SetFlushFiles = every.SetMfl = every.SetSnapshot = every.SetBackup =
          every.SetShredding = every.SetUserTransaction = every.SetMigration = every.SetVolumeAdEnabled = true;
  manage::SetVolumeAttributesFlagsT only_readonly;
  only_readonly.SetReadonly = true;
  manage::SetVolumeAttributesFlagsT only_migration;
  only_migration.SetMigration = true;
  // Not part of the table; it is used after the loop for the attributes read from VOL1.
  manage::SetVolumeAttributesFlagsT only_shredding;
  only_shredding.SetShredding = true;

  struct Case {
    const char* name;
    manage::VolumeAttributesT attrs;
    manage::SetVolumeAttributesFlagsT flags;
    std::string list;
  };
  // Two attributes break the pattern of flag chooses, value decides. Read-only is left out even
  // when its flag is set and its value is true, and migration is sent as "yes" even when its value
  // is false. The elements follow a fixed order, and with nothing to send the request still goes
  // out with an empty enabledAttributes element.
  const Case cases[] = {
      {"every flag, all on", all_on, every,
       "<volumeEncrypted enabled=\"yes\"/><salvage enabled=\"yes\"/><compression enabled=\"yes\"/>"
       "<directoryQuota enabled=\"yes\"/><userQuota enabled=\"yes\"/><flushFiles enabled=\"yes\"/>"
       "<mfl enabled=\"yes\"/><snapshot enabled=\"yes\"/><backup enabled=\"yes\"/><shredding count=\"7\"/>"
       "<userTransaction enabled=\"yes\"/><migration enabled=\"yes\"/><volumeADEnabled enabled=\"yes\"/>"},
      {"every flag, all off", manage::VolumeAttributesT{}, every,
       "<volumeEncrypted enabled=\"no\"/><salvage enabled=\"no\"/><compression enabled=\"no\"/>"
       "<directoryQuota enabled=\"no\"/><userQuota enabled=\"no\"/><flushFiles enabled=\"no\"/>"
       "<mfl enabled=\"no\"/><snapshot enabled=\"no\"/><backup enabled=\"no\"/><shredding count=\"0\"/>"
       "<userTransaction enabled=\"no\"/><migration enabled=\"yes\"/><volumeADEnabled enabled=\"no\"/>"},
      {"read-only is never sent", all_on, only_readonly, ""},
      {"migration is only ever enabled", manage::VolumeAttributesT{}, only_migration,
       "<migration enabled=\"yes\"/>"},
      {"no flag", all_on, manage::SetVolumeAttributesFlagsT{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the count of one below, since each row sends its own request to the same file.
    emu().ClearRequests();
    ASSERT_FALSE(manage::SetVolumeInfo(qlog::kOpTierCreate, "VOL2", c.attrs, c.flags));
    const auto reqs = RequestsOn(kManageCmd);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].writes, 1);
    EXPECT_EQ(reqs[0].data, VolumeRequestBytes("<modifyVolumeInfo><volumeName>VOL2</volumeName><enabledAttributes>" +
                                               c.list + "</enabledAttributes></modifyVolumeInfo>"));
  }

  // Shredding taken from GetVolumeInfo is always sent as 0.
  manage::VolumeInfoT primary;
  ASSERT_FALSE(manage::GetVolumeInfo(qlog::kOpTierCreate, "VOL1", &primary));
  // Removes the getVolumeInfo request just made, so that index 0 below is the modify request.
  emu().ClearRequests();
  ASSERT_FALSE(manage::SetVolumeInfo(qlog::kOpTierCreate, "VOL2", primary.Attributes, only_shredding));
  EXPECT_EQ(RequestsOn(kManageCmd).at(0).data,
            VolumeRequestBytes("<modifyVolumeInfo><volumeName>VOL2</volumeName><enabledAttributes>"
                               "<shredding count=\"0\"/></enabledAttributes></modifyVolumeInfo>"));
  ExpectNoOpenHandles();
}

// A tier's secondary takes the primary's attributes: all but the snapshot.
TEST_F(VolumeInfoTest, AttributesCopiedToAnotherVolumeArriveInTheModel) {
  nlohmann::json model = managetest::DefaultModel();
  // VOL1 gets three enabled attributes, one of which, snapshot, is deliberately not selected by
  // the flags below.
  model["volumes"][0]["enabled"] = {"compression", "snapshot", "backup"};
  ASSERT_TRUE(emu().Load(model));
  manage::VolumeInfoT primary;
  ASSERT_FALSE(manage::GetVolumeInfo(qlog::kOpTierCreate, "VOL1", &primary));
  manage::SetVolumeAttributesFlagsT flags;
  // Every flag except SetSnapshot. An attribute without its flag is not sent at all, which differs
  // from sending it as "no".
  flags.SetVolumeEncrypted = flags.SetReadonly = flags.SetSalvage = flags.SetCompression = flags.SetDirectoryQuota =
      flags.SetUserQuota = flags.SetFlushFiles = flags.SetMfl = flags.SetBackup = flags.SetShredding =
          flags.SetUserTransaction = flags.SetMigration = flags.SetVolumeAdEnabled = true;
  ASSERT_FALSE(manage::SetVolumeInfo(qlog::kOpTierCreate, "VOL2", primary.Attributes, flags));
  const nlohmann::json vol2 = emu().Model()["volumes"][1];
  // Of VOL1's compression, snapshot and backup, the snapshot is dropped for lack of its flag.
  // Migration appears although VOL1 does not have it enabled, because its flag always sends "yes".
  // JSON arrays compare element by element, so the order counts too.
  EXPECT_EQ(vol2["enabled"], nlohmann::json({"compression", "backup", "migration"}));
}

TEST_F(VolumeInfoTest, SetVolumeInfoRefusalCarriesTheReply) {
  manage::SetVolumeAttributesFlagsT flags;
  flags.SetBackup = true;
  errs::error err = manage::SetVolumeInfo(qlog::kOpTierCreate, "NOPE", manage::VolumeAttributesT{}, flags);
  ASSERT_TRUE(err);
  // SetVolumeInfo puts the inner reply XML into the error text, whereas GetVolumeInfo returns only
  // a fixed sentence.
  EXPECT_EQ(err.Error(),
            "Error occurred modify volume information: request : <modifyVolumeInfo><result value=\"2\">"
            "<description>volume not found</description></result></modifyVolumeInfo>");
  EXPECT_NE(Logs().find("volume: NOPE, result: 2 - volume not found"), std::string::npos) << Logs();

  emu().CannedReply(kManageCmd, "<trelmReply><volume><getVolumeInfo/></volume></trelmReply>");
  // The canned reply has valid outer envelopes but answers a different request, so the call must
  // fail on the element name before it looks for a result.
  err = manage::SetVolumeInfo(qlog::kOpTierCreate, "VOL1", manage::VolumeAttributesT{}, flags);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "expected element type <modifyVolumeInfo> but have <getVolumeInfo>");
  EXPECT_NE(Logs().find("Error decoding get volume information reply, err: expected element type"),
            std::string::npos);
}

TEST_F(VolumeInfoTest, EnvelopesReturnTheRawContent) {
  std::string content;
  ASSERT_FALSE(manage::DoTrelmRequest(qlog::kOpListVol, "<server><listPools/><noSnapshot/></server>", &content));
  // The trelmReply envelope is gone and the server element inside it is kept. Searching backwards
  // from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(content.rfind("<server><listPools><poolSimpleInfo><poolName>POOL1</poolName>", 0), 0u) << content;

  // Entity references stay as they were written.
  emu().CannedReply(trelmfs::kClusterConfigCmd, "<haldoReply>a &amp; b<x>&lt;</x></haldoReply>");
  ASSERT_FALSE(manage::DoHaldoRequest(platform::kClusterConfigCmd, qlog::kOpListVol,
                                      "<clusterConfig><listClusterResources/></clusterConfig>", &content));
  // The content is cut out of the reply as raw text, not decoded and written again, so the caller
  // still has to resolve entities such as &amp; when parsing it.
  EXPECT_EQ(content, "a &amp; b<x>&lt;</x>");
  EXPECT_EQ(RequestsOn(trelmfs::kClusterConfigCmd).at(0).data,
            std::string(manage::kVirtualIOPrefix) +
                "<haldoRequest><clusterConfig><listClusterResources/></clusterConfig></haldoRequest>");

  // DoVFSRequest hands back the reply untouched.
  emu().CannedReply(trelmfs::kClusterConfigCmd, "not xml at all");
  // The canned reply was set on the cluster configuration file, so receiving it shows that
  // DoVFSRequest talks to that file. The text is not XML, so any attempt to decode it would fail
  // here.
  ASSERT_FALSE(manage::DoVFSRequest(qlog::kOpListVol, "<x/>", &content));
  EXPECT_EQ(content, "not xml at all");
  ExpectNoOpenHandles();
}

TEST_F(VolumeInfoTest, ServerWithoutClusterHasNoClusterFiles) {
  nlohmann::json model = managetest::DefaultModel();
  // Without a cluster section in the model the emulator does not offer the cluster files, so the
  // request already fails at open.
  model.erase("cluster");
  ASSERT_TRUE(emu().Load(model));
  std::string content = "stale";
  errs::error err = manage::DoHaldoRequest(platform::kClusterManageCmd, qlog::kOpListVol,
                                           "<clusterManage><listClusterResources/></clusterManage>", &content);
  ASSERT_TRUE(err);
  const std::string path = root() + platform::kClusterManageCmd;
  EXPECT_EQ(err.Error(), "open " + path + ": no such file or directory");
  // The output string is cleared on failure as well, so a caller never sees content from an
  // earlier request.
  EXPECT_EQ(content, "");
  EXPECT_NE(Logs().find("Open file " + path + " failed"), std::string::npos);
}

// Requests from many threads at once: each reply comes back on the handle
// that carried its request.
TEST_F(VolumeInfoTest, ConcurrentRequestsGetTheirOwnReplies) {
  nlohmann::json model = managetest::DefaultModel();
  model["volumes"] = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) {
    // Volume Vn lies in pool Pn, so a reply meant for another thread is recognised by its pool:
    // thread 3 receiving P5 counts as wrong.
    model["volumes"].push_back({{"name", "V" + std::to_string(i)}, {"pool", "P" + std::to_string(i)}});
  }
  ASSERT_TRUE(emu().Load(model));
  // Threads only count mismatches and the one assertion runs after they have finished; the counter
  // is atomic because all eight may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads are running. The
    // counter is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 40; ++i) {
        manage::VolumeInfoT info;
        errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, "V" + std::to_string(t), &info);
        if (err || info.PoolName != "P" + std::to_string(t)) ++wrong;
      }
    });
  }
  // All 320 requests, 40 from each of 8 threads, must be finished before the counter is read and
  // open handles are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectNoOpenHandles();
}

}  // namespace
