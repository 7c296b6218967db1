// Event-file-list epochs: the reply parsers, and the requests through the
// management-file emulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"
#include "storage/manage/efl_epoch.h"
#include "storage/xml/goxml.h"

namespace {

using managetest::EmulatorTest;

// An empty string is how the parser reports failure. A result other than 0, or one that is not a
// number, discards the epoch even though newEpoch holds 17; a missing result counts as success,
// unlike in the cluster replies. Cut-short XML gives nothing either, although newEpoch was already
// complete, so the whole content has to parse.
TEST(EpochParsers, GetEpochNumber) {
  const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"0\"/></startEventEpoch>", "17"},
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"3\"/></startEventEpoch>", ""},
      {"<startEventEpoch><newEpoch value=\"17\"/></startEventEpoch>", "17"},
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\" 0 \"/></startEventEpoch>", "17"},
      {"<startEventEpoch><newEpoch value=\"17\"/><result value=\"x\"/></startEventEpoch>", ""},
      {"<startEventEpoch><result value=\"0\"/></startEventEpoch>", ""},
      {"<startEventEpoch><newEpoch/><result value=\"0\"/></startEventEpoch>", ""},
      {"<listEpochs><newEpoch value=\"17\"/></listEpochs>", ""},
      {"<startEventEpoch><newEpoch value=\"17\"/>", ""},
      {"not xml", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::GetEpochNumber(c.content), c.want) << c.content;
}

// Whatever goes wrong, the answer is the fallback 1209600 and not an error. The interval has to be
// a plain signed decimal that fits 64 bits: a leading blank, a unit letter or 9223372036854775808,
// one more than the largest int64_t, gives the fallback. 0 and -5 are valid readings and come back
// as they are, so callers must be ready for values that are not positive.
TEST(EpochParsers, GetInactiveEpoch) {
  const struct {
    const char* content;
    int64_t want;
  } cases[] = {
      {"<getInactiveEpochInterval><interval value=\"3600\"/><result value=\"0\"/></getInactiveEpochInterval>", 3600},
      {"<getInactiveEpochInterval><interval value=\"3600\"/><result value=\"1\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\"1h\"/><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\" 3600\"/><result value=\"0\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval value=\"0\"/><result value=\"0\"/></getInactiveEpochInterval>", 0},
      {"<getInactiveEpochInterval><interval value=\"-5\"/></getInactiveEpochInterval>", -5},
      {"<getInactiveEpochInterval><interval value=\"+7\"/></getInactiveEpochInterval>", 7},
      {"<getInactiveEpochInterval><interval value=\"9223372036854775808\"/></getInactiveEpochInterval>", 1209600},
      {"<getInactiveEpochInterval><interval/></getInactiveEpochInterval>", 1209600},
      {"3600", 1209600},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::GetInactiveEpoch(c.content), c.want) << c.content;
}

