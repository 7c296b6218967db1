// Request decoding and processing, with requests offered on the device by
// the kernel module stand-in: what is dropped, what is refused with which
// code (a read response, and a file download response for a first request),
// what joins a running recall, and what is answered from an ended one.
#include <atomic>
#include <sstream>

#include "daemon_harness.h"
#include "engine/stub/stub.h"

namespace recalldtest {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kShort = 0x10000009;

UUID Id(uint8_t b) {
  UUID u;
  u.b.fill(b);
  u.b[6] = 0x40;
  return u;
}

std::string Le(uint64_t v, int n) {
  std::string s;
  recalltest::PutLE(s, v, n);
  return s;
}

class RequestTest : public DaemonTest {
 protected:
  // The replies to request `reqid` (read responses) and to its file (file
  // download responses) once `reads` and `files` of them came.
  struct Answer {
    std::vector<json> reads, files;
  };
  Answer WaitAnswer(const UUID& file, const std::string& reqid, size_t files = 1) {
    Answer a;
    EXPECT_TRUE(agenttest::Eventually(
        [&] {
          a = {};
          for (const json& r : Records("reply", file)) {
            if (r.value("funid", 0) == 2 && r.value("reqid", "") == reqid) a.reads.push_back(r);
            if (r.value("funid", 0) == 3) a.files.push_back(r);
          }
          return !a.reads.empty() && a.files.size() >= files;
        },
        60s))
        << ModuleLog().dump(1);
    return a;
  }
  // A first request: `misc` declared as `miscLen` bytes (default: its size).
  std::string First(const UUID& file, const std::string& misc, uint64_t offset = 0, uint64_t len = 4,
                    std::optional<uint64_t> miscLen = std::nullopt, const std::string& extra = "") {
    json cmd = {
        {"fileid", file.String()}, {"offset", offset}, {"len", len}, {"misc", Hex(misc)}, {"extra", Hex(extra)}};
    if (miscLen) cmd["miscLen"] = *miscLen;
    return Inject(cmd);
  }
  std::string Later(const UUID& file, uint64_t offset = 0, uint64_t len = 4, const std::string& extra = "") {
    return Inject({{"fileid", file.String()}, {"offset", offset}, {"len", len}, {"extra", Hex(extra)}});
  }
  bool LogHas(const std::string& text) {
    return agenttest::Eventually([&] { return DaemonLog().find(text) != std::string::npos; }, 20s);
  }
  // Waits until the module's offers were all taken and the daemon had time
  // to act on them.
  void Settle() {
    ASSERT_TRUE(agenttest::Eventually([&] {
      for (const json& r : ModuleLog())
        if (r.value("dir", "") == "request" && !r.value("taken", false)) return false;
      return true;
    }));
    std::this_thread::sleep_for(300ms);
  }
};

TEST_F(RequestTest, DeviceRecordsThatAreDroppedOrRefusedForTheirLength) {
  StartDaemon();
  // Too short, and a FunID the kernel module never sends: dropped unanswered.
  const std::string header = Le(1, 8) + std::string(16, '\x11') + std::string(16, '\x22') + std::string(28, '\0');
  Inject({{"hex", Hex(header.substr(0, 67))}});
  ASSERT_TRUE(LogHas("Incorrect data len: 67, minimum expected size: 68"));
  Inject({{"fileid", Id(3).String()}, {"funid", 2}});
  ASSERT_TRUE(LogHas("Received invalid function ID: 2"));
  Settle();
  for (const json& r : ModuleLog()) EXPECT_NE(r.value("dir", ""), "reply") << r.dump();

  // MiscDataLen 140 with 132 bytes after the header: answered with 0x10000009,
  // the file download response with time 0 and modifier zeros.
  const std::string shortReq = First(Id(4), std::string(132, 'x'), 0, 4096, 140);
  Answer a = WaitAnswer(Id(4), shortReq);
  ASSERT_EQ(a.reads.size(), 1u);
  EXPECT_EQ(a.reads[0]["status"], kShort);
  ASSERT_EQ(a.files.size(), 1u);
  EXPECT_EQ(a.files[0]["status"], kShort);
  EXPECT_EQ(a.files[0]["size"], 148);
  EXPECT_EQ(a.files[0]["hex"].get<std::string>().substr(120), Hex(Le(80, 8) + Le(0, 8) + std::string(72, '\0')));
  EXPECT_TRUE(LogHas("Invalid data received from Vorn, len: 132, expected: 140"));
  // A length that no arithmetic may wrap into a match.
  const std::string huge = First(Id(8), std::string(132, 'x'), 0, 4, UINT64_MAX);
  a = WaitAnswer(Id(8), huge);
  EXPECT_EQ(a.reads[0]["status"], kShort);
  EXPECT_EQ(a.files[0]["status"], kShort);
  // The same with all 140 bytes passes the length check (and goes on to a
  // recall that the server cannot serve).
  const std::string okReq = First(Id(5), Misc(4, 4, {Id(6)}));
  a = WaitAnswer(Id(5), okReq);
  EXPECT_EQ(a.reads[0]["status"], 0x10000000);
  EXPECT_EQ(a.files[0]["status"], 1);

  // A later read with bytes after its 68: they are ignored; it has no record.
  const std::string later = Later(Id(7), 0, 10, std::string(32, 'z'));
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(later).empty(); }));
  Settle();
  const auto replies = Records("reply", Id(7));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["funid"], 2);
  EXPECT_EQ(replies[0]["status"], 0x10000004);
}

