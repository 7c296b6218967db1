// The pieces of the file-status check that need no volume: the chunk-list
// comparison, chunk identities, request paths, the volume state and the
// registrations of queued checks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "engine/filestatus/filestatus.h"

namespace {

using engine::ChunkInfoArr;
using List = std::vector<ChunkInfoArr>;

// The list a 3-chunk file gives: offsets 1..3, hashes h1..h3.
List Local3() { return {{"", 1, "h1"}, {"", 2, "h2"}, {"", 3, "h3"}}; }

// Chunks pair up by offset through a map, so list order and ChunkID play no part, and spaces
// around a server hash are ignored. Both sides must cover the same offsets: in the list counted
// from 0, offset 1 holds h2 where the file has h1, and offset 3 is absent.
TEST(CompareChunks, UnchangedOnlyForAnExactCover) {
  const std::string a = "00000000-0000-0000-0000-00000000000a";
  const struct {
    const char* name;
    List server;
    bool unchanged;
  } cases[] = {
      {"same", {{a, 1, "h1"}, {a, 2, "h2"}, {a, 3, "h3"}}, true},
      {"other order and identities", {{"x", 3, "h3"}, {"y", 1, "h1"}, {"z", 2, "h2"}}, true},
      {"blanks around a hash", {{a, 1, "  h1"}, {a, 2, "h2 "}, {a, 3, " h3 "}}, true},
      {"a tab is no blank", {{a, 1, "h1\t"}, {a, 2, "h2"}, {a, 3, "h3"}}, false},
      {"one hash differs", {{a, 1, "h1"}, {a, 2, "hX"}, {a, 3, "h3"}}, false},
      {"one chunk fewer", {{a, 1, "h1"}, {a, 2, "h2"}}, false},
      {"one chunk more", {{a, 1, "h1"}, {a, 2, "h2"}, {a, 3, "h3"}, {a, 4, "h4"}}, false},
      // The map keeps one of the two entries for offset 2 and the lengths
      // agree: the list still leaves chunk 3 out.
      {"repeated offset", {{a, 1, "h1"}, {a, 2, "h2"}, {a, 2, "h2"}}, false},
      {"offset out of range", {{a, 1, "h1"}, {a, 2, "h2"}, {a, 4, "h3"}}, false},
      {"counted from 0", {{a, 0, "h1"}, {a, 1, "h2"}, {a, 2, "h3"}}, false},
      {"empty against a file", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::compareChunks(c.server, Local3()), c.unchanged);
  }
  EXPECT_TRUE(engine::compareChunks({}, {}));  // an empty file and an empty list
}

// Three entries give two keys, as offset 2 goes from "first" to "second". A list's length
// therefore doesn't prove that it names that many different chunks.
TEST(ChunkMap, ALaterEntryReplacesAnEarlierOne) {
  const auto m = engine::getChunkMap({{"", 2, "first"}, {"", 1, "one"}, {"", 2, "second"}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(1), "one");
  EXPECT_EQ(m.at(2), "second");
}

TEST(ChunkIds, ListOrderAndTheFirstBadText) {
  const std::string u1 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string u2 = "6BA7B811-9DAD-11D1-80B4-00C04FD430C8";
  auto [ids, err] = engine::getChunkIds({{u2, 1, ""}, {u1, 2, ""}});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(ids.size(), 2u);
  // u2 went in as upper case and String() gives lower case, so a comparison with received text has
  // to allow for that.
  EXPECT_EQ(ids[0].String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(ids[1].String(), u1);

  // One unreadable text voids the whole result: u1 is valid and stands before it, yet the returned
  // list is empty rather than partial.
  auto [none, bad] = engine::getChunkIds({{u1, 1, ""}, {"not-a-uuid", 2, ""}, {"", 3, ""}});
  EXPECT_TRUE(bad);
  EXPECT_TRUE(none.empty());

  // What the signature is written from: offset order, ties kept in list order.
  const List sorted = engine::SortedByOffset({{"c", 3, ""}, {"a", 1, ""}, {"b1", 2, ""}, {"b2", 2, ""}});
  std::vector<std::string> order;
  for (const auto& c : sorted) order.push_back(c.ChunkID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

TEST(RequestPaths, JoinedCleanedAndKeptBelowTheVolume) {
  // getFileAbsPath skips empty folders and resolves "..": /m/V/a//b/../c becomes /m/V/a/c.
  // Refusing such parts is the work of RequestFilePath, tested below.
  EXPECT_EQ(engine::getFileAbsPath("/m/V", {"a", "", "b"}, "f"), "/m/V/a/b/f");
  EXPECT_EQ(engine::getFileAbsPath("/m/V/", {"a//b", "..", "c"}, "f"), "/m/V/a/c/f");

  // The NUL rows pass an explicit length, because a string built from the bare literal would end
  // at the NUL: "f\0" would turn into the valid name "f".
  const struct {
    const char* name;
    std::vector<std::string> folders;
    std::string file;
    std::string path;  // "" when refused
  } cases[] = {
      {"plain", {"a", "b"}, "f", "/m/V/a/b/f"},
      {"empty folders are skipped", {"", "a", ""}, "f", "/m/V/a/f"},
      {"no folders", {}, "f", "/m/V/f"},
      {"dot-dot folder", {"..", "W"}, "f", ""},
      {"dot folder", {"."}, "f", ""},
      {"slash in a folder", {"a/../../W"}, "f", ""},
      {"NUL in a folder", {std::string("a\0b", 3)}, "f", ""},
      {"empty name", {"a"}, "", ""},
      {"dot name", {"a"}, ".", ""},
      {"dot-dot name", {"a"}, "..", ""},
      {"slash in the name", {}, "../W/f", ""},
      {"NUL in the name", {}, std::string("f\0", 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, err] = engine::RequestFilePath("/m/V", c.folders, c.file);
    EXPECT_EQ(path, c.path);
    // A refusal gives an error together with an empty path, so the row's path alone tells which
    // outcome is expected.
    EXPECT_EQ(static_cast<bool>(err), c.path.empty());
  }
}

TEST(VolumeStatus, TheCachedEventOrZero) {
  // Cached events outlive a test, so they are cleared at both ends; an event left for V would
  // break the expected 0.
  engine::ResetStateForTest();
  EXPECT_EQ(engine::getVolumeStatus("V"), 0);
  engine::SetVolumeEvent("V", engine::kVolumeOffline);
  EXPECT_EQ(engine::getVolumeStatus("V"), 0x1234);
  engine::SetVolumeEvent("V", engine::kVolumeOnline);
  EXPECT_EQ(engine::getVolumeStatus("V"), 0x5678);
  EXPECT_EQ(engine::getVolumeStatus("W"), 0);
  engine::ResetStateForTest();
}

TEST(Registrations, ByIdentityAndByName) {
  engine::ResetStateForTest();
  EXPECT_FALSE(engine::IsTTLRunningForThisFile("id1", "a.txt"));
  EXPECT_TRUE(engine::AddTTLRunningForThisFile("id1", "a.txt"));
  // Either key is enough for a match: id1 under another name, or a.txt under another identity. Add
  // refuses on the same rule.
  EXPECT_TRUE(engine::IsTTLRunningForThisFile("id1", "other"));
  EXPECT_TRUE(engine::IsTTLRunningForThisFile("id2", "a.txt"));
  EXPECT_FALSE(engine::AddTTLRunningForThisFile("id1", "b.txt"));
  EXPECT_FALSE(engine::AddTTLRunningForThisFile("id2", "a.txt"));
  // A refused entry registers nothing.
  EXPECT_FALSE(engine::IsTTLRunningForThisFile("id2", "b.txt"));
  engine::RemoveTTLRunningForThisFile("id1", "a.txt");
  EXPECT_FALSE(engine::IsTTLRunningForThisFile("id1", "a.txt"));
  // This succeeds only if the removal freed the name as well as the identity, since id2 asks for
  // the same a.txt.
  EXPECT_TRUE(engine::AddTTLRunningForThisFile("id2", "a.txt"));
  engine::ResetStateForTest();
}

// Calls racing for one file, sharing its identity or its name: exactly one
// registers it.
TEST(Registrations, OneWinnerAmongConcurrentCalls) {
  engine::ResetStateForTest();
  for (bool byName : {false, true}) {
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> winners{0};
      {
        // The inner scope ends the jthreads, whose destructors join, so all eight calls are over
        // before winners is read.
        std::vector<std::jthread> calls;
        for (int t = 0; t < 8; ++t) {
          calls.emplace_back([&, t] {
            const std::string own = std::to_string(t);
            const std::string id = byName ? "id-" + own : "same-id";
            const std::string name = byName ? "same-name" : "name-" + own;
            // Several threads can pass the first check before one of them registers, so the single
            // winner depends on Add testing and inserting as one step.
            if (!engine::IsTTLRunningForThisFile(id, name) && engine::AddTTLRunningForThisFile(id, name)) ++winners;
          });
        }
      }
      EXPECT_EQ(winners.load(), 1);
      // The winner doesn't remove its entry; without this reset the next round would find the
      // shared key taken and count 0 winners.
      engine::ResetStateForTest();
    }
  }
}

}  // namespace
