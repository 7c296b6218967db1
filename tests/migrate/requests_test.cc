// The commit, clean-up and chunk-list requests and Undo against quarnsim:
// results, retries and pauses, and what the server holds afterwards.
#include "migrate_fixture.h"

namespace migtest {
namespace {

using engine::ChunkInfo;

// The log matches by prefix and some of these paths contain others: kSingle is a prefix of kDB and
// kES, and kDelFile is a prefix of kDelChunks. A log fetched with a shorter path therefore also
// holds requests to the longer ones and must be filtered by exact path before it is counted.
constexpr const char* kDB = "/api/v1/objects/upload_chunk/commit_db";
constexpr const char* kES = "/api/v1/objects/upload_chunk/commit_es";
constexpr const char* kSingle = "/api/v1/objects/upload_chunk/commit";
constexpr const char* kDelChunks = "/api/v1/objects/delete_chunk_immediate";
constexpr const char* kDelFile = "/api/v1/objects/delete";
constexpr const char* kList = "/api/v1/objects/get_chunkinfo";

using RequestsTest = MigrateTest;

// The length is tested first, so the indexes 8 and 13 are in range for a short or empty string.
// Only the first two dashes are checked, which is enough to tell an identity from "-1" and "".
bool IsUUID(const std::string& s) { return s.size() == 36 && s[8] == '-' && s[13] == '-'; }

// How many requests reached `path` exactly (the log matches prefixes).
size_t Count(const json& log, std::string_view path) {
  // Each comparison yields 0 or 1, so the sum is the number of exact matches; one fetched log can
  // be counted for several paths.
  size_t n = 0;
  for (const auto& e : log) n += e["path"] == path;
  return n;
}

// One case of the split commit: the faults scripted for each endpoint, then the error, identity,
// request counts and pauses expected. An empty script leaves that endpoint to answer normally.
struct CommitRow {
  const char* name;
  const char* db;      // fault steps, or ""
  const char* es;
  const char* single;
  const char* err;     // part of the error text; "" for none
  const char* id;      // "uuid", "-1" or ""
  // Requests expected at each endpoint, retries included; a zero proves that the step was not
  // tried at all.
  size_t dbN, esN, singleN;
  std::vector<milliseconds> pauses;
};

TEST_F(RequestsTest, SplitCommit) {
  const milliseconds s1(1000), s5(5000);
  // A 200 whose body is HTML stands for a server without the split endpoint. It is the one answer
  // in the table that leads to the single commit.
  const char* html = R"([{"status":200,"body":"<html><body>no such endpoint</body></html>"}])";
  // The first half gets 12 attempts on a busy server with a 1 s pause between them: 11 busy
  // answers still succeed on the 12th, while 12 use up all attempts after the same 11 pauses. The
  // second half gets 5 attempts with 5 s pauses. Unanswered requests get 5 attempts and no
  // recorded pause. The identity is "-1" when the server is unavailable and empty when it refuses,
  // but once the first half has succeeded it survives a failed second half.
  const std::vector<CommitRow> rows = {
      {"both halves accepted", "", "", "", "", "uuid", 1, 1, 0, {}},
      {"HTML from commit_db: the single commit", html, "", "", "", "uuid", 1, 0, 1, {}},
      {"HTML, then the single commit fails", html, "", R"([{"status":500}])", "Unable to contact metadata service ",
       "-1", 1, 0, 1, {}},
      {"500: server unavailable", R"([{"status":500}])", "", "", "Unable to contact metadata service ", "-1", 1, 0, 0,
       {}},
      {"511 is no success", R"([{"status":511,"body":"{\"fileid\":\"x\"}"}])", "", "",
       "Unable to contact metadata service ", "-1", 1, 0, 0, {}},
      {"400: refused", R"([{"status":400,"body":"bad entries"}])", "", "",
       "Quarn responded with error while commiting chunk information for file: /vol/f, errcode: 400, err: bad entries",
       "", 1, 0, 0, {}},
      {"429: refused", R"([{"status":429}])", "", "", "errcode: 429", "", 1, 0, 0, {}},
      {"200 not JSON and not HTML: no fall-back", R"([{"malformed":true}])", "", "", "invalid character",
       "", 1, 0, 0, {}},
      {"busy 11 times", R"([{"status":503,"count":11}])", "", "", "", "uuid", 12, 1, 0, Repeat(11, s1)},
      {"busy 12 times", R"([{"status":504,"count":12}])", "", "", "Unable to contact metadata service ", "-1", 12, 0,
       0, Repeat(11, s1)},
      {"no answer 4 times", R"([{"drop":true,"count":4}])", "", "", "", "uuid", 5, 1, 0, {}},
      {"no answer 5 times", R"([{"drop":true,"count":5}])", "", "", "Post \"https://", "", 5, 0, 0, {}},
      {"second half busy 5 times", "", R"([{"status":503,"count":5}])", "", "Unable to contact metadata service ",
       "uuid", 1, 5, 0, Repeat(4, s5)},
      {"second half busy 4 times", "", R"([{"status":503,"count":4}])", "", "", "uuid", 1, 5, 0, Repeat(4, s5)},
      {"second half refused", "", R"([{"status":400}])", "",
       "Quarn responded with error while commiting chunk information to es for file: /vol/f, errcode: 400", "uuid", 1,
       1, 0, {}},
      {"second half unreachable", "", R"([{"drop":true,"count":-1}])", "", "Post \"https://", "uuid", 1, 5, 0, {}},
  };
  for (const CommitRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Counts and pauses are compared as totals, so each row needs a server and a log without
    // traces of the row before.
    ResetSim();
    std::vector<ChunkInfo> chunks = UploadChunks(3);
    if (*row.db) ASSERT_TRUE(sim_.Script(kDB, row.db));
    if (*row.es) ASSERT_TRUE(sim_.Script(kES, row.es));
    if (*row.single) ASSERT_TRUE(sim_.Script(kSingle, row.single));
    auto [err, id] = engine::NotifyMetaDataOnUploadFinishSplit(9, "", Entries(chunks), "/vol/f", 9);
    if (*row.err) {
      // Only a part of the text is compared, because a transport error goes on with the URL of the
      // request.
      EXPECT_NE(err.Error().find(row.err), std::string::npos) << err.Error();
    } else {
      EXPECT_FALSE(err) << err.Error();
    }
    if (std::string(row.id) == "uuid") {
      EXPECT_TRUE(IsUUID(id)) << id;
    } else {
      EXPECT_EQ(id, row.id);
    }
    // This prefix fetches the requests to all three commit endpoints at once. The chunk uploads
    // stay out, since their path is shorter than the prefix.
    json log = sim_.Log("/api/v1/objects/upload_chunk/commit");
    EXPECT_EQ(Count(log, kDB), row.dbN);
    EXPECT_EQ(Count(log, kES), row.esN);
    EXPECT_EQ(Count(log, kSingle), row.singleN);
    // The whole list is compared, so the number, length and order of the pauses must all match.
    EXPECT_EQ(pauses_->Take(), row.pauses);
  }
}