TEST_F(RequestTest, FirstRequestsThatAreRefused) {
  std::atomic<bool> allow{true};
  DaemonOptions o;
  o.throttle = [&] { return allow.load(); };
  StartDaemon(o);
  const std::vector<UUID> one = {Id(0x61)};
  const struct {
    const char* name;
    std::string misc;
    int32_t code;
    const char* text;
  } cases[] = {
      {"extent count 1", Misc(4, 4, one, 1, 1), 0x1000000d, "Currently extent list not supported"},
      {"EABlob version 2", Misc(4, 4, one, 2), 0x10000015,
       "EA has version number 2, expected EA version = 1, failed to decode EA data."},
      {"blob cut short", Misc(4, 4, {}).substr(0, 100), 0x10000015, "EA has version number 0"},
      {"chunk list of 7 bytes", Misc(4, 4, {}) + "1234567", 0x1000000c,
       "Invalid chunk list size = 7, chunk list size should be multiple of UUID size = 16"},
      {"no extent count", std::string(7, '\0'), 0x1000000c,
       "Invalid misc-data length: 7, extent-size should be present"},
      {"no modification time", std::string(12, '\0'), 0x1000000d,
       "Error parsing modification time from input data, err: unexpected EOF"},
      {"file size 0", Misc(0, 4, one), 0x1000000f, "File size should not be zero"},
      {"chunk size 0", Misc(4, 0, one), 0x10000010, "Chunk size should not be zero"},
      {"too many chunks", Misc(uint64_t{1} << 40, 1, one), 0x1000000d, "more than 16777216 can be recalled"},
  };
  uint8_t file = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID f = Id(++file);
    const std::string req = First(f, c.misc);
    const Answer a = WaitAnswer(f, req);
    ASSERT_EQ(a.reads.size(), 1u);
    EXPECT_EQ(a.reads[0]["status"], c.code);
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0]["status"], c.code);
    EXPECT_TRUE(LogHas(c.text));
    EXPECT_TRUE(LogHas("fileID: " + f.String() + ", reqID: " + req + ", error: "));
  }
  // The throttle refuses: nothing else happens.
  allow = false;
  const std::string req = First(Id(0x30), Misc(4, 4, one));
  const Answer a = WaitAnswer(Id(0x30), req);
  EXPECT_EQ(a.reads[0]["status"], 0x10000013);
  EXPECT_EQ(a.files[0]["status"], 0x10000013);
  EXPECT_TRUE(LogHas("throttle limit reached, not allowing request"));
  EXPECT_EQ(fm_->Files(), 0u);
  EXPECT_TRUE(LogOf("/api/v1/objects/download_chunk").empty());
}

TEST_F(RequestTest, DeviceBytesNeverMakeALogLineOfTheirOwn) {
  StartDaemon();
  const std::string forged = "\ntime=\"2000-01-01T00:00:00Z\" level=error msg=\"forged\"\n\xff\x01";
  const std::string req = First(Id(1), std::string(8, '\0') + forged);
  WaitAnswer(Id(1), req);
  ASSERT_TRUE(LogHas("len(miscData): "));
  std::istringstream lines(DaemonLog());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
    EXPECT_EQ(line.find("time=\"2000"), std::string::npos) << line;
  }
}

TEST_F(RequestTest, OfflineModeRefusesEveryRequest) {
  DaemonOptions o;
  o.offline = [] { return true; };
  StartDaemon(o);
  const std::string first = First(Id(1), Misc(4, 4, {Id(2)}));
  Answer a = WaitAnswer(Id(1), first);
  EXPECT_EQ(a.reads[0]["status"], 0x10000012);
  EXPECT_EQ(a.files[0]["status"], 0x10000012);
  const std::string later = Later(Id(1));
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(later).empty(); }));
  EXPECT_EQ(RepliesTo(later)[0]["status"], 0x10000012);
  Settle();
  EXPECT_EQ(Records("reply", Id(1)).size(), 3u);  // no second file download response
  EXPECT_TRUE(LogHas("Recall agent is running in offline-mode, can't recall data"));
}

