// The Wirro and CIFS request clients against the testbed's stand-ins of the
// two servers: the exact bytes each server receives, and how replies and
// failures are judged.
#include <sys/stat.h>

#include "fixture.h"
#include "platform/paths.h"
#include "wirrosim.h"

namespace {

using namespace socktest;

// Sends requests through the agent's Wirro and CIFS clients to two wirrosim servers, which record
// the bytes and the peer address and play scripted answers. Expected requests are put together
// from these hex heads and zero-filled fields, then compared whole. The fixture starts both
// servers after the base setup, on the names platform::SocketName gives. A Wirro call reports any
// failure as its error, while a CIFS call returns an outcome that keeps a failed exchange apart
// from a request that was not accepted.
constexpr const char* kWirroAddHead = "98badcfecabacada8c2000000100000001000000" "80200000";
// The lengths are little-endian: 94100000 is 4244 and 88100000 is 4232, the size of the data that
// follows. The first is 12 larger because it also counts the three 4-byte words after itself.
constexpr const char* kWirroRemoveHead = "98badcfecabacada941000000200000001000000" "88100000";
// 90200000 is 8336, the number of bytes after this 12-byte header.
constexpr const char* kCifsHeader = "98badcfed1badefa90200000";

class Clients : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so the failure has to
    // be checked before going on.
    if (HasFatalFailure()) return;
    std::string err;
    ASSERT_TRUE(wirro_.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
    ASSERT_TRUE(cifs_.Start(platform::SocketName(platform::kCifsRequestSocket), &err)) << err;
  }
  // Mount table naming `volume` at `path`.
  void Mtab(const std::string& volume, const std::string& path) {
    ASSERT_TRUE(box_.WriteFile("/etc/mtab", volume + " " + path + " trelmvol rw 0 0\n"));
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  wirrosim::Server wirro_{wirrosim::Protocol::kWirro};
  wirrosim::Server cifs_{wirrosim::Protocol::kCifs};
};

TEST_F(Clients, AddTierRequestIsExact) {
  const std::string mount = "/media/trelm/VOL1CBV";
  ASSERT_FALSE(agent::SendEventToWirro(agent::kWirroAddTier, 1, agent::EncodeAddTierEvent("VOL1", "VOL1CBV", mount)));
  auto reqs = wirro_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The mount path goes in twice: 64 + 64 + 4096 + 4096 = 8320 bytes after the 24-byte head.
  const std::string want = Unhex(kWirroAddHead) + Field("VOL1", 64) + Field("VOL1CBV", 64) +
                           Field(mount, 4096) + Field(mount, 4096);
  EXPECT_EQ(reqs[0].bytes.size(), 24u + 8320u);
  EXPECT_EQ(Hex(reqs[0].bytes.substr(0, 24)), Hex(want.substr(0, 24)));  // InputLen 8332, MsgDataLen 8320
  EXPECT_TRUE(reqs[0].bytes == want);
  EXPECT_EQ(reqs[0].peer, "");  // no local address
}

TEST_F(Clients, RemoveTierRequestCarriesTheFullPathLength) {
  // This path is 5007 bytes long, more than its 4096-byte field. The field is cut, but the length
  // word before it still says 5007, sent as 8f 13 00 00.
  const std::string long_path = "/media/" + std::string(5000, 'p');
  for (const std::string& mount : {std::string("/media/trelm/SEC1"), long_path}) {
    SCOPED_TRACE(mount.size());
    // RemovePairFromWirro is not given a path, so the one expected in the request has to come from
    // this table.
    Mtab("SEC1", mount);
    const size_t before = wirro_.Requests().size();
    ASSERT_FALSE(agent::RemovePairFromWirro("VOL1", "SEC1", true));
    auto reqs = wirro_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::string len(4, '\0');
    for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((mount.size() >> (8 * i)) & 0xFF);
    // The data adds up to 4 + 64 + 64 + 4 + 4096 = 4232 bytes, with the path length between the
    // names and the path.
    const std::string want = Unhex(kWirroRemoveHead) + std::string("\x01\0\0\0", 4) +
                             Field("VOL1", 64) + Field("SEC1", 64) + len + Field(mount, 4096);
    EXPECT_EQ(reqs.back().bytes.size(), 24u + 4232u);
    EXPECT_TRUE(reqs.back().bytes == want) << Hex(reqs.back().bytes.substr(0, 160));
  }
}

TEST_F(Clients, WirroRepliesAndFailures) {
  // Bytes beyond the reply head are ignored, but a reply of 8 bytes fails even though it was cut
  // from a successful one. The 1500 ms delay has to outlast the client's read limit, or the late
  // answer would count as success.
  struct Case {
    const char* name;
    std::vector<wirrosim::Answer> script;
    const char* want;  // error text; "" for success
  } cases[] = {
      {"accepted", {{wirrosim::ReplyHead(0)}}, ""},
      {"accepted, longer reply", {{wirrosim::ReplyHead(0) + "trailing"}}, ""},
      {"8 bytes", {{wirrosim::ReplyHead(0).substr(0, 8)}}, "Invalid reply length from Wirro"},
      {"Err 5", {{wirrosim::ReplyHead(5)}}, "Wirro request failed for msg"},
      {"no reply", {{"", /*silent=*/true}}, "Invalid reply length from Wirro"},  // the server closed: 0 bytes
      {"no answer in time", {{wirrosim::ReplyHead(0), false, std::chrono::milliseconds(1500)}}, "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wirro_.Script(c.script);
    errs::error err = agent::SendEventToWirro(agent::kWirroAddTier, 1, "payload");
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Error();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
    }
  }
  // With the server stopped the failure comes from connecting and not from the reply, so the error
  // text differs and a log line is written.
  wirro_.Stop();
  errs::error err = agent::SendEventToWirro(agent::kWirroAddTier, 1, "payload");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("connection refused"), std::string::npos) << err.Error();
  EXPECT_TRUE(Logged("Could not connect to Wirro, err: "));
}