// The body: the job id, no file identity, every chunk numbered from 1 in the
// given order; the second half names the identity the first gave.
TEST_F(RequestsTest, CommitBodies) {
  std::vector<ChunkInfo> chunks = UploadChunks(3);
  auto [err, id] = engine::NotifyMetaDataOnUploadFinishSplit(12, "", Entries(chunks), "/vol/f", 12);
  ASSERT_FALSE(err) << err.Error();
  // Neither of these two paths is a prefix of the other, so each log holds just the requests of
  // its own half.
  json db = sim_.Log(kDB), es = sim_.Log(kES);
  ASSERT_EQ(db.size(), 1u);
  ASSERT_EQ(es.size(), 2u - 1u);
  // The offsets in a commit are the positions 1, 2, 3 and not byte offsets. The bodies are
  // compared as text, so field order and the absence of spaces are checked too.
  const std::string entries = R"([{"chunkid":")" + chunks[0].ChunkNo + R"(","offset":1},{"chunkid":")" +
                              chunks[1].ChunkNo + R"(","offset":2},{"chunkid":")" + chunks[2].ChunkNo +
                              R"(","offset":3}])";
  EXPECT_EQ(db[0]["body"], R"({"jobid":12,"fileid":"","entries":)" + entries + "}");
  EXPECT_EQ(es[0]["body"], R"({"jobid":12,"fileid":")" + id + R"(","entries":)" + entries + "}");
  EXPECT_EQ(db[0]["headers"]["Authorization"][0], engine::AgentToken().Get());
  // The server now serves the committed list.
  auto [lerr, list] = engine::GetChunkInfo(id);
  ASSERT_FALSE(lerr) << lerr.Error();
  // The size has to be settled before the loop below indexes the list.
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].ChunkNo, chunks[i].ChunkNo);

  // quarnsim refuses what a correct agent never sends.
  std::vector<ChunkInfo> fresh = UploadChunks(2);
  // The rows can share the two fresh chunks because a refused commit leaves them unassigned. The
  // chunk of another file comes from the commit made above.
  struct {
    const char* name;
    std::vector<engine::ChunkCommitInfo> entries;
  } const bad[] = {
      {"a gap", {{fresh[0].ChunkNo, 1}, {fresh[1].ChunkNo, 3}}},
      {"out of order", {{fresh[1].ChunkNo, 2}, {fresh[0].ChunkNo, 1}}},
      {"a chunk twice", {{fresh[0].ChunkNo, 1}, {fresh[0].ChunkNo, 2}}},
      {"an unknown chunk", {{"00000000-0000-4000-8000-000000000001", 1}}},
      {"a chunk of another file", {{chunks[0].ChunkNo, 1}}},
      {"no entries", {}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Only the first half is called here, so the refusal is seen directly: an error with code 400
    // and an empty identity.
    auto [berr, bid] = engine::NotifyMetaDataOnUploadFinishForDB(12, "", b.entries, "/vol/g", 12);
    EXPECT_NE(berr.Error().find("errcode: 400"), std::string::npos) << berr.Error();
    EXPECT_EQ(bid, "");
  }
}

