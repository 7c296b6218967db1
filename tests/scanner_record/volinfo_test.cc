// The volume information file through the emulator, and the JSON of the
// status and summary records against Go's.
#include "scanner/volinfo/volinfo.h"

#include "foundation/gojson.h"
#include "scanner_common/fixture.h"
#include "scanner_common/oracle.h"

namespace {

using scanner::volinfo::XmlParseToJson;

// Feeds volume descriptions from the emulator to XmlParseToJson and checks the pair it returns, a
// summary and a queued status, both for a volume that exists and for one that does not. The
// fixture adds nothing to the shared volume test but a name. The last test needs no volume: it
// marshals hand-made records and compares the text with Go's answer for the same values.
class VolInfoTest : public scantest::VolumeTest {};

TEST_F(VolInfoTest, SummaryAndQueuedStatus) {
  nlohmann::json m = Model();
  m["volumes"][0]["files"] = 42;
  m["volumes"][0]["size"] = 1048576;
  m["volumes"][0]["freeSize"] = 524288;
  ASSERT_TRUE(emu().Load(m));
  // Whole seconds, read before the call, are a lower bound for StartTime; the call may end within
  // the same second, so the check allows equality.
  const int64_t before = std::time(nullptr);
  auto [summary, status] = XmlParseToJson(scanner::volinfo::VolumeInfoPath("VOL1"), "SRV1", 9, 1700000000);
  EXPECT_EQ(summary.VolumeID, "vol1-id");
  EXPECT_EQ(summary.VolumeName, "VOL1");
  EXPECT_EQ(summary.PoolName, "POOL1");
  EXPECT_EQ(summary.Files, 42u);
  EXPECT_EQ(summary.Size, 1048576u);
  EXPECT_EQ(summary.FreeSize, 524288u);
  // The model sets no used size. It is the size less the free size: 1048576 - 524288 = 524288.
  EXPECT_EQ(summary.UsedSize, 524288u);
  EXPECT_EQ(summary.ServerName, "SRV1");
  EXPECT_EQ(summary.LastScannedTime, 1700000000);
  EXPECT_EQ(summary.ScannerRunID, 9u);
  EXPECT_EQ(summary.FileID, "");
  EXPECT_FALSE(summary.IsIncr);
  EXPECT_EQ(status.AgentName, "SRV1");
  EXPECT_EQ(status.VolumeID, "vol1-id");
  EXPECT_EQ(status.VolumeName, "VOL1");
  // The 9 passed in arrives as ScannerRunID; RunID stays 0 in a queued status.
  EXPECT_EQ(status.RunID, 0u);
  EXPECT_EQ(status.ScannerRunID, 9u);
  EXPECT_EQ(status.Status, "queued");
  EXPECT_EQ(status.Description, "Queued for scanning");
  EXPECT_GE(status.StartTime, before);
  EXPECT_GE(status.EndTime, status.StartTime);
}

TEST_F(VolInfoTest, MissingOrUnreadable) {
  // No such volume: an empty summary, and only the log line tells.
  auto [summary, status] = XmlParseToJson(scanner::volinfo::VolumeInfoPath("NOVOL"), "SRV1", 1, 5);
  EXPECT_EQ(summary.VolumeID, "");
  EXPECT_EQ(summary.Size, 0u);
  EXPECT_EQ(status.Status, "queued");
  EXPECT_NE(Logs().find("VolInfo XmlParse"), std::string::npos);
  EXPECT_EQ(scanner::volinfo::VolumeInfoPath("../x"), "");

  // A size that is not a number leaves the sizes 0.
  scanner::volinfo::VolumeSummaryXml x;
  x.Info.Size = "lots of bytes";
  // The leading 5 must not count as a value: a parser that stops at the first non-digit would give
  // 5 where 0 is expected.
  x.Info.FreeSize = "5 bytes";
  const auto j = scanner::volinfo::CopyToJson(x);
  EXPECT_EQ(j.Size, 0u);
  EXPECT_EQ(j.FreeSize, 0u);
  EXPECT_NE(Logs().find("VolInfo copytojson"), std::string::npos);
}

TEST(StatusJson, AgainstGo) {
  // Go's encoder writes angle brackets and the ampersand as unicode escapes by default, so these
  // strings show whether Marshal does the same.
  scanner::ScannerStatus s{"SRV1", "v<1>", "VOL1", 5, 0, 3, 6, 7, "running", "Started scan for volume"};
  scanner::ScannerStatus t{"", "", "", 0, 4, 0, 0, 0, "failed", "a & b"};
  scanner::VolumeSummaryJson v{"SRV1", "vid", "", "VOL1", "POOL1", 1, 2, 1, 1, 9, 0, false};
  scanner::VolumeSummaryJson w{"SRV1", "vid", "fid", "VOL1", "POOL1", 1, 2, 1, 1, 9, 12, true};
  std::vector<nlohmann::json> lines;
  std::vector<std::string> mine;
  for (const auto& x : {s, t}) {
    std::string out;
    ASSERT_FALSE(gojson::Marshal(x, out));
    // Both lists grow in step, so index i means the same record in each.
    mine.push_back(out);
    lines.push_back({{"kind", "status"}, {"status", nlohmann::json::parse(out)}});
  }
  for (const auto& x : {v, w}) {
    std::string out;
    ASSERT_FALSE(gojson::Marshal(x, out));
    mine.push_back(out);
    // Go reads the summary through its own keys; "FileID" matches without regard to case.
    lines.push_back({{"kind", "summary"}, {"summary", nlohmann::json::parse(out)}});
  }
  const auto answers = scantest::AskGo(lines);
  // This has to end the test on a mismatch: the loop below indexes the answers by the size of the
  // other list.
  ASSERT_EQ(answers.size(), mine.size()) << "the oracle did not run";
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], answers[i].json) << i;
}

}  // namespace