TEST(EpochParsers, IsEpochActive) {
  // The list's own result is 9 and its epochs are found all the same, so that value does not
  // decide the answer. The a7 entry shows that epochs are compared as text, not as numbers.
  const std::string list =
      "<listEpochs><activeEpochs><epoch value=\"5\"/><epoch value=\"a7\"/></activeEpochs>"
      "<usedEpochs><epoch value=\"4\"/></usedEpochs><result value=\"9\"/></listEpochs>";
  // An epoch listed only under usedEpochs is not active. A document that breaks off after the
  // right epoch still gives false, because it has to be well formed to its end before a match
  // counts.
  const struct {
    std::string content;
    const char* epoch;
    bool want;
  } cases[] = {
      {list, "5", true},
      {list, "a7", true},
      {list, "A7", false},  // byte for byte
      {list, "4", false},   // used only
      {list, "", false},
      {"<listEpochs><activeEpochs><epoch value=\"5\"/></activeEpochs>", "5", false},  // cut short
      {"<startEventEpoch/>", "5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::IsEpochActive(c.content, c.epoch), c.want) << c.content << " " << c.epoch;
}

// Vol1 returns a copy of the emulator's first volume as it stands at the time of the call.
// FileEvents gives the path under which a volume's requests, canned replies and faults are
// addressed.
class EpochsTest : public EmulatorTest {
 protected:
  static nlohmann::json Vol1() { return emu().Model()["volumes"][0]; }
  static std::string FileEvents(const std::string& v) { return trelmfs::FileEventsPath(v); }
};

// One epoch from start to removal. The steps depend on each other: the number from the start reply
// goes into the ping and the removal, and the last ping is refused because the epoch is gone by
// then. DoFileEvent does not report such a refusal, so a caller has to look into the content for
// the file system's own result.
TEST_F(EpochsTest, StartListPingRemove) {
  std::string content;
  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kStartEventEpoch, "VOL1", "ignored", &content));
  const std::string epoch = manage::GetEpochNumber(content);
  ASSERT_EQ(epoch, "1") << content;

  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kGetInactiveEpochInterval, "VOL1", "", &content));
  EXPECT_EQ(manage::GetInactiveEpoch(content), 1209600);

  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kListEpochs, "VOL1", "", &content));
  EXPECT_TRUE(manage::IsEpochActive(content, epoch)) << content;

  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kPingEpoch, "VOL1", epoch, &content));
  EXPECT_EQ(Vol1()["pings"][epoch], 1);

  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kRemoveEventEpoch, "VOL1", epoch, &content));
  EXPECT_EQ(Vol1()["active"], nlohmann::json::array());
  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kListEpochs, "VOL1", "", &content));
  EXPECT_FALSE(manage::IsEpochActive(content, epoch));

  // The file system's refusal inside the reply is not an error here.
  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kPingEpoch, "VOL1", epoch, &content));
  EXPECT_NE(content.find("<result value=\"2\">"), std::string::npos) << content;

  const std::vector<std::string> want = {
      "<trelmRequest><fileEventList><startEventEpoch/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><getInactiveEpochInterval/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><listEpochs/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><pingEpoch epochNumber=\"1\"/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><removeEventEpoch epochNumber=\"1\"/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><listEpochs/></fileEventList></trelmRequest>",
      "<trelmRequest><fileEventList><pingEpoch epochNumber=\"1\"/></fileEventList></trelmRequest>",
  };
  const auto reqs = RequestsOn(FileEvents("VOL1"));
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].data, want[i]);  // no prefix
    EXPECT_EQ(reqs[i].writes, 1);
  }
  ExpectNoOpenHandles();
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Sending request to file " + root() + "/_admin/Manage_TRELM/Volume/VOL1/FileEvents.xml"),
            std::string::npos);
  EXPECT_NE(logs.find("Sending request <trelmRequest><fileEventList><startEventEpoch/>"), std::string::npos);
}

// The epoch goes into an attribute, so its quote and angle brackets have to be escaped, or the
// quote would end the attribute early. An unknown kind such as 7 or -1 is not an error: the
// request goes out with an empty envelope.
TEST_F(EpochsTest, RequestKinds) {
  const struct {
    int kind;
    const char* content;
  } cases[] = {
      {manage::kChangeEventEpoch, "<fileEventList><changeEventEpoch epochNumber=\"E&lt;&#34;&gt;\"/></fileEventList>"},
      {7, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    emu().ClearRequests();
    emu().CannedReply(FileEvents("VOL1"), "<trelmReply><fileEventList/></trelmReply>");
    std::string content;
    ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, c.kind, "VOL1", "E<\">", &content));
    EXPECT_EQ(RequestsOn(FileEvents("VOL1")).at(0).data, std::string("<trelmRequest>") + c.content + "</trelmRequest>");
  }
}