TEST_F(RequestsTest, DeleteChunks) {
  // An empty list sends nothing.
  auto [e0, a0] = engine::DeleteChunks({}, 5);
  EXPECT_FALSE(e0);
  EXPECT_FALSE(a0);
  EXPECT_TRUE(sim_.Log(kDelChunks).empty());

  // The second result, abort, is set when the server answered with a failure or stayed busy to the
  // end, but not when no answer came. A busy server gets 8 attempts with 7 pauses of 1 s; a
  // missing answer gets 5 attempts without a pause.
  struct Row {
    const char* name;
    const char* script;
    bool err, abort;
    size_t attempts;
    std::vector<milliseconds> pauses;
  } const rows[] = {
      {"deleted", "", false, false, 1, {}},
      {"busy 7 times", R"([{"status":503,"count":7}])", false, false, 8, Repeat(7, milliseconds(1000))},
      {"busy 8 times", R"([{"status":503,"count":8}])", true, true, 8, Repeat(7, milliseconds(1000))},
      {"500", R"([{"status":500}])", true, true, 1, {}},
      {"400", R"([{"status":400}])", true, true, 1, {}},
      {"no answer", R"([{"drop":true,"count":-1}])", true, false, 5, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    std::vector<ChunkInfo> chunks = UploadChunks(3);
    if (*row.script) ASSERT_TRUE(sim_.Script(kDelChunks, row.script));
    auto [err, abort] = engine::DeleteChunks(chunks, 5);
    EXPECT_EQ(static_cast<bool>(err), row.err) << err.Error();
    EXPECT_EQ(abort, row.abort);
    json log = sim_.Log(kDelChunks);
    EXPECT_EQ(log.size(), row.attempts);
    EXPECT_EQ(pauses_->Take(), row.pauses);
    // The request names the chunks by identity alone, in the order of the list and without
    // offsets.
    EXPECT_EQ(log[0]["body"], R"({"runid":5,"chunkids":[{"chunkid":")" + chunks[0].ChunkNo + R"("},{"chunkid":")" +
                                  chunks[1].ChunkNo + R"("},{"chunkid":")" + chunks[2].ChunkNo + R"("}]})");
    // A deletion that fails leaves all three chunks on the server; there is no partial result.
    EXPECT_EQ(Uploads()["chunks"], row.err ? 3 : 0);
  }
}

