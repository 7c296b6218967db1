// Removal of a Mirl stub with its record and chunks, against quarnsim.
#include <set>

#include "../recall/recall_fixture.h"
#include "engine/mirl/mirl.h"
#include "foundation/conc/wait_group.h"

namespace recalltest {
namespace {

class MirlStubTest : public RecallTest {};

TEST_F(MirlStubTest, DeletesRecordChunksAndStub) {
  const Stub s = MakeStub("mirlstub", {12, 4, 50});
  auto wg = std::make_shared<conc::WaitGroup>();
  // The caller adds to the group before handing it over, and the removal is what marks it done.
  wg->Add(1);
  // Run id 0, as the conversion queues it.
  ASSERT_FALSE(engine::RemoveMirlStubAndRelatedData(s.stub, 0, wg));
  // A wait of zero seconds is a plain check: the group must already be finished when the call
  // returns.
  EXPECT_TRUE(wg->WaitFor(std::chrono::seconds(0)));
  EXPECT_FALSE(Exists(s.stub));
  EXPECT_EQ(LogOf("/api/v1/objects/get_chunkinfo").size(), 1u);
  // The record first, then the chunks.
  const json metaDel = LogOf("/api/v1/objects/delete");
  const json chunkDel = LogOf("/api/v1/objects/delete_chunk_immediate");
  ASSERT_EQ(metaDel.size(), 1u);
  ASSERT_EQ(chunkDel.size(), 1u);
  // The two requests are in separate logs, so their order is read from the server's sequence
  // numbers.
  EXPECT_LT(metaDel[0]["seq"].get<int64_t>(), chunkDel[0]["seq"].get<int64_t>());
  EXPECT_EQ(json::parse(metaDel[0]["body"].get<std::string>())["fileid"], s.fileId.String());
  // Sets are compared because the order of the chunk ids in the request does not matter.
  std::set<std::string> deleted;
  const json body = json::parse(chunkDel[0]["body"].get<std::string>());
  for (const auto& c : body["chunkids"]) deleted.insert(c["chunkid"].get<std::string>());
  std::set<std::string> want;
  for (const auto& c : s.chunks) want.insert(c.String());
  EXPECT_EQ(deleted, want);
}

TEST_F(MirlStubTest, FailuresKeepTheStub) {
  const struct {
    const char* name;
    // The text of 10 characters is too short for the 16 bytes of a file identity, so no file can
    // be named to the server.
    std::string sig;  // the .cbvsig written; "-" for none, "" to keep the stub's
    const char* script;
  } cases[] = {
      {"no signature", "-", ""},
      {"signature shorter than an identity", std::string(10, 'x'), ""},
      {"chunk list not to be had", "", R"([{"status":500,"count":-1}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.ClearFaults());
    // The counts of zero below hold for one case only if the log starts empty.
    ASSERT_TRUE(sim_.ClearLog());
    const Stub s = MakeStub("keep" + std::to_string(n++), {12, 4, 50});
    if (c.sig == "-") {
      ASSERT_EQ(::lremovexattr(s.stub.c_str(), ".cbvsig"), 0);
    } else if (!c.sig.empty()) {
      ASSERT_EQ(::lsetxattr(s.stub.c_str(), ".cbvsig", c.sig.data(), c.sig.size(), 0), 0);
    }
    if (*c.script) ASSERT_TRUE(sim_.Script("/api/v1/objects/get_chunkinfo", c.script));
    auto wg = std::make_shared<conc::WaitGroup>();
    wg->Add(1);
    EXPECT_TRUE(engine::RemoveMirlStubAndRelatedData(s.stub, 0, wg));
    EXPECT_TRUE(wg->WaitFor(std::chrono::seconds(0)));  // done exactly once, also on failure
    EXPECT_TRUE(Exists(s.stub));
    // With the stub still in place, its record and chunks must stay too, or it would point at data
    // that is gone. The list of chunks is therefore needed before the first delete is sent.
    EXPECT_EQ(LogOf("/api/v1/objects/delete").size(), 0u);
    EXPECT_EQ(LogOf("/api/v1/objects/delete_chunk_immediate").size(), 0u);
  }
}

}  // namespace
}  // namespace recalltest