TEST_F(EpochsTest, ReplyErrors) {
  std::string content;
  // First element not trelmReply: an error-level line and the reader's error.
  emu().CannedReply(FileEvents("VOL1"), "<fileEventList/>");
  errs::error err = manage::DoFileEvent(qlog::kOpListVol, manage::kListEpochs, "VOL1", "", &content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "expected element type <trelmReply> but have <fileEventList>");
  EXPECT_NE(Logs().find("level=error msg=\"Error decoding trelm reply, err: expected element type <trelmReply>"),
            std::string::npos)
      << Logs();

  // trelmReply without fileEventList: the line goes to standard output.
  ASSERT_EQ(ftruncate(log_fd_, 0), 0);
  const std::string reply = "<trelmReply><listEpochs/></trelmReply>";
  emu().CannedReply(FileEvents("VOL1"), reply);
  // This error line bypasses the log, so standard output has to be caught around the call; the log
  // was emptied just before to show that the line is not there as well.
  testing::internal::CaptureStdout();
  err = manage::DoFileEvent(qlog::kOpListVol, manage::kListEpochs, "VOL1", "", &content);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "expected element type <fileEventList> but have <listEpochs>");
  EXPECT_EQ(out, "Error decoding trelm reply, err: expected element type <fileEventList> but have <listEpochs>, data: " +
                     reply + "\n");
  EXPECT_EQ(Logs().find("Error decoding"), std::string::npos);
  EXPECT_EQ(content, "");

  // No such volume: the management file does not exist.
  err = manage::DoFileEvent(qlog::kOpListVol, manage::kListEpochs, "NOVOL", "", &content);
  ASSERT_TRUE(err);
  const std::string path = root() + "/_admin/Manage_TRELM/Volume/NOVOL/FileEvents.xml";
  EXPECT_EQ(err.Error(), "open " + path + ": no such file or directory");
  EXPECT_NE(Logs().find("Open file " + path + " failed, error = open "), std::string::npos);
  ExpectNoOpenHandles();
}

