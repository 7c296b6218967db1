// The scanner's event-list client against the management-file emulator:
// requests on the wire, replies and refusals, the events of real file
// operations, the keeper tasks and the cleaning of the scanner's own epochs.
#include "scanner/efl/efl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture/step_clock.h"
#include "scanner_common/fixture.h"

namespace {

using nlohmann::json;
using scanner::efl::EFL;
using scanner::efl::ReqType;

constexpr const char* kPrefix = "<trelmRequest><fileEventList>";
constexpr const char* kSuffix = "</fileEventList></trelmRequest>";

// Puts one empty element with an explicit closing tag inside the request envelope. The attrs text
// is pasted straight after the element name, so it must bring its own leading space, as in "
// epochNumber=..." below. The result is compared as exact text.
std::string Req(const std::string& element, const std::string& attrs = "") {
  // The parentheses make the inner part a std::string first; kPrefix + "<" would try to add two
  // pointers and not compile.
  return kPrefix + ("<" + element + attrs + "></" + element + ">") + kSuffix;
}

using testfix::StepClock;

// The tests set up epochs in the emulator's model, drive an EFL handle, then compare the handle's
// fields, the recorded requests and the model. Volume indexes follow the order of the model's
// list.
class EflTest : public scantest::VolumeTest {
 protected:
  // Keepers run beside the test, so one left over would go on pinging during the next test and add
  // to its requests.
  void TearDown() override { scanner::efl::StopAllEpochKeepers(); }

