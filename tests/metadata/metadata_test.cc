// Directory and file metadata uploads on emulated volumes against quarnsim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../jobs/engine_fixture.h"
#include "engine/metadata/metadata.h"

namespace enginetest {
namespace {

using engine::UploadDirMetadata;
using engine::UploadFileMetadata;

const char* kId1 = "11111111-2222-4333-8444-555555555555";
const char* kId2 = "66666666-7777-4888-8999-aaaaaaaaaaaa";

std::string Cbvsig(const std::string& id) { return R"({"fileid":")" + id + R"("})"; }

class MetadataTest : public EngineTest {};

// The records: keys in order, root parent, the attribute map byte-sorted and
// Base64, "yolvar.metadata2" always there, an empty value as "".
TEST_F(MetadataTest, DirectoryRecordAndIdentity) {
  SetAttr(P(), "B.attr", "\x01\x02\x03");
  SetAttr(P(), "a.attr", "");
  auto [err, down] = UploadDirMetadata(9, 4, P(), P(), false);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(down);

  const auto raw = RawBodies(kPutMetadata);
  ASSERT_EQ(raw.size(), 1u);
  const std::string expectStart =
      R"({"runid":9,"tierid":4,"entry":{"fileid":"","parentid":"root","name":"VOL1","isfile":false,"metadata":{)";
  EXPECT_EQ(raw[0].substr(0, expectStart.size()), expectStart) << raw[0];
  const json body = json::parse(raw[0]);
  const json& md = body["entry"]["metadata"];
  EXPECT_EQ(md["B.attr"], "AQID");
  EXPECT_EQ(md["a.attr"], "");
  EXPECT_TRUE(md.contains("yolvar.metadata2"));
  EXPECT_TRUE(md.contains("yolvar.wirrostat"));
  // Byte order: "B" (0x42) before "a" (0x61) before "y".
  EXPECT_LT(raw[0].find("\"B.attr\""), raw[0].find("\"a.attr\""));
  EXPECT_LT(raw[0].find("\"a.attr\""), raw[0].find("\"yolvar."));

  const json meta = Metadata();
  ASSERT_EQ(meta["entries"].size(), 1u);
  const std::string id = meta["entries"][0]["fileid"];
  EXPECT_EQ(GetAttr(P(), ".cbvsig"), Cbvsig(id));

  // The next run sends that identity; the server keeps it; nothing changes.
  ResetServer();
  std::tie(err, down) = UploadDirMetadata(10, 4, P(), P(), false);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(Bodies(kPutMetadata).size(), 1u);
  EXPECT_EQ(Bodies(kPutMetadata)[0]["entry"]["fileid"], id);
  // The map now holds the identity attribute too.
  EXPECT_TRUE(Bodies(kPutMetadata)[0]["entry"]["metadata"].contains(".cbvsig"));
  EXPECT_EQ(GetAttr(P(), ".cbvsig"), Cbvsig(id));
}

// What the directory's own ".cbvsig" holds decides what is sent and whether
// the attribute is written.
TEST_F(MetadataTest, DirectoryIdentityCases) {
  struct Case {
    const char* name;
    std::optional<std::string> own;  // the directory's ".cbvsig" before
    const char* reply;               // put_metadata's 200 body ("" = the server's own)
    bool skip;
    size_t posts;
    const char* sentId;
    std::optional<std::string> after;  // the attribute after ("" = the server's new identity)
    bool err;
  } cases[] = {
      {"new", std::nullopt, "", false, 1, "", "", false},
      {"kept", Cbvsig(kId1), "", false, 1, kId1, Cbvsig(kId1), false},
      {"server gives another", Cbvsig(kId1), R"({"fileid":"66666666-7777-4888-8999-aaaaaaaaaaaa"})", false, 1, kId1,
       Cbvsig(kId1), false},
      {"not JSON", std::string("garbage"), "", false, 1, "", std::string("garbage"), false},
      {"skip with identity", Cbvsig(kId1), "", true, 0, nullptr, Cbvsig(kId1), false},
      {"skip, identity not JSON", std::string("garbage"), "", true, 0, nullptr, std::string("garbage"), true},
      {"skip without identity", std::nullopt, "", true, 1, "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    const std::string parent = P() + "/d" + std::to_string(n++);
    MakeDir(parent);
    SetAttr(parent, ".cbvsig", Cbvsig(kId2));
    const std::string dir = parent + "/x";
    MakeDir(dir);
    if (c.own) SetAttr(dir, ".cbvsig", *c.own);
    if (*c.reply) {
      ASSERT_TRUE(sim_.Script(kPutMetadata, json::array({{{"status", 200}, {"body", c.reply}}}).dump()));
    }
    auto [err, down] = UploadDirMetadata(1, 2, dir, P(), c.skip);
    EXPECT_EQ(static_cast<bool>(err), c.err) << (err ? err.Error() : "");
    EXPECT_FALSE(down);
    const auto bodies = Bodies(kPutMetadata);
    ASSERT_EQ(bodies.size(), c.posts);
    if (c.posts) {
      EXPECT_EQ(bodies[0]["entry"]["fileid"], c.sentId);
      EXPECT_EQ(bodies[0]["entry"]["parentid"], kId2);
      EXPECT_EQ(bodies[0]["entry"]["name"], "x");
    }
    std::string expectAfter = c.after.value_or("");
    if (c.after && c.after->empty()) {
      const json meta = Metadata();
      ASSERT_EQ(meta["entries"].size(), 1u);
      expectAfter = Cbvsig(meta["entries"][0]["fileid"]);
    }
    EXPECT_EQ(GetAttr(dir, ".cbvsig"), c.after ? std::optional(expectAfter) : std::nullopt);
  }
  EXPECT_TRUE(Logged("Quarn returned new fileid for a directory"));
  EXPECT_TRUE(Logged("Failed to unmarshal .cbvsig attribute for"));
}

// A directory whose parent has no identity is not sent.
TEST_F(MetadataTest, DirectoryWithoutParentIdentity) {
  MakeDir(P() + "/a");
  MakeDir(P() + "/a/b");
  auto [err, down] = UploadDirMetadata(1, 2, P() + "/a/b", P(), false);
  EXPECT_TRUE(err);
  EXPECT_FALSE(down);
  EXPECT_TRUE(Bodies(kPutMetadata).empty());
  EXPECT_TRUE(Logged("Could not get size of attribute .cbvsig from directory  " + P() + "/a"));
}

// Answers of the server: which count as accepted, which as the service being
// down, how often each is retried and with which pauses.
TEST_F(MetadataTest, AnswersAndRetries) {
  SetAttr(P(), ".cbvsig", Cbvsig(kId2));
  MakeDir(P() + "/d");
  SetAttr(P() + "/d", ".cbvsig", Cbvsig(kId1));
  const std::string file = P() + "/d/f.txt";
  WriteFile(file, 10);
  struct Case {
    const char* name;
    bool isFile;
    const char* script;
    size_t posts;
    size_t pauses;
    const char* error;  // "" none; "*" any
    bool down;
  } cases[] = {
      {"file 201", true, R"([{"status":201}])", 1, 0, "", false},
      {"file 400", true, R"([{"status":400}])", 1, 0,
       "Failed to upload metadata information for file: FILE, received failure from Quarn, status = 400\n", false},
      {"file 429", true, R"([{"status":429}])", 1, 0,
       "Failed to upload metadata information for file: FILE, received failure from Quarn, status = 429\n", false},
      {"file 502", true, R"([{"status":502}])", 1, 0, "Not able to contact meta data service", true},
      // Only a 2xx answer means the record was stored.
      {"file 512", true, R"([{"status":512}])", 1, 0, "Not able to contact meta data service", true},
      {"file 302", true, R"([{"status":302}])", 1, 0, "Not able to contact meta data service", true},
      {"file 503 then 200", true, R"([{"status":503,"count":2}])", 3, 2, "", false},
      {"file 503 always", true, R"([{"status":503,"count":-1}])", 8, 7, "Not able to contact meta data service", true},
      {"file 504 always", true, R"([{"status":504,"count":-1}])", 8, 7, "Not able to contact meta data service", true},
      {"file unreachable", true, R"([{"drop":true,"count":-1}])", 5, 0, "*", false},
      {"dir 400", false, R"([{"status":400}])", 1, 0, "Not able to contact meta data service", true},
      {"dir 201", false, R"([{"status":201}])", 1, 0, "Not able to contact meta data service", true},
      {"dir 503 always", false, R"([{"status":503,"count":-1}])", 7, 6, "Not able to contact meta data service", true},
      {"dir unreachable", false, R"([{"drop":true,"count":-1}])", 5, 0, "*", true},
      {"dir reply not JSON", false, R"([{"malformed":true}])", 1, 0, "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    ASSERT_TRUE(sim_.Script(kPutMetadata, c.script));
    auto [err, down] = c.isFile ? UploadFileMetadata(3, 2, kId2, file) : UploadDirMetadata(3, 2, P() + "/d", P(), false);
    std::string want = c.error;
    if (auto at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, file);
    if (want.empty()) {
      EXPECT_FALSE(err) << err.Error();
    } else {
      ASSERT_TRUE(err);
      if (want != "*") EXPECT_EQ(err.Error(), want);
    }
    EXPECT_EQ(down, c.down);
    EXPECT_EQ(sim_.Log(kPutMetadata).size(), c.posts);
    EXPECT_EQ(pauses_->Take(), std::vector<milliseconds>(c.pauses, milliseconds(1000)));
  }
}

// The file record: its identity, its directory's identity as parent, every
// attribute (the stub signature included).
TEST_F(MetadataTest, FileRecord) {
  MakeDir(P() + "/d");
  SetAttr(P() + "/d", ".cbvsig", Cbvsig(kId1));
  const std::string file = P() + "/d/f.txt";
  WriteFile(file, 10);
  SetAttr(file, ".cbvsig", std::string("\x00\x01\xff", 3));
  auto [err, down] = UploadFileMetadata(5, 6, kId2, file);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(down);
  const json meta = Metadata();
  ASSERT_EQ(meta["entries"].size(), 1u);
  const json& e = meta["entries"][0];
  EXPECT_EQ(e["fileid"], kId2);
  EXPECT_EQ(e["parentid"], kId1);
  EXPECT_EQ(e["name"], "f.txt");
  EXPECT_EQ(e["isfile"], true);
  EXPECT_EQ(e["runid"], 5);
  EXPECT_EQ(e["tierid"], 6);
  EXPECT_EQ(e["metadata"][".cbvsig"], "AAH/");
  EXPECT_EQ(e["metadata"]["yolvar.metadata2"].get<std::string>().size(), 428u);  // 320 bytes in Base64
  EXPECT_TRUE(e["metadata"].contains("yolvar.wirrostat"));
}

// Given the open file's descriptor path, the record's attributes come from
// the open file whatever its name leads to by then; a list longer than the
// first read (about 2 KiB of names) is sent whole.
TEST_F(MetadataTest, FileRecordFromTheOpenFile) {
  MakeDir(P() + "/d");
  SetAttr(P() + "/d", ".cbvsig", Cbvsig(kId1));
  const std::string file = P() + "/d/f";
  WriteFile(file, 10);
  std::vector<std::string> names;
  for (int i = 0; i < 48; ++i) {
    names.push_back("an-attribute-with-a-long-name-" + std::to_string(100 + i));
    SetAttr(file, names.back().c_str(), "v");
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename(file.c_str(), (P() + "/d/moved").c_str()), 0);
  WriteFile(file, 3);
  SetAttr(file, "intruder", "x");
  auto [err, down] = UploadFileMetadata(5, 6, kId2, file, "/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(down);
  const json meta = Metadata();
  ASSERT_EQ(meta["entries"].size(), 1u);
  const json& e = meta["entries"][0];
  EXPECT_EQ(e["name"], "f");
  EXPECT_EQ(e["parentid"], kId1);
  EXPECT_FALSE(e["metadata"].contains("intruder")) << "the attributes of the file now at the path were sent";
  for (const std::string& n : names) EXPECT_EQ(e["metadata"].value(n, ""), "dg==") << n;
  EXPECT_TRUE(e["metadata"].contains("yolvar.metadata2"));
}

// A file whose directory has no identity (or an unreadable one) is not sent.
TEST_F(MetadataTest, FileWithoutParentIdentity) {
  MakeDir(P() + "/d");
  WriteFile(P() + "/d/f", 1);
  auto [err, down] = UploadFileMetadata(1, 2, kId1, P() + "/d/f");
  EXPECT_TRUE(err);
  EXPECT_FALSE(down);
  SetAttr(P() + "/d", ".cbvsig", "{");
  std::tie(err, down) = UploadFileMetadata(1, 2, kId1, P() + "/d/f");
  EXPECT_TRUE(err);
  EXPECT_FALSE(down);
  EXPECT_TRUE(Bodies(kPutMetadata).empty());
  EXPECT_TRUE(Logged("Failed to upload file metadata for file " + P() + "/d/f, failed to unmarshal .cbvsig"));
}

// Names that are not valid UTF-8 go out as the server's decoder would read
// them (U+FFFD per invalid byte); nothing throws and the line is logged.
TEST_F(MetadataTest, NamesNotUTF8) {
  const std::string dir = P() + "/bad\xff\xfe";
  MakeDir(dir);
  SetAttr(P(), ".cbvsig", Cbvsig(kId1));
  SetAttr(dir, "attr\xc3", "v");
  auto [err, down] = UploadDirMetadata(1, 2, dir, P(), false);
  ASSERT_FALSE(err) << err.Error();
  const auto raw = RawBodies(kPutMetadata);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw[0].find(R"("name":"bad\ufffd\ufffd")"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find(R"("attr\ufffd":"dg==")"), std::string::npos) << raw[0];
  EXPECT_TRUE(Logged("holds a name that is not valid UTF-8"));
  // The directory still got its identity.
  EXPECT_TRUE(GetAttr(dir, ".cbvsig").has_value());
}

// Codec pieces without a server.
TEST(MetadataCodec, ResponseAndCbvsig) {
  engine::MetadataUploadResponse r;
  EXPECT_FALSE(engine::DecodeMetadataResponse(R"({"FileId":"x","other":1})", r));
  EXPECT_EQ(r.FileId, "x");
  EXPECT_FALSE(engine::DecodeMetadataResponse(R"({})", r));
  EXPECT_EQ(r.FileId, "");
  EXPECT_TRUE(engine::DecodeMetadataResponse("nope", r));
  EXPECT_EQ(engine::EncodeDirCbvsig({kId1}), Cbvsig(kId1));
  EXPECT_EQ(engine::EncodeMetadataArg(1, 2, "", "root", "a<b", false, {}, nullptr),
            R"({"runid":1,"tierid":2,"entry":{"fileid":"","parentid":"root","name":"a\u003cb","isfile":false,"metadata":{}}})");
}

}  // namespace
}  // namespace enginetest
