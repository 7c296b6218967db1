// The configuration record's JSON, checked against Go's encoding/json.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/discovery/agtconfig.h"

namespace discovery {
namespace {

// Pins the JSON form of AgtQuarnInfo: exact output, decoding rules and error text. The first tests
// compare against literals; the last one gives the same corpus to a Go program and to
// UnmarshalAgtQuarnInfo, then compares the re-encoded records and the errors row by row. The
// record built here leaves DataServers and a few strings unset, so that null and empty output are
// covered as well.
AgtQuarnInfo Sample() {
  AgtQuarnInfo c;
  c.Agi = {3, "CN=fs1,O=corp", "no"};
  c.Asi.Version = 2;
  c.Asi.Fdn = "CN=fs1,O=corp";
  c.Asi.Id = "agent-7";
  c.Asi.GatewayServers = std::vector<std::string>{"gw1:443", "gw2"};
  c.Asi.AgentsIsEnabled = "yes";
  c.Asi.AgtPort = "65300";
  c.Asi.Throttleduration = 30;
  c.Asi.Throttlefilelimit = 500;
  c.Asi.IsOfflineModeActive = "no";
  c.Asi.LogLvl = "info";
  return c;
}

TEST(AgtConfigJson, WritesExactKeysCompactWithNull) {
  // The whole text is compared, so member order and key spelling are part of the format, including
  // the two keys that start with a capital among lower-case ones. An unset list is written as
  // null, an unset string as "".
  EXPECT_EQ(MarshalAgtQuarnInfo(Sample()),
            R"({"Agi":{"version":3,"fdn":"CN=fs1,O=corp","useinsecure":"no"},)"
            R"("Asi":{"version":2,"fdn":"CN=fs1,O=corp","id":"agent-7","gatewayservers":["gw1:443","gw2"],)"
            R"("dataservers":null,"agentisenabled":"yes","agtport":"65300","rcagtport":"","scanport":"",)"
            R"("throttleenabled":"","throttleduration":30,"Throttlefilelimit":500,)"
            R"("IsOfflineModeActive":"no","loglvl":"info"}})");
}

TEST(AgtConfigJson, ReadsAsGoDoes) {
  AgtQuarnInfo c = Sample();
  // Case-insensitive keys; a key of another name does not fill the field;
  // fields without a key keep their value; [] stays apart from null.
  errs::error err = UnmarshalAgtQuarnInfo(
      R"({"asi":{"throttlefilelimit":9,"isoffline":"yes","DATASERVERS":[],"AgtPort":"1"},"x":1})", c);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(c.Asi.Throttlefilelimit, 9);
  EXPECT_EQ(c.Asi.IsOfflineModeActive, "no");
  EXPECT_EQ(c.Asi.AgtPort, "1");
  EXPECT_EQ(c.Asi.Id, "agent-7");
  ASSERT_TRUE(c.Asi.DataServers.has_value());
  EXPECT_TRUE(c.Asi.DataServers->empty());
  EXPECT_NE(MarshalAgtQuarnInfo(c).find(R"("dataservers":[])"), std::string::npos);

  // A wrong kind is an error; the other fields still decode.
  AgtQuarnInfo d;
  // The string meets an int64 field. Decoding goes on past it to agtport and loglvl, and the error
  // is returned at the end with the path of the field.
  err = UnmarshalAgtQuarnInfo(R"({"Asi":{"throttleduration":"30","agtport":"77","loglvl":"debug"}})", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "json: cannot unmarshal string into Go struct field AgtSpecInfo.Asi.throttleduration of type int64");
  EXPECT_EQ(d.Asi.AgtPort, "77");
  EXPECT_EQ(d.Asi.LogLvl, "debug");

  // A syntax error changes nothing.
  AgtQuarnInfo e = Sample();
  // The last closing brace is absent. A decoder that filled fields while parsing would already
  // have stored agtport "1", so the unchanged record shows that nothing is stored before the
  // syntax has been accepted.
  EXPECT_TRUE(UnmarshalAgtQuarnInfo(R"({"Asi":{"agtport":"1"})", e));
  EXPECT_EQ(e, Sample());
}

// The same documents through Go's encoding/json and through ours.
TEST(AgtConfigJson, AgreesWithGo) {
  // The variable has to name a build tree holding the compiled Go program; when it is unset the
  // test fails and is not skipped.
  const char* build = std::getenv("QUARN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string oracle = std::string(build) + "/go/acfg_oracle";
  const std::vector<std::string> corpus = {
      MarshalAgtQuarnInfo(Sample()),
      R"({})",
      R"(null)",
      R"({"Agi":null,"Asi":{"gatewayservers":null,"dataservers":[]}})",
      R"({"AGI":{"VERSION":4,"Fdn":"x"},"asi":{"ThrottleFileLimit":12,"isofflinemodeactive":"YES"}})",
      R"({"Asi":{"isoffline":"yes","unknown":{"deep":[1,2]}}})",
      R"({"Asi":{"throttleduration":"30","agtport":"77"}})",
      R"({"Asi":{"throttleduration":1.5,"id":7}})",
      R"({"Asi":{"agtport":true,"gatewayservers":"g1"}})",
      R"({"Asi":{"gatewayservers":["a",null,3,"b"]}})",
      R"({"Asi":"text"})",
      R"({"Agi":[1]})",
      R"([1,2])",
      R"({"Asi":{"fdn":"<tag>&\u2028 caf\u00e9","id":"tab\there"}})",
      R"({"Asi":{"version":-12,"throttlefilelimit":9007199254740993}})",
  };
  const std::string inPath = testing::TempDir() + "acfg_oracle_in.txt";
  {
    std::ofstream in(inPath);
    // Dumping the document as a JSON string escapes quotes and line breaks, so each document takes
    // one line and the answers can be matched by index.
    for (const auto& doc : corpus) in << nlohmann::json(doc).dump() << "\n";
  }
  FILE* p = ::popen((oracle + " < " + inPath).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<nlohmann::json> rows;
  // One answer line has to fit here with its terminator: fgets would hand over a longer one in
  // pieces, and parsing a piece throws.
  char line[1 << 16];
  while (std::fgets(line, sizeof line, p)) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(::pclose(p), 0);
  ASSERT_EQ(rows.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    AgtQuarnInfo c;
    errs::error err = UnmarshalAgtQuarnInfo(corpus[i], c);
    std::string goErr = rows[i]["err"].get<std::string>();
    // The Go program's types live in package main, while the expected texts say acfg. The loop
    // ends because the replacement does not contain "main." itself.
    for (size_t pos; (pos = goErr.find("main.")) != std::string::npos;) goErr.replace(pos, 5, "acfg.");
    EXPECT_EQ(MarshalAgtQuarnInfo(c), rows[i]["out"].get<std::string>()) << corpus[i];
    EXPECT_EQ(static_cast<bool>(err), !goErr.empty()) << corpus[i] << " go: " << goErr;
    // Only kind mismatches are compared word for word; for other failures it is enough that both
    // sides fail.
    if (err && goErr.rfind("json: cannot unmarshal", 0) == 0) EXPECT_EQ(err.Error(), goErr) << corpus[i];
  }
}

}  // namespace
}  // namespace discovery