TEST_F(RequestTest, ASignatureWithoutChunksFailsTheRecall) {
  StartDaemon();
  const std::string req = First(Id(1), Misc(10, 4, {}));
  const Answer a = WaitAnswer(Id(1), req);
  EXPECT_EQ(a.reads[0]["status"], 1);
  EXPECT_EQ(a.files[0]["status"], 1);
  EXPECT_TRUE(LogHas("Incorrect EAblob, fileSize: 10, but no chunks available in EA"));
}

TEST_F(RequestTest, AFileAlreadyInRecallAndAnEndedRecall) {
  // The first recall waits for its free-space check (the lookup is slow).
  DaemonOptions o;
  o.timings.spaceWake = 1s;
  StartDaemon(o);
  ASSERT_TRUE(sim_.Script("/api/v1/metadata/getfilepath", R"([{"delayMs":2000}])"));
  const UUID f = Id(1);
  const std::string first = First(f, Misc(4, 4, {Id(2)}));
  const std::string again = First(f, Misc(4, 4, {Id(2)}));
  Answer a = WaitAnswer(f, again);
  EXPECT_EQ(a.reads[0]["status"], 0x10000011);
  EXPECT_EQ(a.files[0]["status"], 0x10000011);
  EXPECT_TRUE(RepliesTo(first).empty());  // still waiting

  // The first recall fails (the server has no such chunk).
  a = WaitAnswer(f, first, 2);
  EXPECT_EQ(a.reads[0]["status"], 0x10000000);
  // A read now is answered from the ended recall, without a file answer.
  const std::string late = Later(f);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(late).empty(); }));
  EXPECT_EQ(RepliesTo(late)[0]["status"], 0x10000000);
  // Once its background entry is gone, with 0x10000004; a failed recall's
  // record is never deleted on the server.
  ASSERT_TRUE(agenttest::Eventually([&] { return fm_->BackgroundEntries() == 0; }));
  const std::string gone = Later(f);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(gone).empty(); }));
  EXPECT_EQ(RepliesTo(gone)[0]["status"], 0x10000004);
  Settle();
  size_t files = 0;
  for (const json& r : Records("reply", f)) files += r.value("funid", 0) == 3;
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(LogOf("/api/v1/objects/delete").empty());
}

TEST_F(RequestTest, AReadOutsideTheFileIsAnsweredAndTheRecallStillEnds) {
  StartDaemon();
  Made m = MakeStub("f", 3 << 20, 1024);
  const auto sig = recalltest::GetAttr(m.stub, engine::kCbvsigAttr);
  ASSERT_TRUE(sig);
  const std::string misc = std::string(8, '\0') + sig->substr(16);
  // The first request itself lies past the end of the file.
  const std::string req = First(m.fileId, misc, m.size + 10, 4096);
  const Answer a = WaitAnswer(m.fileId, req);
  EXPECT_EQ(a.reads[0]["status"], 1);
  EXPECT_EQ(a.files[0]["status"], 0);  // the file itself was brought in
  EXPECT_TRUE(agenttest::Eventually([&] { return proc_->RunningCoordinators() == 0; }));
  EXPECT_TRUE(LogHas("Requested file offset " + std::to_string(m.size + 10) + " or size 4096 is invalid for file"));
}

TEST_F(RequestTest, AReadThatReachesAFailedRecallIsAnswered) {
  StartDaemon();
  // Every chunk fails; the read response of the first request is held up by
  // the kernel module, so the coordinator is still there when a second read comes.
  ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"status":500,"count":-1}])"));
  ASSERT_TRUE(kmod_.Control({{"op", "fault"}, {"funid", 2}, {"kind", "delay"}, {"ms", 1500}})["ok"]);
  const UUID f = Id(1);
  const std::string first = First(f, Misc(8, 4, {Id(2), Id(3)}));
  ASSERT_TRUE(agenttest::Eventually([&] {
    for (const json& r : ModuleLog())
      if (r.value("dir", "") == "reply" && r.value("funid", 0) == 2) return true;
    return false;
  }));
  const std::string second = Later(f, 4, 4);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(second).empty(); }, 30s));
  EXPECT_EQ(RepliesTo(second)[0]["status"], 0x10000000);
  const Answer a = WaitAnswer(f, first);
  EXPECT_EQ(a.reads[0]["status"], 0x10000000);
  EXPECT_EQ(a.files[0]["status"], 1);
}