TEST_F(RequestsTest, DeleteFileMetaData) {
  // Without an identity there is nothing to delete, which counts as success and sends no request.
  EXPECT_FALSE(engine::DeleteFileMetaData("", 5, true));
  EXPECT_TRUE(sim_.Log(kDelFile).empty());

  // Only a 200 counts as deleted, so even a 204 gives an error. Unlike the chunk deletion, this
  // request is made once, whatever comes back.
  struct Row {
    const char* name;
    const char* script;
    bool sent;
    bool err;
  } const rows[] = {
      {"deleted, metadata sent", "", true, false},
      {"deleted, metadata not sent", "", false, false},
      {"204 is a failure", R"([{"status":204}])", true, true},
      {"503 is not retried", R"([{"status":503}])", true, true},
      {"no answer is not retried", R"([{"drop":true}])", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    std::vector<ChunkInfo> chunks = UploadChunks(2);
    // The file deletion needs a real identity, so the chunks are first committed as a file.
    auto [cerr, id] = engine::NotifyMetaDataOnUploadFinishSplit(5, "", Entries(chunks), "/vol/f", 5);
    ASSERT_FALSE(cerr) << cerr.Error();
    if (*row.script) ASSERT_TRUE(sim_.Script(kDelFile, row.script));
    errs::error err = engine::DeleteFileMetaData(id, 5, row.sent);
    EXPECT_EQ(static_cast<bool>(err), row.err) << err.Error();
    json log = sim_.Log(kDelFile);
    // The same count of one holds for every row, which shows that neither a 503 nor a dropped
    // connection is retried.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["body"], R"({"fileid":")" + id + R"(","runid":5,"undotx":true,"metadata_sent":)" +
                                  (row.sent ? "true" : "false") + "}");
    EXPECT_EQ(log[0]["headers"]["Content-Type"][0], "application/json");
    // The undo took the file and its chunks off the server.
    EXPECT_EQ(Uploads()["chunks"], row.err ? 2 : 0);
  }
}

