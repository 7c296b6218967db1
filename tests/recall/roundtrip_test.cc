// Files migrated by the real migration step (chunks uploaded to quarnsim,
// signature written, stub made, primary deleted) are recalled to their
// original bytes, and the server sees exactly the file's chunks deleted.
#include <set>

#include "migrate_fixture.h"

namespace recalltest {
namespace {

using RoundTrip = MigratedRecallTest;

TEST_F(RoundTrip, MigratedFilesRecallToTheirBytes) {
  const struct {
    const char* name;
    int64_t chunkKiB;
    size_t size;
    bool listFetched;  // the signature names fewer chunks than the file has
  } cases[] = {
      {"small", 64, 200 * 1024 + 17, false},
      {"many", 1, 60 * 1024 + 5, true},  // 61 chunks, the signature names 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (char& ch : data) ch = static_cast<char>(rng_());
    const std::string stub = Migrate(c.name, data, c.chunkKiB);
    ASSERT_TRUE(Exists(stub));
    ASSERT_TRUE(sim_.ClearLog());

    const std::string target = prim_.mount_point() + "/d/" + c.name;
    ASSERT_EQ(engine::RecallFile(target, stub, kRun, prim_.mount_point()), "");
    EXPECT_EQ(Sha256(ReadAll(target).value_or("")), Sha256(data));
    EXPECT_FALSE(Exists(stub));
    EXPECT_FALSE(Exists(target + ".download"));

    const size_t count = (c.size + c.chunkKiB * 1024 - 1) / (c.chunkKiB * 1024);
    EXPECT_EQ(LogOf("/api/v1/objects/get_chunkinfo").size(), c.listFetched ? 1u : 0u);
    std::set<std::string> downloaded;
    for (const auto& e : LogOf("/api/v1/objects/download_chunk")) {
      const json arg = json::parse(e["headers"]["Vorn-Arg"][0].get<std::string>());
      downloaded.insert(arg["chunkid"].get<std::string>());
    }
    EXPECT_EQ(downloaded.size(), count);
    const json metaDel = LogOf("/api/v1/objects/delete");
    const json chunkDel = LogOf("/api/v1/objects/delete_chunk_immediate");
    ASSERT_EQ(metaDel.size(), 1u);
    ASSERT_EQ(chunkDel.size(), 1u);
    std::set<std::string> deleted;
    const json body = json::parse(chunkDel[0]["body"].get<std::string>());
    for (const auto& ch : body["chunkids"]) deleted.insert(ch["chunkid"].get<std::string>());
    EXPECT_EQ(deleted, downloaded);
    EXPECT_EQ(body["chunkids"].size(), count);
  }
}

}  // namespace
}  // namespace recalltest