TEST_F(Clients, CifsRequestIsExactAndTheClientPathGoes) {
  const std::string client = box_.Path(platform::kCifsClientPath);
  struct Case {
    uint32_t cmd;
    // Unpair is called with the same mount path as pair, yet both of its path fields are expected
    // to be all zeros.
    std::string pathField;  // what the two path fields carry
  } cases[] = {{agent::kCifsPair, "/media/trelm/SEC1"}, {agent::kCifsUnpair, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const size_t before = cifs_.Requests().size();
    agent::CifsOutcome out = agent::SendCifsRequest(c.cmd, "VOL1", "SEC1", "/media/trelm/SEC1");
    EXPECT_FALSE(out.err);
    EXPECT_TRUE(out.accepted);
    auto reqs = cifs_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::string cmd(4, '\0');
    cmd[0] = static_cast<char>(c.cmd);
    // The second group holds three words, the last being 84200000 = 8324: the 4-byte command, two
    // 64-byte names and two 4096-byte paths. With the group's own 12 bytes that makes the 8336 of
    // the header.
    const std::string want = Unhex(kCifsHeader) + Unhex("100000000100000084200000") + cmd + Field("VOL1", 64) +
                             Field("SEC1", 64) + Field(c.pathField, 4096) + Field(c.pathField, 4096);
    EXPECT_EQ(reqs.back().bytes.size(), 12u + 8336u);
    EXPECT_TRUE(reqs.back().bytes == want) << Hex(reqs.back().bytes.substr(0, 40));
    EXPECT_EQ(reqs.back().peer, client);  // bound to the client path
    EXPECT_FALSE(Exists(client));         // and removed afterwards
  }
}

TEST_F(Clients, CifsRepliesThatAreNoFailure) {
  struct Case {
    const char* name;
    wirrosim::Answer answer;
    bool accepted;
  } cases[] = {
      {"Err 0", {wirrosim::ReplyHead(0)}, true},
      {"Err 3", {wirrosim::ReplyHead(3)}, false},
      {"too short", {wirrosim::ReplyHead(0).substr(0, 11)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cifs_.Script({c.answer});
    // Neither a refusal nor a reply of 11 bytes sets err; both only leave `accepted` false. A
    // caller that looks at err alone would take them for success.
    agent::CifsOutcome out = agent::SendCifsRequest(agent::kCifsPair, "VOL1", "SEC1", "/m");
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.accepted, c.accepted);
  }
  EXPECT_TRUE(Logged("CIFS request failed, err: 3"));
}

TEST_F(Clients, StaleClientPathFailsOnceThenGoes) {
  const std::string client = box_.Path(platform::kCifsClientPath);
  // A plain file already at the client path makes bind fail. The failed call still removes it,
  // which is why the second call works with no cleanup in between.
  ASSERT_TRUE(box_.WriteFile(platform::kCifsClientPath, ""));
  agent::CifsOutcome first = agent::SendCifsRequest(agent::kCifsPair, "VOL1", "SEC1", "/m");
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.err.Error().find("bind unix"), std::string::npos) << first.err.Error();
  EXPECT_FALSE(Exists(client));
  agent::CifsOutcome second = agent::SendCifsRequest(agent::kCifsPair, "VOL1", "SEC1", "/m");
  EXPECT_FALSE(second.err);
  EXPECT_TRUE(second.accepted);
}

// Exchanges from several tasks at once share the client path: they take
// turns, so none fails to bind.
TEST_F(Clients, ConcurrentCifsExchangesTakeTurns) {
  std::vector<std::jthread> tasks;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    tasks.emplace_back([&] {
      if (agent::SendCifsRequest(agent::kCifsPair, "VOL1", "SEC1", "/m").err) ++failed;
    });
  }
  // Clearing joins the threads, so the counter is final and all six exchanges have ended.
  tasks.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(cifs_.Requests().size(), 6u);
}

TEST_F(Clients, CifsServerNotListening) {
  cifs_.Stop();
  agent::CifsOutcome out = agent::SendCifsRequest(agent::kCifsPair, "VOL1", "SEC1", "/m");
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Logged("Could not connect to CIFS : "));
  // The client path is removed on this route too; if it stayed, the next request would fail to
  // bind.
  EXPECT_FALSE(Exists(box_.Path(platform::kCifsClientPath)));
}

}  // namespace