TEST_F(RequestsTest, GetChunkInfo) {
  const std::string file = "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f011";
  struct Row {
    const char* name;
    // What the server is given for the file: "chunks" is a list of entries, "raw" the text of the
    // list itself.
    json stored;  // null: not stored
    const char* script;
    const char* err;
    std::vector<std::string> ids;
    size_t attempts;
  } const rows[] = {
      {"list in reply order, offsets dropped",
       {{"chunks", {{{"chunkid", "b"}, {"offset", 2}}, {{"chunkid", "a"}, {"offset", 1}}}}}, "", "", {"b", "a"}, 1},
      {"empty list", {{"raw", "[]"}}, "", "", {}, 1},
      {"null list", {{"raw", "null"}}, "", "", {}, 1},
      {"not a list", {{"raw", R"({"chunkid":"a"})"}}, "", "cannot unmarshal object", {}, 1},
      {"unknown file", nullptr, "", "Unable to contact meta data service ", {}, 1},
      {"busy 11 times", {{"raw", "[]"}}, R"([{"status":503,"count":11}])", "", {}, 12},
      {"busy 12 times", {{"raw", "[]"}}, R"([{"status":503,"count":12}])", "Unable to contact meta data service ",
       {}, 12},
      {"no answer", {{"raw", "[]"}}, R"([{"drop":true,"count":-1}])", "Post \"https://", {}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    if (!row.stored.is_null()) {
      // The rows are const, so the identity is added to a copy.
      json spec = row.stored;
      spec["fileid"] = file;
      ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", spec.dump()));
    }
    if (*row.script) ASSERT_TRUE(sim_.Script(kList, row.script));
    auto [err, list] = engine::GetChunkInfo(file);
    if (*row.err) {
      EXPECT_NE(err.Error().find(row.err), std::string::npos) << err.Error();
    } else {
      EXPECT_FALSE(err) << err.Error();
    }
    std::vector<std::string> ids;
    for (const ChunkInfo& c : list) {
      ids.push_back(c.ChunkNo);
      // The stored offsets 2 and 1 come back as 0, so a caller has only the order of the list to
      // go by.
      EXPECT_EQ(c.Offset, 0);
    }
    EXPECT_EQ(ids, row.ids);
    // A busy server gets 12 attempts and a missing answer 5, while an unknown file is given up
    // after the first.
    EXPECT_EQ(sim_.Log(kList).size(), row.attempts);
  }
}

// Which deletion each state sends, for each kind of identity and list.
TEST_F(RequestsTest, UndoStates) {
  // State 0 deletes the chunks whatever the identity. States 1 and 2 delete the file if there is a
  // real identity, with metadata_sent false for 1 and true for 2; with "" or "-1" they fall back
  // to deleting the chunks. States 3 and -1 send nothing, and neither does an empty chunk list
  // without an identity.
  struct Row {
    int state;
    const char* id;  // "file": a committed identity
    int chunks;
    size_t chunkDeletes, fileDeletes;
    const char* sent;  // "metadata_sent" of the file deletion
  } const rows[] = {
      {0, "", 0, 0, 0, ""},      {1, "", 0, 0, 0, ""},      {2, "", 0, 0, 0, ""},
      {0, "", 2, 1, 0, ""},      {0, "-1", 2, 1, 0, ""},    {0, "file", 2, 1, 0, ""},
      {1, "-1", 2, 1, 0, ""},    {2, "-1", 2, 1, 0, ""},    {1, "", 2, 1, 0, ""},
      {1, "file", 2, 0, 1, "false"}, {2, "file", 2, 0, 1, "true"}, {3, "file", 2, 0, 0, ""},
      {-1, "", 2, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "state " << row.state << " id '" << row.id << "' chunks " << row.chunks);
    ResetSim();
    std::vector<ChunkInfo> chunks = row.chunks ? UploadChunks(row.chunks) : std::vector<ChunkInfo>{};
    std::string id = row.id;
    if (id == "file") {
      // The committed file has two chunks of its own, apart from those handed to Undo, so a row
      // can tell which of the two deletions was chosen.
      auto [cerr, fid] = engine::NotifyMetaDataOnUploadFinishSplit(5, "", Entries(UploadChunks(2)), "/vol/f", 5);
      ASSERT_FALSE(cerr);
      id = fid;
      ASSERT_TRUE(sim_.ClearLog());
    }
    EXPECT_FALSE(engine::Undo(row.state, chunks, id, 5));
    EXPECT_EQ(sim_.Log(kDelChunks).size(), row.chunkDeletes);
    json files = json::array();
    // The prefix also brings in the chunk deletions, so the exact path is checked before an entry
    // counts as a file deletion.
    for (const auto& e : sim_.Log(kDelFile)) {
      if (e["path"] == kDelFile) files.push_back(e);
    }
    ASSERT_EQ(files.size(), row.fileDeletes);
    if (row.fileDeletes) {
      EXPECT_NE(files[0]["body"].get<std::string>().find(std::string("\"metadata_sent\":") + row.sent),
                std::string::npos);
    }
  }
  // A failed deletion is returned.
  ResetSim();
  ASSERT_TRUE(sim_.Script(kDelChunks, R"([{"status":500}])"));
  // State 0 with one chunk goes straight to the chunk deletion, whose 500 must come back as the
  // error of Undo.
  EXPECT_TRUE(engine::Undo(0, UploadChunks(1), "", 5));
}

// A file whose metadata signature does not describe the committed file is
// refused by quarnsim (the agent's undo then runs).
TEST_F(RequestsTest, ServerJudgesTheSignatureInTheMetadata) {
  std::vector<ChunkInfo> chunks = UploadChunks(2);
  auto [cerr, id] = engine::NotifyMetaDataOnUploadFinishSplit(5, "", Entries(chunks), "/vol/f", 5);
  ASSERT_FALSE(cerr);
  auto body = [&](const std::string& sig) {
    json md = json::object();
    std::vector<uint8_t> bytes(sig.begin(), sig.end());
    md[".cbvsig"] = json::binary(bytes);
    std::string b64;
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 by hand: three bytes form 24 bits, cut into four groups of 6. With two bytes left the
    // last character is '=', with one byte left the last two are.
    for (size_t i = 0; i < sig.size(); i += 3) {
      // The cast to an unsigned byte matters: a char of 0x80 or more may be negative, and its sign
      // bits would spill over the other bytes of the group.
      uint32_t v = static_cast<uint8_t>(sig[i]) << 16;
      if (i + 1 < sig.size()) v |= static_cast<uint8_t>(sig[i + 1]) << 8;
      if (i + 2 < sig.size()) v |= static_cast<uint8_t>(sig[i + 2]);
      b64 += tbl[(v >> 18) & 63];
      b64 += tbl[(v >> 12) & 63];
      b64 += i + 1 < sig.size() ? tbl[(v >> 6) & 63] : '=';
      b64 += i + 2 < sig.size() ? tbl[v & 63] : '=';
    }
    return R"({"runid":5,"tierid":1,"entry":{"fileid":")" + id +
           R"(","parentid":"root","name":"f","isfile":true,"metadata":{".cbvsig":")" + b64 + R"("}}})";
  };
  // A signature naming the file, 200 bytes of size and its two chunks.
  auto uuidBytes = [](const std::string& t) {
    // Turns the 36-character text into 16 bytes. Dashes are skipped, and each pair of hex digits
    // moves i by two, once here and once in the loop header.
    std::string b;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '-') continue;
      b += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
      ++i;
    }
    return b;
  };
  // Writes the n low bytes of v, lowest first: le(201, 8) is 0xC9 followed by seven zero bytes.
  auto le = [](uint64_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  const uint64_t size = 100 + 101;
  // The parts before the chunk list take 16 + 8 + 72 + 8 + 8 + 16 + 4 = 132 bytes, with the size
  // at 104 to 111. The two chunk identities follow, 164 bytes in all. The two variants below cut
  // at these positions, so they must change along with this layout.
  std::string good = uuidBytes(id) + le(0, 8) + std::string(72, '\0') + le(101, 8) + le(size, 8) + uuidBytes(id) +
                     le(1, 4) + uuidBytes(chunks[0].ChunkNo) + uuidBytes(chunks[1].ChunkNo);
  // Same chunks in the wrong order: everything up to byte 132 is kept and the two identities
  // change places.
  std::string swapped = good.substr(0, 132) + uuidBytes(chunks[1].ChunkNo) + uuidBytes(chunks[0].ChunkNo);
  // Only the size field is replaced, 202 in place of 201; the bytes from 112 on stay as they were.
  std::string wrongSize = good.substr(0, 104) + le(size + 1, 8) + good.substr(112);
  const std::string url = "/api/v1/objects/put_metadata";
  // The good signature goes last, which also shows that two refusals do not keep the same file
  // from being accepted afterwards.
  for (auto [sig, status] : {std::pair{wrongSize, 400}, std::pair{swapped, 400}, std::pair{good, 200}}) {
    const std::string u = sim_.URL(url), b = body(sig), token = engine::AgentToken().Get();
    https::Request req = https::Request::JSON(u, b, token);
    std::string out;
    https::BodySink sink = https::BodySink::String(&out);
    https::Response resp;
    // A 400 is still an answer, so the call itself must succeed for all three; the verdict is in
    // the status.
    ASSERT_FALSE(engine::AgentHTTPClient()->Do(req, sink, &resp));
    EXPECT_EQ(resp.status, status) << out;
  }
  json sigs = Uploads()["signatures"];
  // The server records refused signatures as well, in the order they were sent, so the indexes
  // below follow the loop above.
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_FALSE(sigs[0]["ok"]);
  EXPECT_FALSE(sigs[1]["ok"]);
  EXPECT_TRUE(sigs[2]["ok"]) << sigs.dump();
}

}  // namespace
}  // namespace migtest