  // Sets one model key of a volume (0 VOL1, 1 VOL2).
  static void SetVolume(int index, const std::string& key, const json& value) {
    // The whole model is read, changed in one key and loaded back. A failed ASSERT here leaves
    // only this helper, not the calling test.
    json m = emu().Model();
    m["volumes"][index][key] = value;
    ASSERT_TRUE(emu().Load(m));
  }
  static json Volume(int index) { return emu().Model()["volumes"][index]; }
  // Returns an empty string for a missing attribute, a failed read or a value over 4096 bytes, so
  // an expected "" cannot tell these apart from an empty value.
  static std::string Attr(const std::string& path, const char* name) {
    char buf[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
};

// Takes one handle through three epochs: 1 is started and stopped, 2 is started, and the change
// closes 2 and opens 3. Each call adds one entry to the request list checked at the end.
TEST_F(EflTest, OperationsOnTheWire) {
  EFL h{"VOL1", "", ""};
  auto [started, err] = h.StartEventEpoch();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(started, "1");
  EXPECT_EQ(h.ActiveEpoch, "1");
  // The scanner's list of its own epochs names it.
  EXPECT_EQ(Attr(vol1().mount_point(), ".scanepochs"), "[\"1\"]");

  ASSERT_FALSE(h.StopEventEpoch());
  EXPECT_EQ(h.ActiveEpoch, "");
  EXPECT_EQ(h.InactiveEpoch, "1");

  // The epoch is passed in rather than taken from the handle, so events of an already stopped
  // epoch can still be listed.
  auto [events, lerr] = h.ListFileEvents("1");
  EXPECT_FALSE(lerr) << lerr.Error();
  EXPECT_TRUE(events.empty());
  auto [used, active, eerr] = h.ListEpochs();
  EXPECT_FALSE(eerr);
  EXPECT_EQ(used, std::vector<std::string>{"1"});
  EXPECT_TRUE(active.empty());
  auto [interval, ierr] = h.GetInactiveEpochInterval();
  EXPECT_FALSE(ierr);
  // In seconds, as the keeper tests use it: 14 * 86400 = 1209600, or 14 days.
  EXPECT_EQ(interval, 1209600);
  // The failure comes from the reply, not from a check up front: the ping still shows up in the
  // wanted requests.
  EXPECT_EQ(h.PingEpoch().Error(), "Could not get response on epoch");  // nothing active
  // An epoch in InactiveEpoch does not block a start; one in ActiveEpoch does, as the next test
  // shows.
  EXPECT_FALSE(h.StartEventEpoch().second);
  auto [next, cerr] = h.ChangeEventEpoch();
  EXPECT_FALSE(cerr) << cerr.Error();
  EXPECT_EQ(next, "3");
  EXPECT_EQ(h.InactiveEpoch, "2");
  EXPECT_FALSE(h.PingEpoch());
  // Epoch 3 is the active one here, yet removing 1 blanks the handle's ActiveEpoch. The attribute
  // read below still lists 3, so the handle and the volume differ from this point.
  ASSERT_FALSE(h.RemoveEventEpoch("1"));
  EXPECT_EQ(h.ActiveEpoch, "");  // whichever epoch was removed
  auto [files, ferr] = h.ListAllFiles();
  EXPECT_FALSE(ferr);
  EXPECT_TRUE(files.empty());
  // Start and change each added their new epoch to the list, and the removal took 1 out.
  EXPECT_EQ(Attr(vol1().mount_point(), ".scanepochs"), "[\"2\",\"3\"]");

  const std::vector<std::string> want = {
      Req("startEventEpoch"),
      Req("stopEventEpoch", " epochNumber=\"1\""),
      Req("listFileEvents", " epochNumber=\"1\""),
      Req("listEpochs"),
      Req("getInactiveEpochInterval"),
      Req("pingEpoch"),
      Req("startEventEpoch"),
      Req("changeEventEpoch", " epochNumber=\"2\""),
      Req("pingEpoch"),
      Req("removeEventEpoch", " epochNumber=\"1\""),
      Req("listAllFiles"),
  };
  // Comparing the vectors checks order and count too, so a repeated or additional request fails
  // the test.
  EXPECT_EQ(EflRequests("VOL1"), want);
}

TEST_F(EflTest, RefusedBeforeAnyRequest) {
  EFL busy{"VOL1", "5", ""};
  EXPECT_EQ(busy.StartEventEpoch().second.Error(), "Has existing active epochs.");
  EFL held{"VOL1", "5", "4"};
  // A stop moves the active epoch into InactiveEpoch. That field already holds 4, so the call is
  // refused, with an error callers can recognise through IsInactiveEpochPresent.
  const errs::error stop = held.StopEventEpoch();
  EXPECT_TRUE(scanner::efl::IsInactiveEpochPresent(stop));
  scanner::efl::Reply r;
  EXPECT_EQ(held.Do(scanner::efl::Request{static_cast<ReqType>(13), "", "", ""}, &r).Error(),
            "Unknown file event command");
  EFL outside{"../VOL1", "", ""};
  EXPECT_TRUE(outside.PingEpoch());
  EXPECT_TRUE(EflRequests("VOL1").empty());
  // VOL1's own list would not show a request sent to some other path for the "../VOL1" handle, so
  // the emulator's full list is checked as well.
  EXPECT_TRUE(emu().Requests().empty());
  EXPECT_EQ(held.ActiveEpoch, "5");
  EXPECT_EQ(held.InactiveEpoch, "4");
}

TEST_F(EflTest, RepliesThatFail) {
  const std::string path = trelmfs::FileEventsPath("VOL1");
  auto canned = [&](const std::string& body) {
    emu().CannedReply(path, "<trelmReply><fileEventList>" + body + "</fileEventList></trelmReply>");
  };
  // The first case uses no canned reply: epoch 7 is not active in the emulator, which answers with
  // result 2 itself. The two epoch mismatches carry result 0, so a good result alone does not make
  // a reply acceptable.
  const struct {
    const char* what;
    std::string reply;  // empty: the emulator's own answer
    std::function<errs::error(EFL&)> op;
    const char* want;
  } cases[] = {
      {"result not 0", "", [](EFL& h) { return h.StopEventEpoch(); }, "Value: 2\tDescription: epoch not active"},
      {"echoed epoch differs", "<stopEventEpoch><epoch value=\"9\"/><result value=\"0\"/></stopEventEpoch>",
       [](EFL& h) { return h.StopEventEpoch(); }, "Epoch doesn't match request epoch"},
      {"reply of another kind", "<pingEpoch><result value=\"0\"/></pingEpoch>",
       [](EFL& h) { return h.StopEventEpoch(); }, "expected element type <stopEventEpoch> but have <pingEpoch>"},
      {"interval not a number", "<getInactiveEpochInterval><interval value=\"soon\"/><result value=\"0\"/></getInactiveEpochInterval>",
       [](EFL& h) { return h.GetInactiveEpochInterval().second; }, "strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"change with another epoch", "<changeEventEpoch><epoch value=\"8\"/><newEpoch value=\"9\"/><result value=\"0\"/></changeEventEpoch>",
       [](EFL& h) { return h.ChangeEventEpoch().second; }, "Epoch doesn't match request epoch"},
  };
  for (const auto& c : cases) {
    if (!c.reply.empty()) canned(c.reply);
    // A new handle for each case, so the checks that it is unchanged start from the same known
    // state, with 7 active and nothing inactive.
    EFL h{"VOL1", "7", ""};
    EXPECT_EQ(c.op(h).Error(), c.want) << c.what;
    EXPECT_EQ(h.ActiveEpoch, "7") << c.what;  // the handle is unchanged
    EXPECT_EQ(h.InactiveEpoch, "") << c.what;
  }
}

TEST_F(EflTest, FileElements) {
  emu().CannedReply(trelmfs::FileEventsPath("VOL1"),
                    "<trelmReply><fileEventList><listFileEvents>"
                    "<file><name>a\\b</name><newName></newName><realName>a\\c</realName><id1>11</id1><id2>-2</id2>"
                    "<id3>3</id3><action>5</action></file>"
                    "<file><name>d</name><id1>4</id1><directory></directory><action>7</action></file>"
                    "<result value=\"0\"><description>ok</description></result>"
                    "</listFileEvents></fileEventList></trelmReply>");
  EFL h{"VOL1", "", ""};
  auto [events, err] = h.ListFileEvents("1");
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Name, "a\\b");
  EXPECT_EQ(events[0].RealName, "a\\c");
  EXPECT_EQ(events[0].ID1, 11);
  EXPECT_EQ(events[0].ID2, -2);
  EXPECT_EQ(events[0].ID3, 3);
  EXPECT_FALSE(events[0].Directory);
  EXPECT_EQ(scanner::efl::ActionText(events[0].Action), "Rename");
  EXPECT_TRUE(events[1].Directory);  // an empty "directory" element marks a directory
  EXPECT_EQ(events[1].Action, 7);
  // An action without a text is no error: the number 7 is kept and only its text is empty.
  EXPECT_EQ(scanner::efl::ActionText(events[1].Action), "");

  emu().CannedReply(trelmfs::FileEventsPath("VOL1"),
                    "<trelmReply><fileEventList><listFileEvents><file><name>x</name><action>300</action></file>"
                    "<result value=\"0\"/></listFileEvents></fileEventList></trelmReply>");
  // 300 does not fit the uint8_t that holds actions in these tests; cut to 8 bits it would read as
  // 44. The call returns an error instead.
  EXPECT_TRUE(h.ListFileEvents("1").second);
}

TEST_F(EflTest, FileOperationsBecomeEvents) {
  const std::string root = vol1().mount_point();
  ASSERT_EQ(::mkdir((root + "/before").c_str(), 0755), 0);  // no epoch yet: not recorded
  EFL h{"VOL1", "", ""};
  ASSERT_FALSE(h.StartEventEpoch().second);
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
  const int fd = ::open((root + "/d/a.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::write(fd, "y", 1), 1);  // one data change per handle
  ::close(fd);
  struct stat st;
  // The inode is taken while the file still exists. Renaming its parent folder does not change it,
  // so it can be compared with the event's ID1 after the unlink.
  ASSERT_EQ(::lstat((root + "/d/a.txt").c_str(), &st), 0);
  ASSERT_EQ(::chmod((root + "/d/a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/e").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/e/a.txt").c_str()), 0);

  auto [events, err] = h.ListFileEvents(h.ActiveEpoch);
  ASSERT_FALSE(err) << err.Error();
  // Name is the path when the event happened, RealName the path after later renames. The file
  // created as d/a.txt therefore has RealName e/a.txt once d has become e, even though it is
  // deleted by then. Only the rename fills NewName.
  const struct {
    uint8_t action;
    const char* name;
    const char* newName;
    const char* realName;
    bool dir;
  } want[] = {
      {1, "d", "", "e", true},          {1, "d/a.txt", "", "e/a.txt", false},
      {3, "d/a.txt", "", "e/a.txt", false}, {4, "d/a.txt", "", "e/a.txt", false},
      {5, "d", "e", "e", true},         {2, "e/a.txt", "", "e/a.txt", false},
  };
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Action, want[i].action) << i;
    EXPECT_EQ(events[i].Name, want[i].name) << i;
    EXPECT_EQ(events[i].NewName, want[i].newName) << i;
    EXPECT_EQ(events[i].RealName, want[i].realName) << i;
    EXPECT_EQ(events[i].Directory, want[i].dir) << i;
    // ID3 rises by one from event to event; the first value is left open.
    EXPECT_EQ(events[i].ID3, events[0].ID3 + static_cast<int64_t>(i)) << i;
  }
  EXPECT_EQ(events[1].ID1, static_cast<int64_t>(st.st_ino));
  auto [files, ferr] = h.ListAllFiles();
  ASSERT_FALSE(ferr);
  // Six events but two entries: each object is listed once under its latest path, the deleted file
  // included.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].RealName, "e");
  EXPECT_EQ(files[1].RealName, "e/a.txt");
}

TEST_F(EflTest, KeeperPingsEveryIntervalLessThirtySeconds) {
  SetVolume(0, "active", json::array({"4"}));
  StepClock clock;
  // Removing the epoch inside the third sleep makes the ping after it fail, which is what ends
  // ManageEpoch. Real waits would take two weeks each.
  clock.onSleep = [&](int n) {
    if (n == 3) SetVolume(0, "active", json::array());  // the third ping fails
  };
  EFL h{"VOL1", "4", ""};
  const errs::error err = h.ManageEpoch({}, &clock);
  EXPECT_EQ(err.Error(), "Could not get response on epoch");
  EXPECT_EQ(clock.sleeps.size(), 3u);
  for (auto d : clock.sleeps) EXPECT_EQ(d, std::chrono::seconds(1209600 - 30));
  // Three sleeps but two counted pings show that the keeper sleeps before it pings, the first time
  // too.
  EXPECT_EQ(Volume(0)["pings"]["4"], 2);
}

TEST_F(EflTest, KeeperWithShortIntervalPingsWithoutPause) {
  SetVolume(0, "interval", 30);
  SetVolume(0, "active", json::array({"4"}));
  // With an interval of 30 the pause is 30 - 30 = 0, so the clock is never asked to sleep and its
  // hook cannot end the loop. This thread removes the epoch once five pings are counted. If
  // ManageEpoch returned early, the jthread's destructor would request the stop and join.
  std::jthread remover([&](std::stop_token st) {
    while (!st.stop_requested()) {
      const json v = Volume(0);
      if (v["pings"].contains("4") && v["pings"]["4"].get<int>() >= 5) {
        SetVolume(0, "active", json::array());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  StepClock clock;
  EFL h{"VOL1", "4", ""};
  EXPECT_TRUE(h.ManageEpoch({}, &clock));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(EflTest, OneKeeperPerVolume) {
  SetVolume(0, "active", json::array({"4"}));
  SetVolume(1, "active", json::array({"9"}));
  EFL h1{"VOL1", "4", ""}, h2{"VOL2", "9", ""};
  for (int i = 0; i < 3; ++i) scanner::efl::StartEpochKeeper(h1);  // each replaces the one before
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 1u);
  scanner::efl::StartEpochKeeper(h2);
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 2u);
  scanner::efl::StopEpochKeeper("VOL2");
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 1u);
  h1.CleanEpochs("4", "");  // the volume's epochs are gone: so is its keeper
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 0u);

  // A keeper whose ping fails ends by itself.
  SetVolume(1, "interval", 10);
  // An interval of 10 is under the 30 second margin, so the keeper pings without a pause and fails
  // at once on the missing epoch.
  SetVolume(1, "active", json::array());
  scanner::efl::StartEpochKeeper(h2);
  // Waits up to 500 * 10 ms = 5 s, as the keeper ends in its own time.
  for (int i = 0; i < 500 && scanner::efl::RunningEpochKeepers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 0u);
}

TEST_F(EflTest, CleanEpochsRemovesOnlyTheScannersEpochs) {
  // Epochs 1 and 2 are active, 3 and 4 used; the scanner started 2 and 3,
  // and the server's checkpoint names 1. Epoch 4 is another program's (the
  // agent's Mirl epoch).
  SetVolume(0, "active", json::array({"1", "2"}));
  SetVolume(0, "used", json::array({"3", "4"}));
  const std::string list = "[\"2\",\"3\"]";
  // Written directly, because no epoch was started through a handle here that would have put 2 and
  // 3 on the list.
  ASSERT_EQ(::lsetxattr(vol1().mount_point().c_str(), ".scanepochs", list.data(), list.size(), 0), 0);
  emu().ClearRequests();
  EFL h{"VOL1", "1", "3"};
  h.CleanEpochs("1", "");
  EXPECT_EQ(h.ActiveEpoch, "");
  EXPECT_EQ(h.InactiveEpoch, "");
  // The removals are 1 from the checkpoint argument plus 2 and 3 from the attribute. Epoch 3 is
  // also the handle's inactive one but is removed only once; 4 is in neither place and stays.
  const std::vector<std::string> want = {Req("listEpochs"), Req("removeEventEpoch", " epochNumber=\"1\""),
                                         Req("removeEventEpoch", " epochNumber=\"2\""),
                                         Req("removeEventEpoch", " epochNumber=\"3\"")};
  EXPECT_EQ(EflRequests("VOL1"), want);
  EXPECT_EQ(Volume(0)["active"], json::array());
  EXPECT_EQ(Volume(0)["used"], json::array({"4"}));
  EXPECT_EQ(Attr(vol1().mount_point(), ".scanepochs"), "[]");

  // When the epochs cannot be listed nothing is removed and the list stays.
  ASSERT_EQ(::lsetxattr(vol1().mount_point().c_str(), ".scanepochs", list.data(), list.size(), 0), 0);
  emu().Fault({{"path", trelmfs::FileEventsPath("VOL1")}, {"kind", "readError"}});
  emu().ClearRequests();
  // Names epoch 4, which the volume really holds, so its survival is due to the failed listing.
  h.CleanEpochs("4", "");
  // The one request is the listing itself; no removal follows it.
  EXPECT_EQ(EflRequests("VOL1").size(), 1u);
  EXPECT_EQ(Volume(0)["used"], json::array({"4"}));
  EXPECT_EQ(Attr(vol1().mount_point(), ".scanepochs"), list);
}

}  // namespace