TEST_F(RequestTest, AChunkAlreadyWrittenIsReportedAfterItsWait) {
  DaemonOptions o;
  o.timings.alreadyDownloadedPause = 100ms;
  o.timings.alreadyDownloadedWait = 3000ms;
  StartDaemon(o);
  Made m = MakeStub("f", 2 << 20, 1024);
  const auto sig = recalltest::GetAttr(m.stub, engine::kCbvsigAttr);
  ASSERT_TRUE(sig);
  // The first read's answer is held up, so the recall is still running, its
  // chunks written, when a second read of chunk 1 comes.
  ASSERT_TRUE(kmod_.Control({{"op", "fault"}, {"funid", 2}, {"kind", "delay"}, {"ms", 1500}})["ok"]);
  const std::string first = First(m.fileId, std::string(8, '\0') + sig->substr(16), 0, 4096);
  ASSERT_TRUE(agenttest::Eventually([&] {
    for (const json& r : Records("reply", m.fileId))
      if (r.value("funid", 0) == 2) return true;
    return false;
  }));
  const std::string second = Later(m.fileId, (1 << 20) + 5, 10);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RepliesTo(second).empty(); }, 30s));
  int64_t taken = -1, already = -1;
  for (const json& r : ModuleLog()) {
    if (r.value("reqid", "") == second && r.value("dir", "") == "request") taken = r.value("takenMs", int64_t{-1});
    if (r.value("dir", "") == "reply" && r.value("funid", 0) == 4) already = r["timeMs"];
  }
  ASSERT_GE(taken, 0);
  ASSERT_GE(already, 0) << "no already-downloaded reply";
  EXPECT_GE(already - taken, 3000);
  EXPECT_EQ(RepliesTo(second)[0]["status"], 0);
  for (const json& r : Records("reply", m.fileId)) {
    if (r.value("funid", 0) == 4) {
      EXPECT_EQ(r["offset"], 1 << 20);
      EXPECT_EQ(r["len"], 1 << 20);
      EXPECT_EQ(r["size"], 68);
    }
  }
}

// ---------------------------------------------------------------- free space

TEST_F(RequestTest, NoRoomOnTheFilesVolumeRefusesTheRecall) {
  StartDaemon();
  Made m = MakeStub("f", 100000, 64);
  ASSERT_TRUE(sim_.Admin("PUT", "/filepaths", json{{"fileid", m.fileId.String()}, {"volume", "NOVOL"}}.dump()));
  ASSERT_TRUE(sim_.ClearLog());
  const CatResult r = Cat(m.stub);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.bytes, 0u);
  ASSERT_TRUE(WaitReplies(m.fileId, 3, 1));
  for (const json& rep : Records("reply", m.fileId)) {
    if (rep.value("funid", 0) == 2 || rep.value("funid", 0) == 3) {
      EXPECT_EQ(rep["status"], 0x1000000a) << rep.dump();
    }
  }
  EXPECT_TRUE(IsStub(m.stub));
  EXPECT_TRUE(DownloadedChunks().empty());
  EXPECT_TRUE(LogHas("Statfs for volume NOVOL failed"));
}

TEST_F(RequestTest, ALateOrFailingLookupLetsTheRecallGoOn) {
  const struct {
    const char* name;
    const char* script;
    std::chrono::milliseconds wake;  // the free-space check gives up after 11 of these
    size_t lookups;                  // requests the lookup made
  } cases[] = {
      {"no answer in time", R"([{"delayMs":2500}])", 100ms, 1},
      {"busy every time", R"([{"status":503,"count":-1}])", 2s, 20},
      {"gone every time", R"([{"drop":true,"count":-1}])", 2s, 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions o;
    o.timings.spaceWake = c.wake;
    StartDaemon(o);
    Made m = MakeStub("f" + std::to_string(++n), 300000, 64);
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Script("/api/v1/metadata/getfilepath", c.script));
    const CatResult r = Cat(m.stub);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.sha, m.sha);
    EXPECT_TRUE(agenttest::Eventually([&] { return !IsStub(m.stub); }));
    StopDaemon();  // waits for the lookup still running
    ASSERT_TRUE(sim_.ClearFaults());
    EXPECT_EQ(LogOf("/api/v1/metadata/getfilepath").size(), c.lookups);
  }
  EXPECT_TRUE(LogHas("timeOutCnt: 11"));
}

}  // namespace
}  // namespace recalldtest