// A volume name never changes which file is opened or written.
TEST_F(EpochsTest, VolumeNamesThatWouldLeaveTheFolderAreRefused) {
  // The explicit length of 6 keeps the bytes from the NUL on; as a C string the name would end at
  // VOL1 and lead to that volume's file. VOL1/../VOL1 would also arrive at the right folder in the
  // end and is refused all the same.
  const std::string names[] = {"", ".", "..", "../VOL1", "VOL1/../VOL1", "a/b", std::string("VOL1\0x", 6)};
  for (const std::string& name : names) {
    SCOPED_TRACE(gofmt::Quote(name));
    // Two kinds are tried because kListFileEvents uses the name twice, for the management file and
    // for the copy it writes.
    for (int kind : {manage::kListEpochs, manage::kListFileEvents}) {
      std::string out = "stale";
      errs::error err = manage::DoFileEvent(qlog::kOpListVol, kind, name, "1", &out);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error().rfind("invalid volume name ", 0), 0u) << err.Error();
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_TRUE(emu().Requests().empty());
  // Nothing was created where those names would have led.
  const std::string conf = root() + platform::kAgentConfDir;
  // These are the places a copy would go if the name were simply put between the folder and .xml:
  // the empty name gives /.xml, two dots give /...xml, ../VOL1 climbs one folder up, and the name
  // with the NUL is cut off at VOL1 without the ending.
  for (const std::string& p : {conf + "/.xml", conf + "/..xml", conf + "/...xml", root() + "/etc/opt/halvern/VOL1.xml",
                               conf + "/a/b.xml", conf + "/VOL1"}) {
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
}

// This kind returns a path, not content: the raw reply goes into VOL1.xml in the agent's folder,
// with the envelope that the other kinds strip.
TEST_F(EpochsTest, ListFileEventsCopiesTheReplyIntoAFile) {
  const std::string dest = root() + "/etc/opt/halvern/quarnagent/VOL1.xml";
  // An earlier file of the same name is replaced.
  {
    std::ofstream old(dest);
    old << std::string(20000, 'o');
  }
  // A reply of several read blocks, copied byte for byte, envelope and all.
  const std::string head = "<trelmReply><fileEventList><listFileEvents>";
  std::string body;
  // Each entry is at least 48 bytes, so 300 of them pass the 3 * 4096 = 12288 checked below. The
  // bytes c3 a9 are outside ASCII and would expose a copy that converts text.
  for (int i = 0; i < 300; ++i) body += "<file><name>f" + std::to_string(i) + "\xc3\xa9</name><action>1</action></file>";
  const std::string reply = head + body + "<result value=\"0\"/></listFileEvents></fileEventList></trelmReply>";
  ASSERT_GT(reply.size(), 3 * 4096u);
  emu().CannedReply(FileEvents("VOL1"), reply);
  // With the mask at 0 the file gets exactly the mode the code asks for; an ordinary mask could
  // hide a request for 0666. It is put back before the next assertion, which could leave the test
  // early.
  const mode_t old_mask = umask(0);
  // A mode takes effect only when a file is created, so the file must not exist at this point.
  std::filesystem::remove(dest);
  std::string out;
  errs::error err = manage::DoFileEvent(qlog::kOpListVol, manage::kListFileEvents, "VOL1", "3", &out);
  umask(old_mask);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(out, dest);
  std::ifstream in(dest, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), reply);
  struct stat st{};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "created without write access for others";
  EXPECT_EQ(RequestsOn(FileEvents("VOL1")).at(0).data,
            "<trelmRequest><fileEventList><listFileEvents epochNumber=\"3\"/></fileEventList></trelmRequest>");

  // Replacing an existing file.
  emu().CannedReply(FileEvents("VOL1"), "<trelmReply/>");
  ASSERT_FALSE(manage::DoFileEvent(qlog::kOpListVol, manage::kListFileEvents, "VOL1", "3", &out));
  std::ifstream again(dest, std::ios::binary);
  std::stringstream got2;
  got2 << again.rdbuf();
  // The new text is 13 bytes and the old one more than 12288, so the old end has to be cut off.
  // The reply has no fileEventList and still passes, because this kind does not require one.
  EXPECT_EQ(got2.str(), "<trelmReply/>");
  ExpectNoOpenHandles();
}

// The copy's place is taken by a symbolic link to another file. The call has to fail and not write
// through the link, or the target would lose its content.
TEST_F(EpochsTest, ListFileEventsDoesNotFollowALinkAtTheCopy) {
  const std::string victim = root() + "/victim";
  {
    std::ofstream v(victim);
    v << "keep";
  }
  const std::string dest = root() + "/etc/opt/halvern/quarnagent/VOL1.xml";
  std::filesystem::remove(dest);
  ASSERT_EQ(symlink(victim.c_str(), dest.c_str()), 0);
  std::string out;
  errs::error err = manage::DoFileEvent(qlog::kOpListVol, manage::kListFileEvents, "VOL1", "1", &out);
  ASSERT_TRUE(err);
  EXPECT_NE(Logs().find("write file " + dest + " failed"), std::string::npos) << Logs();
  std::ifstream v(victim);
  std::string kept;
  v >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove(dest);
  ExpectNoOpenHandles();
}

// Each fault has to end the call with no path in out and no handle left open. A short write has a
// message of its own without the path, while the read and open errors name the file in full.
TEST_F(EpochsTest, ListFileEventsTransportFailures) {
  const std::string path = root() + "/_admin/Manage_TRELM/Volume/VOL1/FileEvents.xml";
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::string want_err;
  };
  const Case cases[] = {
      {"short write", {{"kind", "shortWrite"}}, "ErrInternalError: Error writing request to file"},
      {"read error", {{"kind", "readError"}}, "read " + path + ": input/output error"},
      {"open error", {{"kind", "openError"}, {"errno", ENOENT}}, "open " + path + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json fault = c.fault;
    fault["path"] = FileEvents("VOL1");
    emu().Fault(fault);
    std::string out;
    errs::error err = manage::DoFileEvent(qlog::kOpListVol, manage::kListFileEvents, "VOL1", "1", &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want_err);
    EXPECT_EQ(out, "");
    ExpectNoOpenHandles();
  }
}

}  // namespace
